// The magnetic-stripe reader: data format, and card-swipe listening whose
// messages reach the registered callback through the listener.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace zarqo {

int AddMsrCallback(DeviceSession& session, MsrCallback callback);
int EnableMsr(DeviceSession& session, const char* text);
int DisableMsr(DeviceSession& session);
int GetMsrDataFormat(DeviceSession& session, uint8_t* format);
int SetMsrDataFormat(DeviceSession& session, const char* format);

}  // namespace zarqo
