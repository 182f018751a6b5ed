// What the engine keeps of a command that timed out: the terminal answers in
// order, so the reply it gave up on may still be on its way, and it must not
// answer the next command. The next transaction first drops it (Transact).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarqo {

// Follows frames through bytes that are being dropped, by their length
// field alone: bytes before an STX are skipped, and a frame has passed once
// the count of bytes its length field gives has. It keeps no byte of them,
// only where the frame stands.
class FrameScan {
 public:
  // True once a whole frame has passed; the bytes after it are not looked at.
  bool Feed(const uint8_t* bytes, size_t count);
  void Reset() { *this = FrameScan(); }

 private:
  enum class Stage : uint8_t { kSeekStx, kLengthLow, kLengthHigh, kBody };
  Stage stage_ = Stage::kSeekStx;
  size_t lengthLow_ = 0;
  size_t remaining_ = 0;  // bytes of the frame still to come in kBody
};

struct LateReply {
  bool awaited = false;
  uint64_t untilMs = 0;  // on the engine's clock: the timed-out call's end plus the timeout
  FrameScan scan;        // the part of the reply that came before the call gave up
};

}  // namespace zarqo
