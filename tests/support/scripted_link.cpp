/*
 * Plays a terminal from a script without real waiting. A write takes the front answer and queues
 * its pieces by due time, and a read moves the virtual clock to the first piece or through the
 * whole wait. An answer must therefore be scripted before the write that triggers it.
 */
#include "support/scripted_link.h"

#include <algorithm>
#include <cstring>

#include "protocol/codec.h"

namespace zarqo::test {

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // -1 means no first digit is held; "1D 5" gives the single byte 1D, as an unpaired last digit is
  // dropped.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int value = HexValue(c);
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    text += HexDigit(b >> 4);
    text += HexDigit(b);
  }
  return text;
}

Bytes Frame(const Bytes& payload) {
  Bytes frame(payload.size() + kFrameOverhead);
  frame.resize(FramePayload(payload.data(), payload.size(), frame.data(), frame.size()));
  return frame;
}

int ScriptedLink::Open(const OpenRequest& request) {
  ++opens;
  lastOpen = request;
  open_ = openResult == 1;
  return openResult;
}

void ScriptedLink::Close() {
  ++closes;
  open_ = false;
}

bool ScriptedLink::WriteFrame(const uint8_t* bytes, size_t length) {
  if (!open_ || failWrites) return false;
  written.emplace_back(bytes, bytes + length);
  // An empty answer is used up too, so one silent command does not shift the answers of later
  // ones.
  if (!answers_.empty()) {
    for (auto& arrival : answers_.front()) {
      pending_.push_back({clock_.NowMs() + arrival.afterMs, std::move(arrival.bytes)});
    }
    answers_.pop_front();
  }
  // Stable, so pieces due at the same millisecond keep the order in which they were queued.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) { return a.atMs < b.atMs; });
  return true;
}

// Stops at the first piece due after now, so a late answer is still there for later reads.
bool ScriptedLink::DropUnread(unsigned) {
  ++discards;
  while (!pending_.empty() && pending_.front().atMs <= clock_.NowMs()) pending_.pop_front();
  return true;
}

int ScriptedLink::ReadFromTerminal(uint8_t* buffer, size_t capacity) {
  return ReadWithin(buffer, capacity, 200);
}

// Like the real links: a read waits up to its wait (200 ms at most) for the
// first piece and returns it; with nothing due in that window it returns 0
// after the wait.
int ScriptedLink::ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  const uint64_t wait = waitMs < 200 ? waitMs : 200;
  readTimes.push_back(clock_.NowMs());
  readWaits.push_back(static_cast<unsigned>(wait));
  if (!open_) return 0;
  // With the clock at 1000 and a wait of 50, a piece due at 1050 is read, while one due at 1051
  // gives 0 and leaves the clock at 1050.
  if (pending_.empty() || pending_.front().atMs > clock_.NowMs() + wait) {
    clock_.Advance(wait);
    return 0;
  }
  Pending& next = pending_.front();
  if (next.atMs > clock_.NowMs()) clock_.Advance(next.atMs - clock_.NowMs());
  const size_t n = std::min(capacity, next.bytes.size());
  std::memcpy(buffer, next.bytes.data(), n);
  // What did not fit stays in front, already due, for the next read.
  next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<long>(n));
  if (next.bytes.empty()) pending_.pop_front();
  return static_cast<int>(n);
}

}  // namespace zarqo::test
