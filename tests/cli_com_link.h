// Links the simulator's pty as the first free COMn in the build's COM folder
// (creating the folder); symlink() makes the choice atomic between the test
// processes that run at once.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "pty_transport.h"

inline int LinkFreeComPort(zarqo::sim::PtyTransport& transport) {
  std::error_code ignored;
  std::filesystem::create_directories(ZARQO_TEST_COM_DIR, ignored);
  for (int port = 1; port <= 100; ++port) {
    if (transport.CreateSymlink(ZARQO_TEST_COM_DIR "COM" + std::to_string(port))) return port;
  }
  return 0;
}
