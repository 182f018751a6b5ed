/*
 * Plays the terminal in memory for tests that use several threads. A written frame is recorded,
 * and its reply joins the same queue as injected messages, from which reads take one message at a
 * time in arrival order. One mutex guards the queues and the counts of readers. One condition
 * variable wakes held or waiting reads and the tests that wait for a reader or for a number of
 * commands. The link must be open before a write, which otherwise fails and records nothing.
 */
#include "support/message_link.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace zarqo::test {

using Clock = std::chrono::steady_clock;

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int MessageLink::Open(const OpenRequest&) {
  open_ = true;
  return 1;
}

void MessageLink::Close() {
  open_ = false;
}

void MessageLink::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

bool MessageLink::WriteFrame(const uint8_t* bytes, size_t length) {
  if (!open_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // A read that is still waiting has already raised readers_ and gives up the mutex only inside
  // its wait, so it is seen here.
  if (readers_ > 0 || AnotherThreadAwaitsAnswer()) ++overlapping_;
  Bytes frame(bytes, bytes + length);
  // Three bytes stand before the payload and three after it: a 7-byte frame carries one payload
  // byte. The frame must have at least 6 bytes.
  const Bytes payload(frame.begin() + 3, frame.end() - 3);
  written_.push_back(frame);
  // The responder runs with the mutex held, so it must not call a method of this link that locks
  // it. An empty reply is silence and leaves the answer's owner as it was.
  const Bytes reply = responder_ ? responder_(payload) : Frame({0x06});
  if (!reply.empty()) {
    incoming_.push_back(reply);
    // Messages queued earlier count too: with two unread ones ahead, the depth becomes 3, and the
    // third read brings it back to 0.
    answerDepth_ = incoming_.size();
    answerOwner_ = std::this_thread::get_id();
  }
  changed_.notify_all();
  return true;
}

int MessageLink::ReadFromTerminal(uint8_t* buffer, size_t capacity) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++reads_;
  if (++readers_ > 1 || AnotherThreadAwaitsAnswer()) ++overlapping_;
  changed_.notify_all();
  // The hold comes before the 200 ms wait and uses none of it. A held read already counts in
  // readers_, so WaitForReader can see it.
  changed_.wait(lock, [this] { return !hold_; });
  changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !incoming_.empty(); });
  int n = 0;
  if (open_ && !incoming_.empty()) {
    const Bytes message = std::move(incoming_.front());
    incoming_.pop_front();
    if (answerDepth_ > 0) --answerDepth_;
    // The message has left the queue by now, so bytes beyond the capacity are dropped, not kept
    // for the next read.
    n = static_cast<int>(std::min(capacity, message.size()));
    std::memcpy(buffer, message.data(), static_cast<size_t>(n));
  }
  --readers_;
  changed_.notify_all();
  return n;
}

bool MessageLink::AnotherThreadAwaitsAnswer() const {
  return answerDepth_ > 0 && answerOwner_ != std::this_thread::get_id();
}

void MessageLink::Inject(const Bytes& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  incoming_.push_back(message);
  changed_.notify_all();
}

void MessageLink::HoldReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

void MessageLink::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

bool MessageLink::WaitForReader(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return readers_ > 0; });
}

std::vector<std::string> MessageLink::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> commands;
  for (const auto& frame : written_)
    commands.push_back(ToHex(Bytes(frame.begin() + 3, frame.end() - 3)));
  return commands;
}

bool MessageLink::WaitForCommands(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return written_.size() >= count; });
}

}  // namespace zarqo::test
