// zarqo: drive the payment terminal from the command line through the
// library's exported interface, one subcommand per capability.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli_commands.h"
#include "zarqo_config.h"

int main(int argc, char** argv) {
  using namespace zarqo::cli;
  // The options below write into context.options while parsing, so context must outlive app.
  Context context;
  Action action;

  CLI::App app{"zarqo: drive the ZarqoSDK payment terminal from the command line"};
  app.fallthrough();  // the global options may follow the subcommand too
  // Exactly one subcommand is required; with none or two the parse fails.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("zarqo ") + ZARQO_VERSION);
  auto* serial = app.add_option("--serial", context.options.serialPort,
                                "open COM port N over the serial link (1 to 100)")
                     ->check(CLI::Range(1, 100));
  auto* hid = app.add_flag("--hid", context.options.hid, "open the terminal over USB HID");
  // The exclusion works both ways: giving --serial and --hid together is a parse error.
  serial->excludes(hid);
  app.add_option("--timeout", context.options.timeoutSeconds,
                 "command timeout in seconds (default 3)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", context.options.json, "print results as JSON");
  app.add_flag("--show-card-data", context.options.showCardData,
               "show card swipes and PIN-pad results in full (test cards only; "
               "by default PANs show their first 6 and last 4 digits and the rest is hidden)");

  AddDeviceCommands(app, context, action);
  AddCardCommands(app, context, action);
  AddPinCommands(app, context, action);
  AddDemoCommand(app, context, action);
  AddTapCommand(app, context, action);

  // On a parse error, and for --help and --version, this macro returns from main with the exit
  // code, so nothing below runs.
  CLI11_PARSE(app, argc, argv);
  // Has to follow the parse, which is what sets the flag.
  context.UseJson(context.options.json);
  if (context.options.showCardData) {
    std::fprintf(stderr,
                 "zarqo: --show-card-data: card data is shown in full; use test cards only\n");
  }
  // The action's result becomes the exit status; an empty action gives 0.
  return action ? action() : 0;
}
