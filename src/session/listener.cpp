#include "session/listener.h"

#include <chrono>

#include "crypto/bignat.h"
#include "crypto/call_residue.h"
#include "protocol/codec.h"
#include "session/session.h"

namespace zarqo {
namespace {

// Between two reads of a link that is open but failed its read, or whose
// reads come back empty at once: they would otherwise follow one another
// without end (a device that fails for good closes the link).
constexpr unsigned kFailedReadPauseMs = 50;
// How long a listener whose flags are clear waits for a new start.
constexpr unsigned kLingerMs = 50;
// A read that lasted less than this did not wait for the device.
constexpr auto kReadThatWaited = std::chrono::milliseconds(1);

constexpr uint8_t kTrackLead = 0x7A;  // 'z'
constexpr uint8_t kNakByte = 0x15;

bool BothClear(const DeviceSession& session) {
  return session.msrBusy.load() == 0 && session.pinPadBusy.load() == 0;
}

}  // namespace

int ClassifyMsrMessage(const uint8_t* message, int length) {
  if (length <= 0) return MsrEventOther;
  if (message[0] == kTrackLead) {
    if (length <= 3) return MsrEventOther;
    switch (message[3]) {
      case 0x3C:
        return MsrEventTrack1;
      case 0x3D:
        return MsrEventTrack2;
      case 0x3E:
        return MsrEventTrack3;
      default:
        return MsrEventOther;
    }
  }
  if (message[0] == kStx && message[length - 1] == kEtx) return MsrEventFramed;
  return MsrEventOther;
}

int ClassifyPinPadMessage(const uint8_t* message, int length) {
  if (length != 9 || message[3] != kNakByte || message[5] != 0x00) return PinPadEventResult;
  if (message[4] == 0x19) return PinPadEventCancelKey;
  if (message[4] == 0x81) return PinPadEventStatus8100;
  return PinPadEventResult;
}

EventListener::~EventListener() {
  Shutdown();
}

// Runs as the library unloads, on Windows inside DllMain: it takes no lock
// (a thread ended by the process's exit may have held one) and leaves the
// waiting, where there is any, to the thread's own backend. A running
// listener is woken from its read or its wait and sees the cleared flags;
// by then it no longer holds a reference on the library it could give back
// while this teardown runs.
void EventListener::Shutdown() {
  thread_.DropModuleReference();
  session_.msrBusy = 0;
  session_.pinPadBusy = 0;
  session_.WakeListener();
  thread_.ReleaseForUnload();
}

LinkTurn::~LinkTurn() {
  if (stopping_ != nullptr) stopping_->FinishStop();
}

bool EventListener::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool EventListener::Start(int mode, std::atomic<int>& busyFlag) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_.Ended()) return false;  // nothing may run on past the library
  session_.listenerMode = mode;
  busyFlag = 1;
  if (running_) {
    session_.WakeListener();  // a listener waiting to end sees the flag now
    return true;
  }

  // An earlier listener has ended: it decided so while it held the link,
  // which the caller holds now, so all it has left is to return.
  thread_.Join();
  running_ = true;
  if (thread_.Start([](void* self) { static_cast<EventListener*>(self)->Body(); }, this)) {
    return true;
  }
  running_ = false;
  busyFlag = 0;
  session_.listenerMode = ModeIdle;
  return false;
}

int EventListener::BusyCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopsUnderWay_ > 0) return stopCode_;
  if (session_.msrBusy.load() != 0) return RET_SDK_BUZY_MSR;
  if (session_.pinPadBusy.load() != 0) return RET_SDK_BUZY_PINPAD;
  return 0;
}

uint64_t EventListener::StopsBegun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopsBegun_;
}

LinkTurn EventListener::TakeLinkIfIdle(uint64_t stopsBegun, int& refusal) {
  std::unique_lock<std::mutex> link = session_.TakeLink();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopsUnderWay_ > 0 || stopsBegun_ != stopsBegun) {
    refusal = stopCode_;
  } else if (session_.msrBusy.load() != 0) {
    refusal = RET_SDK_BUZY_MSR;
  } else if (session_.pinPadBusy.load() != 0) {
    refusal = RET_SDK_BUZY_PINPAD;
  } else {
    refusal = 0;
    return LinkTurn(std::move(link), nullptr);
  }
  return LinkTurn(std::unique_lock<std::mutex>(), nullptr);
}

LinkTurn EventListener::TakeLinkToStop(bool clearMsr, bool clearPinPad, int busyCode,
                                       ModesMet* met) {
  const auto clearFlags = [&] {
    if (clearMsr) session_.msrBusy = 0;
    if (clearPinPad) session_.pinPadBusy = 0;
  };
  ModesMet modes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    BeginStop(busyCode);
    modes.whenBegun = session_.listenerMode.load();
    clearFlags();  // the listener leaves the link at its next pass
  }
  std::unique_lock<std::mutex> link = session_.TakeLink();
  std::lock_guard<std::mutex> lock(mutex_);
  modes.whenHeld = session_.listenerMode.load();
  clearFlags();  // a start that took the link first counts before this stop
  if (BothClear(session_)) session_.listenerMode = ModeIdle;
  if (met != nullptr) *met = modes;
  return LinkTurn(std::move(link), this);
}

LinkTurn EventListener::TakeLinkEndingEveryWait(int* endedMode) {
  bool ending;
  int mode = ModeIdle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool msrWasBusy = session_.msrBusy.load() != 0;
    const bool pinPadWasBusy = session_.pinPadBusy.load() != 0;
    ending = msrWasBusy || pinPadWasBusy;
    if (ending) mode = session_.listenerMode.load();
    if (ending) BeginStop(msrWasBusy ? RET_SDK_BUZY_MSR : RET_SDK_BUZY_PINPAD);
    session_.msrBusy = 0;
    session_.pinPadBusy = 0;
  }
  std::unique_lock<std::mutex> link = session_.TakeLink();
  std::lock_guard<std::mutex> lock(mutex_);
  // A wait that a start set up while this call waited for the link ends too:
  // that start came first.
  const bool startedMeanwhile = session_.msrBusy.load() != 0 || session_.pinPadBusy.load() != 0;
  if (startedMeanwhile) mode = session_.listenerMode.load();
  session_.msrBusy = 0;
  session_.pinPadBusy = 0;
  session_.listenerMode = ModeIdle;
  if (endedMode != nullptr) *endedMode = mode;
  return LinkTurn(std::move(link), ending ? this : nullptr);
}

void EventListener::BeginStop(int busyCode) {
  ++stopsUnderWay_;
  ++stopsBegun_;
  stopCode_ = busyCode;
}

void EventListener::Stop(std::atomic<int>& busyFlag) {
  const bool msr = &busyFlag == &session_.msrBusy;
  TakeLinkToStop(msr, !msr, msr ? RET_SDK_BUZY_MSR : RET_SDK_BUZY_PINPAD);
}

void EventListener::FinishStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  --stopsUnderWay_;
}

// An ended session ends the listener whatever its flags say: a start that
// was under way as the session ended may have set one again.
bool EventListener::EndIfIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_.Ended() && !BothClear(session_)) return false;
  session_.listenerMode = ModeIdle;
  running_ = false;
  return true;
}

void EventListener::SetPhaseHook(PhaseHook hook, void* context) {
  hookContext_ = context;
  hook_ = hook;
}

void EventListener::ShowPhase(ListenerPhase phase) {
  const PhaseHook hook = hook_.load();
  if (hook != nullptr) hook(phase, hookContext_.load());
}

void EventListener::Body() {
  // Local to the thread, reused for every read; the callbacks get a pointer
  // into it.
  uint8_t message[kBufferSize];
  // The wait before ending: the wake ends it early only when a start has
  // come (someone else who takes the link, a stop or a guard check, does
  // not).
  bool lingering = false;
  std::chrono::steady_clock::time_point lingerEnd;
  unsigned lingerLeftMs = 0;
  for (;;) {
    int n = 0;
    bool readable = false;
    bool returnedAtOnce = false;
    bool linger = false;
    Delivery delivery;
    {
      // Each pass holds the link for its flag check and its read only, and
      // decides there what the message gets: a stop that takes the link after
      // the read finds the message's mode and flags as the read left them.
      // The read blocks on the device and on the wake, which whoever comes
      // for the link raises; it was lowered before the flags were looked at,
      // so a stop that cleared them raised it after.
      LinkTurn turn(session_.TakeLinkForListener(), nullptr);
      session_.LowerWake();
      // Once both flags are clear the listener waits up to kLingerMs for a
      // start before it ends: a start that follows a stop at once (a new
      // swipe listening, the next entry) finds it running and costs no new
      // thread, whose start may allocate. A start sets its flag and then
      // raises the wake; an end raises it after clearing the flags.
      if (BothClear(session_) && !session_.Ended()) {
        const auto now = std::chrono::steady_clock::now();
        if (!lingering) lingerEnd = now + std::chrono::milliseconds(kLingerMs);
        lingering = true;
        linger = now < lingerEnd;
        if (linger) {
          lingerLeftMs = static_cast<unsigned>(
              std::chrono::ceil<std::chrono::milliseconds>(lingerEnd - now).count());
        }
      } else {
        lingering = false;
      }
      if (!linger) {
        if (EndIfIdle()) return;
        ShowPhase(ListenerPhase::kReading);
        readable = session_.LinkReadable();
        const auto began = std::chrono::steady_clock::now();
        bool woken = false;
        n = session_.RawRead(message, sizeof message, &woken);
        returnedAtOnce = !woken && std::chrono::steady_clock::now() - began < kReadThatWaited;
        if (n > 0) delivery = PrepareDelivery(session_, message, n);
      }
    }
    if (linger) {
      session_.AwaitWake(lingerLeftMs);
      continue;
    }
    if (n > 0) {
      const DeviceSession::CallbackTurn callbackTurn = session_.TakeCallbackTurn();
      delivery.Call(message, n);
    }
    // Card data or a PIN-pad result, cleared whatever the read returned (one
    // that failed or came back empty may still have stored bytes), after the
    // callback; with the stack the read and the callback used and the vector
    // registers, unless the link had nothing at all.
    SecureFill(message, 0, sizeof message);
    if (n != 0) ClearCallResidue();
    ShowPhase(ListenerPhase::kPausing);
    // A read that waited for the device ends a pass by itself: the next one
    // begins at once. One that could not wait waits for the wake instead (an
    // open, a stop, a close): with no link open, for as long as it takes; on
    // an open link whose read failed, or came back empty at once (a device
    // that cannot block), for a while; while raised it returns at once.
    if (n > 0 || BothClear(session_)) continue;
    if (!readable) {
      session_.AwaitWake(kWaitForever);
    } else if (n < 0 || returnedAtOnce) {
      session_.AwaitWake(kFailedReadPauseMs);
    }
  }
}

Delivery PrepareDelivery(DeviceSession& session, const uint8_t* message, int length) {
  Delivery delivery;
  const int mode = session.listenerMode.load();
  if (mode == ModeMsr) {
    delivery.msr = session.msrSlot.load();
    delivery.kind = ClassifyMsrMessage(message, length);
    return delivery;
  }
  if (!IsPinPadMode(mode)) return delivery;
  delivery.pinPad = session.pinSlots[mode - ModeEncryptedPin].load();
  if (delivery.pinPad == nullptr) return delivery;  // the entry stays awaited until cancelled
  delivery.kind = ClassifyPinPadMessage(message, length);
  session.pinPadBusy = 0;
  return delivery;
}

void Delivery::Call(const uint8_t* message, int length) const {
  if (msr != nullptr) msr(kind, message, length);
  if (pinPad != nullptr) pinPad(kind, message, length);
}

void DispatchMessage(DeviceSession& session, const uint8_t* message, int length) {
  PrepareDelivery(session, message, length).Call(message, length);
}

}  // namespace zarqo
