// The library's exported C interface: each function hands the process's
// session to the operation that implements it. Nothing here may throw.
#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "crypto/call_residue.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "session/session.h"
#include "session/status_texts.h"
#include "zarqo/zarqo.h"

namespace {

using zarqo::DeviceSession;

// Once the session has begun to end (the library unloading, the process
// exiting) a call touches nothing of it and gets whenEnded: 3 for the
// operations, 0 for the yes/no functions.
template <typename Call>
int OnLiveSession(int whenEnded, Call&& call) {
  // The check comes before GlobalSession() is called, so an ended session is never fetched. The
  // caller picks whenEnded because one number would mean different things to the two groups: 3 is
  // an error code for an operation, but a yes/no function returning it would look like a yes to an
  // application that tests for nonzero.
  if (zarqo::GlobalSessionEnded()) return whenEnded;
  return call(zarqo::GlobalSession());
}

// An operation that may talk to the terminal. When it is done, after the
// last call under it that may have saved registers, the stack below this call
// and the vector registers are cleared: card data and key bytes (also the
// application's own, left in registers by its last copy) stay nowhere.
template <typename Call>
int Operation(Call&& call) {
  // The guard is created inside the lambda, so it exists only when the session is live. After the
  // session has ended the caller gets RET_ERR_NOT_OPEN and no clearing takes place.
  return OnLiveSession(RET_ERR_NOT_OPEN, [&](DeviceSession& session) {
    // This must stay a named local. An unnamed temporary would be destroyed at the end of its own
    // statement, before the call below runs, and would leave that call's residue in place.
    const zarqo::ClearCallResidueOnExit clearCallResidue;
    // The result is computed first and the guard is destroyed afterwards, so the clearing follows
    // everything the operation did while its int result still reaches the caller.
    return call(session);
  });
}

}  // namespace

extern "C" {

// The bool becomes 1 or 0 here, and 0 also stands for an ended session. The C++ layer turns
// anything but 1 into RET_ERR_INVALID_PARAMETER, so it can't tell these two cases apart.
ZARQO_API int ZARQO_CALL Zarqo_SetCmdTimeOutDuration(int seconds) {
  return OnLiveSession(0, [&](DeviceSession& s) { return s.SetTimeout(seconds) ? 1 : 0; });
}
// Success is 1 here, not RET_DO_SUCCESS, which is 0. Both the C++ layer and the example compare
// with 1, so this function must not be changed to return operation codes.
ZARQO_API int ZARQO_CALL Zarqo_Open(int linkKind, int comPort) {
  return OnLiveSession(0, [&](DeviceSession& s) { return s.Open(linkKind, comPort); });
}
// The C++ layer also calls this after Zarqo_Open has failed, to drop a link left open by a failed
// start-up beep. Closing therefore has to work on a session whose opening did not complete.
ZARQO_API int ZARQO_CALL Zarqo_Close(void) {
  return OnLiveSession(0, [](DeviceSession& s) { return s.Close(); });
}

// This goes around OnLiveSession because it needs no session, so a code of 3 received after the
// session has ended can still be turned into text. There is no size parameter; the callers in the
// C++ layer and the example pass 128 bytes, which each text must fit with its NUL.
ZARQO_API int ZARQO_CALL Zarqo_comErrorCodeScript(int code, char* text) {
  return zarqo::ErrorCodeScript(code, text);
}

ZARQO_API int ZARQO_CALL Zarqo_comGetFirmwareVersion(char* version) {
  return Operation([&](DeviceSession& s) { return zarqo::GetFirmwareVersion(s, version); });
}
ZARQO_API int ZARQO_CALL Zarqo_comGetSerialNumber(char* serialNumber) {
  return Operation([&](DeviceSession& s) { return zarqo::GetSerialNumber(s, serialNumber); });
}
ZARQO_API int ZARQO_CALL Zarqo_comSetSerialNumber(const char* serialNumber) {
  return Operation([&](DeviceSession& s) { return zarqo::SetSerialNumber(s, serialNumber); });
}
ZARQO_API int ZARQO_CALL Zarqo_comGetModelNumber(char* modelNumber) {
  return Operation([&](DeviceSession& s) { return zarqo::GetModelNumber(s, modelNumber); });
}
ZARQO_API int ZARQO_CALL Zarqo_comEnterSleepMode(void) {
  return Operation([&](DeviceSession& s) { return zarqo::EnterSleepMode(s); });
}
ZARQO_API int ZARQO_CALL Zarqo_comSetIdleTimeForSleep(int idleTime) {
  return Operation([&](DeviceSession& s) { return zarqo::SetIdleTimeForSleep(s, idleTime); });
}
ZARQO_API int ZARQO_CALL Zarqo_comGetDateTime(char* dateTime) {
  return Operation([&](DeviceSession& s) { return zarqo::GetDateTime(s, dateTime); });
}
ZARQO_API int ZARQO_CALL Zarqo_comSetDateTime(const char* dateTime) {
  return Operation([&](DeviceSession& s) { return zarqo::SetDateTime(s, dateTime); });
}
ZARQO_API int ZARQO_CALL Zarqo_comDisplayMessage(const char* message) {
  return Operation([&](DeviceSession& s) { return zarqo::DisplayMessage(s, message); });
}
// entryCount counts tones, not bytes. Each tone takes four bytes, so a count of 2 means that
// entries must hold 8 bytes.
ZARQO_API int ZARQO_CALL Zarqo_comBeeperControl(const unsigned char* entries, int entryCount) {
  return Operation([&](DeviceSession& s) { return zarqo::BeeperControl(s, entries, entryCount); });
}
ZARQO_API int ZARQO_CALL Zarqo_comRebootDevice(void) {
  return Operation([&](DeviceSession& s) { return zarqo::RebootDevice(s); });
}
ZARQO_API int ZARQO_CALL Zarqo_comSetBluetoothAddress(const unsigned char* address) {
  return Operation([&](DeviceSession& s) { return zarqo::SetBluetoothAddress(s, address); });
}

ZARQO_API int ZARQO_CALL Zarqo_smartGetICCReaderStatus(unsigned char* status) {
  return Operation([&](DeviceSession& s) { return zarqo::GetIccReaderStatus(s, status); });
}
// No capacity is passed for answerToReset, so the caller must supply room for the longest answer;
// the C++ layer gives it 1024 bytes. answerLength is purely an output.
ZARQO_API int ZARQO_CALL Zarqo_smartPowerOn(const unsigned char* block1, int length1,
                                            const unsigned char* block2, int length2,
                                            unsigned char* answerToReset, int* answerLength) {
  return Operation([&](DeviceSession& s) {
    return zarqo::PowerOnCard(s, block1, length1, block2, length2, answerToReset, answerLength);
  });
}
ZARQO_API int ZARQO_CALL Zarqo_smartPowerOff(void) {
  return Operation([&](DeviceSession& s) { return zarqo::PowerOffCard(s); });
}
// Both arguments work in two directions: on entry they hold the command and its size, on success
// the response and its size. The buffer must therefore be large enough for the response and not
// just for the command, since no capacity is passed.
ZARQO_API int ZARQO_CALL Zarqo_smartExchangeAPDU(unsigned char* apdu, int* length) {
  return Operation([&](DeviceSession& s) { return zarqo::ExchangeApdu(s, apdu, length); });
}

// Registration uses the yes/no convention, giving 0 once the session has ended. The example
// registers before it enables swipes, so that the first swipe already finds its callback.
ZARQO_API int ZARQO_CALL Zarqo_msrAddCallBack_MSR(MsrCallback callback) {
  return OnLiveSession(0, [&](DeviceSession& s) { return zarqo::AddMsrCallback(s, callback); });
}
// The return code tells only whether listening was started. The swipe itself arrives later through
// the registered callback, on the listener thread.
ZARQO_API int ZARQO_CALL Zarqo_msrEnableMSR(const char* text) {
  return Operation([&](DeviceSession& s) { return zarqo::EnableMsr(s, text); });
}
ZARQO_API int ZARQO_CALL Zarqo_msrDisableMSR(void) {
  return Operation([&](DeviceSession& s) { return zarqo::DisableMsr(s); });
}
ZARQO_API int ZARQO_CALL Zarqo_msrGetMSR_dataFormat(unsigned char* format) {
  return Operation([&](DeviceSession& s) { return zarqo::GetMsrDataFormat(s, format); });
}
ZARQO_API int ZARQO_CALL Zarqo_msrSetMSR_dataFormat(const char* format) {
  return Operation([&](DeviceSession& s) { return zarqo::SetMsrDataFormat(s, format); });
}

ZARQO_API int ZARQO_CALL Zarqo_pinGetPinPadStatus(unsigned char* status) {
  return Operation([&](DeviceSession& s) { return zarqo::GetPinPadStatus(s, status); });
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetPinLength(int* minimum, int* maximum) {
  return Operation([&](DeviceSession& s) { return zarqo::GetPinLength(s, minimum, maximum); });
}
// The minimum comes first here, while the entry functions below take the maximum first. All are
// plain ints, so the compiler won't notice a swap.
ZARQO_API int ZARQO_CALL Zarqo_pinSetPinLength(int minimum, int maximum) {
  return Operation([&](DeviceSession& s) { return zarqo::SetPinLength(s, minimum, maximum); });
}
// The five registration functions differ only in their slot constant. It decides which entry's
// results reach the callback, so it must match the entry named by the function.
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_EncryptedPin(PinPadCallback callback) {
  return OnLiveSession(0, [&](DeviceSession& s) {
    return zarqo::AddPinPadCallback(s, zarqo::kSlotEncryptedPin, callback);
  });
}
// As with swipes, the result of the entry does not come back through these parameters but through
// the callback in the kSlotEncryptedPin slot.
ZARQO_API int ZARQO_CALL Zarqo_pinGetEncryptedPin(int pinMode, const char* pan,
                                                  const char* prompt) {
  return Operation(
      [&](DeviceSession& s) { return zarqo::GetEncryptedPin(s, pinMode, pan, prompt); });
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Numeric(PinPadCallback callback) {
  return OnLiveSession(0, [&](DeviceSession& s) {
    return zarqo::AddPinPadCallback(s, zarqo::kSlotNumeric, callback);
  });
}
// The order is flag, maximum, minimum. For lengths of 4 to 12 the call passes 12 and then 4, the
// reverse of Zarqo_pinSetPinLength.
ZARQO_API int ZARQO_CALL Zarqo_pinGetNumeric(int flag, int maximum, int minimum, const char* prompt,
                                             const PromptSigningKey* key) {
  return Operation(
      [&](DeviceSession& s) { return zarqo::GetNumeric(s, flag, maximum, minimum, prompt, key); });
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Amount(PinPadCallback callback) {
  return OnLiveSession(0, [&](DeviceSession& s) {
    return zarqo::AddPinPadCallback(s, zarqo::kSlotAmount, callback);
  });
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetAmount(int maximum, int minimum, const char* prompt,
                                            const PromptSigningKey* key) {
  return Operation(
      [&](DeviceSession& s) { return zarqo::GetAmount(s, maximum, minimum, prompt, key); });
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Account(PinPadCallback callback) {
  return OnLiveSession(0, [&](DeviceSession& s) {
    return zarqo::AddPinPadCallback(s, zarqo::kSlotAccount, callback);
  });
}
// Unlike the numeric, amount and encrypted-data entries, this one takes no PromptSigningKey.
ZARQO_API int ZARQO_CALL Zarqo_pinGetAccount(int maximum, int minimum, const char* prompt) {
  return Operation(
      [&](DeviceSession& s) { return zarqo::GetAccount(s, maximum, minimum, prompt); });
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_EncryptedData(PinPadCallback callback) {
  return OnLiveSession(0, [&](DeviceSession& s) {
    return zarqo::AddPinPadCallback(s, zarqo::kSlotEncryptedData, callback);
  });
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum,
                                                   const char* prompt,
                                                   const PromptSigningKey* key) {
  return Operation([&](DeviceSession& s) {
    return zarqo::GetEncryptedData(s, flag, maximum, minimum, prompt, key);
  });
}
ZARQO_API int ZARQO_CALL Zarqo_pinCancelPin(void) {
  return Operation([&](DeviceSession& s) { return zarqo::CancelPin(s); });
}

// The buffer is overwritten by the reply, as in the APDU exchange. RET_ERR_CMD_FAIL can also come
// with a reply: the C++ layer then reads data if length is above 0, so a failing code does not
// mean that the outputs are meaningless.
ZARQO_API int ZARQO_CALL Zarqo_comDirectIO(unsigned char* data, int* length) {
  return Operation([&](DeviceSession& s) { return zarqo::DirectIo(s, data, length); });
}

}  // extern "C"
