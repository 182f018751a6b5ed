// The subcommands of the zarqo tool, one per exported capability. Each Add*
// function registers its subcommands; the one the user picked stores what it
// runs in `action`, which main() calls once parsing is done.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "cli_context.h"

namespace zarqo::cli {

using Action = std::function<int()>;

void AddDeviceCommands(CLI::App& app, Context& context, Action& action);
void AddCardCommands(CLI::App& app, Context& context, Action& action);  // icc, msr
void AddPinCommands(CLI::App& app, Context& context, Action& action);
void AddDemoCommand(CLI::App& app, Context& context, Action& action);
void AddTapCommand(CLI::App& app, Context& context, Action& action);  // a real terminal

// Makes `command` store `body` as the action, run with the terminal open.
void RunWithTerminal(CLI::App* command, Context& context, Action& action,
                     std::function<int(const Session&)> body);

// The published test-only prompt-signing key (test_key/, embedded at build
// time): the demo signs with it.
PromptSigningKey TestPromptKey();

}  // namespace zarqo::cli
