#include "commands/direct_io.h"

#include <cstring>

#include "session/command_frame.h"
#include "session/listener.h"
#include "session/stop_reply.h"

namespace zarqo {
namespace {

void CopyWholeReply(const Reply& reply, uint8_t* data, int* length) {
  std::memcpy(data, reply.bytes, reply.length);
  *length = static_cast<int>(reply.length);
}

}  // namespace

int DirectIo(DeviceSession& session, uint8_t* data, int* length) {
  if (!session.IsOpen()) return RET_ERR_NOT_OPEN;
  if (data == nullptr || length == nullptr || *length < 1) return RET_ERR_INVALID_PARAMETER;

  // Every wait that was running ends at once, before the one wait for the
  // link. A message of the wait it ended that comes before the reply goes to
  // that wait's callback once the link is let go.
  EventsBeforeReply events;
  int endedMode = ModeIdle;
  Reply reply;
  int result;
  {
    const LinkTurn turn = session.listener().TakeLinkEndingEveryWait(&endedMode);
    CommandText text;
    text.Bytes(data, *length);
    result = endedMode == ModeIdle
                 ? session.Transact(text, reply)
                 : session.TransactEndingWait(text, reply, endedMode, true, events);
    session.ClearHeldBack();
  }
  events.Deliver(session, endedMode);
  if (result != 0) return result;

  *length = 0;
  if (reply.length == 0) return RET_ERR_CMD_FAIL;
  if (reply.bytes[0] == kAck) {
    CopyWholeReply(reply, data, length);
    return RET_DO_SUCCESS;
  }
  // A NAK's status word, unless it reads 0: that is no success, so the reply
  // is handed back like any other unexpected one.
  const bool nakWithStatus =
      reply.bytes[0] == kNak && reply.length > 2 && (reply.bytes[1] != 0 || reply.bytes[2] != 0);
  if (nakWithStatus) return reply.bytes[1] * 256 + reply.bytes[2];
  CopyWholeReply(reply, data, length);
  return RET_ERR_CMD_FAIL;
}

}  // namespace zarqo
