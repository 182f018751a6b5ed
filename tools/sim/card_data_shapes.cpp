#include "card_data_shapes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zarqo::sim {
namespace {

constexpr size_t kShortestPan = 13;
constexpr size_t kLongestPan = 19;
constexpr size_t kTrackDigits = 8;       // digits beside a sentinel or separator
constexpr size_t kExpiryDigits = 4;      // after the separator of packed track 2
constexpr uint8_t kBcdSeparator = 0x0D;  // the '=' of track 2 in packed BCD

// digits[0..count) as values 0-9, the last one the check digit.
bool PassesLuhn(const uint8_t* digits, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned d = digits[count - 1 - i];
    if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

// Whether 13 to 19 of the `available` digits from `digits` are a card number.
bool PanStartsAt(const uint8_t* digits, size_t available) {
  for (size_t length = kShortestPan; length <= std::min(available, kLongestPan); ++length) {
    if (PassesLuhn(digits, length)) return true;
  }
  return false;
}

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// ASCII: the offset of the first card number or track in text[0..count), or
// count.
size_t InAscii(const uint8_t* text, size_t count) {
  std::vector<uint8_t> digits;
  for (size_t i = 0; i < count;) {
    if (!IsDigit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < count && IsDigit(text[end])) ++end;
    const size_t run = end - i;
    if (run >= kTrackDigits) {
      if (i >= 1 && text[i - 1] == ';') return i - 1;
      if (i >= 2 && (text[i - 1] == 'B' || text[i - 1] == 'b') && text[i - 2] == '%') return i - 2;
      if (end < count && (text[end] == '=' || text[end] == '^')) return i;
    }
    if (run >= kShortestPan) {
      digits.clear();
      for (size_t k = i; k < end; ++k) digits.push_back(static_cast<uint8_t>(text[k] - '0'));
      for (size_t k = 0; k + kShortestPan <= run; ++k) {
        if (PanStartsAt(digits.data() + k, run - k)) return i + k;
      }
    }
    i = end;
  }
  return count;
}

bool Printable(uint8_t c) {
  return c >= 0x20 && c <= 0x7E;
}

// Packed BCD from a byte boundary: the offset of the first card number or
// packed track 2, or the end.
size_t InPackedBcd(const Bytes& bytes, size_t from) {
  std::vector<uint8_t> nibbles;
  for (size_t i = from; i < bytes.size(); ++i) {
    nibbles.push_back(bytes[i] >> 4);
    nibbles.push_back(bytes[i] & 0x0F);
  }
  const auto textOnly = [&](size_t start, size_t count) {
    const size_t first = from + start / 2;
    const size_t last = from + (start + count - 1) / 2;
    for (size_t i = first; i <= last; ++i) {
      if (!Printable(bytes[i])) return false;
    }
    return true;
  };
  for (size_t start = 0; start < nibbles.size(); start += 2) {
    size_t run = 0;
    while (start + run < nibbles.size() && nibbles[start + run] <= 9) ++run;
    if (run >= kShortestPan && !textOnly(start, run) && PanStartsAt(&nibbles[start], run)) {
      return from + start / 2;
    }
    const size_t separator = start + run;
    if (run >= kTrackDigits && separator < nibbles.size() && nibbles[separator] == kBcdSeparator) {
      size_t expiry = 0;
      while (separator + 1 + expiry < nibbles.size() && nibbles[separator + 1 + expiry] <= 9) {
        ++expiry;
      }
      if (expiry >= kExpiryDigits && !textOnly(start, run + 1 + expiry)) return from + start / 2;
    }
  }
  return bytes.size();
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex text of ASCII ("3B3437..."), in either pairing of its characters: the
// offset of the first character of what it decodes to, or the end.
size_t InHexText(const Bytes& bytes, size_t from) {
  size_t found = bytes.size();
  for (size_t pairing = 0; pairing < 2; ++pairing) {
    std::vector<uint8_t> decoded;
    size_t runStart = from + pairing;
    const auto look = [&] {
      const size_t at = InAscii(decoded.data(), decoded.size());
      if (at < decoded.size()) found = std::min(found, runStart + 2 * at);
      decoded.clear();
    };
    for (size_t i = from + pairing; i + 1 < bytes.size(); i += 2) {
      const int high = HexValue(bytes[i]);
      const int low = HexValue(bytes[i + 1]);
      if (high < 0 || low < 0) {
        look();
        runStart = i + 2;
        continue;
      }
      decoded.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    look();
  }
  return found;
}

}  // namespace

size_t CardDataStart(const Bytes& bytes, size_t from) {
  if (from >= bytes.size()) return bytes.size();
  size_t found = from + InAscii(bytes.data() + from, bytes.size() - from);
  found = std::min(found, InPackedBcd(bytes, from));
  found = std::min(found, InHexText(bytes, from));
  return found;
}

}  // namespace zarqo::sim
