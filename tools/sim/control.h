// The simulator's line-based control commands, a thin layer over the
// TerminalSimulator methods:
//   swipe [--frame] <hex|track text>   pin complete <digits>   pin cancel-key
//   card insert|remove                 serial <10 characters>
//   fault silent|delay N|split N GAPMS|garbage|nak XXXX|nak-once XXXX|stale|hangup|drop|off
//   send <hex> (raw bytes)             frame <hex> (a payload, framed)
//   status                             quit
#pragma once

#include <string>

#include "terminal.h"

namespace zarqo::sim {

struct ControlResult {
  bool ok = true;
  bool quit = false;
  std::string message;  // what to print: an error, the status, or empty
};

ControlResult RunControlCommand(TerminalSimulator& terminal, const std::string& line);

}  // namespace zarqo::sim
