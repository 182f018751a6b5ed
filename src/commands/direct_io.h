// Direct I/O: sends the caller's own payload and hands back the terminal's
// whole reply payload, ending any card-swipe or PIN-entry wait first.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace zarqo {

int DirectIo(DeviceSession& session, uint8_t* data, int* length);

}  // namespace zarqo
