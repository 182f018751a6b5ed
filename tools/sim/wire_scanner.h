// Cuts a byte stream, as it arrives over time, into what a reader of the
// wire wants to see: whole frames, the terminal's unframed messages (a card
// swipe is sent as "z??<...") and bytes that belong to neither (stale bytes,
// garbage, half a frame), each with when it came and in how many pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminal.h"

namespace zarqo::sim {

// The length of the whole frame whose STX is at offset start, when all of it
// is there and its length field, check bytes and ETX hold; 0 otherwise.
size_t WholeFrameAt(const Bytes& bytes, size_t start);

struct WirePiece {
  enum class Kind { kFrame, kMessage, kNoise };
  Kind kind = Kind::kNoise;
  Bytes bytes;              // kFrame: the payload; otherwise the bytes as they came
  double firstSeconds = 0;  // when its first byte came
  double lastSeconds = 0;   // when its last byte came
  size_t pieces = 1;        // the reads it arrived in
};

class WireScanner {
 public:
  // Bytes that arrived at `seconds`; returns the pieces they complete.
  std::vector<WirePiece> Add(const uint8_t* bytes, size_t count, double seconds);
  // What has waited long enough to be given up on as a frame (the line was
  // quiet since), or everything when `everything` (the line has ended).
  std::vector<WirePiece> Flush(double seconds, bool everything = false);
  // What can no longer become a frame, however quiet the line has been: the
  // other side has moved on, so it is complete.
  std::vector<WirePiece> FlushUnframed();
  bool empty() const { return pending_.empty(); }

 private:
  // The first `count` pending bytes as one piece, removed from pending_.
  WirePiece Take(size_t count, WirePiece::Kind kind);

  Bytes pending_;
  std::vector<double> arrivals_;  // when each pending byte came
};

}  // namespace zarqo::sim
