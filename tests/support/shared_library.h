// The built shared library loaded with dlopen, its exported functions
// resolved by name, as an application would use it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zarqo/zarqo.h"

namespace zarqo::test {

// The 40 exported names, in the order of the exports table.
const std::vector<std::string>& ExportedNames();

struct SharedLibrary {
  SharedLibrary();  // loads ZARQO_SHARED_LIBRARY_PATH; check loaded()
  // With dlopen's flags: RTLD_LAZY | RTLD_LOCAL binds as an application
  // linked against the library does, unless the library asks otherwise.
  explicit SharedLibrary(int dlopenFlags);
  explicit SharedLibrary(std::nullptr_t);  // nothing loaded
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle != nullptr; }
  void* Symbol(const std::string& name) const;  // null when absent
  // The names of the list that do not resolve.
  std::vector<std::string> Missing(const std::vector<std::string>& names) const;
  // Every name the library defines in its dynamic symbol table.
  static std::vector<std::string> DefinedDynamicSymbols();

  void* handle = nullptr;
  decltype(&Zarqo_SetCmdTimeOutDuration) SetCmdTimeOutDuration = nullptr;
  decltype(&Zarqo_Open) Open = nullptr;
  decltype(&Zarqo_Close) Close = nullptr;
  decltype(&Zarqo_comErrorCodeScript) comErrorCodeScript = nullptr;
  decltype(&Zarqo_comGetFirmwareVersion) comGetFirmwareVersion = nullptr;
  decltype(&Zarqo_comGetSerialNumber) comGetSerialNumber = nullptr;
  decltype(&Zarqo_comSetSerialNumber) comSetSerialNumber = nullptr;
  decltype(&Zarqo_comGetModelNumber) comGetModelNumber = nullptr;
  decltype(&Zarqo_comEnterSleepMode) comEnterSleepMode = nullptr;
  decltype(&Zarqo_comSetIdleTimeForSleep) comSetIdleTimeForSleep = nullptr;
  decltype(&Zarqo_comGetDateTime) comGetDateTime = nullptr;
  decltype(&Zarqo_comSetDateTime) comSetDateTime = nullptr;
  decltype(&Zarqo_comDisplayMessage) comDisplayMessage = nullptr;
  decltype(&Zarqo_comBeeperControl) comBeeperControl = nullptr;
  decltype(&Zarqo_comRebootDevice) comRebootDevice = nullptr;
  decltype(&Zarqo_comSetBluetoothAddress) comSetBluetoothAddress = nullptr;
  decltype(&Zarqo_smartGetICCReaderStatus) smartGetICCReaderStatus = nullptr;
  decltype(&Zarqo_smartPowerOn) smartPowerOn = nullptr;
  decltype(&Zarqo_smartPowerOff) smartPowerOff = nullptr;
  decltype(&Zarqo_smartExchangeAPDU) smartExchangeAPDU = nullptr;
  decltype(&Zarqo_msrAddCallBack_MSR) msrAddCallBack_MSR = nullptr;
  decltype(&Zarqo_msrEnableMSR) msrEnableMSR = nullptr;
  decltype(&Zarqo_msrDisableMSR) msrDisableMSR = nullptr;
  decltype(&Zarqo_msrGetMSR_dataFormat) msrGetMSR_dataFormat = nullptr;
  decltype(&Zarqo_msrSetMSR_dataFormat) msrSetMSR_dataFormat = nullptr;
  decltype(&Zarqo_pinGetPinPadStatus) pinGetPinPadStatus = nullptr;
  decltype(&Zarqo_pinGetPinLength) pinGetPinLength = nullptr;
  decltype(&Zarqo_pinSetPinLength) pinSetPinLength = nullptr;
  decltype(&Zarqo_pinAddCallBack_EncryptedPin) pinAddCallBack_EncryptedPin = nullptr;
  decltype(&Zarqo_pinGetEncryptedPin) pinGetEncryptedPin = nullptr;
  decltype(&Zarqo_pinAddCallBack_Numeric) pinAddCallBack_Numeric = nullptr;
  decltype(&Zarqo_pinGetNumeric) pinGetNumeric = nullptr;
  decltype(&Zarqo_pinAddCallBack_Amount) pinAddCallBack_Amount = nullptr;
  decltype(&Zarqo_pinGetAmount) pinGetAmount = nullptr;
  decltype(&Zarqo_pinAddCallBack_Account) pinAddCallBack_Account = nullptr;
  decltype(&Zarqo_pinGetAccount) pinGetAccount = nullptr;
  decltype(&Zarqo_pinAddCallBack_EncryptedData) pinAddCallBack_EncryptedData = nullptr;
  decltype(&Zarqo_pinGetEncryptedData) pinGetEncryptedData = nullptr;
  decltype(&Zarqo_pinCancelPin) pinCancelPin = nullptr;
  decltype(&Zarqo_comDirectIO) comDirectIO = nullptr;
};

}  // namespace zarqo::test
