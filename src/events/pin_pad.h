// The PIN pad: status and PIN length limits, the five entries whose results
// arrive through callbacks, and cancelling a running entry.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace zarqo {

int GetPinPadStatus(DeviceSession& session, uint8_t* status);
int GetPinLength(DeviceSession& session, int* minimum, int* maximum);
int SetPinLength(DeviceSession& session, int minimum, int maximum);
int AddPinPadCallback(DeviceSession& session, PinSlot slot, PinPadCallback callback);
int GetEncryptedPin(DeviceSession& session, int pinMode, const char* pan, const char* prompt);
int GetNumeric(DeviceSession& session, int flag, int maximum, int minimum, const char* prompt,
               const PromptSigningKey* key);
int GetAmount(DeviceSession& session, int maximum, int minimum, const char* prompt,
              const PromptSigningKey* key);
int GetAccount(DeviceSession& session, int maximum, int minimum, const char* prompt);
int GetEncryptedData(DeviceSession& session, int flag, int maximum, int minimum,
                     const char* prompt, const PromptSigningKey* key);
int CancelPin(DeviceSession& session);

}  // namespace zarqo
