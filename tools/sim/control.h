// The simulator's line-based control commands, a thin layer over the
// TerminalSimulator methods (the table is in control_commands.h):
//   swipe [--frame] <hex|track text>|--card N   pin complete <digits>   pin cancel-key
//   card insert|remove                 serial <10 characters>
//   fault silent|delay N|split N GAPMS|garbage|nak XXXX|nak-once XXXX|stale|hangup|drop|off
//   unplug    replug [--new-path]      reboot [MS]
//   send <hex> (raw bytes)             frame <hex> (a payload, framed)
//   before-reply <hex> (sent just before the next reply)
//   line on|off|serial BAUD|port|adapter MS|off|hid MS (the line's pacing)
//   status    help (one line per command)    quit
#pragma once

#include <string>

#include "control_commands.h"
#include "terminal.h"

namespace zarqo::sim {

ControlResult RunControlCommand(TerminalSimulator& terminal, const std::string& line);

}  // namespace zarqo::sim
