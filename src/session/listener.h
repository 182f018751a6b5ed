// The worker thread that collects the terminal's later messages (card swipes,
// PIN-pad results) and hands each to the application's callback, and the
// hand-over of the link between it and the operations.
//
// The link has one owner at a time (DeviceSession::TakeLink): a transaction,
// or one listener read. The order in which calls take it is the order in
// which they count, and the last one wins:
// - A start (card-swipe listening, a PIN-pad entry) holds the link from its
//   guard check through its command to setting its mode and flag, so no stop
//   can come between the terminal's ACK and the library's state.
// - A stop always begins at once, whatever the mode reads then: it clears its
//   flags, which ends the listener at its next pass, then takes the link
//   (waiting only for the one use under way: a start whose command is out
//   counts before it), clears the flags again (a start that took the link
//   first is overridden), sets the mode back to idle, and only then decides
//   what to send: its command when its kind of wait ran when it began or when
//   it got the link; nothing, and the result 0, when it met no wait at all. It
//   never waits for the listener thread itself, so it also works from inside
//   a callback.
// - From the moment a stop begins until its command is done, every guarded
//   operation, starts included, is refused with the stop's busy code (5 for
//   card-swipe listening, 6 for a PIN-pad entry); also one that checked its
//   guards before the stop began but reached the link after it.
// - The listener reads the mode, and clears PinPadBusy for an entry's result,
//   while it still holds the link after its read; the callback runs after it
//   has let the link go.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/worker_thread.h"
#include "zarqo/zarqo.h"

namespace zarqo {

class DeviceSession;
class EventListener;

inline bool IsMsrMode(int mode) {
  return mode == ModeMsr;
}
inline bool IsPinPadMode(int mode) {
  return mode >= ModeEncryptedPin && mode <= ModeEncryptedData;
}

// The link taken for one operation; for a stopping operation it also ends the
// stop when it goes.
class LinkTurn {
 public:
  LinkTurn(std::unique_lock<std::mutex> link, EventListener* stopping)
      : link_(std::move(link)), stopping_(stopping) {}
  LinkTurn(LinkTurn&& other) noexcept : link_(std::move(other.link_)), stopping_(other.stopping_) {
    other.stopping_ = nullptr;
  }
  LinkTurn& operator=(LinkTurn&&) = delete;
  ~LinkTurn();

 private:
  std::unique_lock<std::mutex> link_;
  EventListener* stopping_;
};

// Where the listener's pass is, for tests that send a message at each phase.
enum class ListenerPhase {
  kReading,  // about to read (an idle read waits kListenerIdleWaitMs for a first byte)
  kPausing,  // between passes (a pass that could not read waits here for the wake)
};

class EventListener {
 public:
  using PhaseHook = void (*)(ListenerPhase phase, void* context);
  explicit EventListener(DeviceSession& session) : session_(session) {}
  // Shuts down (below), unless the session's end did so first.
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Stores the mode, sets the busy flag and makes sure a listener runs: a
  // running one carries on with the new mode. Called by a start while it
  // holds the link. False when no thread could be started; the mode and the
  // flag are then reset.
  bool Start(int mode, std::atomic<int>& busyFlag);

  // The guards' view of the hand-over: the busy code of a stop under way,
  // else 5 while MsrBusy is set, 6 while PinPadBusy is set, else 0.
  int BusyCode() const;
  // Counts the stops begun so far; a guarded operation notes it at its guard
  // check and hands it to TakeLinkIfIdle.
  uint64_t StopsBegun() const;
  // Takes the link for a guarded operation. refusal is 0 when it may go on,
  // else the busy code: a stop began since stopsBegun was noted, or a flag was
  // set meanwhile. The link is held only when refusal is 0.
  LinkTurn TakeLinkIfIdle(uint64_t stopsBegun, int& refusal);

  // The listening modes a stop met: when it began, and once it held the link
  // (before it set the mode back to idle).
  struct ModesMet {
    int whenBegun = ModeIdle;
    int whenHeld = ModeIdle;
    bool Either(bool (*matches)(int mode)) const { return matches(whenBegun) || matches(whenHeld); }
  };
  // Takes the link for a stopping operation: clears the flags named at once,
  // waits for the link use under way, clears them again, and sets the mode to
  // idle when both are clear. Until the turn ends, guarded operations get
  // busyCode. met, when given, receives the modes it found.
  LinkTurn TakeLinkToStop(bool clearMsr, bool clearPinPad, int busyCode, ModesMet* met = nullptr);
  // Takes the link for direct I/O: ends every wait running when it is called
  // (a stop as above, with the busy code of the MSR wait if that ran, else
  // the PIN-pad one) and every wait a start set up before this call got the
  // link. With no wait running at the call, nothing is refused meanwhile.
  // endedMode, when given, receives the mode of the wait it ended (the one
  // set up last), ModeIdle for none.
  LinkTurn TakeLinkEndingEveryWait(int* endedMode = nullptr);
  // Ends the wait of busyFlag without a command of its own.
  void Stop(std::atomic<int>& busyFlag);

  bool Running() const;

  // A test's view of the pass: hook runs on the listener thread at each
  // phase (while it holds the link for kReading). Null for none.
  void SetPhaseHook(PhaseHook hook, void* context);

  // Stops a listener that is still running, and waits for it to end unless
  // called on its own thread: its code must not outlive the library. A
  // callback under way finishes first, and everything it uses still exists.
  void Shutdown();

 private:
  friend class LinkTurn;
  void Body();
  bool EndIfIdle();
  void BeginStop(int busyCode);  // under mutex_
  void FinishStop();
  void ShowPhase(ListenerPhase phase);

  DeviceSession& session_;
  std::atomic<PhaseHook> hook_{nullptr};
  std::atomic<void*> hookContext_{nullptr};
  mutable std::mutex mutex_;
  bool running_ = false;
  int stopsUnderWay_ = 0;
  int stopCode_ = 0;
  uint64_t stopsBegun_ = 0;
  WorkerThread thread_;  // starts without allocating, unlike std::thread
};

// What one message gets: the callback of the session's mode and the event
// kind. Preparing it in a PIN-pad mode whose slot holds a callback clears
// PinPadBusy: the entry has its result.
struct Delivery {
  MsrCallback msr = nullptr;
  PinPadCallback pinPad = nullptr;
  int kind = 0;
  void Call(const uint8_t* message, int length) const;
};
Delivery PrepareDelivery(DeviceSession& session, const uint8_t* message, int length);

// Prepares and calls at once.
void DispatchMessage(DeviceSession& session, const uint8_t* message, int length);

// The event kind of one message, by its first bytes.
int ClassifyMsrMessage(const uint8_t* message, int length);
int ClassifyPinPadMessage(const uint8_t* message, int length);

}  // namespace zarqo
