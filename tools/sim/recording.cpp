/*
 * Converts recorded events to JSON, one object per line, and back. Reading checks each line in
 * full before its event is added, so replay code can rely on the lengths and directions it gets.
 * Two helpers serve the event contents: one restores a masked payload to its full length, the
 * other names an ACK or NAK. The last function creates the private temporary file that a recording
 * can be written to.
 */
#include "recording.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <random>

namespace zarqo::sim {
namespace {

using Json = nlohmann::json;

constexpr int kNameAttempts = 100;
// Below this limit a time is rounded, 1.23456789 to 1.234568; its count of microseconds stays
// under 1e15, which a double holds exactly.
constexpr double kLongestRoundedSeconds = 1e9;

// Indexed by the value of RecordedEvent::Type in both directions, so the order must follow that
// enum.
const char* const kTypeNames[] = {"command", "reply", "message", "raw", "noise"};

bool TypeFromName(const std::string& name, RecordedEvent::Type& type) {
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (name == kTypeNames[i]) {
      type = static_cast<RecordedEvent::Type>(i);
      return true;
    }
  }
  return false;
}

// Empty text passes and stands for an event with no bytes shown.
bool IsHexText(const std::string& text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!digit) return false;
  }
  return true;
}

// The event a parsed line holds; an empty text when it is one, else why not.
std::string EventOf(const Json& line, RecordedEvent& event) {
  if (!line.is_object()) return "not a JSON object";
  const auto field = [&](const char* name) { return line.find(name); };
  const auto t = field("t");
  // The type is tested before the value is fetched, because get would throw on a string.
  if (t == line.end() || !t->is_number() || !std::isfinite(t->get<double>()) ||
      t->get<double>() < 0)
    return "\"t\" is not a time";
  event.seconds = t->get<double>();
  const auto dir = field("dir");
  if (dir == line.end() || !dir->is_string()) return "\"dir\" is missing";
  if (*dir != "to-terminal" && *dir != "from-terminal") return "\"dir\" is not a direction";
  event.toTerminal = *dir == "to-terminal";
  const auto type = field("type");
  if (type == line.end() || !type->is_string() || !TypeFromName(*type, event.type))
    return "\"type\" is not an event type";
  const auto hex = field("hex");
  if (hex == line.end() || !hex->is_string() || !IsHexText(*hex)) return "\"hex\" is not hex";
  event.bytes = BytesFromHex(*hex);
  const auto masked = field("masked");
  event.masked = masked != line.end() && masked->is_boolean() && masked->get<bool>();
  const auto length = field("length");
  // length may exceed the bytes in hex only when the event is masked: 4 bytes with a length of 20
  // need "masked": true. Without the field, the bytes shown are the whole event.
  if (length == line.end()) {
    event.length = event.bytes.size();
  } else if (!length->is_number_unsigned() || length->get<size_t>() < event.bytes.size() ||
             (!event.masked && length->get<size_t>() != event.bytes.size())) {
    return "\"length\" does not fit \"hex\"";
  } else {
    event.length = length->get<size_t>();
  }
  if (event.length > 4096) return "the event is longer than any frame";
  const bool frame = event.type == RecordedEvent::Type::kCommand ||
                     event.type == RecordedEvent::Type::kReply ||
                     event.type == RecordedEvent::Type::kMessage;
  if (frame && event.length == 0) return "a frame without a payload";
  // Commands go to the terminal, while replies, messages and raw bytes come from it; noise may go
  // either way.
  if ((event.type == RecordedEvent::Type::kCommand) != event.toTerminal &&
      event.type != RecordedEvent::Type::kNoise)
    return "\"type\" does not fit \"dir\"";
  // The optional fields are ignored, not refused, when they have the wrong type.
  if (const auto name = field("name"); name != line.end() && name->is_string()) event.name = *name;
  if (const auto answer = field("answer"); answer != line.end() && answer->is_string())
    event.answer = *answer;
  if (const auto pieces = field("pieces");
      pieces != line.end() && pieces->is_number_unsigned() && pieces->get<size_t>() > 0)
    event.pieces = pieces->get<size_t>();
  return {};
}

}  // namespace

std::string RecordLine(const RecordedEvent& event) {
  Json line;
  // To the microsecond, which writing it again leaves as it is; a time of
  // more than 30 years (only a recording made by hand holds one) stays whole.
  line["t"] = event.seconds < kLongestRoundedSeconds ? std::round(event.seconds * 1e6) / 1e6
                                                     : event.seconds;
  line["dir"] = event.toTerminal ? "to-terminal" : "from-terminal";
  line["type"] = kTypeNames[static_cast<size_t>(event.type)];
  line["hex"] = HexOf(event.bytes);
  line["length"] = event.length;
  if (event.masked) line["masked"] = true;
  if (event.pieces > 1) line["pieces"] = event.pieces;
  if (!event.name.empty()) line["name"] = event.name;
  if (!event.answer.empty()) line["answer"] = event.answer;
  return line.dump();
}

// Stops at the first bad line; events then still holds those read before it. error must not be
// null.
bool ReadRecording(std::istream& in, std::vector<RecordedEvent>& events, std::string* error) {
  events.clear();
  size_t number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    // Blank lines are skipped but counted, so the number in an error matches the file.
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    RecordedEvent event;
    std::string why;
    // The last argument turns exceptions off; bad text gives a discarded value instead.
    const Json line = Json::parse(text, nullptr, false);
    why = line.is_discarded() ? "not JSON" : EventOf(line, event);
    if (!why.empty()) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    events.push_back(std::move(event));
  }
  // getline ends the loop at the end of the file and on a read error alike; bad() tells them
  // apart.
  if (in.bad()) {
    *error = "cannot read the recording";
    return false;
  }
  return true;
}

Bytes ReplayBytes(const RecordedEvent& event) {
  Bytes bytes = event.bytes;
  // Fills with the character '0', not zero bytes: 4 known bytes and a length of 20 get 16 of them.
  // A length below the byte count would cut the event, which EventOf rules out.
  bytes.resize(event.length, '0');
  return bytes;
}

std::string AnswerOf(const Bytes& payload) {
  if (payload.empty()) return {};
  if (payload[0] == 0x06) return "ACK";
  // The two status bytes are needed for the text: 15 12 34 gives "NAK 1234", and a shorter NAK
  // gives an empty answer.
  if (payload[0] == 0x15 && payload.size() >= 3) {
    char text[16];
    std::snprintf(text, sizeof text, "NAK %02X%02X", payload[1], payload[2]);
    return text;
  }
  return {};
}

// Returns a descriptor the caller must close, with the file's name in temporary, or -1 with errno
// set. The name is hidden and in the same folder as path: logs/a.json may give
// logs/.a.json.1f2e3d4c.
int CreateRecordingFile(const std::string& path, std::string& temporary) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty path or one ending in a slash names no file.
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  std::random_device random;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    temporary = folder + "." + base + suffix;
    // O_EXCL fails on any name that exists, a symlink included.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (fchmod(fd, 0600) == 0) return fd;  // exactly 0600 whatever the umask
      // close and unlink may overwrite errno, and the caller needs the reason fchmod failed.
      const int saved = errno;
      close(fd);
      unlink(temporary.c_str());
      errno = saved;
      return -1;
    }
    // Only a name already taken is worth another random suffix; other errors would come back each
    // time.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace zarqo::sim
