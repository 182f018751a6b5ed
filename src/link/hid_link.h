// The link to the terminal over USB HID. A frame travels in 65-byte reports:
// byte 0 the report id (0), byte 1 a count byte (bits 0-6 the number of frame
// bytes in the report, bit 7 set when another report of the frame follows),
// then 63 data bytes, zero after the frame bytes. The terminal uses the same
// format in both directions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/hid_device.h"
#include "protocol/link.h"

namespace zarqo {

constexpr size_t kHidReportLength = 65;
constexpr size_t kHidReportData = 63;
constexpr size_t kHidReadReportSize = 64;  // what ReadReport delivers: count byte + data
constexpr uint8_t kHidMoreFollows = 0x80;
constexpr uint8_t kHidCountMask = 0x7F;
constexpr uint8_t kHidFullAndMore = 0xBF;
constexpr unsigned kHidWriteLimitMs = 1000;
constexpr unsigned kHidReadWaitMs = 200;

// Reports needed for a frame of length bytes.
size_t HidReportCount(size_t length);
// Fills report (kHidReportLength bytes) with chunk number index of the frame.
void FillHidReport(const uint8_t* frame, size_t length, size_t index, uint8_t* report);
// The number of data bytes a received count byte stands for; a count above 63
// cannot be in a report, so it is taken as 63.
size_t HidDataCount(uint8_t countByte);

class HidLink final : public Link {
 public:
  explicit HidLink(HidDevice& device) : device_(device) {}

  // Searches for the first device with the requested vendor and product id.
  int Open(const OpenRequest& request) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  // Each report within its 1000 ms and the whole frame within the write
  // time limit; a report that misses either closes the device (the terminal
  // could not tell the torn frame from the start of the next).
  bool WriteFrame(const uint8_t* bytes, size_t length) override;
  void SetWriteTimeLimit(unsigned milliseconds) override { frameLimitMs_ = milliseconds; }
  int PartialReplyResult() const override { return 2; }

  // One report into destination (kHidReadReportSize bytes): byte 0 the count
  // byte, then the data; byte 0 is 0 when nothing came. False when the device
  // failed and was closed.
  // With a wakeHandle, a raised wake ends the wait: *woken is set and
  // nothing is read.
  bool ReadReport(uint8_t* destination, unsigned waitMs, intptr_t wakeHandle = kNoWakeHandle,
                  bool* woken = nullptr);
  // Joins reports until one without the continuation bit or an empty one;
  // the number of bytes placed, never more than capacity. The read ends by
  // limitMs after it began, also in the middle of a message.
  size_t ReadMessage(uint8_t* destination, size_t capacity, unsigned waitPerReportMs,
                     unsigned limitMs = kNoReadLimit);

  static constexpr unsigned kNoReadLimit = ~0u;
  // A frame with no limit but its reports' own (until the engine sets one).
  static constexpr unsigned kNoFrameLimit = ~0u;

 protected:
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override;
  int ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  bool LastReadEndedMessage() const override { return lastReadEndedMessage_; }
  // The listener's messages are joined from reports, each report given its
  // own wait (see Link::JoinMessage).
  bool JoinsPieces() const override { return true; }
  int FailedReadResult() const override { return 0; }  // a failed report reads as none
  Piece ReadPiece(uint8_t* buffer, size_t capacity, unsigned waitMs, intptr_t wakeHandle) override;
  bool WaitsOnWake() const override { return device_.WaitsOnWake(); }
  // Reads and drops the reports already waiting, and the rest of a message
  // whose last dropped report said that more follows (each report with its
  // own wait), for at most limitMs.
  bool DropUnread(unsigned limitMs) override;

 private:
  bool Matches(const HidIds& ids) const;
  bool OpenFirstMatch();
  bool AcceptReportLengths();

  HidDevice& device_;
  HidIds wanted_;
  // Atomic: a failed read on the listener's thread closes the link while
  // the application's thread asks whether it is open.
  std::atomic<bool> open_{false};
  HidReportLengths lengths_;
  HidInterface interface_;  // the search's work record, kept so that Open does not allocate
  uint8_t report_[68] = {};
  bool lastReadEndedMessage_ = true;
  unsigned frameLimitMs_ = kNoFrameLimit;
};

}  // namespace zarqo
