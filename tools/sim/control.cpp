/*
 * Turns one typed line into words, finds the first in the command table and runs its handler; a
 * blank line succeeds with no message.
 */
#include "control.h"

namespace zarqo::sim {

ControlResult RunControlCommand(TerminalSimulator& terminal, const std::string& line) {
  const ControlArguments arguments = ControlArgumentsOf(line);
  if (arguments.words.empty()) return {};
  const ControlCommand* command = FindControlCommand(arguments.words[0]);
  if (command == nullptr)
    return {false, false, "unknown command: " + line + " (help lists the commands)"};
  return command->run(terminal, arguments);
}

}  // namespace zarqo::sim
