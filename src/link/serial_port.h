// The seam between SerialLink and the host's serial-port interface: one
// backend file per platform (serial_posix.cpp, serial_win32.cpp) implements
// it. The backend gets the device name and the line-settings text as the mode
// text split them ("\\.\COM5" and "baud=57600 parity=N stop=1 data=8").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/wake.h"

namespace zarqo {

// Limits every backend applies.
constexpr unsigned kSerialQueueBytes = 4096;   // driver queues requested
constexpr unsigned kSerialByteGapMs = 10;      // quiet gap that ends a chunk
constexpr unsigned kSerialChunkTotalMs = 200;  // longest a chunk read lasts
constexpr size_t kSerialChunkBytes = 1024;     // largest chunk
// The write time limit until the engine sets one: the default command timeout.
constexpr unsigned kDefaultWriteLimitMs = 3000;

// ReadAvailable's result when the wake ended its wait.
constexpr int kReadWoken = -2;

class SerialPortBackend {
 public:
  virtual ~SerialPortBackend() = default;

  // Opens the device exclusively and configures it: current state, the line
  // settings, the forced flags (raw bytes, no flow control, no parity check,
  // DTR and RTS on), queues, time limits, purge. False leaves it closed.
  virtual bool Open(const char* deviceName, const char* settingsText) = 0;

  // One chunk of at most capacity bytes under the time limits: it ends when
  // capacity bytes arrived, kSerialByteGapMs after the last byte, or totalMs
  // after it began (at most kSerialChunkTotalMs is asked for). A totalMs of 0
  // takes only what is waiting. 0 when nothing came; -1 on failure.
  virtual int ReadChunk(uint8_t* buffer, size_t capacity, unsigned totalMs) = 0;

  // What has come, as soon as it has: waits at most waitMs (kWaitForever:
  // no limit) for a first byte and returns what is there then, without
  // waiting for a gap, so that a reader who knows a message's length (the
  // engine, the listener's frames) ends with its last byte. While
  // wakeHandle (see platform/wake.h) is raised the wait ends at once with
  // kReadWoken. 0 when the wait ran out; -1 on failure. A backend that
  // cannot wait on the wake says so (WaitsOnWake) and reads a chunk within
  // waitMs.
  virtual int ReadAvailable(uint8_t* buffer, size_t capacity, unsigned waitMs,
                            intptr_t wakeHandle) {
    (void)wakeHandle;
    return ReadChunk(buffer, capacity, waitMs < kSerialChunkTotalMs ? waitMs : kSerialChunkTotalMs);
  }
  virtual bool WaitsOnWake() const { return false; }

  // Writes every byte within limitMs. The count written, fewer when the line
  // stopped taking bytes before the limit (what the host still holds for the
  // port is then dropped, so that none of it goes out later in front of the
  // next frame); -1 on failure.
  virtual long Write(const uint8_t* bytes, size_t length, unsigned limitMs) = 0;

  // Always safe, also when nothing is open.
  virtual void Close() = 0;
  // Discards the bytes received and not yet read (PurgeComm with
  // PURGE_RXCLEAR on Windows, tcflush TCIFLUSH on POSIX).
  virtual void DiscardInput() {}
  // True once a read or write failed because the device is gone (a hang-up,
  // an unplugged adapter: POSIX EIO, ENXIO, ENODEV or POLLHUP; Windows
  // ERROR_DEVICE_REMOVED and its kin), as opposed to a time limit that ran
  // out. Cleared by the next Open.
  virtual bool DeviceGone() const { return false; }
};

// A new, closed backend for this platform.
std::unique_ptr<SerialPortBackend> NewPlatformSerialPort();

}  // namespace zarqo
