#include "protocol/link.h"

#include <chrono>
#include <cstring>

#include "crypto/bignat.h"

namespace zarqo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// True while the bytes are the start of a frame whose length field may still
// be met: STX with the length not yet in, or a payload not all in yet. A
// length above the largest reply, or an ETX missing where the length puts
// it, makes them no frame: such a message ends by the quiet gap.
bool FrameStillArriving(const uint8_t* bytes, size_t count) {
  if (count == 0 || bytes[0] != kStx) return false;
  if (count < 3) return true;
  const size_t payload = bytes[1] | static_cast<size_t>(bytes[2]) << 8;
  return payload <= kMaxReplyPayload && count < payload + kFrameOverhead;
}

unsigned MsUntil(SteadyClock::time_point end, SteadyClock::time_point now) {
  if (end <= now) return 0;
  return static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
}

}  // namespace

Link::~Link() {
  SecureFill(held_, 0, sizeof held_);
}

void Link::HoldBack(const uint8_t* bytes, size_t count) {
  const size_t kept = count < sizeof held_ ? count : sizeof held_;
  std::memcpy(held_, bytes, kept);
  heldCount_ = kept;
  // Asked now, because the answer describes the last read and a later read may change it.
  heldIsWhole_ = LastReadEndedMessage();
}

void Link::ClearHeldBack() {
  SecureFill(held_, 0, sizeof held_);
  heldCount_ = 0;
}

int Link::ReadChunk(uint8_t* buffer, size_t capacity, const std::atomic<int>* wake,
                    intptr_t wakeHandle) {
  lastReadWoken_ = false;
  if (capacity == 0) return 0;
  if (JoinsPieces()) return JoinMessage(buffer, capacity, wake, wakeHandle);
  if (heldCount_ == 0) return ReadFromTerminal(buffer, capacity);
  const size_t given = heldCount_ < capacity ? heldCount_ : capacity;
  std::memcpy(buffer, held_, given);
  SecureFill(held_, 0, heldCount_);
  heldCount_ = 0;
  if (heldIsWhole_ || given == capacity) return static_cast<int>(given);
  // The rest of the message; a read that fails still hands over what was held.
  const int more = ReadFromTerminal(buffer + given, capacity - given);
  return static_cast<int>(given) + (more > 0 ? more : 0);
}

void Link::HoldBackAfterFrame(const uint8_t* buffer, size_t frame, size_t count, bool whole) {
  if (count <= frame) return;
  const size_t kept = count - frame;
  std::memcpy(held_, buffer + frame, kept);
  heldCount_ = kept;
  heldIsWhole_ = whole;
}

// A small state machine fed by reads that are each given the time left of the
// current wait: the first byte may take kListenerIdleWaitMs (with a wake the
// device waits on, as long as it takes), every later piece kQuietGapMs from
// the piece before it. No wait ever counts from before the message's first
// byte, so a message that begins late in an idle read is still read whole.
// The bounds against a terminal that never stops are the buffer's size and
// the wake: once someone waits for the link, an idle read ends and a message
// under way ends at its next gap. A framed message ends as soon as its
// length is in; bytes after it are the next message's start and stay held
// back for the next read.
int Link::JoinMessage(uint8_t* buffer, size_t capacity, const std::atomic<int>* wake,
                      intptr_t wakeHandle) {
  const SteadyClock::time_point start = SteadyClock::now();
  SteadyClock::time_point lastPiece = start;
  size_t count = 0;
  bool linkEnded = false;
  // The device waits on the wake itself, until the wake has been seen: it
  // stays raised until the listener lowers it, so later waits go without.
  intptr_t handle = wake != nullptr && WaitsOnWake() ? wakeHandle : kNoWakeHandle;
  bool wokenByHandle = false;
  if (heldCount_ > 0) {
    count = heldCount_ < capacity ? heldCount_ : capacity;
    std::memcpy(buffer, held_, count);
    linkEnded = heldIsWhole_;
    ClearHeldBack();
  }
  for (;;) {
    const size_t frame = CompleteReplyLength(buffer, count);
    if (frame != 0) {
      HoldBackAfterFrame(buffer, frame, count, linkEnded);
      SecureFill(buffer + frame, 0, count - frame);
      return static_cast<int>(frame);
    }
    if (count == capacity) return static_cast<int>(count);
    if (count > 0 && linkEnded && !FrameStillArriving(buffer, count)) {
      return static_cast<int>(count);
    }
    const bool woken = wokenByHandle || (wake != nullptr && wake->load() > 0);
    unsigned wait;
    if (count == 0 && woken) {
      lastReadWoken_ = true;
      return 0;
    }
    if (count == 0 && handle != kNoWakeHandle) {
      wait = kWaitForever;
    } else {
      const SteadyClock::time_point until =
          count == 0 ? start + std::chrono::milliseconds(kListenerIdleWaitMs)
                     : lastPiece + std::chrono::milliseconds(woken ? kWokenGapMs : kQuietGapMs);
      const unsigned left = MsUntil(until, SteadyClock::now());
      if (left == 0) return static_cast<int>(count);
      // With someone to wake it and a device that cannot wait on the wake,
      // the wait looks at the count now and then.
      wait = wake != nullptr && handle == kNoWakeHandle && left > kWakeLookMs ? kWakeLookMs : left;
    }
    const Piece piece = ReadPiece(buffer + count, capacity - count, wait, handle);
    if (piece.woken) {
      wokenByHandle = true;
      handle = kNoWakeHandle;
      continue;
    }
    if (piece.count < 0) return count > 0 ? static_cast<int>(count) : FailedReadResult();
    if (piece.count == 0 && !piece.arrived) continue;
    count += static_cast<size_t>(piece.count);
    linkEnded = piece.endsMessage;
    lastPiece = SteadyClock::now();
  }
}

bool Link::DiscardPending(unsigned limitMs) {
  SecureFill(held_, 0, heldCount_);
  heldCount_ = 0;
  return DropUnread(limitMs);
}

}  // namespace zarqo
