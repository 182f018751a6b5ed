/*
 * Hands events from the listener thread to the tool's thread and waits there until one of four
 * outcomes is reached. Next takes events from the queue in slices of 100 ms and looks at the
 * SIGINT flag, the watched device and the time limit between them. The flag and the saved signal
 * action are shared by the whole process, so only one PersonWait may be alive at a time.
 */
#include "cli_wait.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace zarqo::cli {
namespace {

volatile sig_atomic_t interrupted = 0;
struct sigaction previousAction;

void OnInterrupt(int) {
  interrupted = 1;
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
  // Cleared before the handler is installed, so a Ctrl-C left from an earlier wait does not end
  // this one.
  interrupted = 0;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait loop polls the flag anyway
  sigaction(SIGINT, &action, &previousAction);
  if (!showProgress_) std::fprintf(stderr, "zarqo: %s; Ctrl-C stops\n", what_.c_str());
}

PersonWait::~PersonWait() {
  ClearProgress();
  sigaction(SIGINT, &previousAction, nullptr);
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
    if (DeviceGone()) {
      ClearProgress();
      std::fprintf(stderr,
                   "zarqo: the terminal stopped answering: %s is gone (its simulator ended, or "
                   "the adapter was unplugged)\n",
                   device_.c_str());
      return WaitOutcome::kLinkGone;
    }
    // Counted from construction, not from this call, so repeated calls of Next share one limit.
    double elapsed = duration<double>(steady_clock::now() - start_).count();
    if (maxSeconds_ > 0 && elapsed >= maxSeconds_) {
      ClearProgress();
      return WaitOutcome::kTimedOut;
    }
    ShowProgress(elapsed);
  }
}

void PersonWait::ShowProgress(double elapsedSeconds) {
  if (!showProgress_) return;
  static const char kSpinner[] = "|/-\\";
  std::fprintf(stderr, "\r%c %s; Ctrl-C stops (%.0f s) ", kSpinner[spinnerStep_++ % 4],
               what_.c_str(), elapsedSeconds);
  std::fflush(stderr);
  progressShown_ = true;
}

// Only ENOENT counts as gone; a path that cannot be examined for another reason keeps the wait
// running. An empty path turns the check off.
bool PersonWait::DeviceGone() const {
  struct stat status;
  return !device_.empty() && stat(device_.c_str(), &status) != 0 && errno == ENOENT;
}

void PersonWait::ClearProgress() {
  if (!progressShown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  progressShown_ = false;
}

}  // namespace zarqo::cli
