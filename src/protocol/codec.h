// Command text (hex digits, two per byte) and the frame that carries it:
// STX, length (low, high), payload, LRC (XOR), SUM (mod 256), ETX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarqo {

constexpr size_t kBufferSize = 1024;       // command, frame and reply buffers
constexpr size_t kMaxTextDigits = 1024;    // hex digits a command text may hold
constexpr size_t kMaxFramePayload = 1017;  // largest payload the library sends
constexpr size_t kFrameOverhead = 6;

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

enum class DecodeStatus : int {
  kOk = 0,
  kEmpty = 1,
  kTooLong = 2,
  kOddLength = 3,
  kBadDigit = 4,
};

struct DecodedCommand {
  uint8_t bytes[kBufferSize];
  size_t count = 0;
};

// Blanks (0x20) are ignored; every other character must be a hex digit.
DecodeStatus DecodeCommandText(std::string_view text, DecodedCommand& out);

// Frames an already decoded payload into frame (capacity bytes). Returns the
// frame length, or 0 when the payload is empty or does not fit.
size_t FramePayload(const uint8_t* payload, size_t count, uint8_t* frame, size_t capacity);

// Decodes and frames a command text into a 1024-byte buffer (cleared first).
// Returns 7..1023, or 0 when the text cannot be framed.
size_t BuildFrame(std::string_view text, uint8_t (&frame)[kBufferSize]);

// The most payload a reply frame may carry: the whole frame fits the
// 1024-byte accumulation, and the payload with its NUL the reply buffer.
constexpr size_t kMaxReplyPayload = kBufferSize - kFrameOverhead;

// The length of the reply frame that the bytes begin with, once all of it has
// come: STX, the length field, as many payload bytes as it counts, the two
// check bytes and ETX at the position the length gives. 0 while the frame is
// incomplete, and for bytes that cannot begin a reply frame (first byte not
// STX, a length above kMaxReplyPayload, no ETX where the length puts it).
// Bytes after the frame are not part of it. The check bytes are not examined.
size_t CompleteReplyLength(const uint8_t* bytes, size_t count);

// Uppercase hex digit of a nibble, and the value of a hex digit (-1 if none).
inline char HexDigit(unsigned nibble) {
  return "0123456789ABCDEF"[nibble & 0x0F];
}
int HexValue(char c);

}  // namespace zarqo
