/*
 * Appends command text and hex parameters to a fixed buffer through Put, which drops what no
 * longer fits and sets tooLong_ for good.
 */
#include "protocol/command_text.h"

#include <cstring>

namespace zarqo {

void CommandText::Put(char c) {
  if (length_ == kCapacity) {
    tooLong_ = true;
    return;
  }
  text_[length_++] = c;
}

CommandText& CommandText::Value(uint32_t value) {
  // "%02X": as many digits as the value needs, at least two.
  char digits[8];
  int count = 0;
  do {
    // Digits come out lowest first and are put in reverse: 0x1A3 is stored as 3, A, 1 and appended
    // as 1A3, while 5 gains a zero to become 05.
    digits[count++] = HexDigit(value & 0x0F);
    value >>= 4;
  } while (value != 0);
  if (count < 2) digits[count++] = '0';
  while (count > 0) Put(digits[--count]);
  return *this;
}

CommandText& CommandText::Bytes(const uint8_t* bytes, int count) {
  for (int i = 0; i < count && !tooLong_; ++i) {
    Put(HexDigit(bytes[i] >> 4));
    Put(HexDigit(bytes[i]));
  }
  return *this;
}

CommandText& CommandText::Text(const char* text) {
  for (const char* p = text; *p != '\0' && !tooLong_; ++p) {
    const auto byte = static_cast<uint8_t>(*p);
    Put(HexDigit(byte >> 4));
    Put(HexDigit(byte));
  }
  return *this;
}

CommandText& CommandText::Raw(const char* text) {
  for (const char* p = text; *p != '\0' && !tooLong_; ++p) Put(*p);
  return *this;
}

}  // namespace zarqo
