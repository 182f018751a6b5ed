#include "session/listener.h"

#include <chrono>

#include "crypto/bignat.h"
#include "protocol/codec.h"
#include "session/session.h"

namespace zarqo {
namespace {

constexpr auto kPassPause = std::chrono::milliseconds(50);
// A listener read ends within about 200 ms; a serial read that keeps getting
// bytes ends at the latest when its buffer is full. Past this bound the
// stopping operation goes ahead rather than hang.
constexpr auto kLongestHandOver = std::chrono::seconds(10);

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
  session_.msrBusy = 0;
  session_.pinPadBusy = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  if (thread_.Joinable() && !OnListenerThread()) thread_.Join();
  thread_.Detach();
}

bool EventListener::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool EventListener::Start(int mode, std::atomic<int>& busyFlag) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_.listenerMode = mode;
  busyFlag = 1;
  if (running_) return true;  // it sees the flag at its next pass

  // An earlier listener has ended (or is returning): collect it first.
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

void EventListener::Stop(std::atomic<int>& busyFlag) {
  std::unique_lock<std::mutex> lock(mutex_);
  busyFlag = 0;
  changed_.notify_all();
  if (OnListenerThread()) return;
  changed_.wait_for(lock, kLongestHandOver, [this] { return !running_; });
}

bool EventListener::EndIfIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!BothClear(session_)) return false;
  session_.listenerMode = ModeIdle;
  running_ = false;
  threadId_ = std::thread::id();
  changed_.notify_all();
  return true;
}

void EventListener::Body() {
  threadId_ = std::this_thread::get_id();
  // Local to the thread, reused for every read; the callbacks get a pointer
  // into it.
  uint8_t message[kBufferSize];
  while (!EndIfIdle()) {
    const int n = session_.RawRead(message, sizeof message);
    if (n > 0) {
      DispatchMessage(session_, message, n);
      SecureFill(message, 0, static_cast<size_t>(n));  // card data, a PIN-pad result
    }
    // The pause ends early when a flag is cleared, so a stopping operation
    // waits no longer than the read that is under way.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kPassPause, [this] { return BothClear(session_); });
  }
}

void DispatchMessage(DeviceSession& session, const uint8_t* message, int length) {
  const int mode = session.listenerMode.load();
  if (mode == ModeMsr) {
    const MsrCallback callback = session.msrSlot.load();
    if (callback != nullptr) callback(ClassifyMsrMessage(message, length), message, length);
    return;
  }
  if (mode < ModeEncryptedPin || mode > ModeEncryptedData) return;
  const int kind = ClassifyPinPadMessage(message, length);
  const PinPadCallback callback = session.pinSlots[mode - ModeEncryptedPin].load();
  if (callback == nullptr) return;  // the entry stays awaited until cancelled
  session.pinPadBusy = 0;
  callback(kind, message, length);
}

}  // namespace zarqo
