// The library's exported C interface: each function hands the process's
// session to the operation that implements it. Nothing here may throw.
#include "commands/device_commands.h"
#include "session/session.h"
#include "session/status_texts.h"
#include "zarqo/zarqo.h"

using zarqo::GlobalSession;

extern "C" {

// A true from SetTimeout becomes 1 and a false 0, the opposite sense to Execute, where 0 is
// success.
ZARQO_API int Zarqo_SetCmdTimeOutDuration(int seconds) {
  return GlobalSession().SetTimeout(seconds) ? 1 : 0;
}
ZARQO_API int Zarqo_Open(int linkKind, int comPort) {
  return GlobalSession().Open(linkKind, comPort);
}
ZARQO_API int Zarqo_Close(void) { return GlobalSession().Close(); }

// The one export here that hands over no session: the lookup gets just the code and the caller's
// buffer.
ZARQO_API int Zarqo_comErrorCodeScript(int code, char* text) {
  return zarqo::ErrorCodeScript(code, text);
}

// No size travels with the pointer, so the operation cannot learn how much room there is: the
// caller must provide enough before the call. The same holds for the other text outputs here.
ZARQO_API int Zarqo_comGetFirmwareVersion(char* version) {
  return zarqo::GetFirmwareVersion(GlobalSession(), version);
}
ZARQO_API int Zarqo_comGetSerialNumber(char* serialNumber) {
  return zarqo::GetSerialNumber(GlobalSession(), serialNumber);
}
ZARQO_API int Zarqo_comSetSerialNumber(const char* serialNumber) {
  return zarqo::SetSerialNumber(GlobalSession(), serialNumber);
}
ZARQO_API int Zarqo_comGetModelNumber(char* modelNumber) {
  return zarqo::GetModelNumber(GlobalSession(), modelNumber);
}
ZARQO_API int Zarqo_comEnterSleepMode(void) { return zarqo::EnterSleepMode(GlobalSession()); }
// The number passes through unconverted, so its unit and range are whatever SetIdleTimeForSleep
// takes.
ZARQO_API int Zarqo_comSetIdleTimeForSleep(int idleTime) {
  return zarqo::SetIdleTimeForSleep(GlobalSession(), idleTime);
}
ZARQO_API int Zarqo_comGetDateTime(char* dateTime) {
  return zarqo::GetDateTime(GlobalSession(), dateTime);
}
ZARQO_API int Zarqo_comSetDateTime(const char* dateTime) {
  return zarqo::SetDateTime(GlobalSession(), dateTime);
}
ZARQO_API int Zarqo_comDisplayMessage(const char* message) {
  return zarqo::DisplayMessage(GlobalSession(), message);
}
// entryCount is the operation's sole measure of the array and is passed on as given.
ZARQO_API int Zarqo_comBeeperControl(const unsigned char* entries, int entryCount) {
  return zarqo::BeeperControl(GlobalSession(), entries, entryCount);
}
ZARQO_API int Zarqo_comRebootDevice(void) { return zarqo::RebootDevice(GlobalSession()); }
// Unlike the beeper entries, these bytes come without a count, so the caller must supply the whole
// address.
ZARQO_API int Zarqo_comSetBluetoothAddress(const unsigned char* address) {
  return zarqo::SetBluetoothAddress(GlobalSession(), address);
}

}  // extern "C"
