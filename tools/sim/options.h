// The command line of zarqo-sim: what it asks for, or why it cannot be run.
#pragma once

#include <string>

namespace zarqo::sim {

struct SimulatorOptions {
  bool serial = false;
  bool trace = false;
  bool traceData = false;
  int linkCom = 0;     // 0: no COM link, only the pseudo-terminal's own path
  std::string comDir;  // empty: the library's own mapping of COM port n
  std::string publicKey;
  bool webRequested = false;
  std::string web;  // [ADDRESS:]PORT
  std::string replayPath;
  bool fast = false;
  bool unattended = false;
  std::string line;  // the line's pacing: the words of the line control command
  bool help = false;
  bool version = false;
};

// Reads argv into options. False with error saying what is wrong (the
// option and what it needs) for a command line that cannot be run.
bool ParseSimulatorOptions(int argc, const char* const* argv, SimulatorOptions& options,
                           std::string& error);

// Where COM port n's link goes: DIR/COMn with --com-dir, otherwise the path
// the library opens for COM port n (ZARQO_COM_DEVICE_FORMAT), so that a
// simulator installed beside its library needs no folder named.
std::string ComLinkPath(const SimulatorOptions& options);

}  // namespace zarqo::sim
