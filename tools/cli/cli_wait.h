// Waiting for the person at the terminal: events from the listener thread
// reach the tool's thread through a queue, a spinner with the elapsed seconds
// shows on a terminal (nothing on a pipe), and Ctrl-C ends the wait cleanly.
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

enum class WaitOutcome { kEvent, kInterrupted, kTimedOut };

// Catches SIGINT while alive and shows the wait on stderr when it is a tty.
class PersonWait {
 public:
  // what: shown after the spinner ("swipe a card"); maxSeconds 0 waits forever.
  PersonWait(std::string what, double maxSeconds);
  ~PersonWait();
  PersonWait(const PersonWait&) = delete;
  PersonWait& operator=(const PersonWait&) = delete;

  WaitOutcome Next(EventQueue& queue, TerminalEvent& event);

 private:
  void ShowProgress(double elapsedSeconds);
  void ClearProgress();

  std::string what_;
  double maxSeconds_;
  bool showProgress_;
  bool progressShown_ = false;
  unsigned spinnerStep_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zarqo::cli
