#include "card_data.h"

#include <string.h>  // explicit_bzero
#include <sys/prctl.h>
#include <sys/resource.h>

namespace zarqo::cli {
namespace {

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

constexpr size_t kShownFirst = 6;
constexpr size_t kShownLast = 4;
constexpr uint8_t kEndSentinel = '?';

// Hides [from, the end sentinel or the end); returns where it stopped.
size_t HideToEndSentinel(std::vector<uint8_t>& bytes, size_t from) {
  size_t at = from;
  for (; at < bytes.size() && bytes[at] != kEndSentinel; ++at) bytes[at] = kHidden;
  return at;
}

// Hides what follows the PAN that ends at `end`: the rest of a track 2 or 3
// after '=', the rest of a track 1 after the name. Returns where scanning
// goes on.
size_t HideAfterPan(std::vector<uint8_t>& bytes, size_t end) {
  if (end >= bytes.size()) return end;
  if (bytes[end] == '=') return HideToEndSentinel(bytes, end + 1);
  if (bytes[end] == '^') {
    size_t nameEnd = end + 1;
    while (nameEnd < bytes.size() && bytes[nameEnd] != '^' && bytes[nameEnd] != kEndSentinel) {
      ++nameEnd;
    }
    if (nameEnd < bytes.size() && bytes[nameEnd] == '^')
      return HideToEndSentinel(bytes, nameEnd + 1);
    return nameEnd;
  }
  return end;
}

}  // namespace

std::string MaskPan(const std::string& digits) {
  if (digits.size() < kShortestPan) return std::string(digits.size(), kHidden);
  std::string masked = digits;
  for (size_t i = kShownFirst; i + kShownLast < masked.size(); ++i) masked[i] = kHidden;
  return masked;
}

std::vector<uint8_t> MaskCardData(const uint8_t* data, size_t length) {
  std::vector<uint8_t> bytes(data, data + length);
  size_t at = 0;
  while (at < bytes.size()) {
    if (!IsDigit(bytes[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < bytes.size() && IsDigit(bytes[end])) ++end;
    if (end - at >= kShortestPan) {
      for (size_t i = at + kShownFirst; i + kShownLast < end; ++i) bytes[i] = kHidden;
      end = HideAfterPan(bytes, end);
    }
    at = end;
  }
  return bytes;
}

void Wipe(void* bytes, size_t count) {
  explicit_bzero(bytes, count);
}

void Wipe(std::string& text) {
  Wipe(text.data(), text.size());
  text.clear();
}

void Wipe(std::vector<uint8_t>& bytes) {
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

void KeepMemoryPrivate() {
  const rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace zarqo::cli
