#include "link/hid_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/bignat.h"
#include "link/platform_links.h"

namespace zarqo {
namespace {

// A device that never ends a message (every report with the continuation
// bit) would otherwise hold the reader forever. 64 reports carry 4032 bytes,
// far more than the largest frame.
constexpr size_t kMaxReportsPerMessage = 64;

}  // namespace

size_t HidReportCount(size_t length) {
  return (length + kHidReportData - 1) / kHidReportData;
}

void FillHidReport(const uint8_t* frame, size_t length, size_t index, uint8_t* report) {
  std::memset(report, 0, kHidReportLength);
  const size_t offset = index * kHidReportData;
  const size_t remaining = length - offset;
  const bool last = remaining <= kHidReportData;
  const size_t count = last ? remaining : kHidReportData;
  report[1] = last ? static_cast<uint8_t>(count) : kHidFullAndMore;
  std::memcpy(report + 2, frame + offset, count);
}

size_t HidDataCount(uint8_t countByte) {
  return std::min<size_t>(countByte & kHidCountMask, kHidReportData);
}

int HidLink::Open(const OpenRequest& request) {
  wanted_.vendorId = request.vendorId;
  wanted_.productId = request.productId;
  Close();
  if (!device_.BeginEnumeration()) return 0;
  open_ = OpenFirstMatch();
  device_.EndEnumeration();
  return open_ ? 1 : 0;
}

bool HidLink::Matches(const HidIds& ids) const {
  return ids.vendorId == wanted_.vendorId && ids.productId == wanted_.productId;
}

// The first interface whose device has the wanted ids decides: it is kept
// open when its report lengths suit, and the search ends either way.
bool HidLink::OpenFirstMatch() {
  while (device_.NextInterface(interface_) == HidNext::kInterface) {
    if (interface_.idsListed && !Matches(interface_.ids)) continue;
    if (!device_.OpenPath(interface_.path)) continue;
    HidIds ids;
    if (!device_.ReadIds(ids) || !Matches(ids)) {
      device_.CloseDevice();
      continue;
    }
    if (AcceptReportLengths()) return true;
    device_.CloseDevice();
    return false;
  }
  return false;  // no more interfaces, or one whose path cannot be had
}

// The report layout needs exactly 65 bytes each way. A device that declares
// other lengths is not the terminal, or not one this link can talk to: it is
// refused as one whose capabilities cannot be read, so that no transfer ever
// runs with a length the report buffer was not made for.
bool HidLink::AcceptReportLengths() {
  if (!device_.ReadReportLengths(lengths_)) return false;
  return lengths_.input == kHidReportLength && lengths_.output == kHidReportLength;
}

void HidLink::Close() {
  if (open_) device_.CloseDevice();
  open_ = false;
}

// An empty frame is refused: there is nothing to send, and a result of
// "every report written" for no report would hide a caller's mistake.
bool HidLink::WriteFrame(const uint8_t* bytes, size_t length) {
  if (!open_ || length == 0) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = frameLimitMs_ == kNoFrameLimit
                                    ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(frameLimitMs_);
  const size_t reports = HidReportCount(length);
  for (size_t i = 0; i < reports; ++i) {
    FillHidReport(bytes, length, i, report_);
    unsigned limitMs = kHidWriteLimitMs;
    if (end != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left < limitMs) limitMs = left > 0 ? static_cast<unsigned>(left) : 0;
    }
    if (limitMs == 0 ||
        device_.WriteReport(report_, lengths_.output, limitMs) != HidTransfer::kDone) {
      SecureFill(report_, 0, sizeof report_);
      Close();
      return false;
    }
  }
  SecureFill(report_, 0, sizeof report_);  // the frame may carry a PAN
  return true;
}

// The report buffer is cleared before each read, so a short report reads as
// zeros past its end and never as the bytes of an earlier one.
bool HidLink::ReadReport(uint8_t* destination, unsigned waitMs, intptr_t wakeHandle, bool* woken) {
  destination[0] = 0;
  if (!open_) return false;
  std::memset(report_, 0, sizeof report_);
  size_t received = 0;
  const HidTransfer result =
      wakeHandle == kNoWakeHandle
          ? device_.ReadReport(report_, lengths_.input, waitMs, received)
          : device_.ReadReportOrWake(report_, lengths_.input, waitMs, wakeHandle, received);
  if (result == HidTransfer::kFailed) {
    Close();
    return false;
  }
  if (result == HidTransfer::kWoken && woken != nullptr) *woken = true;
  if (result == HidTransfer::kDone && received >= 2 && report_[1] != 0) {
    std::memcpy(destination, report_ + 1, kHidReadReportSize);
  }
  SecureFill(report_, 0, sizeof report_);  // a swipe or a PIN-pad result
  return true;
}

// A message longer than the capacity is read to its end and the excess is
// dropped: the tail left in the device would otherwise be taken as the start
// of the next message. Every report gets its own wait, counted from the
// report before it; at most 64 reports are joined, and limitMs bounds the
// whole read: the engine's deadline.
size_t HidLink::ReadMessage(uint8_t* destination, size_t capacity, unsigned waitPerReportMs,
                            unsigned limitMs) {
  using Clock = std::chrono::steady_clock;
  uint8_t work[kHidReadReportSize];
  ClearOnExit clearWork(work, sizeof work);
  size_t placed = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = limitMs == kNoReadLimit
                                    ? Clock::time_point::max()
                                    : start + std::chrono::milliseconds(limitMs);
  Clock::time_point rest = end;
  lastReadEndedMessage_ = false;
  for (size_t reports = 0; reports < kMaxReportsPerMessage; ++reports) {
    if (reports >= 1)
      rest = std::min(end, Clock::now() + std::chrono::milliseconds(waitPerReportMs));
    unsigned waitMs = waitPerReportMs;
    if (reports >= 1 || limitMs != kNoReadLimit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(rest - Clock::now()).count();
      if (left <= 0 && reports >= 1) break;
      if (left < waitMs) waitMs = left > 0 ? static_cast<unsigned>(left) : 0;
    }
    ReadReport(work, waitMs);
    const uint8_t countByte = work[0];
    if (countByte == 0) {
      lastReadEndedMessage_ = true;  // nothing more came: what was joined stands alone
      break;
    }
    const size_t count = std::min(HidDataCount(countByte), capacity - placed);
    std::memcpy(destination + placed, work + 1, count);
    placed += count;
    if ((countByte & kHidMoreFollows) == 0) {
      lastReadEndedMessage_ = true;
      break;
    }
  }
  return placed;
}

// Bounded by limitMs and a number of reports, so that a device that never
// stops sending cannot hold the caller. A report that says more follows is
// the head of a message still arriving (a late reply): the next report gets
// the usual wait, so that none of the message is taken as the start of the
// next reply.
bool HidLink::DropUnread(unsigned limitMs) {
  using Clock = std::chrono::steady_clock;
  uint8_t work[kHidReadReportSize];
  ClearOnExit clearWork(work, sizeof work);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  unsigned waitMs = 0;
  for (size_t reports = 0; reports < kMaxReportsPerMessage; ++reports) {
    if (!ReadReport(work, waitMs) || work[0] == 0) {
      // Nothing within a whole wait ends the message; a wait the limit cut
      // short leaves it unfinished.
      return waitMs == 0 || waitMs == kHidReadWaitMs || Clock::now() < end;
    }
    if ((work[0] & kHidMoreFollows) == 0) {
      waitMs = 0;
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    waitMs = left < kHidReadWaitMs ? static_cast<unsigned>(left) : kHidReadWaitMs;
  }
  return false;
}

Link::Piece HidLink::ReadPiece(uint8_t* buffer, size_t capacity, unsigned waitMs,
                               intptr_t wakeHandle) {
  uint8_t work[kHidReadReportSize];
  ClearOnExit clearWork(work, sizeof work);
  Piece piece;
  bool woken = false;
  if (!ReadReport(work, waitMs, wakeHandle, &woken)) {
    piece.count = -1;
    return piece;
  }
  if (woken) {
    piece.woken = true;
    return piece;
  }
  const uint8_t countByte = work[0];
  if (countByte == 0) return piece;
  const size_t count = std::min(HidDataCount(countByte), capacity);
  std::memcpy(buffer, work + 1, count);
  piece.count = static_cast<int>(count);
  piece.arrived = true;
  piece.endsMessage = (countByte & kHidMoreFollows) == 0;
  lastReadEndedMessage_ = piece.endsMessage;
  return piece;
}

int HidLink::ReadFromTerminal(uint8_t* buffer, size_t capacity) {
  return static_cast<int>(ReadMessage(buffer, capacity, kHidReadWaitMs));
}

int HidLink::ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  return static_cast<int>(ReadMessage(buffer, capacity, kHidReadWaitMs, waitMs));
}

Link& PlatformHidLink() {
  static HidLink link(PlatformHidDevice());
  return link;
}

}  // namespace zarqo
