#include "session/stop_reply.h"

#include <chrono>

#include <cstring>

#include "crypto/bignat.h"
#include "crypto/call_residue.h"
#include "session/listener.h"
#include "session/session.h"

namespace zarqo {
namespace {

constexpr uint8_t kAckByte = 0x06;
constexpr uint8_t kNakByte = 0x15;
constexpr size_t kStatusFrameLength = 9;

bool FrameStillArriving(const uint8_t* bytes, size_t count) {
  if (count < 3) return true;
  const size_t payload = bytes[1] | static_cast<size_t>(bytes[2]) << 8;
  return payload <= kMaxReplyPayload && count < payload + kFrameOverhead;
}

}  // namespace

EventsBeforeReply::~EventsBeforeReply() {
  Clear();
}

void EventsBeforeReply::Add(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  if (messages_ == kMaxMessages || count > sizeof bytes_ - used_) return;
  std::memcpy(bytes_ + used_, bytes, count);
  used_ += count;
  lengths_[messages_++] = count;
}

void EventsBeforeReply::Clear() {
  SecureFill(bytes_, 0, sizeof bytes_);
  used_ = 0;
  messages_ = 0;
}

// A callback of the listener may be under way on another thread, and it may
// be waiting for this one (a binding that runs callbacks on the application's
// own thread, or an application's callback that waits for the thread that
// stops). A stop never waits for the listener for long: when that callback
// keeps its turn beyond kLongestCallbackWaitMs, the messages are cleared
// undelivered (they are never taken as the stop's reply either way).
void EventsBeforeReply::Deliver(DeviceSession& session, int mode) {
  if (messages_ == 0) return;
  const DeviceSession::CallbackTurn callbackTurn =
      session.TryCallbackTurn(std::chrono::milliseconds(kLongestCallbackWaitMs));
  if (!callbackTurn.owns_lock()) {
    Clear();
    return;
  }
  size_t at = 0;
  for (size_t i = 0; i < messages_; ++i) {
    const uint8_t* message = bytes_ + at;
    const int length = static_cast<int>(lengths_[i]);
    at += lengths_[i];
    if (IsMsrMode(mode)) {
      const MsrCallback callback = session.msrSlot.load();
      if (callback != nullptr) callback(ClassifyMsrMessage(message, length), message, length);
    } else if (IsPinPadMode(mode)) {
      const PinPadCallback callback = session.pinSlots[mode - ModeEncryptedPin].load();
      if (callback != nullptr) callback(ClassifyPinPadMessage(message, length), message, length);
    }
  }
  const bool called = messages_ > 0;
  Clear();
  if (called) ClearCallResidue();
}

StopReplyLink::~StopReplyLink() {
  KeepUnframed();
  SecureFill(stage_, 0, sizeof stage_);
}

StopReplyLink::Shape StopReplyLink::FrameShape(const uint8_t* frame, size_t length) const {
  const uint8_t* payload = frame + 3;
  const size_t count = length - kFrameOverhead;
  if (count == 0) return Shape::kReply;
  if (IsMsrMode(mode_)) {
    if (anyReply_) return Shape::kReply;
    const bool bareAck = count == 1 && payload[0] == kAckByte;
    return bareAck || payload[0] == kNakByte ? Shape::kReply : Shape::kEvent;
  }
  if (!IsPinPadMode(mode_)) return Shape::kReply;
  // The Cancel key and status 8100: the listener's kinds 1 and 2.
  const int kind = ClassifyPinPadMessage(frame, static_cast<int>(length));
  if (length == kStatusFrameLength && kind != PinPadEventResult) return Shape::kEvent;
  if (payload[0] == kAckByte && count > 1) {
    return anyReply_ ? Shape::kEventIfMoreFollows : Shape::kEvent;
  }
  return Shape::kReply;
}

void StopReplyLink::KeepUnframed() {
  events_.Add(unframed_, unframedCount_);
  SecureFill(unframed_, 0, sizeof unframed_);
  unframedCount_ = 0;
}

void StopReplyLink::Drop(size_t count) {
  std::memmove(stage_, stage_ + count, staged_ - count);
  SecureFill(stage_ + staged_ - count, 0, count);
  staged_ -= count;
}

void StopReplyLink::Sort() {
  while (!passing_ && staged_ > 0) {
    if (stage_[0] != kStx) {
      // Only a card reader sends unframed messages; for an entry such bytes
      // are stale, and the engine reads them as it always does.
      if (!IsMsrMode(mode_)) {
        passing_ = true;
        return;
      }
      size_t end = 0;
      while (end < staged_ && stage_[end] != kStx) ++end;
      const size_t room = sizeof unframed_ - unframedCount_;
      const size_t taken = end < room ? end : room;
      std::memcpy(unframed_ + unframedCount_, stage_, taken);
      unframedCount_ += taken;
      Drop(end);
      continue;
    }
    const size_t frame = CompleteReplyLength(stage_, staged_);
    if (frame == 0) {
      if (!FrameStillArriving(stage_, staged_)) passing_ = true;  // no frame: the engine's to judge
      if (passing_) KeepUnframed();
      return;
    }
    const Shape shape = FrameShape(stage_, frame);
    if (shape == Shape::kEventIfMoreFollows && staged_ == frame) {
      settling_ = true;
      return;
    }
    KeepUnframed();
    if (shape == Shape::kReply) {
      passing_ = true;
      return;
    }
    events_.Add(stage_, frame);
    Drop(frame);
  }
}

int StopReplyLink::Hand(uint8_t* buffer, size_t capacity) {
  const size_t given = staged_ < capacity ? staged_ : capacity;
  std::memcpy(buffer, stage_, given);
  Drop(given);
  return static_cast<int>(given);
}

// The link's reads return with each piece that comes, and a piece may be
// all the ending mode's: the read goes on for the rest of its wait, so that
// the engine is handed 0 only when nothing of the reply came within it.
int StopReplyLink::ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point end = SteadyClock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int n = ReadStep(buffer, capacity, waitMs);
    if (n != 0 || !gotBytes_) return n;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) return 0;
    waitMs = static_cast<unsigned>(left);
  }
}

int StopReplyLink::ReadStep(uint8_t* buffer, size_t capacity, unsigned waitMs) {
  if (passing_) {
    if (staged_ > 0) return Hand(buffer, capacity);
    return inner_.ReadReplyPart(buffer, capacity, waitMs);
  }
  const bool settling = settling_;
  const unsigned wait = settling && waitMs > kSettleMs ? kSettleMs : waitMs;
  const int n = staged_ < sizeof stage_
                    ? inner_.ReadReplyPart(stage_ + staged_, sizeof stage_ - staged_, wait)
                    : 0;
  gotBytes_ = n > 0;
  if (settling) {
    settling_ = false;
    // Nothing followed the frame: it is the reply after all.
    if (n <= 0) {
      KeepUnframed();
      passing_ = true;
      return Hand(buffer, capacity);
    }
    staged_ += static_cast<size_t>(n);
    const size_t frame = CompleteReplyLength(stage_, staged_);
    KeepUnframed();
    events_.Add(stage_, frame);
    Drop(frame);
  } else if (n > 0) {
    staged_ += static_cast<size_t>(n);
  }
  Sort();
  return passing_ ? Hand(buffer, capacity) : 0;
}

int StopReplyLink::ReadFromTerminal(uint8_t* buffer, size_t capacity) {
  return ReadWithin(buffer, capacity, kListenerIdleWaitMs);
}

}  // namespace zarqo
