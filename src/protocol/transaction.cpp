#include "protocol/transaction.h"

#include <cstring>
#include <limits>

namespace zarqo {
namespace {

constexpr unsigned kReadWaitMs = 200;
constexpr int64_t kPassesPerSecond = 1000 / kReadWaitMs;
// The call's one deadline is what its polling passes took when each was a
// 200 ms read and a 10 ms pause, about 1.05 x the timeout: a silent
// terminal is given that long. The reads no longer pause: each returns with
// the bytes that came, so a reply ends the call with its last byte.
constexpr uint64_t kIdlePassMs = 210;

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

unsigned TimeoutMs(int timeoutSeconds) {
  constexpr int kLargest = std::numeric_limits<int>::max() / 1000;
  return static_cast<unsigned>(timeoutSeconds < kLargest ? timeoutSeconds : kLargest) * 1000u;
}

int64_t PollingPasses(int timeoutSeconds) {
  return static_cast<int64_t>(timeoutSeconds) * kPassesPerSecond;
}

namespace {

// Milliseconds until the deadline, 0 once it has passed.
unsigned TimeLeftMs(Clock& clock, uint64_t deadline) {
  const uint64_t now = clock.NowMs();
  if (now >= deadline) return 0;
  const uint64_t left = deadline - now;
  return left < std::numeric_limits<unsigned>::max() ? static_cast<unsigned>(left)
                                                     : std::numeric_limits<unsigned>::max();
}

// After a command that timed out the terminal may still be sending its
// reply, and it answers in order: the reply must be gone before the next
// command goes out, or it would be taken as that command's answer. Reads and
// drops until a whole frame has passed (counted on from the part that came
// before the call gave up) or until the timeout has passed since then with
// no whole frame. A link that fails or closes ends the wait.
void AwaitLateReply(Link& link, Clock& clock, int timeoutSeconds, uint8_t (&chunk)[kBufferSize]) {
  LateReply& late = link.lateReply();
  if (!late.awaited) return;
  late.awaited = false;
  // Never longer than this call's own timeout (a start-up beep of 8 s
  // followed by one of 3 s waits 3 s at most).
  const uint64_t ownLimit = clock.NowMs() + TimeoutMs(timeoutSeconds);
  if (late.untilMs > ownLimit) late.untilMs = ownLimit;
  // Reads that come back empty without waiting (a line whose reads have no
  // time of their own) cannot hold the call either.
  int64_t emptyReads = 0;
  const int64_t mostEmptyReads = TimeLeftMs(clock, late.untilMs) / kReadWaitMs + 1;
  while (link.IsOpen() && emptyReads < mostEmptyReads) {
    const unsigned left = TimeLeftMs(clock, late.untilMs);
    if (left == 0) return;
    const int n = link.ReadReplyPart(chunk, sizeof chunk, left < kReadWaitMs ? left : kReadWaitMs);
    if (n < 0) return;
    if (n == 0) {
      ++emptyReads;
      continue;
    }
    if (late.scan.Feed(chunk, static_cast<size_t>(n))) return;
  }
}

// The call gave up: unless what came already holds the whole frame (one
// that was malformed), the rest of the reply is awaited by the next call, for
// up to the timeout from now.
void NoteTimedOut(Link& link, Clock& clock, int timeoutSeconds, const uint8_t* accumulated,
                  size_t count) {
  LateReply& late = link.lateReply();
  late.scan.Reset();
  late.awaited = !late.scan.Feed(accumulated, count);
  late.untilMs = clock.NowMs() + TimeoutMs(timeoutSeconds);
}

}  // namespace

int Transact(Link* link, int timeoutSeconds, Clock& clock, const CommandText& text, Reply& reply) {
  // The frame and what came back may carry a PAN or card data: cleared
  // whichever way the transaction ends.
  uint8_t frame[kBufferSize];
  ClearOnExit clearFrame(frame, sizeof frame);
  const size_t frameLength = text.TooLong() ? 0 : BuildFrame(text.View(), frame);
  if (frameLength == 0) return kEngineCannotFrame;
  if (link == nullptr) return kEngineTimeOut;

  uint8_t chunk[kBufferSize];
  uint8_t accumulated[kBufferSize];
  ClearOnExit clearChunk(chunk, sizeof chunk);
  ClearOnExit clearAccumulated(accumulated, sizeof accumulated);
  AwaitLateReply(*link, clock, timeoutSeconds, chunk);

  // One deadline for the whole call from here: the purge, the write and
  // every read take from it, so neither a line that is slow to take the
  // frame nor a terminal that keeps sending can stretch the call. It is what
  // the call lasts on an idle line, about 1.05 x the timeout.
  const int64_t passes = PollingPasses(timeoutSeconds);
  const uint64_t span = static_cast<uint64_t>(passes) * kIdlePassMs;
  const uint64_t deadline = clock.NowMs() + span;
  // Reads that come back empty before their wait (a line whose reads have
  // no time of their own) cannot hold the call either: no more of them than
  // waits of 200 ms fit in the span.
  const int64_t mostEmptyReads = static_cast<int64_t>((span + kReadWaitMs - 1) / kReadWaitMs);

  // A line that never went quiet until the deadline: no command was sent,
  // and what came was no reply.
  if (!link->DiscardPending(TimeLeftMs(clock, deadline))) {
    reply.length = 0;
    return link->PartialReplyResult();
  }
  // A line that stops taking bytes fails the command within the deadline.
  link->SetWriteTimeLimit(TimeLeftMs(clock, deadline));
  if (!link->WriteFrame(frame, frameLength)) {
    reply.length = 0;
    return kEngineWriteFailed;
  }

  size_t count = 0;
  // Each read waits at most until the deadline, so a terminal that trickles
  // bytes cannot stretch the call, and returns as soon as bytes came, so the
  // reply is seen complete by its length with its last byte. At least one
  // read always runs.
  int64_t emptyReads = 0;
  for (bool first = true;; first = false) {
    const uint64_t now = clock.NowMs();
    if (!first && (now >= deadline || emptyReads >= mostEmptyReads)) break;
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
  }

  NoteTimedOut(*link, clock, timeoutSeconds, accumulated, count);
  if (count == 0) {
    reply.length = 0;
    return kEngineTimeOut;
  }
  Deliver(reply, accumulated, count);
  return link->PartialReplyResult();
}

}  // namespace zarqo
