#include "session/command_frame.h"

namespace zarqo {

int CheckGuard(DeviceSession& session, Guard guard) {
  if (session.Ended()) return RET_ERR_NOT_OPEN;
  if (guard == Guard::kOpenAndIdle && !session.IsOpen()) return RET_ERR_NOT_OPEN;
  return session.listener().BusyCode();
}

int StatusWord(const Reply& reply, ShortNak shortNak) {
  if (reply.length < 2) return RET_ERR_CMD_FAIL;
  if (reply.length == 2 && shortNak == ShortNak::kFails) return RET_ERR_CMD_FAIL;
  const int low = reply.length == 2 ? 0 : reply.bytes[2];
  const int word = reply.bytes[1] * 256 + low;
  return word == 0 ? RET_ERR_CMD_FAIL : word;
}

namespace {

// The answer code of a reply: 0 for an ACK, the status word of a NAK, else 1.
int ReadAnswer(const Reply& reply, ShortNak shortNak) {
  if (reply.length == 0) return RET_ERR_CMD_FAIL;
  switch (reply.bytes[0]) {
    case kAck:
      return RET_DO_SUCCESS;
    case kNak:
      return StatusWord(reply, shortNak);
    default:
      return RET_ERR_CMD_FAIL;
  }
}

}  // namespace

// What follows an ACK is not looked at: a late reply of an earlier command
// is kept from answering this one by the engine (what is waiting is dropped
// before the write, and after a time-out the late reply is waited for), not
// by the reply's shape.
int ReadAckOnlyReply(const Reply& reply, ShortNak shortNak) {
  return ReadAnswer(reply, shortNak);
}

int ReadAckWithDataReply(const CommandRow& row, const Reply& reply) {
  if (reply.length <= row.minimumLength) return RET_ERR_CMD_FAIL;
  if (reply.length != 0 && reply.bytes[0] == kAck && row.exactLength != 0 &&
      reply.length != row.exactLength)
    return RET_ERR_CMD_FAIL;
  return ReadAnswer(reply, row.shortNak);
}

int InterpretReply(const CommandRow& row, const Reply& reply) {
  switch (row.reading) {
    case ReplyReading::kAckOnly:
      return ReadAckOnlyReply(reply, row.shortNak);
    case ReplyReading::kAckWithData:
      return ReadAckWithDataReply(row, reply);
  }
  return RET_ERR_CMD_FAIL;
}

int SimpleTransaction(DeviceSession& session, const CommandText& text, ShortNak shortNak) {
  Reply reply;
  const int result = session.Transact(text, reply);
  session.ClearHeldBack();  // no listener is started here
  if (result != 0) return result;
  return ReadAckOnlyReply(reply, shortNak);
}

}  // namespace zarqo
