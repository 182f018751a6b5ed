// zarqo demo: runs every family of operations against the built-in terminal
// simulator, reached over a pseudo-terminal through the real serial link.
#include "cli_commands.h"

namespace zarqo::cli {

void AddDemoCommand(CLI::App& app, Context& context, Action& action) {
  auto* demo = app.add_subcommand("demo", "Run every family against the built-in simulator");
  demo->callback([&context, &action] {
    action = [&context] {
      return context.reporter().UsageFailure("this build has no simulator (tools/sim)");
    };
  });
}

}  // namespace zarqo::cli
