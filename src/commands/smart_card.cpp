#include "commands/smart_card.h"

#include <cstring>

#include "session/command_frame.h"

namespace zarqo {
namespace {

// The reader passes on the card's status bytes: a NAK with one of them
// (15 6A) is the status word 0x6A00. The exchange's shortest reply is three
// bytes, so there a two-byte NAK fails on its length first.
constexpr CommandRow kReaderStatus = DataCommand("724624", 1, 0, ShortNak::kLowByteZero);
constexpr CommandRow kPowerOn = DataCommand("72466E", 1, 0, ShortNak::kLowByteZero);
constexpr CommandRow kExchange = DataCommand("724641", 2, 0, ShortNak::kLowByteZero);
constexpr CommandRow kPowerOff = SimpleCommand("72464D", Guard::kIdleOnly, ShortNak::kLowByteZero);

constexpr int kApduHeaderLength = 4;

// The reply after its ACK byte: n - 1 bytes, no terminator.
void CopyCardData(const Reply& reply, uint8_t* out, int* length) {
  // A reply of 1 byte, the ACK alone, copies nothing and gives a length of 0. The subtraction is
  // unsigned, so the reply must hold at least that byte.
  std::memcpy(out, reply.bytes + 1, reply.length - 1);
  *length = static_cast<int>(reply.length - 1);
}

}  // namespace

int GetIccReaderStatus(DeviceSession& session, uint8_t* status) {
  return Execute(
      session, kReaderStatus, [&] { return status != nullptr; }, NoParameters,
      [&](const Reply& reply) { *status = reply.bytes[1]; });
}

int PowerOnCard(DeviceSession& session, const uint8_t* block1, int length1, const uint8_t* block2,
                int length2, uint8_t* answerToReset, int* answerLength) {
  return Execute(
      session, kPowerOn, [&] { return answerToReset != nullptr && answerLength != nullptr; },
      [&](CommandText& text) {
        // The second block counts only when the first pointer is given.
        if (block1 == nullptr) return;
        text.Bytes(block1, length1);
        if (block2 != nullptr) text.Bytes(block2, length2);
      },
      [&](const Reply& reply) { CopyCardData(reply, answerToReset, answerLength); });
}

int PowerOffCard(DeviceSession& session) {
  return Execute(session, kPowerOff, NoCheck, NoParameters, NoOutput);
}

// The answer overwrites the command in apdu, and *length turns from the command's size into the
// answer's. The buffer must therefore have room for the longest answer, not just for the command.
int ExchangeApdu(DeviceSession& session, uint8_t* apdu, int* length) {
  return Execute(
      session, kExchange,
      [&] { return apdu != nullptr && length != nullptr && *length >= kApduHeaderLength; },
      [&](CommandText& text) { text.Bytes(apdu, *length); },
      [&](const Reply& reply) { CopyCardData(reply, apdu, length); });
}

}  // namespace zarqo
