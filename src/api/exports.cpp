// The library's exported C interface: each function hands the process's
// session to the operation that implements it. Nothing here may throw.
#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "session/session.h"
#include "session/status_texts.h"
#include "zarqo/zarqo.h"

using zarqo::GlobalSession;

extern "C" {

ZARQO_API int ZARQO_CALL Zarqo_SetCmdTimeOutDuration(int seconds) {
  return GlobalSession().SetTimeout(seconds) ? 1 : 0;
}
ZARQO_API int ZARQO_CALL Zarqo_Open(int linkKind, int comPort) {
  return GlobalSession().Open(linkKind, comPort);
}
ZARQO_API int ZARQO_CALL Zarqo_Close(void) {
  return GlobalSession().Close();
}

ZARQO_API int ZARQO_CALL Zarqo_comErrorCodeScript(int code, char* text) {
  return zarqo::ErrorCodeScript(code, text);
}

ZARQO_API int ZARQO_CALL Zarqo_comGetFirmwareVersion(char* version) {
  return zarqo::GetFirmwareVersion(GlobalSession(), version);
}
ZARQO_API int ZARQO_CALL Zarqo_comGetSerialNumber(char* serialNumber) {
  return zarqo::GetSerialNumber(GlobalSession(), serialNumber);
}
ZARQO_API int ZARQO_CALL Zarqo_comSetSerialNumber(const char* serialNumber) {
  return zarqo::SetSerialNumber(GlobalSession(), serialNumber);
}
ZARQO_API int ZARQO_CALL Zarqo_comGetModelNumber(char* modelNumber) {
  return zarqo::GetModelNumber(GlobalSession(), modelNumber);
}
ZARQO_API int ZARQO_CALL Zarqo_comEnterSleepMode(void) {
  return zarqo::EnterSleepMode(GlobalSession());
}
ZARQO_API int ZARQO_CALL Zarqo_comSetIdleTimeForSleep(int idleTime) {
  return zarqo::SetIdleTimeForSleep(GlobalSession(), idleTime);
}
ZARQO_API int ZARQO_CALL Zarqo_comGetDateTime(char* dateTime) {
  return zarqo::GetDateTime(GlobalSession(), dateTime);
}
ZARQO_API int ZARQO_CALL Zarqo_comSetDateTime(const char* dateTime) {
  return zarqo::SetDateTime(GlobalSession(), dateTime);
}
ZARQO_API int ZARQO_CALL Zarqo_comDisplayMessage(const char* message) {
  return zarqo::DisplayMessage(GlobalSession(), message);
}
ZARQO_API int ZARQO_CALL Zarqo_comBeeperControl(const unsigned char* entries, int entryCount) {
  return zarqo::BeeperControl(GlobalSession(), entries, entryCount);
}
ZARQO_API int ZARQO_CALL Zarqo_comRebootDevice(void) {
  return zarqo::RebootDevice(GlobalSession());
}
ZARQO_API int ZARQO_CALL Zarqo_comSetBluetoothAddress(const unsigned char* address) {
  return zarqo::SetBluetoothAddress(GlobalSession(), address);
}

ZARQO_API int ZARQO_CALL Zarqo_smartGetICCReaderStatus(unsigned char* status) {
  return zarqo::GetIccReaderStatus(GlobalSession(), status);
}
ZARQO_API int ZARQO_CALL Zarqo_smartPowerOn(const unsigned char* block1, int length1,
                                            const unsigned char* block2, int length2,
                                            unsigned char* answerToReset, int* answerLength) {
  return zarqo::PowerOnCard(GlobalSession(), block1, length1, block2, length2, answerToReset,
                            answerLength);
}
ZARQO_API int ZARQO_CALL Zarqo_smartPowerOff(void) {
  return zarqo::PowerOffCard(GlobalSession());
}
ZARQO_API int ZARQO_CALL Zarqo_smartExchangeAPDU(unsigned char* apdu, int* length) {
  return zarqo::ExchangeApdu(GlobalSession(), apdu, length);
}

ZARQO_API int ZARQO_CALL Zarqo_msrAddCallBack_MSR(MsrCallback callback) {
  return zarqo::AddMsrCallback(GlobalSession(), callback);
}
ZARQO_API int ZARQO_CALL Zarqo_msrEnableMSR(const char* text) {
  return zarqo::EnableMsr(GlobalSession(), text);
}
ZARQO_API int ZARQO_CALL Zarqo_msrDisableMSR(void) {
  return zarqo::DisableMsr(GlobalSession());
}
ZARQO_API int ZARQO_CALL Zarqo_msrGetMSR_dataFormat(unsigned char* format) {
  return zarqo::GetMsrDataFormat(GlobalSession(), format);
}
ZARQO_API int ZARQO_CALL Zarqo_msrSetMSR_dataFormat(const char* format) {
  return zarqo::SetMsrDataFormat(GlobalSession(), format);
}

ZARQO_API int ZARQO_CALL Zarqo_pinGetPinPadStatus(unsigned char* status) {
  return zarqo::GetPinPadStatus(GlobalSession(), status);
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetPinLength(int* minimum, int* maximum) {
  return zarqo::GetPinLength(GlobalSession(), minimum, maximum);
}
ZARQO_API int ZARQO_CALL Zarqo_pinSetPinLength(int minimum, int maximum) {
  return zarqo::SetPinLength(GlobalSession(), minimum, maximum);
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_EncryptedPin(PinPadCallback callback) {
  return zarqo::AddPinPadCallback(GlobalSession(), zarqo::kSlotEncryptedPin, callback);
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetEncryptedPin(int pinMode, const char* pan,
                                                  const char* prompt) {
  return zarqo::GetEncryptedPin(GlobalSession(), pinMode, pan, prompt);
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Numeric(PinPadCallback callback) {
  return zarqo::AddPinPadCallback(GlobalSession(), zarqo::kSlotNumeric, callback);
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetNumeric(int flag, int maximum, int minimum, const char* prompt,
                                             const PromptSigningKey* key) {
  return zarqo::GetNumeric(GlobalSession(), flag, maximum, minimum, prompt, key);
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Amount(PinPadCallback callback) {
  return zarqo::AddPinPadCallback(GlobalSession(), zarqo::kSlotAmount, callback);
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetAmount(int maximum, int minimum, const char* prompt,
                                            const PromptSigningKey* key) {
  return zarqo::GetAmount(GlobalSession(), maximum, minimum, prompt, key);
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Account(PinPadCallback callback) {
  return zarqo::AddPinPadCallback(GlobalSession(), zarqo::kSlotAccount, callback);
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetAccount(int maximum, int minimum, const char* prompt) {
  return zarqo::GetAccount(GlobalSession(), maximum, minimum, prompt);
}
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_EncryptedData(PinPadCallback callback) {
  return zarqo::AddPinPadCallback(GlobalSession(), zarqo::kSlotEncryptedData, callback);
}
ZARQO_API int ZARQO_CALL Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum,
                                                   const char* prompt,
                                                   const PromptSigningKey* key) {
  return zarqo::GetEncryptedData(GlobalSession(), flag, maximum, minimum, prompt, key);
}
ZARQO_API int ZARQO_CALL Zarqo_pinCancelPin(void) {
  return zarqo::CancelPin(GlobalSession());
}

ZARQO_API int ZARQO_CALL Zarqo_comDirectIO(unsigned char* data, int* length) {
  return zarqo::DirectIo(GlobalSession(), data, length);
}

}  // extern "C"
