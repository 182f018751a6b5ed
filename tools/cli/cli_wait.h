// Waiting for the person at the terminal: events from the listener thread
// reach the tool's thread through a queue, a status line says what the tool
// waits for (on a terminal with a spinner and the elapsed seconds, on a pipe
// once), the terminal's connection is watched (the C++ layer's watch), and
// Ctrl-C, SIGTERM and SIGHUP end the wait cleanly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "zarqo/zarqo.hpp"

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

enum class WaitOutcome { kEvent, kInterrupted, kTimedOut, kLinkGone, kLinkBack };

// Exit statuses of a wait that did not end with its result.
constexpr int kExitTerminalGone = 3;  // the terminal went away (and did not come back)
// A signal that stopped the wait: 128 plus its number, as a shell shows it.
inline int ExitStatusOfSignal(int signal) {
  return 128 + signal;
}

// Catches SIGINT, SIGTERM and SIGHUP while alive, so that the command ends
// what it started on the terminal before it goes, and shows the wait on
// stderr when it is a tty.
class PersonWait {
 public:
  // what: shown after the spinner ("swipe a card"); maxSeconds 0 waits forever.
  PersonWait(std::string what, double maxSeconds);
  ~PersonWait();
  PersonWait(const PersonWait&) = delete;
  PersonWait& operator=(const PersonWait&) = delete;

  // Watches the session's terminal: its going away ends a Next with
  // kLinkGone (and a notice), its coming back with kLinkBack.
  void WatchConnection(Session& session, const WatchOptions& options);

  WaitOutcome Next(EventQueue& queue, TerminalEvent& event);
  // The last connection change Next reported.
  const ConnectionEvent& Connection() const { return connection_; }
  // The signal behind kInterrupted.
  int Signal() const;

 private:
  void ShowProgress(double elapsedSeconds);
  void ClearProgress();
  bool TakeConnectionEvent(ConnectionEvent& event);

  std::string what_;
  double maxSeconds_;
  bool showProgress_;
  bool progressShown_ = false;
  unsigned spinnerStep_ = 0;
  std::chrono::steady_clock::time_point start_;
  Session* watched_ = nullptr;
  std::mutex connectionMutex_;
  std::deque<ConnectionEvent> connectionEvents_;
  ConnectionEvent connection_{ConnectionEvent::State::kBack, ConnectionEvent::Cause::kPresent, {}};
};

// One line for the person: what happened to the terminal.
std::string DescribeConnection(const ConnectionEvent& event);

// The reconnecting wait's step after a connection change: a terminal back
// in the operating system's list is opened again (Session::Reopen, which
// turns swipe listening on again); one whose link closed while its device
// stayed listed is opened again at once. Nothing to do otherwise.
std::error_code ReconnectIfDue(Session& session, const PersonWait& wait, WaitOutcome outcome);

}  // namespace zarqo::cli
