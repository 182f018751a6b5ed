// The worker thread that collects the terminal's later messages (card swipes,
// PIN-pad results) and hands each to the application's callback.
//
// Hand-over: the flags say whether the listener should keep polling. Start
// and the listener's decision to end are serialised by one mutex, so a new
// mode is never lost to a listener that is just ending, and at most one
// listener thread exists. Stop clears a flag, wakes the listener from its
// pause and waits until it has ended, so the caller's own transaction never
// shares the link with a listener read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/worker_thread.h"

namespace zarqo {

class DeviceSession;

class EventListener {
 public:
  explicit EventListener(DeviceSession& session) : session_(session) {}
  // Stops a listener that is still running and waits for it: its code must
  // not outlive the library.
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Stores the mode, sets the busy flag and makes sure a listener runs: a
  // running one carries on with the new mode. False when no thread could be
  // started; the mode and the flag are then reset.
  bool Start(int mode, std::atomic<int>& busyFlag);

  // Clears the busy flag and returns once the listener has ended. Called on
  // the listener thread (from a callback) it only clears the flag.
  void Stop(std::atomic<int>& busyFlag);

  bool OnListenerThread() const { return std::this_thread::get_id() == threadId_.load(); }
  bool Running() const;

 private:
  void Body();
  bool EndIfIdle();

  DeviceSession& session_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  WorkerThread thread_;  // starts without allocating, unlike std::thread
  std::atomic<std::thread::id> threadId_{};
};

// Hands one message to the callback of the session's current mode; in a
// PIN-pad mode with a callback registered, clears PinPadBusy first.
void DispatchMessage(DeviceSession& session, const uint8_t* message, int length);

// The event kind of one message, by its first bytes.
int ClassifyMsrMessage(const uint8_t* message, int length);
int ClassifyPinPadMessage(const uint8_t* message, int length);

}  // namespace zarqo
