// The process-wide terminal session: which link is open, the command timeout,
// the listener's flags and mode, and the callback slots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/wake.h"
#include "protocol/clock.h"
#include "protocol/link.h"
#include "protocol/transaction.h"
#include "zarqo/zarqo.h"

namespace zarqo {

class EventListener;

// Callback slots of the PIN-pad entries, in the order of their modes.
enum PinSlot { kSlotEncryptedPin, kSlotNumeric, kSlotAmount, kSlotAccount, kSlotEncryptedData };
constexpr int kPinSlotCount = 5;

class DeviceSession {
 public:
  DeviceSession(Link& serial, Link& hid, Clock& clock, uint16_t vendorId, uint16_t productId);
  // Ends the session first (End), then goes.
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Zarqo_Open: 1 when the session is open on return.
  int Open(int linkKind, int comPort);
  // Zarqo_Close: 1 when a HID link was closed.
  int Close();
  // False once the session has ended.
  bool IsOpen() const;
  // Ends the session for good, as the library unloads or the process exits:
  // from now on it reports closed and Open fails, so every operation returns
  // 3; a listener still running is stopped and waited for (unless this runs
  // on its thread), a callback under way finishing first with everything it
  // uses in place. The links are left as they are: their own end closes them.
  void End();
  bool Ended() const { return ended_.load(); }
  // Zarqo_SetCmdTimeOutDuration: refuses values below 1.
  bool SetTimeout(int seconds);
  int Timeout() const { return timeoutSeconds_.load(); }

  // The link for one transaction or one listener read: one owner at a time.
  // Open and close take it too, so a link never closes under a read.
  // Whoever waits for it wakes the listener's read (see Link::ReadChunk).
  std::unique_lock<std::mutex> TakeLink();
  // The listener's own turn: it wakes nobody, and it waits first for
  // everyone who already waits for the link to have had it, so that a
  // listener never takes the link back in front of a stop or a command.
  std::unique_lock<std::mutex> TakeLinkForListener();
  // Ends a listener read under way (and the wait below) without taking the
  // link: a stop of the library's own as it unloads. No lock.
  void WakeListener() { wake_.Raise(); }
  // The listener, holding the link before it reads: what raised the wake so
  // far has been seen.
  void LowerWake() { wake_.Lower(); }
  // The listener between passes when the link could not be read (none open,
  // or one that failed): waits until someone wants the link or wakes it, at
  // most limitMs (kWaitForever: no limit).
  void AwaitWake(unsigned limitMs) { wake_.Wait(limitMs); }
  // True when the active link is open, so that a read of it waits for bytes.
  bool LinkReadable();
  // One transaction on the active link; the caller holds the link.
  int Transact(const CommandText& text, Reply& reply);
  // The listener's read of the active link, 0 with no link open; the caller
  // holds the link.
  // woken, when given, tells whether the read ended because someone wanted
  // the link.
  int RawRead(uint8_t* buffer, size_t capacity, bool* woken = nullptr);
  // True when the active link closed by itself (its device went away) and
  // the application has not closed or opened the session since.
  bool LinkLost() const;
  // A stop's transaction: the messages of the ending mode (endingMode) that
  // come before the stop's own reply are kept in events, never taken as the
  // reply; the caller delivers them once it has let the link go.
  int TransactEndingWait(const CommandText& text, Reply& reply, int endingMode, bool anyReply,
                         class EventsBeforeReply& events);
  // Clears the bytes the links hold back after a reply: when no listener
  // will read them they may be a card swipe. The caller holds the link.
  void ClearHeldBack();

  // Held around every callback, so that the application's callbacks never
  // run two at once: the listener's, and the messages a stop delivers on its
  // own thread. Recursive: a callback may stop listening, and that stop
  // delivers on the same thread.
  using CallbackTurn = std::unique_lock<std::recursive_mutex>;
  CallbackTurn TakeCallbackTurn() { return CallbackTurn(callbacks_); }
  // The turn, unless another thread's callback keeps it longer than wait:
  // a stop must not wait for a callback that may itself be waiting for the
  // stop's thread. Owns nothing then.
  CallbackTurn TryCallbackTurn(std::chrono::milliseconds wait);

  Clock& clock() { return clock_; }
  EventListener& listener() { return *listener_; }

  std::atomic<int> msrBusy{0};
  std::atomic<int> pinPadBusy{0};
  std::atomic<int> listenerMode{ModeIdle};
  std::atomic<MsrCallback> msrSlot{nullptr};
  std::atomic<PinPadCallback> pinSlots[kPinSlotCount] = {};

 private:
  Link* ActiveLink();
  // Clears the busy flags once the link is lost (both reads and
  // transactions notice it); the caller holds the link.
  void EndListeningIfLinkLost();
  bool OpenChosenLink(const OpenRequest& request);
  int SendStartupBeep();

  Link& serial_;
  Link& hid_;
  Clock& clock_;
  const uint16_t vendorId_;
  const uint16_t productId_;
  // Raised by whoever comes to wait for the link; the listener's read waits
  // on it beside the device. Made before the listener, gone after it.
  Wake wake_;
  std::unique_ptr<EventListener> listener_;
  // Held around each transaction, each listener read, open and close.
  std::mutex linkUse_;
  std::atomic<int> linkWanted_{0};
  // linkWanted_ drops under this, so that the listener can wait for it to
  // reach 0.
  std::mutex wantedChange_;
  std::condition_variable wantedServed_;
  std::recursive_mutex callbacks_;

  std::atomic<bool> ended_{false};
  std::atomic<int> timeoutSeconds_{3};
  std::atomic<bool> serialOpen_{false};
  std::atomic<bool> hidOpen_{false};
  int linkKindSerial_ = 0;
  int comPort_ = 0;
};

// The library's one session, on the platform's links.
DeviceSession& GlobalSession();
// True from the moment the library's session begins to end (the library
// unloading, the process exiting): the exported functions then no longer
// touch it, whose parts may be gone.
bool GlobalSessionEnded();

}  // namespace zarqo
