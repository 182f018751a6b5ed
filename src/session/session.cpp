#include "session/session.h"

#include <chrono>
#include <thread>

#include "link/platform_links.h"
#include "session/command_frame.h"
#include "session/listener.h"
#include "session/stop_reply.h"
#include "zarqo_config.h"

namespace zarqo {
namespace {

constexpr int kDefaultTimeoutSeconds = 3;
constexpr int kFirstBeepTimeoutSeconds = 8;

}  // namespace

DeviceSession::DeviceSession(Link& serial, Link& hid, Clock& clock, uint16_t vendorId,
                             uint16_t productId)
    : serial_(serial),
      hid_(hid),
      clock_(clock),
      vendorId_(vendorId),
      productId_(productId),
      listener_(std::make_unique<EventListener>(*this)) {}

DeviceSession::~DeviceSession() {
  End();
}

// The listener is stopped while everything it may use (this session, its
// links, the listener object itself) still exists: a callback under way may
// call operations, which now return 3.
void DeviceSession::End() {
  ended_ = true;
  listener_->Shutdown();
}

int DeviceSession::Open(int linkKind, int comPort) {
  if (ended_) return 0;
  if (IsOpen()) return 1;
  linkKindSerial_ = linkKind == ZARQO_LINK_SERIAL ? 1 : 0;
  comPort_ = comPort;
  Close();

  OpenRequest request;
  request.comPort = comPort_;
  request.vendorId = vendorId_;
  request.productId = productId_;
  bool opened;
  {
    const std::unique_lock<std::mutex> link = TakeLink();
    opened = OpenChosenLink(request);
  }
  if (!opened) {
    Close();
    return 0;
  }

  // Over serial a first beep with a longer timeout wakes the terminal; its
  // result does not count. The serial kind always leaves the default timeout.
  if (linkKindSerial_) {
    timeoutSeconds_ = kFirstBeepTimeoutSeconds;
    SendStartupBeep();
    timeoutSeconds_ = kDefaultTimeoutSeconds;
  }
  return SendStartupBeep() == 0 ? 1 : 0;
}

bool DeviceSession::OpenChosenLink(const OpenRequest& request) {
  if (linkKindSerial_) {
    hidOpen_ = false;
    serialOpen_ = serial_.Open(request) == 1;
    return serialOpen_;
  }
  hidOpen_ = hid_.Open(request) == 1;
  serialOpen_ = false;
  return hidOpen_;
}

std::unique_lock<std::mutex> DeviceSession::TakeLink() {
  ++linkWanted_;
  wake_.Raise();  // after the count: a listener that lowers the wake then sees the count
  std::unique_lock<std::mutex> link(linkUse_);
  {
    const std::lock_guard<std::mutex> change(wantedChange_);
    --linkWanted_;
  }
  wantedServed_.notify_all();
  return link;
}

std::unique_lock<std::mutex> DeviceSession::TakeLinkForListener() {
  {
    std::unique_lock<std::mutex> change(wantedChange_);
    wantedServed_.wait(change, [this] { return linkWanted_.load() == 0; });
  }
  return std::unique_lock<std::mutex>(linkUse_);
}

bool DeviceSession::LinkReadable() {
  const Link* link = ActiveLink();
  return link != nullptr && link->IsOpen();
}

void DeviceSession::ClearHeldBack() {
  serial_.ClearHeldBack();
  hid_.ClearHeldBack();
}

// What the links hold back goes too: nobody reads it after a close.
int DeviceSession::Close() {
  const std::unique_lock<std::mutex> link = TakeLink();
  ClearHeldBack();
  if (serialOpen_.exchange(false)) serial_.Close();
  if (hidOpen_.exchange(false)) {
    hid_.Close();
    return 1;
  }
  return 0;
}

bool DeviceSession::IsOpen() const {
  if (ended_) return false;
  if (serialOpen_) return serial_.IsOpen();
  if (hidOpen_) return hid_.IsOpen();
  return false;
}

bool DeviceSession::SetTimeout(int seconds) {
  if (seconds < 1) return false;
  timeoutSeconds_ = seconds;
  return true;
}

Link* DeviceSession::ActiveLink() {
  if (hidOpen_) return &hid_;
  if (serialOpen_) return &serial_;
  return nullptr;
}

int DeviceSession::Transact(const CommandText& text, Reply& reply) {
  const int result = zarqo::Transact(ActiveLink(), timeoutSeconds_, clock_, text, reply);
  EndListeningIfLinkLost();
  return result;
}

int DeviceSession::RawRead(uint8_t* buffer, size_t capacity, bool* woken) {
  Link* link = ActiveLink();
  const int count =
      link == nullptr ? 0 : link->ReadChunk(buffer, capacity, &linkWanted_, wake_.Handle());
  if (woken != nullptr) *woken = link != nullptr && link->LastReadWoken();
  EndListeningIfLinkLost();
  return count;
}

bool DeviceSession::LinkLost() const {
  return (serialOpen_ && !serial_.IsOpen()) || (hidOpen_ && !hid_.IsOpen());
}

// Listening on a link that closed because its terminal went away would wait
// for ever: the terminal that comes back has forgotten the swipe listening
// and the entry, and until the busy flags are clear every call, the
// stopping ones included, finds the session closed. So the wait ends with
// the link; the listener sees both flags clear at its next pass and ends.
// A read that delivered bytes before the loss still has them dispatched by
// the mode it was read in. A session the application closed (Zarqo_Close)
// has no open flag set and keeps its listening, which a new open resumes.
void DeviceSession::EndListeningIfLinkLost() {
  if (!LinkLost()) return;
  msrBusy = 0;
  pinPadBusy = 0;
}

int DeviceSession::TransactEndingWait(const CommandText& text, Reply& reply, int endingMode,
                                      bool anyReply, EventsBeforeReply& events) {
  Link* link = ActiveLink();
  if (link == nullptr) return zarqo::Transact(nullptr, timeoutSeconds_, clock_, text, reply);
  StopReplyLink filtered(*link, endingMode, anyReply, events);
  // The late reply of a call that timed out belongs to the link, whichever
  // transaction reads it next.
  filtered.lateReply() = link->lateReply();
  const int result = zarqo::Transact(&filtered, timeoutSeconds_, clock_, text, reply);
  link->lateReply() = filtered.lateReply();
  EndListeningIfLinkLost();
  return result;
}

// Looks for the turn now and then rather than with a timed lock: the thread
// sanitizer does not follow the timed locks of this C library, and the wait
// happens only when a callback is under way on another thread.
DeviceSession::CallbackTurn DeviceSession::TryCallbackTurn(std::chrono::milliseconds wait) {
  CallbackTurn turn(callbacks_, std::try_to_lock);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!turn.owns_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    turn.try_lock();
  }
  return turn;
}

int DeviceSession::SendStartupBeep() {
  static const uint8_t kStartupTone[4] = {0xB8, 0x0B, 0x64, 0x00};  // 3000, 100
  return BeepCommand(*this, kStartupTone, 1);
}

namespace {

// Constant-initialised and trivially destroyed: readable for as long as the
// library's code is, also after the session's destructor ran.
std::atomic<bool> globalSessionEnded{false};

// Marks the end before the session's own destructor stops the listener, so
// that a callback's call from then on returns at once.
struct GlobalSessionHolder {
  DeviceSession session{PlatformSerialLink(), PlatformHidLink(), RealClock(), ZARQO_USB_VENDOR_ID,
                        ZARQO_USB_PRODUCT_ID};
  ~GlobalSessionHolder() { globalSessionEnded = true; }
};

}  // namespace

DeviceSession& GlobalSession() {
  static GlobalSessionHolder holder;
  return holder.session;
}

bool GlobalSessionEnded() {
  return globalSessionEnded.load();
}

}  // namespace zarqo
