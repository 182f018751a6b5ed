/*
 * Splits the text at blanks and each item at its first "=", then checks and stores one value at a
 * time. The result has to start at zero, because ApplyItem takes a nonzero field as already set
 * and so catches repeated keys. Text without items succeeds with every field zero.
 */
#include "link/line_settings.h"

namespace zarqo {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    // Only a is folded, so b must be given in lower case.
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal number of at most 7 digits; -1 when the text is anything else.
int ParseNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 7) return -1;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool ApplyItem(std::string_view key, std::string_view value, LineSettings& out) {
  // Also computed for parity, where it goes unused; -1 matches none of the accepted numbers, so
  // malformed digits are refused below.
  const int number = ParseNumber(value);
  if (EqualsIgnoringCase(key, "baud")) {
    if (out.baud != 0 || !IsSupportedBaudRate(number)) return false;
    out.baud = number;
  } else if (EqualsIgnoringCase(key, "parity")) {
    if (out.parity != 0 || value.size() != 1) return false;
    if (value[0] != 'N' && value[0] != 'E' && value[0] != 'O') return false;
    out.parity = value[0];
  } else if (EqualsIgnoringCase(key, "stop")) {
    if (out.stopBits != 0 || (number != 1 && number != 2)) return false;
    out.stopBits = number;
  } else if (EqualsIgnoringCase(key, "data")) {
    if (out.dataBits != 0 || (number != 7 && number != 8)) return false;
    out.dataBits = number;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool IsSupportedBaudRate(int baud) {
  for (int rate : kSerialBaudRates) {
    if (rate == baud) return true;
  }
  return false;
}

bool ParseLineSettings(std::string_view text, LineSettings& out) {
  out = LineSettings{};
  size_t position = 0;
  while (position < text.size()) {
    if (text[position] == ' ') {
      ++position;
      continue;
    }
    size_t end = text.find(' ', position);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(position, end - position);
    // A second "=" stays in the value, so "stop=1=2" yields "1=2" and is refused.
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    // Items before a refused one remain stored, so out is complete only when the result is true.
    if (!ApplyItem(item.substr(0, equals), item.substr(equals + 1), out)) return false;
    position = end;
  }
  return true;
}

}  // namespace zarqo
