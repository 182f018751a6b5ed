#include "cli_wait.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace zarqo::cli {
namespace {

volatile sig_atomic_t interrupted = 0;  // the signal's number
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];

void OnInterrupt(int signal) {
  interrupted = signal;
}

}  // namespace

// Never destroyed: the library's listener thread may still deliver while the
// process exits.
EventQueue& CallbackQueue() {
  static auto* queue = new EventQueue;
  return *queue;
}

void EventQueue::Push(int kind, const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied, so the caller may reuse its buffer once Push returns.
    events_.push_back({kind, std::vector<uint8_t>(data, data + length)});
  }
  ready_.notify_one();
}

bool EventQueue::Pop(TerminalEvent& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before the wait and after each wake-up: a queued event returns at
  // once, and a spurious wake-up is not taken for one.
  if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

PersonWait::PersonWait(std::string what, double maxSeconds)
    : what_(std::move(what)),
      maxSeconds_(maxSeconds),
      showProgress_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {
  interrupted = 0;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait loop polls the flag anyway
  for (size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &previousActions[i]);
  if (!showProgress_) std::fprintf(stderr, "zarqo: %s; Ctrl-C stops\n", what_.c_str());
}

PersonWait::~PersonWait() {
  ClearProgress();
  if (watched_ != nullptr) watched_->StopWatching();
  for (size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &previousActions[i], nullptr);
}

int PersonWait::Signal() const {
  return interrupted;
}

void PersonWait::WatchConnection(Session& session, const WatchOptions& options) {
  watched_ = &session;
  session.Watch(
      [this](const ConnectionEvent& event) {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connectionEvents_.push_back(event);
      },
      options);
}

bool PersonWait::TakeConnectionEvent(ConnectionEvent& event) {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (connectionEvents_.empty()) return false;
  event = connectionEvents_.front();
  connectionEvents_.pop_front();
  return true;
}

std::string DescribeConnection(const ConnectionEvent& event) {
  if (event.state == ConnectionEvent::State::kBack) {
    return "the terminal is back" + (event.where.empty() ? "" : " (" + event.where + ")");
  }
  std::string text = "the terminal went away: ";
  text += event.cause == ConnectionEvent::Cause::kRemoved
              ? (event.where.empty() ? "its device" : event.where) +
                    std::string(" is gone (unplugged, switched off, or its simulator ended)")
              : "its link closed (hung up or failed)";
  if (event.entryEnded) text += "; the PIN-pad entry ended with it";
  return text;
}

WaitOutcome PersonWait::Next(EventQueue& queue, TerminalEvent& event) {
  using namespace std::chrono;
  for (;;) {
    if (interrupted) {
      ClearProgress();
      return WaitOutcome::kInterrupted;
    }
    if (queue.Pop(event, milliseconds(100))) {
      ClearProgress();
      return WaitOutcome::kEvent;
    }
    if (TakeConnectionEvent(connection_)) {
      ClearProgress();
      std::fprintf(stderr, "zarqo: %s\n", DescribeConnection(connection_).c_str());
      return connection_.state == ConnectionEvent::State::kGone ? WaitOutcome::kLinkGone
                                                                : WaitOutcome::kLinkBack;
    }
    double elapsed = duration<double>(steady_clock::now() - start_).count();
    if (maxSeconds_ > 0 && elapsed >= maxSeconds_) {
      ClearProgress();
      return WaitOutcome::kTimedOut;
    }
    ShowProgress(elapsed);
  }
}

std::error_code ReconnectIfDue(Session& session, const PersonWait& wait, WaitOutcome outcome) {
  constexpr std::chrono::seconds kReopenWithin{15};
  const ConnectionEvent::Cause cause = wait.Connection().cause;
  const bool due =
      (outcome == WaitOutcome::kLinkBack && cause == ConnectionEvent::Cause::kPresent) ||
      (outcome == WaitOutcome::kLinkGone && cause == ConnectionEvent::Cause::kLinkClosed);
  return due ? session.Reopen(kReopenWithin) : std::error_code();
}

void PersonWait::ShowProgress(double elapsedSeconds) {
  if (!showProgress_) return;
  static const char kSpinner[] = "|/-\\";
  std::fprintf(stderr, "\r%c %s; Ctrl-C stops (%.0f s) ", kSpinner[spinnerStep_++ % 4],
               what_.c_str(), elapsedSeconds);
  std::fflush(stderr);
  progressShown_ = true;
}

void PersonWait::ClearProgress() {
  if (!progressShown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  progressShown_ = false;
}

}  // namespace zarqo::cli
