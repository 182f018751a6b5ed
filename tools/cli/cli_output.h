// How the zarqo tool prints results: "key: value" lines, or one JSON object
// per result with --json. Failures carry the result code and its status text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarqo::cli {

// One result: fields in the order they are printed.
class Record {
 public:
  Record& Text(const std::string& key, const std::string& value);
  Record& Number(const std::string& key, long long value);
  Record& Bool(const std::string& key, bool value);
  Record& Hex(const std::string& key, const uint8_t* data, size_t length);
  Record& Hex(const std::string& key, const std::vector<uint8_t>& bytes) {
    return Hex(key, bytes.data(), bytes.size());
  }

  Record& Append(const Record& other);
  bool empty() const { return fields_.empty(); }

  std::string AsText() const;
  std::string AsJson() const;

 private:
  struct Field {
    std::string key;
    std::string value;  // printable text, or already JSON for non-strings
    bool quoted;
  };
  std::vector<Field> fields_;
};

class Reporter {
 public:
  explicit Reporter(bool json) : json_(json) {}
  bool json() const { return json_; }

  // Prints a successful result on stdout.
  void Success(const Record& record) const;
  // Prints a failed operation with the code and its status text; returns the
  // tool's exit status for a failure (1). extra: what came back all the same.
  int Failure(const std::string& operation, int code, const Record& extra = Record()) const;
  // A failure that has no result code (bad input, no such file); exit status 2.
  int UsageFailure(const std::string& message) const;

 private:
  bool json_;
};

// Upper-case hex of bytes, no separators.
std::string HexText(const uint8_t* data, size_t length);
// Parses hex digits, ignoring blanks, ':' and '-' between bytes; false for
// anything else or an odd digit count.
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes);
// Escapes a text for a JSON string literal (without the quotes).
std::string JsonEscape(const std::string& text);

}  // namespace zarqo::cli
