#include "protocol/transaction.h"

#include <cstring>
#include <limits>

namespace zarqo {
namespace {

constexpr unsigned kPauseAfterPassMs = 10;
constexpr unsigned kReadWaitMs = 200;
constexpr int64_t kPassesPerSecond = 1000 / kReadWaitMs;
// What one idle pass lasts: a 200 ms read and the pause. The call's one
// deadline is the time its passes take on an idle link, about 1.05 x the
// timeout.
constexpr uint64_t kIdlePassMs = kReadWaitMs + kPauseAfterPassMs;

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
  // One deadline for the whole call, whatever the reads bring: each read
  // waits at most until it, so a terminal that trickles bytes cannot stretch
  // the call. At least one read always runs, and no more reads come back
  // empty than the call has passes (each lasts its wait).
  const int64_t passes = PollingPasses(timeoutSeconds);
  const uint64_t deadline = clock.NowMs() + static_cast<uint64_t>(passes) * kIdlePassMs;
  int64_t emptyReads = 0;
  for (bool first = true;; first = false) {
    const uint64_t now = clock.NowMs();
    if (!first && (now >= deadline || emptyReads >= passes)) break;
    const uint64_t left = deadline > now ? deadline - now : 0;
    const unsigned wait = static_cast<unsigned>(left < kReadWaitMs ? left : kReadWaitMs);
    const int n = link->ReadReplyPart(chunk, sizeof chunk, wait);
    if (n > 0) {
      const size_t before = count;
      count = Append(accumulated, count, chunk, static_cast<size_t>(n));
      // The reply is complete when the length field's count of bytes has
      // come and ETX stands where the length puts it; a 0x03 among the data
      // ends nothing. What came after the frame is the terminal's next
      // message: it goes to the next read.
      const size_t frameLength = CompleteReplyLength(accumulated, count);
      if (frameLength != 0) {
        const size_t usedOfChunk = frameLength - before;
        link->HoldBack(chunk + usedOfChunk, static_cast<size_t>(n) - usedOfChunk);
        Deliver(reply, accumulated + 3, frameLength - kFrameOverhead);
        return 0;
      }
    } else {
      ++emptyReads;
      if (!link->IsOpen()) break;  // the device went away: nothing more will come
    }
    const uint64_t afterRead = clock.NowMs();
    if (afterRead >= deadline) break;
    const uint64_t pause = deadline - afterRead;
    clock.SleepMs(static_cast<unsigned>(pause < kPauseAfterPassMs ? pause : kPauseAfterPassMs));
  }

  if (count == 0) {
    reply.length = 0;
    return kEngineTimeOut;
  }
  Deliver(reply, accumulated, count);
  return link->PartialReplyResult();
}

}  // namespace zarqo
