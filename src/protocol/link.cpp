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
  heldIsWhole_ = LastReadEndedMessage();
}

void Link::ClearHeldBack() {
  SecureFill(held_, 0, sizeof held_);
  heldCount_ = 0;
}

int Link::ReadChunk(uint8_t* buffer, size_t capacity, const std::atomic<int>* wake) {
  if (capacity == 0) return 0;
  if (JoinsPieces()) return JoinMessage(buffer, capacity, wake);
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
// current wait: the first byte may take kListenerIdleWaitMs, every later
// piece kQuietGapMs from the piece before it. No wait ever counts from before
// the message's first byte, so a message that begins late in an idle read is
// still read whole. The bounds against a terminal that never stops are the
// buffer's size and the wake: once someone waits for the link, an idle read
// ends and a message under way ends at its next gap. A framed message ends as
// soon as its length is in; bytes after it are the next message's start and
// stay held back for the next read.
int Link::JoinMessage(uint8_t* buffer, size_t capacity, const std::atomic<int>* wake) {
  const SteadyClock::time_point start = SteadyClock::now();
  SteadyClock::time_point lastPiece = start;
  size_t count = 0;
  bool linkEnded = false;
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
    const bool woken = wake != nullptr && wake->load() > 0;
    SteadyClock::time_point until;
    if (count == 0) {
      if (woken) return 0;
      until = start + std::chrono::milliseconds(kListenerIdleWaitMs);
    } else {
      until = lastPiece + std::chrono::milliseconds(woken ? kWokenGapMs : kQuietGapMs);
    }
    const unsigned left = MsUntil(until, SteadyClock::now());
    if (left == 0) return static_cast<int>(count);
    // With someone to wake it, the wait looks at the wake now and then.
    const unsigned wait = wake != nullptr && left > kWakeLookMs ? kWakeLookMs : left;
    const Piece piece = ReadPiece(buffer + count, capacity - count, wait);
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
