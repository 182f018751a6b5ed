#include "protocol/transaction.h"

#include <cstring>
#include <limits>

namespace zarqo {
namespace {

constexpr unsigned kPauseAfterPassMs = 10;
constexpr int64_t kPassesPerSecond = 1000 / 200;
// What one idle pass lasts: a 200 ms read and the pause.
constexpr uint64_t kIdlePassMs = 200 + kPauseAfterPassMs;
// Room beyond the passes' idle duration before the deadline cuts them.
constexpr uint64_t kDeadlineSlackMs = 200;

// Appends what fits of a chunk; bytes past the accumulation's end are dropped,
// so a terminal that floods the line can never write outside the buffer.
size_t Append(uint8_t* accumulated, size_t count, const uint8_t* chunk, size_t n) {
  const size_t room = kBufferSize - count;
  const size_t taken = n < room ? n : room;
  std::memcpy(accumulated + count, chunk, taken);
  return count + taken;
}

void Deliver(Reply& reply, const uint8_t* bytes, size_t count) {
  std::memcpy(reply.bytes, bytes, count);
  reply.bytes[count] = 0;
  reply.length = static_cast<uint32_t>(count);
}

}  // namespace

unsigned WriteTimeLimitMs(int timeoutSeconds) {
  constexpr int kLargest = std::numeric_limits<int>::max() / 1000;
  return static_cast<unsigned>(timeoutSeconds < kLargest ? timeoutSeconds : kLargest) * 1000u;
}

int64_t PollingPasses(int timeoutSeconds) {
  return static_cast<int64_t>(timeoutSeconds) * kPassesPerSecond;
}

int Transact(Link* link, int timeoutSeconds, Clock& clock, const CommandText& text, Reply& reply) {
  // The frame and what came back may carry a PAN or card data: cleared
  // whichever way the transaction ends.
  uint8_t frame[kBufferSize];
  ClearOnExit clearFrame(frame, sizeof frame);
  const size_t frameLength = text.TooLong() ? 0 : BuildFrame(text.View(), frame);
  if (frameLength == 0) return kEngineCannotFrame;
  if (link == nullptr) return kEngineTimeOut;

  link->DiscardPending();
  // A line that stops taking bytes fails the command within its timeout.
  link->SetWriteTimeLimit(WriteTimeLimitMs(timeoutSeconds));
  if (!link->WriteFrame(frame, frameLength)) {
    reply.length = 0;
    return kEngineWriteFailed;
  }
  clock.SleepMs(link->PauseAfterWriteMs());

  uint8_t chunk[kBufferSize];
  uint8_t accumulated[kBufferSize];
  ClearOnExit clearChunk(chunk, sizeof chunk);
  ClearOnExit clearAccumulated(accumulated, sizeof accumulated);
  size_t count = 0;
  // The passes also end at the time they take when the link is idle: a link
  // whose reads last longer (a terminal that never lets the line go quiet)
  // must not stretch the call beyond the command timeout.
  const int64_t passes = PollingPasses(timeoutSeconds);
  const uint64_t deadline =
      clock.NowMs() + static_cast<uint64_t>(passes) * kIdlePassMs + kDeadlineSlackMs;
  for (int64_t pass = 0; pass < passes && (pass == 0 || clock.NowMs() < deadline); ++pass) {
    const int n = link->ReadChunk(chunk, sizeof chunk);
    if (n > 0) {
      count = Append(accumulated, count, chunk, static_cast<size_t>(n));
      if (IsCompleteReply(accumulated, count)) {
        Deliver(reply, accumulated + 3, count - kFrameOverhead);
        return 0;
      }
    }
    clock.SleepMs(kPauseAfterPassMs);
  }

  if (count == 0) {
    reply.length = 0;
    return kEngineTimeOut;
  }
  Deliver(reply, accumulated, count);
  return link->PartialReplyResult();
}

}  // namespace zarqo
