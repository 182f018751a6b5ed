// The HID link's report joining over a device the fuzzer plays: reports of
// any content and received length, count bytes of any value with or without
// the continuation bit, time-outs and failures, read with any capacity.
// Destinations sit between guard regions; every read is checked against a
// model of the joining rules, and every frame written must come back out of
// its reports unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/hid_link.h"
#include "protocol/codec.h"

using namespace zarqo;

namespace {

constexpr uint16_t kVendor = 0x1D5F;
constexpr uint16_t kProduct = 0x0100;
constexpr size_t kMaxReports = 64;  // the link's bound on one message

// One report read as the device delivered it.
struct Delivered {
  HidTransfer result;
  uint8_t report[68];  // as the link's buffer holds it: zeros past what came
  size_t received;
};

class FuzzHidDevice final : public HidDevice {
 public:
  explicit FuzzHidDevice(FuzzedDataProvider& input) : input_(input) {}

  bool BeginEnumeration() override { return true; }
  HidNext NextInterface(HidInterface& out) override {
    if (listed_) return HidNext::kNoMore;
    listed_ = true;
    std::strcpy(out.path, "/dev/hidraw-fuzz");
    out.idsListed = false;
    return HidNext::kInterface;
  }
  void EndEnumeration() override { listed_ = false; }
  bool OpenPath(const char*) override { return open_ = true; }
  bool ReadIds(HidIds& ids) override {
    ids = {kVendor, kProduct};
    return true;
  }
  bool ReadReportLengths(HidReportLengths& lengths) override {
    // Now and then a device with other report lengths, which must be refused.
    const bool odd = input_.ConsumeIntegralInRange<uint8_t>(0, 15) == 0;
    const uint16_t length = odd ? input_.ConsumeIntegralInRange<uint16_t>(0, 300) : 65;
    lengths = {length, length};
    return true;
  }
  void CloseDevice() override { open_ = false; }

  HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned) override {
    if (!open_ || length != kHidReportLength) std::abort();
    written.emplace_back(report, report + length);
    return HidTransfer::kDone;
  }

  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned, size_t& received) override {
    if (!open_ || length != kHidReportLength) std::abort();
    received = 0;
    Delivered d{};
    const uint8_t kind = input_.remaining_bytes() == 0 ? 1 : input_.ConsumeIntegral<uint8_t>();
    d.result = kind < 0xF0 ? HidTransfer::kDone
                           : (kind < 0xFC ? HidTransfer::kTimedOut : HidTransfer::kFailed);
    if (input_.remaining_bytes() == 0) d.result = HidTransfer::kTimedOut;
    if (d.result == HidTransfer::kDone) {
      const size_t wanted = input_.ConsumeIntegralInRange<size_t>(0, length);
      const std::vector<uint8_t> bytes = input_.ConsumeBytes<uint8_t>(wanted);
      if (!bytes.empty()) {
        std::memcpy(report, bytes.data(), bytes.size());
        std::memcpy(d.report, bytes.data(), bytes.size());
      }
      received = d.received = bytes.size();
    }
    log.push_back(d);
    return d.result;
  }

  std::vector<Delivered> log;  // reports read since the last clear
  std::vector<std::vector<uint8_t>> written;

 private:
  FuzzedDataProvider& input_;
  bool listed_ = false;
  bool open_ = false;
};

// What the joining rules make of the reports the device delivered: the bytes
// placed (at most capacity), and whether the link read exactly as far as the
// rules say (no report beyond the one that ends the message).
std::vector<uint8_t> ModelMessage(const std::vector<Delivered>& log, size_t capacity,
                                  bool& linkOpen) {
  std::vector<uint8_t> placed;
  size_t used = 0;
  for (const Delivered& d : log) {
    ++used;
    if (d.result == HidTransfer::kFailed) {
      linkOpen = false;
      break;
    }
    if (d.result != HidTransfer::kDone || d.received < 2 || d.report[1] == 0) break;
    const uint8_t countByte = d.report[1];
    const size_t count = std::min<size_t>(countByte & 0x7F, 63);
    const size_t taken = std::min(count, capacity - placed.size());
    placed.insert(placed.end(), d.report + 2, d.report + 2 + taken);
    if ((countByte & 0x80) == 0) break;
  }
  if (used != log.size()) std::abort();  // read past the end of the message
  return placed;
}

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// A destination of capacity bytes between two guard regions; bytes not
// placed must stay as they were.
// engine: the engine's read (a message within a time limit); the listener's
// read joins by time (quiet gaps) and is tested on real time instead
// (tests/listener_timing_test.cpp).
void CheckedRead(HidLink& link, FuzzHidDevice& device, size_t capacity, bool engine) {
  static uint8_t area[kGuard + 1100 + kGuard];
  std::memset(area, kGuardByte, sizeof area);
  uint8_t* destination = area + kGuard;
  device.log.clear();
  const bool wasOpen = link.IsOpen();
  const size_t placed = engine
                            ? static_cast<size_t>(link.ReadReplyPart(destination, capacity, 1000))
                            : link.ReadMessage(destination, capacity, 200);
  bool modelOpen = wasOpen;
  const std::vector<uint8_t> expected = ModelMessage(device.log, capacity, modelOpen);
  if (!wasOpen && !device.log.empty()) std::abort();  // a closed link reads nothing
  if (device.log.size() > kMaxReports) std::abort();
  if (placed != expected.size() || placed > capacity) std::abort();
  if (!expected.empty() && std::memcmp(destination, expected.data(), placed) != 0) std::abort();
  if (link.IsOpen() != modelOpen) std::abort();
  for (size_t i = 0; i < sizeof area; ++i) {
    if ((i < kGuard || i >= kGuard + placed) && area[i] != kGuardByte) std::abort();
  }
}

// Reports waiting are dropped up to the first empty one, a failure, or the
// bound; nothing reaches a caller.
void CheckedDiscard(HidLink& link, FuzzHidDevice& device) {
  device.log.clear();
  link.DiscardPending(3000);
  if (device.log.size() > kMaxReports) std::abort();
  for (size_t i = 0; i + 1 < device.log.size(); ++i) {
    const Delivered& d = device.log[i];
    if (d.result != HidTransfer::kDone || d.received < 2 || d.report[1] == 0) std::abort();
  }
}

// The reports of a frame carry it whole, in order, with the count bytes the
// format gives.
void CheckedWrite(HidLink& link, FuzzHidDevice& device, const std::vector<uint8_t>& frame) {
  device.written.clear();
  const bool wasOpen = link.IsOpen();
  const bool ok = link.WriteFrame(frame.data(), frame.size());
  if (ok != (wasOpen && !frame.empty())) std::abort();
  if (!ok) return;
  if (device.written.size() != HidReportCount(frame.size())) std::abort();
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < device.written.size(); ++i) {
    const std::vector<uint8_t>& report = device.written[i];
    const bool last = i + 1 == device.written.size();
    if (report[0] != 0) std::abort();
    if (!last && report[1] != kHidFullAndMore) std::abort();
    const size_t count = last ? report[1] : 63;
    if (count == 0 || count > 63) std::abort();
    joined.insert(joined.end(), report.begin() + 2, report.begin() + 2 + count);
    for (size_t j = 2 + count; j < report.size(); ++j) {
      if (report[j] != 0) std::abort();
    }
  }
  if (joined != frame) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FuzzHidDevice device(input);
  HidLink link(device);
  OpenRequest request;
  request.vendorId = kVendor;
  request.productId = kProduct;
  link.Open(request);
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        CheckedRead(link, device, input.ConsumeIntegralInRange<size_t>(0, 1100), false);
        break;
      case 1:
        CheckedRead(link, device, kBufferSize, true);
        break;
      case 2:
        CheckedDiscard(link, device);
        break;
      case 3:
        CheckedWrite(link, device,
                     input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 1100)));
        break;
      default:
        if (!link.IsOpen()) link.Open(request);
        break;
    }
  }
  link.Close();
  return 0;
}
