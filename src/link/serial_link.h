// The link to the terminal over a numbered serial port (COM port). It moves
// raw bytes; the platform work is done by a SerialPortBackend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/serial_port.h"
#include "protocol/link.h"

namespace zarqo {

// Results of SerialLink::Open.
constexpr int kSerialOpened = 1;
constexpr int kSerialOpenFailed = 0;
constexpr int kSerialBadArgument = 99;

constexpr int kSessionBaudRate = 57600;
// Silence on the line after a cut write, before the next frame.
constexpr unsigned kResyncGapMs = 100;

class SerialLink final : public Link {
 public:
  SerialLink();  // on the platform's backend
  explicit SerialLink(std::unique_ptr<SerialPortBackend> port);
  ~SerialLink() override;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // 1 open, 0 the device cannot be opened or configured, 99 an argument is
  // refused (checked in the order port, baud, parity, data, stop).
  int Open(int port, int baud, char parity, int stopBits, int dataBits);
  // Opens the device a mode text names ("\\.\COM5/baud=57600/..."): 1 or 0.
  int OpenFromModeText(const char* modeText);
  // Bytes that arrive until the line is quiet for one chunk read; never more
  // than capacity (a chunk that would not fit is dropped). A failure after
  // some bytes came gives those bytes; -1 when it came first. A device that
  // is gone (not a time limit) closes the link, here and in Write.
  int Read(uint8_t* buffer, size_t capacity);
  // The count written within the write time limit; 0 on failure and for 0
  // bytes. After a write that was cut (the line stopped taking bytes, or the
  // port failed) the next one first keeps the line silent for
  // kResyncGapMs, so that the terminal drops the torn frame before a new
  // one begins.
  long Write(const uint8_t* bytes, size_t length);
  // The line-settings text of the last mode text.
  const char* LineSettingsText() const { return settingsText_; }

  // Link
  int Open(const OpenRequest& request) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  bool WriteFrame(const uint8_t* bytes, size_t length) override;
  void SetWriteTimeLimit(unsigned milliseconds) override { writeLimitMs_ = milliseconds; }
  int PartialReplyResult() const override { return 1; }

 protected:
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override { return Read(buffer, capacity); }
  // The listener's messages are joined from chunks: one ends once the line
  // has been quiet for kQuietGapMs, or a frame once its length is in.
  bool JoinsPieces() const override { return true; }
  Piece ReadPiece(uint8_t* buffer, size_t capacity, unsigned waitMs, intptr_t wakeHandle) override;
  bool WaitsOnWake() const override;
  // What has come, as soon as it has: the engine sees its reply complete by
  // its length with the last byte.
  int ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  // Reads and drops what is waiting and a message still arriving, until the
  // line has been quiet for a chunk's time (200 ms) or limitMs has passed;
  // then purges the input queue.
  bool DropUnread(unsigned limitMs) override;

 private:
  // Closes the link when the backend saw the device go (not a time limit).
  void CloseIfGone();

  std::unique_ptr<SerialPortBackend> port_;
  // Written under the session's link lock; read without it by callbacks and
  // by the session's is-open check.
  std::atomic<bool> open_{false};
  bool cut_ = false;  // the last write did not go out whole
  std::chrono::steady_clock::time_point cutAt_;
  unsigned writeLimitMs_ = kDefaultWriteLimitMs;
  char settingsText_[257] = {};
  uint8_t chunk_[kSerialChunkBytes] = {};
};

// The bounds OpenFromModeText accepts, inclusive.
constexpr size_t kShortestModeText = 10;
constexpr size_t kLongestModeText = 256;

// Cleans a mode text (drops blanks and tabs, turns "/" into a blank) and splits
// it at its first blank into the device name and the line-settings text. Both
// outputs hold at least kLongestModeText + 1 bytes. A text without a blank
// gives an empty settings text.
void SplitModeText(const char* modeText, char* deviceName, char* settingsText);

}  // namespace zarqo
