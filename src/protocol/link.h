// The operations the transaction engine, the session and the listener need
// from a link to the terminal. SerialLink and HidLink implement it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/wake.h"
#include "protocol/codec.h"
#include "protocol/late_reply.h"

namespace zarqo {

// Everything a link may need to open; each link takes the fields it uses.
struct OpenRequest {
  int comPort = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

// The listener's message joining (Link::ReadChunk on links that read in
// pieces).
constexpr unsigned kListenerIdleWaitMs = 200;  // an idle read's wait for a first byte, no wake
constexpr unsigned kQuietGapMs = 200;          // quiet after a piece that ends a message
constexpr unsigned kWokenGapMs = 50;           // the same once someone waits for the link
constexpr unsigned kWakeLookMs = 50;  // longest wait between two looks at the wake count, on a
                                      // device that cannot wait on the wake itself

class Link {
 public:
  Link() = default;
  // Clears the bytes held back: they may be a card swipe.
  virtual ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // 1 when open; 0 when the device cannot be opened; the serial link also
  // answers 99 for an argument it refuses.
  virtual int Open(const OpenRequest& request) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // True when every byte went out.
  virtual bool WriteFrame(const uint8_t* bytes, size_t length) = 0;

  // The longest the writes that follow may take, the whole frame: the engine
  // sets it to what is left of the call's deadline before each command. A
  // link whose writes have a limit of their own (a HID report's) keeps that
  // too, whichever ends first.
  virtual void SetWriteTimeLimit(unsigned milliseconds) { (void)milliseconds; }

  // The listener's read: one message into the start of buffer, never more
  // than capacity bytes; 0 or less means nothing came. The bytes held back
  // from the last reply come first; what the terminal sends next is joined
  // to them as the link joins a message (JoinMessage).
  //
  // wake, when given, counts those who wait for the link: while it is above
  // 0 an idle read ends at once and a message under way ends at the first
  // gap between its bytes, so that a stop never waits for a terminal that
  // keeps sending.
  //
  // wakeHandle, when given (see platform/wake.h), is raised by whoever comes
  // to wait for the link, and a device that can wait on it as well as on
  // its bytes (WaitsOnWake) does: an idle read then waits with no limit of
  // its own, and nothing looks at the count in a loop.
  int ReadChunk(uint8_t* buffer, size_t capacity, const std::atomic<int>* wake = nullptr,
                intptr_t wakeHandle = kNoWakeHandle);
  // True when the last ReadChunk ended because someone wanted the link.
  bool LastReadWoken() const { return lastReadWoken_; }

  // The engine's read: what the terminal sends within waitMs, returned as
  // soon as the terminal pauses (serial: the byte gap; HID: the end of a
  // message) so that the engine can see whether its reply is complete. It
  // never lasts much beyond waitMs. 0 or less means nothing came.
  int ReadReplyPart(uint8_t* buffer, size_t capacity, unsigned waitMs) {
    return ReadWithin(buffer, capacity, waitMs);
  }

  // Keeps bytes that came after a reply frame in the same read: they are the
  // start of what the terminal sent next (a card swipe, say) and belong to
  // the next read. At most kBufferSize bytes are kept.
  void HoldBack(const uint8_t* bytes, size_t count);
  size_t HeldBackCount() const { return heldCount_; }
  // Clears what is held back: called when no listener will read it (a
  // call that started no listening, a stop, a close), since it may be a
  // card swipe.
  void ClearHeldBack();

  // Drops what the terminal sent that nobody has read, the bytes held back
  // included: a reply that came after its transaction gave up would
  // otherwise be taken as the answer to the next command. An idle line costs
  // no wait; a message still arriving is read until the line is quiet as a
  // message ends (serial: 200 ms without a byte; HID: a report without the
  // continuation bit, or none within a report's wait) and dropped too, for
  // at most limitMs. False when the line was still busy at the limit.
  // Called before each command is written.
  bool DiscardPending(unsigned limitMs);

  // The reply of a command that timed out, which may still come; the engine
  // keeps it here.
  LateReply& lateReply() { return lateReply_; }

  // The engine's result when the polling passes run out after some bytes came.
  virtual int PartialReplyResult() const = 0;

 protected:
  // One piece of a message, as the link's device delivers it: serial, one
  // chunk (it ends at the byte gap); HID, one report.
  struct Piece {
    int count = 0;             // bytes placed; -1 when the device failed
    bool arrived = false;      // something came (a HID report may carry no data)
    bool endsMessage = false;  // the link's own end of a message (HID: no continuation bit)
    bool woken = false;        // the wake handle ended the wait; nothing was read
  };
  // Links that read in pieces join the listener's messages themselves
  // (JoinMessage): an unframed message ends once the line has been quiet
  // for kQuietGapMs after its last byte, a framed one (STX, length) once its
  // length is in, and a message of the link's own (a HID report without the
  // continuation bit) at its end unless it is a frame still short of its
  // length. Each wait counts from the last piece that came, never from
  // before the message's first byte. Other links (in-memory ones) read whole
  // messages with ReadFromTerminal.
  virtual bool JoinsPieces() const { return false; }
  // What a listener read that joined nothing gives when the device failed.
  virtual int FailedReadResult() const { return -1; }
  // Waits at most waitMs (kWaitForever: no limit) for the next piece,
  // placing at most capacity bytes, and no longer than wakeHandle stays
  // lowered when the device can wait on it (WaitsOnWake). A piece ends with
  // what came, without waiting for a gap.
  virtual Piece ReadPiece(uint8_t* buffer, size_t capacity, unsigned waitMs, intptr_t wakeHandle) {
    (void)buffer;
    (void)capacity;
    (void)waitMs;
    (void)wakeHandle;
    return {};
  }
  virtual bool WaitsOnWake() const { return false; }

  // The link's own reads. ReadFromTerminal reads one message as the listener
  // takes it; ReadWithin defaults to it for links whose reads have a wait of
  // their own.
  virtual int ReadFromTerminal(uint8_t* buffer, size_t capacity) = 0;
  virtual int ReadWithin(uint8_t* buffer, size_t capacity, unsigned waitMs) {
    (void)waitMs;
    return ReadFromTerminal(buffer, capacity);
  }
  // True when the last read ended at the end of a message of the link's own
  // (a HID report without the continuation bit). A serial line has no such
  // end: its messages end when the line goes quiet.
  virtual bool LastReadEndedMessage() const { return false; }
  // Drops what is waiting in the device, see DiscardPending.
  virtual bool DropUnread(unsigned limitMs) {
    (void)limitMs;
    return true;
  }

 private:
  int JoinMessage(uint8_t* buffer, size_t capacity, const std::atomic<int>* wake,
                  intptr_t wakeHandle);
  // Keeps what follows a complete frame at the start of buffer.
  void HoldBackAfterFrame(const uint8_t* buffer, size_t frame, size_t count, bool whole);

  uint8_t held_[kBufferSize] = {};
  size_t heldCount_ = 0;
  bool heldIsWhole_ = false;
  bool lastReadWoken_ = false;
  LateReply lateReply_;
};

}  // namespace zarqo
