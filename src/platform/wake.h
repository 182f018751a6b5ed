// A wake-up the listener's read waits on beside the device: whoever wants
// the link (a stop, a command, a close) raises it, and the read ends at once
// instead of running out its wait. It stays raised until the listener lowers
// it before its next read. One backend file per platform: an eventfd (a
// non-blocking pipe where there is none) on POSIX, a manual-reset event on
// Windows.
#pragma once

#include <cstdint>

namespace zarqo {

// A wait that never runs out, for the waits that take a wake handle.
constexpr unsigned kWaitForever = 0xFFFFFFFFu;
// No wake handle: the wait ends only at its time or at the device.
constexpr intptr_t kNoWakeHandle = -1;

class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Safe from any thread, also as the library unloads (no lock).
  void Raise();
  void Lower();
  // Blocks until raised (returns at once while raised), at most limitMs
  // (kWaitForever: no limit).
  void Wait(unsigned limitMs = kWaitForever);
  // What a device wait adds to the handles it waits on: POSIX, a descriptor
  // that reads as ready while raised; Windows, the event's HANDLE.
  // kNoWakeHandle when the platform could not make one.
  intptr_t Handle() const { return handle_; }

 private:
  intptr_t handle_ = kNoWakeHandle;
  intptr_t writeEnd_ = kNoWakeHandle;  // POSIX pipe only
};

}  // namespace zarqo
