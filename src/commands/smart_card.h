// The smart-card reader: status, power on with the answer to reset, APDU
// exchange, power off. Card data passes through as plain bytes.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace zarqo {

int GetIccReaderStatus(DeviceSession& session, uint8_t* status);
int PowerOnCard(DeviceSession& session, const uint8_t* block1, int length1, const uint8_t* block2,
                int length2, uint8_t* answerToReset, int* answerLength);
int PowerOffCard(DeviceSession& session);
int ExchangeApdu(DeviceSession& session, uint8_t* apdu, int* length);

}  // namespace zarqo
