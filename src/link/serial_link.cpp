#include "link/serial_link.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "crypto/bignat.h"
#include "link/line_settings.h"
#include "link/platform_links.h"

namespace zarqo {
namespace {

constexpr std::chrono::milliseconds kLongestJoinedRead{kSerialChunkTotalMs};

}  // namespace

void SplitModeText(const char* modeText, char* deviceName, char* settingsText) {
  size_t nameLength = 0;
  size_t settingsLength = 0;
  bool inSettings = false;
  for (const char* c = modeText; *c != '\0' && nameLength + settingsLength < kLongestModeText;
       ++c) {
    if (*c == ' ' || *c == '\t') continue;
    const char cleaned = *c == '/' ? ' ' : *c;
    if (!inSettings && cleaned == ' ') {
      inSettings = true;
      continue;
    }
    if (inSettings) {
      settingsText[settingsLength++] = cleaned;
    } else {
      deviceName[nameLength++] = cleaned;
    }
  }
  deviceName[nameLength] = '\0';
  settingsText[settingsLength] = '\0';
}

SerialLink::SerialLink() : SerialLink(NewPlatformSerialPort()) {}

SerialLink::SerialLink(std::unique_ptr<SerialPortBackend> port) : port_(std::move(port)) {}

SerialLink::~SerialLink() {
  Close();
}

int SerialLink::Open(int port, int baud, char parity, int stopBits, int dataBits) {
  if (port < 1 || port > 100) return kSerialBadArgument;
  if (!IsSupportedBaudRate(baud)) return kSerialBadArgument;
  if (parity != 'N' && parity != 'E' && parity != 'O') return kSerialBadArgument;
  if (dataBits != 7 && dataBits != 8) return kSerialBadArgument;
  if (stopBits != 1 && stopBits != 2) return kSerialBadArgument;

  char modeText[128];
  std::snprintf(modeText, sizeof modeText, "\\\\.\\COM%d/baud=%d/parity=%c/stop=%d/data=%d", port,
                baud, parity, stopBits, dataBits);
  return OpenFromModeText(modeText);
}

int SerialLink::OpenFromModeText(const char* modeText) {
  if (open_ || modeText == nullptr) return kSerialOpenFailed;
  const size_t length = std::strlen(modeText);
  if (length < kShortestModeText || length > kLongestModeText) return kSerialOpenFailed;

  char deviceName[kLongestModeText + 1];
  SplitModeText(modeText, deviceName, settingsText_);
  if (!port_->Open(deviceName, settingsText_)) {
    port_->Close();
    return kSerialOpenFailed;
  }
  open_ = true;
  return kSerialOpened;
}

// Chunks are joined until one comes back empty, but only for as long as one
// chunk read may last: a terminal that keeps sending a byte now and then
// would otherwise hold the caller (and the listener's passes) for as long as
// it likes. What it sends later stays in the driver for the next read. A
// failing port ends the read with what it joined: a swipe just before a
// hang-up is still delivered.
int SerialLink::Read(uint8_t* buffer, size_t capacity) {
  ClearOnExit clearChunk(chunk_, sizeof chunk_);  // card data passes through it
  const auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (;;) {
    const int count = port_->ReadChunk(chunk_, sizeof chunk_, kSerialChunkTotalMs);
    if (count < 0) {
      CloseIfGone();
      return total > 0 ? static_cast<int>(total) : -1;
    }
    if (count == 0) return static_cast<int>(total);
    const size_t length = static_cast<size_t>(count);
    if (total + length > capacity) return static_cast<int>(total);
    std::memcpy(buffer + total, chunk_, length);
    total += length;
    if (std::chrono::steady_clock::now() - start >= kLongestJoinedRead) {
      return static_cast<int>(total);
    }
  }
}

int SerialLink::ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  const size_t wanted = capacity < kSerialChunkBytes ? capacity : kSerialChunkBytes;
  const int count = port_->ReadAvailable(buffer, wanted, waitMs, kNoWakeHandle);
  CloseIfGone();
  return count < 0 ? -1 : count;
}

Link::Piece SerialLink::ReadPiece(uint8_t* buffer, size_t capacity, unsigned waitMs,
                                  intptr_t wakeHandle) {
  const size_t wanted = capacity < kSerialChunkBytes ? capacity : kSerialChunkBytes;
  Piece piece;
  const int count = port_->ReadAvailable(buffer, wanted, waitMs, wakeHandle);
  if (count == kReadWoken) {
    piece.woken = true;
    return piece;
  }
  piece.count = count;
  piece.arrived = piece.count > 0;
  if (piece.count < 0) CloseIfGone();
  return piece;
}

bool SerialLink::WaitsOnWake() const {
  return port_->WaitsOnWake();
}

// Bytes waiting mean a message may still be arriving, a late reply or one
// the terminal sent of its own, its bytes as far apart as the terminal
// likes: it ends as every serial message does, when the line has been quiet
// for a whole chunk read. An idle line costs no wait.
bool SerialLink::DropUnread(unsigned limitMs) {
  ClearOnExit clearChunk(chunk_, sizeof chunk_);
  bool quiet = port_->ReadChunk(chunk_, sizeof chunk_, 0) <= 0;
  if (!quiet) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) break;
      const unsigned wait =
          left < kSerialChunkTotalMs ? static_cast<unsigned>(left) : kSerialChunkTotalMs;
      const int count = port_->ReadChunk(chunk_, sizeof chunk_, wait);
      if (count < 0) {  // a failing port: the write will tell
        quiet = true;
        break;
      }
      if (count == 0 && wait == kSerialChunkTotalMs) {
        quiet = true;
        break;
      }
    }
  }
  port_->DiscardInput();
  CloseIfGone();
  return quiet;
}

// A device that is gone does not come back under the open descriptor: a
// hung-up tty stays hung up, and an adapter plugged in again is a new
// device, perhaps under another name. So the link closes, as the HID link
// does, and every call says so (3) until the application opens it again.
void SerialLink::CloseIfGone() {
  if (open_ && port_->DeviceGone()) Close();
}

long SerialLink::Write(const uint8_t* bytes, size_t length) {
  if (length == 0 || bytes == nullptr) return 0;
  if (cut_) {
    std::this_thread::sleep_until(cutAt_ + std::chrono::milliseconds(kResyncGapMs));
    cut_ = false;
  }
  const long written = port_->Write(bytes, length, writeLimitMs_);
  if (written < static_cast<long>(length)) {
    cut_ = true;
    cutAt_ = std::chrono::steady_clock::now();
    CloseIfGone();
  }
  return written < 0 ? 0 : written;
}

int SerialLink::Open(const OpenRequest& request) {
  return Open(request.comPort, kSessionBaudRate, 'N', 1, 8);
}

void SerialLink::Close() {
  port_->Close();
  open_ = false;
}

bool SerialLink::WriteFrame(const uint8_t* bytes, size_t length) {
  return length > 0 && Write(bytes, length) == static_cast<long>(length);
}

Link& PlatformSerialLink() {
  static SerialLink link;
  return link;
}

}  // namespace zarqo
