// The serial port on Windows: a COM device opened exclusively for synchronous
// transfers, configured through its device-control record and time limits.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>

#include "link/serial_port.h"

namespace zarqo {
namespace {

// The line settings the link forces whatever the settings text said: raw
// bytes, no parity check on input, no flow control of any kind, no
// replacement or dropping of bytes, DTR and RTS asserted while open. The
// binary-mode bit and the reserved high bits stay as the driver gave them.
void ForceLineFlags(DCB& control) {
  control.fParity = FALSE;
  control.fOutxCtsFlow = FALSE;
  control.fOutxDsrFlow = FALSE;
  control.fDtrControl = DTR_CONTROL_ENABLE;
  control.fDsrSensitivity = FALSE;
  control.fTXContinueOnXoff = FALSE;
  control.fOutX = FALSE;
  control.fInX = FALSE;
  control.fErrorChar = FALSE;
  control.fNull = FALSE;
  control.fRtsControl = RTS_CONTROL_ENABLE;
  control.fAbortOnError = FALSE;
}

// A chunk read ends kSerialByteGapMs after the last byte or readTotalMs
// after it began; a read total of 0 takes only what is waiting (an interval
// of MAXDWORD with no total, since a total of 0 would mean no limit at all).
// A write ends at its limit, the command timeout, with what went out by then.
// A read without a gap (gapless) returns as soon as a byte is there, or
// after readTotalMs with none: an interval and a multiplier of MAXDWORD.
COMMTIMEOUTS LinkTimeouts(unsigned readTotalMs, unsigned writeLimitMs, bool gapless = false) {
  COMMTIMEOUTS limits{};
  limits.ReadIntervalTimeout = readTotalMs == 0 || gapless ? MAXDWORD : kSerialByteGapMs;
  limits.ReadTotalTimeoutMultiplier = gapless && readTotalMs != 0 ? MAXDWORD : 0;
  limits.ReadTotalTimeoutConstant = readTotalMs;
  limits.WriteTotalTimeoutMultiplier = 0;
  limits.WriteTotalTimeoutConstant = writeLimitMs;
  return limits;
}

class Win32SerialPort final : public SerialPortBackend {
 public:
  ~Win32SerialPort() override { Close(); }

  bool Open(const char* deviceName, const char* settingsText) override {
    Close();
    gone_ = false;
    port_ = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    if (port_ == INVALID_HANDLE_VALUE) return false;
    if (!Configure(settingsText)) {
      Close();
      return false;
    }
    return true;
  }

  int ReadChunk(uint8_t* buffer, size_t capacity, unsigned totalMs) override {
    return Read(buffer, capacity, totalMs, false);
  }

  // The wake is not waited on here: the link cuts the listener's waits short
  // instead (WaitsOnWake is false).
  int ReadAvailable(uint8_t* buffer, size_t capacity, unsigned waitMs, intptr_t) override {
    const unsigned limited = waitMs < kSerialChunkTotalMs ? waitMs : kSerialChunkTotalMs;
    return Read(buffer, capacity, limited, true);
  }

  long Write(const uint8_t* bytes, size_t length, unsigned limitMs) override {
    if (port_ == INVALID_HANDLE_VALUE) return -1;
    if (limitMs != writeLimitMs_) {
      COMMTIMEOUTS limits = LinkTimeouts(readTotalMs_, limitMs, gapless_);
      if (!SetCommTimeouts(port_, &limits)) return -1;
      writeLimitMs_ = limitMs;
    }
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(length, MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(port_, bytes, wanted, &written, nullptr)) return FailedTransfer();
    // Cut at the limit: drop what is still queued so that the terminal never
    // gets it glued to the next command.
    if (written < wanted) PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
    return static_cast<long>(written);
  }

  void Close() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
  }

  void DiscardInput() override {
    if (port_ != INVALID_HANDLE_VALUE) PurgeComm(port_, PURGE_RXCLEAR);
  }

  bool DeviceGone() const override { return gone_; }

 private:
  int Read(uint8_t* buffer, size_t capacity, unsigned totalMs, bool gapless) {
    if (port_ == INVALID_HANDLE_VALUE) return -1;
    if (totalMs != readTotalMs_ || gapless != gapless_) {
      COMMTIMEOUTS limits = LinkTimeouts(totalMs, writeLimitMs_, gapless);
      if (!SetCommTimeouts(port_, &limits)) return -1;
      readTotalMs_ = totalMs;
      gapless_ = gapless;
    }
    const DWORD wanted = static_cast<DWORD>(std::min(capacity, kSerialChunkBytes));
    DWORD received = 0;
    if (!ReadFile(port_, buffer, wanted, &received, nullptr)) return FailedTransfer();
    return static_cast<int>(received);
  }

  // A USB serial adapter pulled out makes its handle fail with one of these;
  // any other error leaves the port as it is.
  int FailedTransfer() {
    const DWORD error = GetLastError();
    if (error == ERROR_DEVICE_REMOVED || error == ERROR_BAD_COMMAND ||
        error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_NOT_CONNECTED ||
        error == ERROR_GEN_FAILURE || error == ERROR_FILE_NOT_FOUND) {
      gone_ = true;
    }
    return -1;
  }

  // The queue sizes are a request the driver may decline, and a purge that
  // fails leaves nothing worse than stale bytes: neither fails the open.
  bool Configure(const char* settingsText) {
    DCB control{};
    control.DCBlength = sizeof control;
    if (!GetCommState(port_, &control)) return false;
    if (!BuildCommDCBA(settingsText, &control)) return false;
    ForceLineFlags(control);
    if (!SetCommState(port_, &control)) return false;
    SetupComm(port_, kSerialQueueBytes, kSerialQueueBytes);
    COMMTIMEOUTS limits = LinkTimeouts(kSerialChunkTotalMs, kDefaultWriteLimitMs);
    if (!SetCommTimeouts(port_, &limits)) return false;
    readTotalMs_ = kSerialChunkTotalMs;
    gapless_ = false;
    writeLimitMs_ = kDefaultWriteLimitMs;
    PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    return true;
  }

  HANDLE port_ = INVALID_HANDLE_VALUE;
  bool gone_ = false;
  unsigned readTotalMs_ = 0;   // the read total in force on the port
  bool gapless_ = false;       // and whether its reads end without a gap
  unsigned writeLimitMs_ = 0;  // the write limit in force on the port
};

}  // namespace

std::unique_ptr<SerialPortBackend> NewPlatformSerialPort() {
  return std::make_unique<Win32SerialPort>();
}

}  // namespace zarqo
