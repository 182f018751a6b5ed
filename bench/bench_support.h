// Shared by the benchmark programs: a HID device that answers every command
// at once from fixed storage, a session on it, sample statistics, and the figure/target
// counters that bench/run.sh gathers into its summary table.
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/hid_device.h"
#include "link/hid_link.h"
#include "link/serial_link.h"
#include "platform/wake.h"
#include "protocol/codec.h"
#include "session/session.h"

namespace zarqo::bench {

constexpr uint16_t kVendorId = 0x1D5F;
constexpr uint16_t kProductId = 0x0100;
constexpr uint8_t kAck = 0x06;

// The terminal's answer to a command payload, written to reply; its length.
// Firmware version, card power-on and APDU exchange get data; everything
// else a bare ACK. The APDU answer is 2 data bytes and the status 90 00.
inline size_t CannedAnswer(const uint8_t* command, size_t count, uint8_t* reply) {
  static const char kFirmware[] = "ZQ-T100 FW 1.04.2";
  static const uint8_t kAtr[] = {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0};
  static const uint8_t kApduAnswer[] = {0x12, 0x34, 0x90, 0x00};
  reply[0] = kAck;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (count >= 3 && command[0] == 0x78 && command[1] == 0x46 && command[2] == 0x01) {
    data = reinterpret_cast<const uint8_t*>(kFirmware);
    length = sizeof kFirmware - 1;
  } else if (count >= 3 && command[0] == 0x72 && command[1] == 0x46 && command[2] == 0x6E) {
    data = kAtr;
    length = sizeof kAtr;
  } else if (count >= 3 && command[0] == 0x72 && command[1] == 0x46 && command[2] == 0x41) {
    data = kApduAnswer;
    length = sizeof kApduAnswer;
  }
  if (length > 0) std::memcpy(reply + 1, data, length);
  return 1 + length;
}

// One HID terminal in memory. Reports written are joined into the frame; a
// complete frame is answered at once with the canned reply, cut into
// reports. A read waits on a condition variable for up to its wait, as a real
// device read blocks, so an idle reader costs no CPU. Nothing is allocated
// after construction, so that allocation counts belong to the library.
class CannedHidDevice final : public HidDevice {
 public:
  bool BeginEnumeration() override {
    listed_ = false;
    return true;
  }
  HidNext NextInterface(HidInterface& out) override {
    if (listed_) return HidNext::kNoMore;
    listed_ = true;
    std::snprintf(out.path, sizeof out.path, "bench:hid");
    out.idsListed = true;
    out.ids = {kVendorId, kProductId};
    return HidNext::kInterface;
  }
  void EndEnumeration() override {}
  bool OpenPath(const char*) override { return open_ = true; }
  bool ReadIds(HidIds& ids) override {
    ids = {kVendorId, kProductId};
    return true;
  }
  bool ReadReportLengths(HidReportLengths& lengths) override {
    lengths = {static_cast<uint16_t>(kHidReportLength), static_cast<uint16_t>(kHidReportLength)};
    return true;
  }
  void CloseDevice() override { open_ = false; }

  HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned) override {
    if (!open_ || length < 2) return HidTransfer::kFailed;
    const size_t count = HidDataCount(report[1]);
    if (received_ + count <= sizeof frame_) {
      std::memcpy(frame_ + received_, report + 2, count);
      received_ += count;
    }
    if ((report[1] & kHidMoreFollows) == 0) Answer();
    return HidTransfer::kDone;
  }

  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                         size_t& received) override {
    received = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(waitMs),
                           [this] { return next_ < queued_; })) {
      return HidTransfer::kTimedOut;
    }
    received = std::min(length, kHidReportLength);
    std::memcpy(report, reports_[next_++], received);
    return HidTransfer::kDone;
  }

  // The listener's read blocks on the reports' own wake-up and the
  // listener's, as the hidraw backend's poll does.
  HidTransfer ReadReportOrWake(uint8_t* report, size_t length, unsigned waitMs, intptr_t wakeHandle,
                               size_t& received) override {
    received = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reportsReady_.Lower();
        if (next_ < queued_) {
          received = std::min(length, kHidReportLength);
          std::memcpy(report, reports_[next_++], received);
          if (next_ < queued_) reportsReady_.Raise();
          return HidTransfer::kDone;
        }
      }
      pollfd entries[2] = {{static_cast<int>(reportsReady_.Handle()), POLLIN, 0},
                           {static_cast<int>(wakeHandle), POLLIN, 0}};
      const int timeout = waitMs == kWaitForever ? -1 : static_cast<int>(waitMs);
      const int ready = ::poll(entries, wakeHandle >= 0 ? 2 : 1, timeout);
      if (ready == 0) return HidTransfer::kTimedOut;
      if (ready > 0 && entries[0].revents == 0) return HidTransfer::kWoken;
    }
  }
  bool WaitsOnWake() const override { return true; }

 private:
  void Answer() {
    uint8_t payload[kBufferSize];
    uint8_t reply[kBufferSize];
    const size_t payloadLength = received_ > kFrameOverhead
                                     ? CannedAnswer(frame_ + 3, received_ - kFrameOverhead, payload)
                                     : CannedAnswer(frame_, 0, payload);
    received_ = 0;
    const size_t replyLength = FramePayload(payload, payloadLength, reply, sizeof reply);
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = queued_ = 0;
    for (size_t i = 0; i < HidReportCount(replyLength) && queued_ < kMaxReports; ++i) {
      FillHidReport(reply, replyLength, i, reports_[queued_++]);
    }
    arrived_.notify_all();
    reportsReady_.Raise();
  }

  static constexpr size_t kMaxReports = 20;
  bool listed_ = false;
  bool open_ = false;
  uint8_t frame_[kBufferSize] = {};
  size_t received_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Wake reportsReady_;
  uint8_t reports_[kMaxReports][kHidReportLength] = {};
  size_t queued_ = 0;
  size_t next_ = 0;
};

// A session opened over HID on the in-memory device, on the real clock.
struct HidTerminal {
  CannedHidDevice device;
  HidLink hid{device};
  SerialLink unusedSerial;
  DeviceSession session{unusedSerial, hid, RealClock(), kVendorId, kProductId};
  bool ready = session.Open(ZARQO_LINK_HID, 1) == 1;
  ~HidTerminal() { session.Close(); }
};

// Durations of single calls, in milliseconds.
class Samples {
 public:
  explicit Samples(size_t expected) { ms_.reserve(expected); }
  template <typename Call>
  void Time(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto end = std::chrono::steady_clock::now();
    ms_.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  double Median() {
    if (ms_.empty()) return 0;
    std::sort(ms_.begin(), ms_.end());
    const size_t n = ms_.size();
    return n % 2 ? ms_[n / 2] : (ms_[n / 2 - 1] + ms_[n / 2]) / 2;
  }
  double Mean() const {
    double sum = 0;
    for (double ms : ms_) sum += ms;
    return ms_.empty() ? 0 : sum / ms_.size();
  }
  double Max() const { return ms_.empty() ? 0 : *std::max_element(ms_.begin(), ms_.end()); }

 private:
  std::vector<double> ms_;
};

enum class Goal { kAtMost, kAtLeast };

// The counters bench/run.sh reads: the figure, its target and whether the
// figure meets it. The label names the figure's unit.
inline void ReportFigure(benchmark::State& state, double figure, double target, Goal goal,
                         const char* unit) {
  const bool pass = goal == Goal::kAtMost ? figure <= target : figure >= target;
  state.counters["figure"] = figure;
  state.counters["target"] = target;
  state.counters["at_least"] = goal == Goal::kAtLeast ? 1 : 0;
  state.counters["pass"] = pass ? 1 : 0;
  state.SetLabel(unit);
}

// A figure shown in the summary without a target, to read the others by.
inline void ReportReference(benchmark::State& state, double figure, const char* unit) {
  state.counters["reference"] = figure;
  state.SetLabel(unit);
}

}  // namespace zarqo::bench
