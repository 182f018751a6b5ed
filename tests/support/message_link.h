// A thread-safe in-memory terminal on real time, for the listener tests:
// reads wait up to 200 ms for a message, every frame written is answered by a
// responder (ACK by default), and overlapping uses of the link are counted as
// faults: two reads at once, a write during a read, and a read or write of
// another thread while a written frame's answer is still unread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/link.h"
#include "support/scripted_link.h"

namespace zarqo::test {

class MessageLink final : public Link {
 public:
  using Responder = std::function<Bytes(const Bytes& payload)>;

  int Open(const OpenRequest&) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  bool WriteFrame(const uint8_t* bytes, size_t length) override;
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override;
  int PartialReplyResult() const override { return 2; }

  void SetResponder(Responder responder);
  // An unsolicited message, read whole by the next read.
  void Inject(const Bytes& message);
  // Holds every read that starts from now on until Release().
  void HoldReads();
  void Release();
  // Waits until a read is under way (true) or the deadline passes.
  bool WaitForReader(int timeoutMs = 5000);

  std::vector<std::string> Commands();  // payloads written, as hex
  bool WaitForCommands(size_t count, int timeoutMs = 5000);
  int overlappingReads() const { return overlapping_; }
  int overlappingUses() const { return overlapping_; }
  int reads() const { return reads_; }

 private:
  bool AnotherThreadAwaitsAnswer() const;  // under mutex_

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> open_{false};
  std::deque<Bytes> incoming_;
  std::vector<Bytes> written_;
  Responder responder_;
  bool hold_ = false;
  int readers_ = 0;
  // While the answer to the last frame written is unread: how many messages
  // are to be read up to and including it, and the thread that wrote it.
  size_t answerDepth_ = 0;
  std::thread::id answerOwner_;
  std::atomic<int> overlapping_{0};
  std::atomic<int> reads_{0};
};

// Polls a condition until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

}  // namespace zarqo::test
