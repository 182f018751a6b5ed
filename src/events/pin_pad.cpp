#include "events/pin_pad.h"

#include <cstring>

#include "crypto/prompt_signing.h"
#include "session/command_frame.h"
#include "session/listener.h"
#include "session/stop_reply.h"

namespace zarqo {
namespace {

constexpr CommandRow kStatus = DataCommand("754600", 1);
constexpr CommandRow kLengthGet = DataCommand("75520101", 2, 7);
constexpr CommandRow kLengthSet = SimpleCommand("7553010102");
constexpr char kCancelCommand[] = "754609";

constexpr int kCancelledByCommand = 0x1800;
constexpr int kShortestPin = 4;
constexpr int kLongestPin = 12;
constexpr size_t kPanLength = 16;
constexpr size_t kPromptBlockSize = 512;
constexpr size_t kSignatureSize = 512;

// Parameters count by their low 8 bits only.
uint32_t LowByte(int value) {
  return static_cast<uint32_t>(value) & 0xFF;
}

// The prompt block: the prompt's length (low 8 bits) and its characters, in a
// zero-filled working buffer. False when the block would not fit.
bool BuildPromptBlock(const char* prompt, size_t promptLength, uint8_t (&block)[kPromptBlockSize],
                      size_t* blockLength) {
  if (promptLength + 1 > kPromptBlockSize) return false;
  std::memset(block, 0, sizeof block);
  block[0] = static_cast<uint8_t>(promptLength & 0xFF);
  std::memcpy(block + 1, prompt, promptLength);
  *blockLength = promptLength + 1;
  return true;
}

// Appends the signature of the prompt's block; false when it cannot be signed.
bool AppendSignedPrompt(CommandText& text, const char* prompt, const PromptSigningKey* key) {
  const size_t promptLength = std::strlen(prompt);
  // SignPrompt takes a length byte and at most 244 characters.
  if (promptLength + 1 > kMaxSignInput) return false;
  uint8_t block[kPromptBlockSize];
  size_t blockLength = 0;
  BuildPromptBlock(prompt, promptLength, block, &blockLength);
  uint8_t signature[kSignatureSize] = {};
  uint32_t signatureLength = 0;
  if (SignPrompt(signature, &signatureLength, block, static_cast<uint32_t>(blockLength), key) != 0)
    return false;
  text.Bytes(signature, static_cast<int>(signatureLength));
  return true;
}

// An entry: one command whose ACK starts the listener in the entry's mode.
template <typename Check, typename Compose>
int RunEntry(DeviceSession& session, const char* command, int mode, Check&& check,
             Compose&& compose) {
  bool started = false;
  const int result = Execute(session, SimpleCommand(command), check, compose, [&](const Reply&) {
    started = session.listener().Start(mode, session.pinPadBusy);
  });
  if (result != 0) return result;
  if (started) return 0;
  return session.Ended() ? RET_ERR_NOT_OPEN : RET_ERR_OTHER;
}

// The numeric and encrypted-data entries: flag, maximum 16, minimum from 1,
// and the signed prompt.
int RunSignedDigitEntry(DeviceSession& session, const char* command, int mode, int flag,
                        int maximum, int minimum, const char* prompt, const PromptSigningKey* key) {
  const uint32_t flagByte = LowByte(flag), most = LowByte(maximum), least = LowByte(minimum);
  return RunEntry(
      session, command, mode,
      [&] {
        return key != nullptr && prompt != nullptr && flagByte <= 1 && most <= 16 && least >= 1 &&
               least <= most;
      },
      [&](CommandText& text) {
        text.Value(flagByte).Value(most).Value(least);
        return AppendSignedPrompt(text, prompt, key);
      });
}

bool IsPinMode(uint32_t mode) {
  return mode <= 2 || mode == 16 || mode == 17;
}

}  // namespace

int GetPinPadStatus(DeviceSession& session, uint8_t* status) {
  return Execute(
      session, kStatus, [&] { return status != nullptr; }, NoParameters,
      [&](const Reply& reply) { *status = reply.bytes[1]; });
}

int GetPinLength(DeviceSession& session, int* minimum, int* maximum) {
  return Execute(
      session, kLengthGet, [&] { return minimum != nullptr && maximum != nullptr; }, NoParameters,
      [&](const Reply& reply) {
        *minimum = reply.bytes[5];
        *maximum = reply.bytes[6];
      });
}

int SetPinLength(DeviceSession& session, int minimum, int maximum) {
  return Execute(
      session, kLengthSet,
      [&] {
        return minimum >= kShortestPin && minimum <= kLongestPin && maximum >= minimum &&
               maximum <= kLongestPin;
      },
      [&](CommandText& text) {
        text.Value(static_cast<uint32_t>(minimum)).Value(static_cast<uint32_t>(maximum));
      },
      NoOutput);
}

int AddPinPadCallback(DeviceSession& session, PinSlot slot, PinPadCallback callback) {
  if (callback == nullptr) return 0;
  session.pinSlots[slot] = callback;
  return 1;
}

int GetEncryptedPin(DeviceSession& session, int pinMode, const char* pan, const char* prompt) {
  const uint32_t mode = LowByte(pinMode);
  const bool needsPan = mode <= 2;
  return RunEntry(
      session, "754607", ModeEncryptedPin,
      [&] {
        if (!IsPinMode(mode) || prompt == nullptr) return false;
        return !needsPan || (pan != nullptr && std::strlen(pan) == kPanLength);
      },
      [&](CommandText& text) {
        text.Value(mode);
        if (needsPan) text.Text(pan);
        text.Value(static_cast<uint32_t>(std::strlen(prompt))).Text(prompt);
      });
}

int GetNumeric(DeviceSession& session, int flag, int maximum, int minimum, const char* prompt,
               const PromptSigningKey* key) {
  return RunSignedDigitEntry(session, "754622", ModeNumeric, flag, maximum, minimum, prompt, key);
}

int GetAmount(DeviceSession& session, int maximum, int minimum, const char* prompt,
              const PromptSigningKey* key) {
  const uint32_t most = LowByte(maximum), least = LowByte(minimum);
  return RunEntry(
      session, "75462300", ModeAmount,
      [&] { return key != nullptr && prompt != nullptr && most <= 15 && least <= most; },
      [&](CommandText& text) {
        text.Value(most).Value(least);
        return AppendSignedPrompt(text, prompt, key);
      });
}

int GetAccount(DeviceSession& session, int maximum, int minimum, const char* prompt) {
  const uint32_t most = LowByte(maximum), least = LowByte(minimum);
  return RunEntry(
      session, "75462400", ModeAccount,
      [&] { return prompt != nullptr && most <= 20 && least >= 12 && least <= most; },
      [&](CommandText& text) {
        text.Value(most).Value(least);
        uint8_t block[kPromptBlockSize];
        size_t blockLength = 0;
        // A prompt whose block does not fit the working buffer is far too
        // long to frame: mark the text so, as a longer prompt would.
        if (!BuildPromptBlock(prompt, std::strlen(prompt), block, &blockLength)) {
          text.MarkTooLong();
          return;
        }
        text.Bytes(block, static_cast<int>(blockLength));
      });
}

int GetEncryptedData(DeviceSession& session, int flag, int maximum, int minimum, const char* prompt,
                     const PromptSigningKey* key) {
  return RunSignedDigitEntry(session, "754625", ModeEncryptedData, flag, maximum, minimum, prompt,
                             key);
}

// As DisableMsr: the stop begins first and decides what to send once it holds
// the link. With no entry met, nothing is sent: 0 when nothing ran, 5 while
// card-swipe listening runs.
// An entry's result or the Cancel key that comes before the cancel's reply
// goes to the entry's callback once the link is let go.
int CancelPin(DeviceSession& session) {
  if (!session.IsOpen()) return RET_ERR_NOT_OPEN;
  EventsBeforeReply events;
  int result;
  int mode;
  {
    EventListener::ModesMet met;
    const LinkTurn turn = session.listener().TakeLinkToStop(false, true, RET_SDK_BUZY_PINPAD, &met);
    if (!met.Either(IsPinPadMode)) return met.whenHeld == ModeIdle ? 0 : RET_SDK_BUZY_MSR;
    mode = IsPinPadMode(met.whenHeld) ? met.whenHeld : met.whenBegun;
    Reply reply;
    result = session.TransactEndingWait(CommandText(kCancelCommand), reply, mode, false, events);
    if (result == 0) result = ReadAckOnlyReply(reply);
    session.ClearHeldBack();
  }
  events.Deliver(session, mode);
  return result == kCancelledByCommand ? 0 : result;
}

}  // namespace zarqo
