// The worker thread that collects the terminal's later messages (card swipes,
// PIN-pad results) and hands each to the application's callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zarqo {

class DeviceSession;

class EventListener {
 public:
  explicit EventListener(DeviceSession& session) : session_(session) {}
  ~EventListener();

  // Called after the caller stored the mode and set its busy flag. Starts the
  // thread, or hands the mode to a listener that is still running. Returns
  // false when no thread could be started.
  bool Start();

  // Called after the caller cleared a busy flag: returns once the listener
  // has left the link (ended), or after waitMs at the most. From the listener
  // thread itself (inside a callback) it returns at once.
  void WaitUntilStopped(unsigned waitMs);

  bool OnListenerThread() const;
  bool Running() const;

 private:
  void Body();
  void Dispatch(const uint8_t* message, int length);

  DeviceSession& session_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
  std::thread::id threadId_;
};

// Classifications of one message, by the rules of the event kinds.
int ClassifyMsrMessage(const uint8_t* message, int length);
int ClassifyPinPadMessage(const uint8_t* message, int length);

}  // namespace zarqo
