#include "events/msr.h"

#include <cstring>

#include "session/command_frame.h"
#include "session/listener.h"
#include "session/stop_reply.h"

namespace zarqo {
namespace {

constexpr CommandRow kFormatGet = DataCommand("735201E4", 1, 6);
constexpr CommandRow kFormatSet = SimpleCommand("735301E401");
constexpr CommandRow kEnable = SimpleCommand("7346E130", Guard::kIdleOnly);
constexpr CommandRow kDisable = SimpleCommand("7346E131");
constexpr size_t kFormatOffset = 5;

}  // namespace

int AddMsrCallback(DeviceSession& session, MsrCallback callback) {
  if (callback == nullptr) return 0;
  session.msrSlot = callback;
  return 1;
}

int GetMsrDataFormat(DeviceSession& session, uint8_t* format) {
  return Execute(
      session, kFormatGet, [&] { return format != nullptr; }, NoParameters,
      [&](const Reply& reply) { *format = reply.bytes[kFormatOffset]; });
}

int SetMsrDataFormat(DeviceSession& session, const char* format) {
  return Execute(
      session, kFormatSet, [&] { return format != nullptr && (*format == '0' || *format == '1'); },
      [&](CommandText& text) { text.Value(static_cast<uint8_t>(*format)); }, NoOutput);
}

int EnableMsr(DeviceSession& session, const char* text) {
  bool started = false;
  const int result = Execute(
      session, kEnable, [&] { return text != nullptr; },
      [&](CommandText& command) {
        command.Value(static_cast<uint32_t>(std::strlen(text))).Text(text);
      },
      [&](const Reply&) { started = session.listener().Start(ModeMsr, session.msrBusy); });
  if (result != 0) return result;
  if (started) return 0;
  return session.Ended() ? RET_ERR_NOT_OPEN : RET_ERR_OTHER;
}

// The stop begins before the mode is looked at, so that a start whose command
// is out already counts before it instead of switching listening on after it.
// With no card-swipe listening met, nothing is sent: 0 when nothing ran, 6
// while a PIN-pad entry runs. A swipe that comes before the disable's reply
// goes to the callback once the link is let go.
int DisableMsr(DeviceSession& session) {
  if (!session.IsOpen()) return RET_ERR_NOT_OPEN;
  EventsBeforeReply events;
  int result;
  {
    EventListener::ModesMet met;
    const LinkTurn turn = session.listener().TakeLinkToStop(true, false, RET_SDK_BUZY_MSR, &met);
    if (!met.Either(IsMsrMode)) return met.whenHeld == ModeIdle ? 0 : RET_SDK_BUZY_PINPAD;
    Reply reply;
    result =
        session.TransactEndingWait(CommandText(kDisable.command), reply, ModeMsr, false, events);
    if (result == 0) result = ReadAckOnlyReply(reply);
    session.ClearHeldBack();
  }
  events.Deliver(session, ModeMsr);
  return result;
}

}  // namespace zarqo
