// What the tool shows of card data: PANs as their first 6 and last 4 digits,
// the rest of a track after the PAN (expiry, service code, discretionary
// data) hidden. Card swipes and PIN-pad results are payment data that must
// not reach a screen, a log or a terminal's scrollback in full; only a test
// card may be shown whole, and only when the user asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarqo::cli {

// Runs of this many digits or more are taken for a PAN.
constexpr size_t kShortestPan = 12;
constexpr char kHidden = '*';

// A PAN with all but its first 6 and last 4 digits hidden. Shorter digit
// strings than a PAN are hidden whole.
std::string MaskPan(const std::string& digits);

// The message with every PAN masked and, after a PAN's field separator ('='
// on track 2 and 3, '^' name '^' on track 1), the rest of the track up to its
// end sentinel '?' hidden. Bytes that are not part of a track stay as they
// are; the length never changes.
std::vector<uint8_t> MaskCardData(const uint8_t* data, size_t length);

// Overwrites the bytes in a way the compiler keeps (the memory is freed or
// reused afterwards).
void Wipe(void* bytes, size_t count);
void Wipe(std::string& text);
void Wipe(std::vector<uint8_t>& bytes);

// Wipes a buffer when the scope ends, on every return path.
class WipeOnExit {
 public:
  WipeOnExit(void* bytes, size_t count) : bytes_(bytes), count_(count) {}
  ~WipeOnExit() { Wipe(bytes_, count_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* bytes_;
  size_t count_;
};

// For a process that holds a key or card data: no core dump, and no other
// process of the same user may read its memory (ptrace, /proc/PID/mem).
void KeepMemoryPrivate();

}  // namespace zarqo::cli
