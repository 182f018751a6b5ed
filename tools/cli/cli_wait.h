// Waiting for the person at the terminal: events from the listener thread
// reach the tool's thread through a queue, a status line says what the tool
// waits for (on a terminal with a spinner and the elapsed seconds, on a pipe
// once), the serial device is watched, and Ctrl-C ends the wait cleanly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zarqo::cli {

struct TerminalEvent {
  int kind;
  std::vector<uint8_t> message;
};

// Filled on the listener thread, drained on the tool's thread.
class EventQueue {
 public:
  void Push(int kind, const uint8_t* data, size_t length);
  // Waits up to timeout for an event; false when none came.
  bool Pop(TerminalEvent& event, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TerminalEvent> events_;
};

// The queue the tool's callbacks feed (lives until the process ends).
EventQueue& CallbackQueue();

enum class WaitOutcome { kEvent, kInterrupted, kTimedOut, kLinkGone };

// Catches SIGINT while alive and shows the wait on stderr when it is a tty.
class PersonWait {
 public:
  // what: shown after the spinner ("swipe a card"); maxSeconds 0 waits forever.
  PersonWait(std::string what, double maxSeconds);
  ~PersonWait();
  PersonWait(const PersonWait&) = delete;
  PersonWait& operator=(const PersonWait&) = delete;

  // The serial port's device path: when it goes away (the simulator ended,
  // the adapter was unplugged) the wait ends with kLinkGone and a notice.
  void WatchDevice(std::string path) { device_ = std::move(path); }

  WaitOutcome Next(EventQueue& queue, TerminalEvent& event);

 private:
  void ShowProgress(double elapsedSeconds);
  void ClearProgress();
  bool DeviceGone() const;

  std::string what_;
  double maxSeconds_;
  bool showProgress_;
  bool progressShown_ = false;
  unsigned spinnerStep_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::string device_;
};

}  // namespace zarqo::cli
