// Links the simulator's pty as the first free COMn in the build's COM folder,
// claimed so that the test processes that run at once never share a port.
#pragma once

#include <string>

#include "pty_transport.h"

inline int LinkFreeComPort(zarqo::sim::PtyTransport& transport) {
  return transport.LinkFreeComPort(
      [](int port) { return ZARQO_TEST_COM_DIR "COM" + std::to_string(port); });
}
