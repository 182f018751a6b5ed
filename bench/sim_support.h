// The terminal simulator on a pseudo-terminal, reached as a COM port by a
// session on the real serial link.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "link/serial_link.h"
#include "pty_transport.h"
#include "session/session.h"
#include "terminal.h"

namespace zarqo::bench {

// A different COM number per process, so that two runs never share a port.
inline int BenchComPort() {
  return 50 + static_cast<int>(getpid() % 50);
}

struct SerialTerminal {
  sim::TerminalSimulator terminal{PoweredCard()};
  sim::PtyTransport pty{terminal};
  SerialLink serial;
  CannedHidDevice unusedDevice;
  HidLink unusedHid{unusedDevice};
  DeviceSession session{serial, unusedHid, RealClock(), kVendorId, kProductId};
  bool ready = false;

  SerialTerminal() {
    const int port = BenchComPort();
    const std::string folder = ZARQO_BENCH_COM_DIR;
    ::mkdir(folder.c_str(), 0755);  // the COM port folder; it may exist already
    const std::string link = folder + "COM" + std::to_string(port);
    ready = pty.Start() && pty.CreateSymlink(link) && session.Open(ZARQO_LINK_SERIAL, port) == 1;
  }
  ~SerialTerminal() { session.Close(); }

  static sim::TerminalState PoweredCard() {
    sim::TerminalState state;
    state.cardInserted = true;
    state.cardPowered = true;
    return state;
  }
};

}  // namespace zarqo::bench
