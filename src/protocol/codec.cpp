/*
 * Turns hex command text into a framed byte sequence and finds the end of a received frame.
 * BuildFrame decodes into a temporary buffer, then has FramePayload wrap the bytes. A text that
 * cannot be framed and a reply not yet complete both give length 0.
 */
#include "protocol/codec.h"

#include <cstring>

#include "crypto/bignat.h"

namespace zarqo {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

DecodeStatus DecodeCommandText(std::string_view text, DecodedCommand& out) {
  out.count = 0;
  if (text.empty()) return DecodeStatus::kEmpty;

  // Blanks are dropped before anything is counted; tabs and the rest stay
  // and fail as digits.
  char digits[kMaxTextDigits];
  ClearOnExit clearDigits(digits, sizeof digits);  // a PAN's digits, as text
  size_t digitCount = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // At most 1024 digits pass, which make 512 bytes, so out.bytes cannot overflow below.
    if (digitCount == kMaxTextDigits) return DecodeStatus::kTooLong;
    digits[digitCount++] = c;
  }
  if (digitCount % 2 != 0) return DecodeStatus::kOddLength;

  for (size_t i = 0; i < digitCount; i += 2) {
    const int high = HexValue(digits[i]);
    const int low = HexValue(digits[i + 1]);
    // A bad pair leaves the earlier bytes and their count in out, so only the status tells
    // success.
    if (high < 0 || low < 0) return DecodeStatus::kBadDigit;
    out.bytes[out.count++] = static_cast<uint8_t>(high * 16 + low);
  }
  return DecodeStatus::kOk;
}

size_t FramePayload(const uint8_t* payload, size_t count, uint8_t* frame, size_t capacity) {
  if (count == 0 || count + kFrameOverhead > capacity) return 0;
  // Both check bytes cover the payload alone: for 41 42 the XOR is 03 and the sum 83, framed as 02
  // 02 00 41 42 03 83 03.
  uint8_t lrc = 0;
  uint8_t sum = 0;
  frame[0] = kStx;
  frame[1] = static_cast<uint8_t>(count & 0xFF);
  frame[2] = static_cast<uint8_t>(count >> 8);
  for (size_t i = 0; i < count; ++i) {
    frame[3 + i] = payload[i];
    lrc ^= payload[i];
    sum = static_cast<uint8_t>(sum + payload[i]);
  }
  frame[3 + count] = lrc;
  frame[4 + count] = sum;
  frame[5 + count] = kEtx;
  return count + kFrameOverhead;
}

size_t BuildFrame(std::string_view text, uint8_t (&frame)[kBufferSize]) {
  DecodedCommand decoded;
  ClearOnExit clearDecoded(decoded.bytes, sizeof decoded.bytes);
  if (DecodeCommandText(text, decoded) != DecodeStatus::kOk) return 0;
  if (decoded.count == 0 || decoded.count > kMaxFramePayload) return 0;
  std::memset(frame, 0, sizeof frame);
  return FramePayload(decoded.bytes, decoded.count, frame, sizeof frame);
}

size_t CompleteReplyLength(const uint8_t* bytes, size_t count) {
  if (count < 3 || bytes[0] != kStx) return 0;
  // Low byte first: 2C 01 gives 300, so ETX is due at index 305.
  const size_t payload = bytes[1] | static_cast<size_t>(bytes[2]) << 8;
  if (payload > kMaxReplyPayload) return 0;
  const size_t length = payload + kFrameOverhead;
  if (count < length || bytes[length - 1] != kEtx) return 0;
  return length;
}

}  // namespace zarqo
