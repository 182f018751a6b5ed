/*
 * Walks the items once, keeping the global values in force and adding the bits of each Input or
 * Output item to the total of the current report id. The largest total per direction then becomes
 * a byte count in the layout. ReportLengthsOf turns a successfully parsed layout into lengths that
 * include the id byte.
 */
#include "link/hid_report_descriptor.h"

#include <algorithm>
#include <cstdint>

namespace zarqo {
namespace {

enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };
constexpr uint8_t kTagInput = 0x8;
constexpr uint8_t kTagOutput = 0x9;
constexpr uint8_t kTagReportSize = 0x7;
constexpr uint8_t kTagReportId = 0x8;
constexpr uint8_t kTagReportCount = 0x9;
constexpr uint8_t kTagPush = 0xA;
constexpr uint8_t kTagPop = 0xB;
constexpr uint8_t kLongItem = 0xFE;
constexpr int kStackDepth = 8;

// The global items that decide report sizes; Push and Pop save and restore them.
struct Globals {
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint8_t reportId = 0;
};

// Bits per report id and direction. Sums saturate so that hostile counts
// cannot wrap around to a small size.
struct ReportBits {
  uint64_t input[256] = {};
  uint64_t output[256] = {};
};

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint32_t ItemValue(const uint8_t* data, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

size_t LargestInBytes(const uint64_t* bits) {
  const uint64_t largest = *std::max_element(bits, bits + 256);
  // Rounds up without adding first, so a saturated sum cannot wrap: 12 bits give 1 + 1 = 2 bytes.
  return static_cast<size_t>(largest / 8 + (largest % 8 != 0));
}

}  // namespace

bool ParseHidReportDescriptor(const uint8_t* descriptor, size_t size, HidReportLayout& layout) {
  ReportBits bits;
  Globals globals;
  Globals stack[kStackDepth];
  int depth = 0;
  bool numbered = false;

  size_t at = 0;
  while (at < size) {
    const uint8_t prefix = descriptor[at];
    if (prefix == kLongItem) {  // data size, long tag, data: nothing we need
      if (at + 2 >= size) return false;
      at += 3 + descriptor[at + 1];
      if (at > size) return false;
      continue;
    }
    // The low two bits are a size code, where 3 means four bytes. For 0x75 0x08 the code is 1, the
    // type 1 and the tag 7, so the report size becomes 8.
    static const size_t kSizes[4] = {0, 1, 2, 4};
    const size_t dataSize = kSizes[prefix & 0x3];
    if (at + 1 + dataSize > size) return false;
    const uint32_t value = ItemValue(descriptor + at + 1, dataSize);
    const int type = (prefix >> 2) & 0x3;
    const uint8_t tag = prefix >> 4;
    at += 1 + dataSize;

    if (type == kGlobal) {
      switch (tag) {
        case kTagReportSize:
          globals.reportSize = value;
          break;
        case kTagReportCount:
          globals.reportCount = value;
          break;
        case kTagReportId:
          // The cast keeps the id a valid index into the 256 totals.
          globals.reportId = static_cast<uint8_t>(value);
          numbered = true;
          break;
        case kTagPush:
          if (depth == kStackDepth) return false;
          // The report id is saved too, so a Pop also changes which total later items add to.
          stack[depth++] = globals;
          break;
        case kTagPop:
          if (depth == 0) return false;
          globals = stack[--depth];
          break;
        default:
          break;
      }
    } else if (type == kMain && (tag == kTagInput || tag == kTagOutput)) {
      uint64_t* counted = tag == kTagInput ? bits.input : bits.output;
      // Widened before multiplying so that two 32-bit values cannot overflow; size 8 and count 64
      // give 512 bits, or 64 bytes.
      const uint64_t itemBits = static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
      counted[globals.reportId] = SaturatingAdd(counted[globals.reportId], itemBits);
    }
  }
  // An early return above leaves the caller's layout untouched.
  layout.numbered = numbered;
  layout.inputBytes = LargestInBytes(bits.input);
  layout.outputBytes = LargestInBytes(bits.output);
  return true;
}

HidReportLengths ReportLengthsOf(const HidReportLayout& layout) {
  auto clamp = [](size_t bytes) {
    // 64 data bytes give 65; larger sizes stop at 0xFFFF instead of wrapping in 16 bits.
    return static_cast<uint16_t>(bytes == 0 ? 0 : std::min<size_t>(bytes + 1, 0xFFFF));
  };
  return {clamp(layout.inputBytes), clamp(layout.outputBytes)};
}

}  // namespace zarqo
