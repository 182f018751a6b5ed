#include "session/command_frame.h"

namespace zarqo {

int CheckGuard(DeviceSession& session, Guard guard) {
  if (session.Ended()) return RET_ERR_NOT_OPEN;
  if (guard == Guard::kOpenAndIdle && !session.IsOpen()) return RET_ERR_NOT_OPEN;
  return session.listener().BusyCode();
}

int StatusWord(const Reply& reply) {
  if (reply.length < 3) return RET_ERR_CMD_FAIL;
  const int word = reply.bytes[1] * 256 + reply.bytes[2];
  return word == 0 ? RET_ERR_CMD_FAIL : word;
}

namespace {

// The answer code of a reply: 0 for an ACK, the status word of a NAK, else 1.
int ReadAnswer(const Reply& reply) {
  if (reply.length == 0) return RET_ERR_CMD_FAIL;
  switch (reply.bytes[0]) {
    case kAck:
      return RET_DO_SUCCESS;
    case kNak:
      return StatusWord(reply);
    default:
      return RET_ERR_CMD_FAIL;
  }
}

}  // namespace

// An ACK that carries data answers a command whose reply has data: it is
// not this command's, most likely the late reply of an earlier one.
int ReadAckOnlyReply(const Reply& reply) {
  if (reply.length == 0) return RET_ERR_CMD_FAIL;
  switch (reply.bytes[0]) {
    case kAck:
      return reply.length == 1 ? RET_DO_SUCCESS : RET_ERR_CMD_FAIL;
    case kNak:
      return StatusWord(reply);
    default:
      return RET_ERR_CMD_FAIL;
  }
}

int ReadAckWithDataReply(const CommandRow& row, const Reply& reply) {
  if (reply.length <= row.minimumLength) return RET_ERR_CMD_FAIL;
  if (reply.length != 0 && reply.bytes[0] == kAck && row.exactLength != 0 &&
      reply.length != row.exactLength)
    return RET_ERR_CMD_FAIL;
  return ReadAnswer(reply);
}

int InterpretReply(const CommandRow& row, const Reply& reply) {
  switch (row.reading) {
    case ReplyReading::kAckOnly:
      return ReadAckOnlyReply(reply);
    case ReplyReading::kAckWithData:
      return ReadAckWithDataReply(row, reply);
  }
  return RET_ERR_CMD_FAIL;
}

int SimpleTransaction(DeviceSession& session, const CommandText& text) {
  Reply reply;
  const int result = session.Transact(text, reply);
  session.ClearHeldBack();  // no listener is started here
  if (result != 0) return result;
  return ReadAckOnlyReply(reply);
}

}  // namespace zarqo
