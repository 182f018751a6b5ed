// The simulator's control commands as one table: the name a command line
// starts with, what its arguments are, and the handler. The stdin control
// channel runs lines through it (control.h); any other front end can list
// the commands and call them without composing a text line.
#pragma once

#include <string>
#include <vector>

#include "terminal.h"

namespace zarqo::sim {

struct ControlResult {
  bool ok = true;
  bool quit = false;
  std::string message;  // what to print: an error, the status, or empty
};

// A command's input: the line as typed (for arguments that may hold blanks,
// such as track text) and its blank-separated words, the name first.
struct ControlArguments {
  std::string line;
  std::vector<std::string> words;
};

ControlArguments ControlArgumentsOf(const std::string& line);

struct ControlCommand {
  const char* name;
  const char* arguments;  // their description, empty for none
  const char* summary;    // what it does, one line for `help`
  ControlResult (*run)(TerminalSimulator& terminal, const ControlArguments& arguments);
};

// The built-in test cards `swipe --card N` swipes (N from 1): a name to
// show and the reader's message, as the terminal sends it.
struct TestCard {
  const char* name;
  const char* message;
};
const std::vector<TestCard>& TestCards();

// Every control command, in the order a help text lists them.
const std::vector<ControlCommand>& ControlCommands();
// The command with this name; nullptr for none.
const ControlCommand* FindControlCommand(const std::string& name);

}  // namespace zarqo::sim
