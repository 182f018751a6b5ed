// An in-memory terminal for tests: records every frame written and answers
// from a script, on a virtual clock so that timing is checked without sleeping.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "protocol/clock.h"
#include "protocol/link.h"

namespace zarqo::test {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex);  // blanks ignored
std::string ToHex(const Bytes& bytes);  // upper case, no blanks
Bytes Frame(const Bytes& payload);      // a well-formed reply frame

class VirtualClock final : public Clock {
 public:
  void SleepMs(unsigned milliseconds) override { now_ += milliseconds; }
  uint64_t NowMs() override { return now_; }
  void Advance(uint64_t milliseconds) { now_ += milliseconds; }

 private:
  uint64_t now_ = 0;
};

// One piece of what the terminal sends: bytes that become readable at a time
// relative to the write that triggered them.
struct Arrival {
  uint64_t afterMs;
  Bytes bytes;
};

class ScriptedLink final : public Link {
 public:
  enum class Kind { kSerial, kHid };
  ScriptedLink(Kind kind, VirtualClock& clock) : kind_(kind), clock_(clock) {}

  // The answer to the next frame written, in the order given. An empty
  // answer is silence.
  void Answer(std::vector<Arrival> arrivals) { answers_.push_back(std::move(arrivals)); }
  void AnswerFrame(const Bytes& payload) { Answer({{0, Frame(payload)}}); }
  // Bytes that are readable now, independent of any write.
  void Inject(const Bytes& bytes) { pending_.push_back({clock_.NowMs(), bytes}); }

  int openResult = 1;
  bool failWrites = false;
  int opens = 0;
  int closes = 0;
  OpenRequest lastOpen;
  std::vector<Bytes> written;
  std::vector<uint64_t> readTimes;

  int Open(const OpenRequest& request) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  bool WriteFrame(const uint8_t* bytes, size_t length) override;
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override;
  // Like the listener's read, but waiting at most waitMs.
  int ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  // Drops what is readable now, as the real links do before a command.
  bool DropUnread(unsigned limitMs) override;
  int discards = 0;
  std::vector<unsigned> readWaits;  // the wait each read was given
  int PartialReplyResult() const override { return kind_ == Kind::kHid ? 2 : 1; }

  // What a real link does when the device vanishes.
  void DropDevice() { open_ = false; }

 private:
  struct Pending {
    uint64_t atMs;
    Bytes bytes;
  };
  Kind kind_;
  VirtualClock& clock_;
  bool open_ = false;
  std::deque<std::vector<Arrival>> answers_;
  std::deque<Pending> pending_;
};

}  // namespace zarqo::test
