// Builds a command text: a fixed command followed by parameters in hex.
// The buffer holds more than a frame can take, so a text that is too long to
// frame is still recognised as such instead of being cut to a valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/bignat.h"
#include "protocol/codec.h"

namespace zarqo {

class CommandText {
 public:
  static constexpr size_t kCapacity = 1100;

  explicit CommandText(const char* command = "") { Raw(command); }
  // A command may carry a PAN (an encrypted-PIN entry) or an APDU.
  ~CommandText() { SecureFill(text_, 0, length_); }

  // The number as "%02X": two digits up to 0xFF, more above.
  CommandText& Value(uint32_t value);
  // Each byte as two digits; nothing when count < 1.
  CommandText& Bytes(const uint8_t* bytes, int count);
  // Each character of a NUL-terminated text as two digits of its byte value.
  CommandText& Text(const char* text);
  // Appended unchanged.
  CommandText& Raw(const char* text);

  // A text that overflowed the buffer is marked too long: it cannot be framed.
  bool TooLong() const { return tooLong_; }
  void MarkTooLong() { tooLong_ = true; }
  // For a text the codec would take but the frame cannot carry as meant: it
  // is refused as one too long to frame.
  void MarkUnframeable() { tooLong_ = true; }
  std::string_view View() const { return std::string_view(text_, length_); }

 private:
  void Put(char c);

  char text_[kCapacity];
  size_t length_ = 0;
  bool tooLong_ = false;
};

}  // namespace zarqo
