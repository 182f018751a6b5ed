// A wire session as JSON lines, one event per line, written by the tap and
// answered from by the replay:
//   {"t":0.0123,"dir":"to-terminal","type":"command","hex":"784601","length":3,
//    "name":"get firmware version"}
// t is seconds since the session began; dir "to-terminal" or "from-terminal";
// type "command", "reply", "message" (a frame the terminal sent unasked),
// "raw" (an unframed message, a card swipe) or "noise" (bytes that were no
// frame); hex the payload of a frame or the bytes of the others; length their
// full count. "masked": true means hex holds only the first bytes, the ones a
// trace may show; "pieces" the reads a frame came in when more than one;
// "answer" ("ACK", "NAK 6900") for replies and messages.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "terminal.h"

namespace zarqo::sim {

struct RecordedEvent {
  enum class Type { kCommand, kReply, kMessage, kRaw, kNoise };
  double seconds = 0;
  bool toTerminal = false;
  Type type = Type::kNoise;
  Bytes bytes;  // all of them, or only the visible ones when masked
  size_t length = 0;
  bool masked = false;
  size_t pieces = 1;
  std::string name;    // commands
  std::string answer;  // replies and messages
};

std::string RecordLine(const RecordedEvent& event);

// Reads a whole recording. False, with "line N: what is wrong" in *error,
// for a line that is not such an event.
bool ReadRecording(std::istream& in, std::vector<RecordedEvent>& events, std::string* error);

// The bytes to send for an event: the masked part comes back as ASCII '0's.
Bytes ReplayBytes(const RecordedEvent& event);

// The answer code of a reply or message payload: "ACK", "NAK XXXX" or "".
std::string AnswerOf(const Bytes& payload);

// A new file for the recording of `path`, mode 0600, created beside it under
// a name nobody else can have opened: nothing is written through a symlink,
// into an existing file or into another name of it (a hard link). The caller
// renames `temporary` over `path` once the recording is under way, or
// removes it. -1 with errno set when no such file can be made.
int CreateRecordingFile(const std::string& path, std::string& temporary);

}  // namespace zarqo::sim
