/*
 * Collects results as ordered key/value fields and prints them as text lines or as one JSON
 * object. Callers fill a Record, and a Reporter picks the format from its json flag. Results go to
 * stdout and the human-readable failure lines to stderr, so a script can read stdout alone. The
 * failure methods also return the exit status, which lets a command end with a single return
 * statement.
 */
#include "cli_output.h"

#include <cctype>
#include <cstdio>
#include <iostream>

#include "zarqo/zarqo.hpp"

namespace zarqo::cli {

Record& Record::Text(const std::string& key, const std::string& value) {
  fields_.push_back({key, value, true});
  return *this;
}

Record& Record::Number(const std::string& key, long long value) {
  // Stored unquoted, so AsJson emits the digits as a JSON number.
  fields_.push_back({key, std::to_string(value), false});
  return *this;
}

Record& Record::Bool(const std::string& key, bool value) {
  fields_.push_back({key, value ? "true" : "false", false});
  return *this;
}

Record& Record::Hex(const std::string& key, const uint8_t* data, size_t length) {
  return Text(key, HexText(data, length));
}

Record& Record::Append(const Record& other) {
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
  return *this;
}

std::string Record::AsText() const {
  std::string out;
  for (const Field& field : fields_) out += field.key + ": " + field.value + "\n";
  return out;
}

std::string Record::AsJson() const {
  std::string out = "{";
  for (const Field& field : fields_) {
    // The text starts as "{", so a size above 1 means a field has already been written and a
    // separator is due.
    if (out.size() > 1) out += ", ";
    out += "\"" + JsonEscape(field.key) + "\": ";
    out += field.quoted ? "\"" + JsonEscape(field.value) + "\"" : field.value;
  }
  return out + "}";
}

void Reporter::Success(const Record& record) const {
  std::cout << (json_ ? record.AsJson() + "\n" : record.AsText()) << std::flush;
}

int Reporter::Failure(const std::string& operation, int code, const Record& extra) const {
  const std::string status = StatusText(code);
  std::cerr << "zarqo: " << operation << " failed: result " << code << " (" << status << ")\n";
  if (json_) {
    Record record;
    record.Bool("ok", false).Text("operation", operation).Number("code", code);
    // In JSON mode the extra fields join the same object, so stdout still carries one object per
    // result. In text mode they are printed alone, and an empty record prints nothing.
    record.Text("status", status).Append(extra);
    std::cout << record.AsJson() << "\n" << std::flush;
  } else {
    std::cout << extra.AsText() << std::flush;
  }
  return 1;
}

int Reporter::UsageFailure(const std::string& message) const {
  std::cerr << "zarqo: " << message << "\n";
  if (json_) {
    Record record;
    record.Bool("ok", false).Text("error", message);
    std::cout << record.AsJson() << "\n" << std::flush;
  }
  return 2;
}

std::string HexText(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // High half first: 0x3A becomes '3' then 'A'.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
  std::string digits;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if (c != ' ' && c != ':' && c != '-') {
      return false;
    }
  }
  // Both failure returns come before bytes is touched, so the caller's old content survives bad
  // input. Text without digits succeeds and leaves bytes empty.
  if (digits.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Terminal texts are 8-bit; keep JSON valid UTF-8 by escaping every byte outside ASCII.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zarqo::cli
