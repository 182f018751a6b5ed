// A stop's own reply. When a stop (the disable, the cancel, direct I/O that
// ends a wait) writes its command, the terminal may already be sending a
// message of the mode that is ending: a swipe, an entry's result, the Cancel
// key. That message comes before the stop's reply and is no answer to it.
// StopReplyLink stands between the engine and the link for such a
// transaction: it keeps the messages of the ending mode out of the engine's
// bytes and hands them to EventsBeforeReply, which delivers them to the
// mode's callback once the stop has let the link go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/codec.h"
#include "protocol/link.h"

namespace zarqo {

class DeviceSession;

// The messages a stop's transaction took aside, in arrival order. Fixed
// storage; cleared when delivered or dropped (they may be card data).
class EventsBeforeReply {
 public:
  EventsBeforeReply() = default;
  ~EventsBeforeReply();
  EventsBeforeReply(const EventsBeforeReply&) = delete;
  EventsBeforeReply& operator=(const EventsBeforeReply&) = delete;

  // Keeps one message; one that no longer fits is dropped (and cleared).
  void Add(const uint8_t* bytes, size_t count);
  size_t Count() const { return messages_; }
  // Calls the callback of mode for each message, as the listener would have
  // (the same event kinds), then clears them. Call without holding the link:
  // a callback may call the library.
  void Deliver(DeviceSession& session, int mode);

  static constexpr size_t kMaxMessages = 8;
  // How long delivering waits for a callback under way on another thread.
  static constexpr unsigned kLongestCallbackWaitMs = 200;

 private:
  void Clear();

  uint8_t bytes_[kBufferSize] = {};
  size_t used_ = 0;
  size_t lengths_[kMaxMessages] = {};
  size_t messages_ = 0;
};

// Which messages count as the ending mode's, before the reply:
// - card-swipe listening: bytes before the reply's STX (a track message is
//   not framed), and a frame that is neither a bare ACK nor a NAK (the
//   reader's framed data) unless the stop is direct I/O, whose reply may have
//   any shape;
// - a PIN-pad entry: a frame with an ACK and data (the entry's result) and
//   the 9-byte NAKs of the Cancel key (1900) and of status 8100. For direct
//   I/O, whose own reply may be an ACK with data, such a frame counts as the
//   entry's only when more bytes follow it within kSettleMs.
// Everything from the first frame that is none of these on is the engine's.
class StopReplyLink final : public Link {
 public:
  static constexpr unsigned kSettleMs = 30;

  StopReplyLink(Link& inner, int endingMode, bool anyReply, EventsBeforeReply& events)
      : inner_(inner), mode_(endingMode), anyReply_(anyReply), events_(events) {}
  // Bytes of a track message still unfinished are kept as a message too.
  ~StopReplyLink() override;

  int Open(const OpenRequest& request) override { return inner_.Open(request); }
  void Close() override { inner_.Close(); }
  bool IsOpen() const override { return inner_.IsOpen(); }
  bool WriteFrame(const uint8_t* bytes, size_t length) override {
    return inner_.WriteFrame(bytes, length);
  }
  void SetWriteTimeLimit(unsigned milliseconds) override { inner_.SetWriteTimeLimit(milliseconds); }
  int PartialReplyResult() const override { return inner_.PartialReplyResult(); }

 protected:
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override;
  int ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) override;
  bool DropUnread(unsigned limitMs) override { return inner_.DiscardPending(limitMs); }

 private:
  enum class Shape { kReply, kEvent, kEventIfMoreFollows };
  Shape FrameShape(const uint8_t* frame, size_t length) const;
  // Takes the ending mode's messages off the front of the staged bytes;
  // sets passing_ once the reply begins.
  void Sort();
  void KeepUnframed();
  void Drop(size_t count);
  int Hand(uint8_t* buffer, size_t capacity);
  // One read of the inner link, sorted; gotBytes_ tells whether it took any.
  int ReadStep(uint8_t* buffer, size_t capacity, unsigned waitMs);

  Link& inner_;
  const int mode_;
  const bool anyReply_;
  EventsBeforeReply& events_;
  bool passing_ = false;
  bool settling_ = false;  // a frame waits for kSettleMs to tell what it is
  bool gotBytes_ = false;
  uint8_t stage_[kBufferSize] = {};
  size_t staged_ = 0;
  uint8_t unframed_[kBufferSize] = {};
  size_t unframedCount_ = 0;
};

}  // namespace zarqo
