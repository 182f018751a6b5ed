#include "hid_transport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "link/hid_link.h"

namespace zarqo::sim {
namespace {

constexpr char kPath[] = "sim:hid";

}  // namespace

// The first plug-in lists kPath, each replug under a new path kPath#N.
std::string HidTransport::PathLocked() const {
  return pathGeneration_ == 0 ? kPath : std::string(kPath) + "#" + std::to_string(pathGeneration_);
}

namespace {}  // namespace

HidTransport::HidTransport(uint16_t vendorId, uint16_t productId, Receiver toTerminal)
    : ids_{vendorId, productId}, toTerminal_(std::move(toTerminal)) {}

HidTransport::HidTransport(uint16_t vendorId, uint16_t productId, TerminalSimulator& terminal)
    : HidTransport(vendorId, productId, [&terminal](const uint8_t* bytes, size_t length) {
        terminal.Receive(bytes, length);
      }) {
  terminal_ = &terminal;
  pacer_ = &terminal;
  terminal.SetSender([this](const uint8_t* bytes, size_t length) { Send(bytes, length); });
  terminal.SetHangup([this] { SetPresent(false); });
  terminal.SetPlugHooks(Hooks());
}

HidTransport::~HidTransport() {
  if (terminal_ == nullptr) return;
  terminal_->SetSender(nullptr);
  terminal_->SetHangup(nullptr);
  terminal_->SetPlugHooks({});
}

// Each report is ready one interval after the one before it (an interrupt
// endpoint is polled once per interval), or at once when the line was idle.
void HidTransport::Send(const uint8_t* bytes, size_t length) {
  LineModel line;
  line.paced = false;
  if (const WirePeer* pacer = pacer_.load()) line = pacer->Line();
  const auto interval = std::chrono::milliseconds(line.paced ? line.hidIntervalMs : 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < HidReportCount(length); ++i) {
      Report report(kHidReportLength);
      FillHidReport(bytes, length, i, report.data());
      const TimePoint now = std::chrono::steady_clock::now();
      const TimePoint next = lastReady_ + interval;
      lastReady_ = next > now ? next : now;
      toHost_.push_back({std::move(report), lastReady_});
    }
  }
  arrived_.notify_all();
}

void HidTransport::SetPacedBy(const WirePeer* peer) {
  pacer_ = peer;
}

void HidTransport::SetPresent(bool present) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present) {
      open_ = false;
      toHost_.clear();
    }
    present_ = present;
  }
  arrived_.notify_all();
}

void HidTransport::Replug(bool newPath) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newPath) ++pathGeneration_;
  }
  SetPresent(true);
}

PlugHooks HidTransport::Hooks() {
  return {[this](std::string* why) {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (!present_) {
                if (why != nullptr) *why = "already unplugged";
                return false;
              }
            }
            SetPresent(false);
            return true;
          },
          [this](bool newPath, std::string* why) {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (present_) {
                if (why != nullptr) *why = "not unplugged";
                return false;
              }
            }
            Replug(newPath);
            if (why != nullptr) *why = Path();
            return true;
          },
          // A USB device has no line of its own to hang up; unplug is its loss.
          nullptr};
}

std::string HidTransport::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PathLocked();
}

size_t HidTransport::ReportsWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reportsWritten_;
}

bool HidTransport::BeginEnumeration() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unplugged device counts as already listed, so NextInterface reports none.
  listed_ = !present_;
  return true;
}

HidNext HidTransport::NextInterface(HidInterface& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listed_) return HidNext::kNoMore;
  listed_ = true;
  std::snprintf(out.path, sizeof out.path, "%s", PathLocked().c_str());
  out.idsListed = true;
  out.ids = ids_;
  return HidNext::kInterface;
}

bool HidTransport::OpenPath(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = present_ && PathLocked() == path;
  return open_;
}

bool HidTransport::ReadIds(HidIds& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  ids = ids_;
  return open_;
}

bool HidTransport::ReadReportLengths(HidReportLengths& lengths) {
  std::lock_guard<std::mutex> lock(mutex_);
  lengths = {static_cast<uint16_t>(kHidReportLength), static_cast<uint16_t>(kHidReportLength)};
  return open_;
}

void HidTransport::CloseDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

// The receiver runs without the lock held, so that the terminal may answer
// from inside it.
HidTransfer HidTransport::WriteReport(const uint8_t* report, size_t length, unsigned) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The length is tested before report[1] is read and before 2 is subtracted, which would wrap
    // around for a shorter report.
    if (!open_ || !present_ || length < 2) return HidTransfer::kFailed;
    ++reportsWritten_;
  }
  // Data starts after two leading bytes, and the announced count is cut to what the buffer holds:
  // at most 63 bytes of a 65-byte report.
  const size_t count = std::min(HidDataCount(report[1]), length - 2);
  if (count > 0 && toTerminal_) toTerminal_(report + 2, count);
  return HidTransfer::kDone;
}

HidTransfer HidTransport::ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                                     size_t& received) {
  received = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const TimePoint end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (!open_ || !present_) return HidTransfer::kFailed;
    const TimePoint now = std::chrono::steady_clock::now();
    if (!toHost_.empty() && toHost_.front().readyAt <= now) break;
    if (now >= end) return HidTransfer::kTimedOut;
    const TimePoint until =
        toHost_.empty() ? end : (toHost_.front().readyAt < end ? toHost_.front().readyAt : end);
    arrived_.wait_until(lock, until);
  }
  const Report next = std::move(toHost_.front().report);
  toHost_.pop_front();
  received = std::min(next.size(), length);
  std::memcpy(report, next.data(), received);
  return HidTransfer::kDone;
}

}  // namespace zarqo::sim
