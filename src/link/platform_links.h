// The process's two links, on this platform's backends.
#pragma once

#include "protocol/link.h"

namespace zarqo {

Link& PlatformSerialLink();
Link& PlatformHidLink();

}  // namespace zarqo
