// The serial port on Windows: a COM device opened exclusively for overlapped
// transfers, configured through its device-control record and time limits.
// Reads and writes each have their own record and completion event, owned
// here, so that a read can wait on the device and on the listener's wake-up
// at once; every transfer has come to rest before a call returns, so that no
// I/O is left writing into a caller's buffer.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>

#include "link/serial_port.h"

namespace zarqo {
namespace {

// How long a transfer that the port's own time limits should end may run
// beyond them before it is cancelled.
constexpr DWORD kTransferGraceMs = 1000;

DWORD WithGrace(unsigned limitMs) {
  return limitMs < INFINITE - kTransferGraceMs ? limitMs + kTransferGraceMs : INFINITE - 1;
}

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

// The read part of the port's time limits.
struct ReadLimits {
  DWORD interval;
  DWORD total;
  bool operator==(const ReadLimits& other) const {
    return interval == other.interval && total == other.total;
  }
};

// A chunk: it ends kSerialByteGapMs after the last byte or totalMs after it
// began.
ReadLimits ChunkLimits(unsigned totalMs) {
  return {kSerialByteGapMs, totalMs};
}
// What is there, at once: an interval of MAXDWORD with no totals.
constexpr ReadLimits kImmediateLimits{MAXDWORD, 0};
// No time limit: a read ends once all its bytes are in. The wait for a
// first byte is a read of one byte under it, beside the wake-up.
constexpr ReadLimits kNoLimits{0, 0};

// One direction's transfer: its record and its manual-reset completion
// event, which ReadFile and WriteFile reset themselves when they start.
class Transfer {
 public:
  Transfer() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Transfer() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool Usable() const { return event_ != nullptr; }
  HANDLE Event() const { return event_; }
  OVERLAPPED* Start() {
    record_ = OVERLAPPED{};
    record_.hEvent = event_;
    return &record_;
  }
  OVERLAPPED* Record() { return &record_; }

 private:
  OVERLAPPED record_{};
  HANDLE event_;
};

// How a transfer ended.
struct Outcome {
  bool failed = false;  // the port reported an error (GetLastError tells which)
  DWORD count = 0;      // bytes moved, also by a transfer that was cut
};

class Win32SerialPort final : public SerialPortBackend {
 public:
  ~Win32SerialPort() override { Close(); }

  bool Open(const char* deviceName, const char* settingsText) override {
    Close();
    gone_ = false;
    if (!reading_.Usable() || !writing_.Usable()) return false;
    port_ = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == INVALID_HANDLE_VALUE) return false;
    if (!Configure(settingsText)) {
      Close();
      return false;
    }
    return true;
  }

  // A total of 0 takes only what is waiting.
  int ReadChunk(uint8_t* buffer, size_t capacity, unsigned totalMs) override {
    if (port_ == INVALID_HANDLE_VALUE) return -1;
    const size_t wanted = std::min(capacity, kSerialChunkBytes);
    if (totalMs == 0) return ReadWaiting(buffer, wanted);
    if (!UseReadLimits(ChunkLimits(totalMs))) return -1;
    const BOOL done =
        ReadFile(port_, buffer, static_cast<DWORD>(wanted), nullptr, reading_.Start());
    const Outcome outcome = Finish(reading_, done, WithGrace(totalMs));
    if (outcome.failed) return FailedTransfer();
    return static_cast<int>(outcome.count);
  }

  // What is waiting; with nothing there, a one-byte read without a time
  // limit waits for the first byte beside the wake-up, and the rest of what
  // has come by then follows it. The wake or the end of the wait cancels
  // that read; a byte that came meanwhile is kept and returned. (A wait for
  // EV_RXCHAR by WaitCommEvent would serve on Windows too, but wine ends it
  // at once on the pseudo-terminals the tests run on.)
  int ReadAvailable(uint8_t* buffer, size_t capacity, unsigned waitMs,
                    intptr_t wakeHandle) override {
    if (port_ == INVALID_HANDLE_VALUE) return -1;
    const size_t wanted = std::min(capacity, kSerialChunkBytes);
    if (wanted == 0) return 0;
    const int waiting = ReadWaiting(buffer, wanted);
    if (waiting != 0 || waitMs == 0) return waiting;
    if (!UseReadLimits(kNoLimits)) return -1;
    if (ReadFile(port_, buffer, 1, nullptr, reading_.Start())) {
      return AfterFirstByte(buffer, wanted);
    }
    if (GetLastError() != ERROR_IO_PENDING) return FailedTransfer();
    const HANDLE waits[2] = {reading_.Event(), reinterpret_cast<HANDLE>(wakeHandle)};
    const DWORD watched = wakeHandle != kNoWakeHandle ? 2 : 1;
    const DWORD ended = WaitForMultipleObjects(watched, waits, FALSE, waitMs);
    Outcome outcome;
    if (ended == WAIT_OBJECT_0) {
      outcome = Collect(reading_, FALSE);
    } else {
      outcome = Cancel(reading_);
    }
    if (outcome.failed) return FailedTransfer();
    if (outcome.count > 0) return AfterFirstByte(buffer, wanted);
    if (ended == WAIT_OBJECT_0 + 1) return kReadWoken;
    return ended == WAIT_FAILED ? -1 : 0;
  }

  bool WaitsOnWake() const override { return true; }

  long Write(const uint8_t* bytes, size_t length, unsigned limitMs) override {
    if (port_ == INVALID_HANDLE_VALUE) return -1;
    if (limitMs != writeLimitMs_) {
      if (!ApplyTimeouts(readLimits_, limitMs)) return -1;
      writeLimitMs_ = limitMs;
    }
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(length, MAXDWORD));
    const BOOL done = WriteFile(port_, bytes, wanted, nullptr, writing_.Start());
    // A limit of 0 is none: the write lasts until the driver took it all.
    const DWORD guard = limitMs == 0 ? INFINITE : WithGrace(limitMs);
    const Outcome outcome = Finish(writing_, done, guard);
    if (outcome.failed) return FailedTransfer();
    // Cut at the limit: drop what is still queued so that the terminal never
    // gets it glued to the next command.
    if (outcome.count < wanted) PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
    return static_cast<long>(outcome.count);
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
  // The bytes the driver holds, at most wanted of them, without waiting:
  // the count it reports waiting is read, so that the read ends at once on
  // every driver (also where a read of what is there waits for a byte when
  // there is none). 0 when nothing is there.
  int ReadWaiting(uint8_t* buffer, size_t wanted) {
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(port_, &errors, &status)) return FailedTransfer();
    if (status.cbInQue == 0) return 0;
    const DWORD count = static_cast<DWORD>(std::min<size_t>(status.cbInQue, wanted));
    if (!UseReadLimits(kImmediateLimits)) return -1;
    const BOOL done = ReadFile(port_, buffer, count, nullptr, reading_.Start());
    const Outcome outcome = Finish(reading_, done, kTransferGraceMs);
    if (outcome.failed) return FailedTransfer();
    return static_cast<int>(outcome.count);
  }

  // The first byte is in buffer; what came with it follows.
  int AfterFirstByte(uint8_t* buffer, size_t wanted) {
    const int rest = wanted > 1 ? ReadWaiting(buffer + 1, wanted - 1) : 0;
    return 1 + (rest > 0 ? rest : 0);
  }

  // Waits for a started transfer to end, at most guardMs before it is
  // cancelled (the port's time limits should end it first).
  Outcome Finish(Transfer& transfer, BOOL done, DWORD guardMs) {
    if (done) return Collect(transfer, FALSE);
    if (GetLastError() != ERROR_IO_PENDING) return {true, 0};
    if (WaitForSingleObject(transfer.Event(), guardMs) == WAIT_OBJECT_0) {
      return Collect(transfer, FALSE);
    }
    return Cancel(transfer);
  }

  // Cancels the transfer and waits until it has come to rest: until then the
  // driver may still write into the record and the buffer. What it moved
  // before the cancel took hold counts.
  Outcome Cancel(Transfer& transfer) {
    CancelIoEx(port_, transfer.Record());
    Outcome outcome = Collect(transfer, TRUE);
    if (outcome.failed && GetLastError() == ERROR_OPERATION_ABORTED) outcome.failed = false;
    return outcome;
  }

  // A transfer that ended at the port's time limits is no failure: Windows
  // reports it done with the bytes moved, wine as ERROR_TIMEOUT.
  Outcome Collect(Transfer& transfer, BOOL wait) {
    Outcome outcome;
    if (GetOverlappedResult(port_, transfer.Record(), &outcome.count, wait)) return outcome;
    outcome.failed = GetLastError() != ERROR_TIMEOUT;
    return outcome;
  }

  bool UseReadLimits(const ReadLimits& limits) {
    if (limits == readLimits_) return true;
    if (!ApplyTimeouts(limits, writeLimitMs_)) return false;
    readLimits_ = limits;
    return true;
  }

  // A write ends at its limit, the command timeout, with what went out by
  // then.
  bool ApplyTimeouts(const ReadLimits& read, unsigned writeLimitMs) {
    COMMTIMEOUTS limits{};
    limits.ReadIntervalTimeout = read.interval;
    limits.ReadTotalTimeoutMultiplier = 0;
    limits.ReadTotalTimeoutConstant = read.total;
    limits.WriteTotalTimeoutMultiplier = 0;
    limits.WriteTotalTimeoutConstant = writeLimitMs;
    return SetCommTimeouts(port_, &limits) != FALSE;
  }

  // A USB serial adapter pulled out makes its handle fail with one of these,
  // and the end of a line that is gone reads as a broken pipe (a port that a
  // pseudo-terminal or a pipe stands for); any other error leaves the port
  // as it is.
  int FailedTransfer() {
    const DWORD error = GetLastError();
    if (error == ERROR_DEVICE_REMOVED || error == ERROR_BAD_COMMAND ||
        error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_NOT_CONNECTED ||
        error == ERROR_GEN_FAILURE || error == ERROR_FILE_NOT_FOUND || error == ERROR_BROKEN_PIPE) {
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
    const ReadLimits chunk = ChunkLimits(kSerialChunkTotalMs);
    if (!ApplyTimeouts(chunk, kDefaultWriteLimitMs)) return false;
    readLimits_ = chunk;
    writeLimitMs_ = kDefaultWriteLimitMs;
    PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    return true;
  }

  HANDLE port_ = INVALID_HANDLE_VALUE;
  bool gone_ = false;
  Transfer reading_;
  Transfer writing_;
  ReadLimits readLimits_{0, 0};  // the read limits in force on the port
  unsigned writeLimitMs_ = 0;    // the write limit in force on the port
};

}  // namespace

std::unique_ptr<SerialPortBackend> NewPlatformSerialPort() {
  return std::make_unique<Win32SerialPort>();
}

}  // namespace zarqo
