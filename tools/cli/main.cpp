// zarqo: drive the payment terminal from the command line through the
// library's exported interface, one subcommand per capability.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli_commands.h"
#include "zarqo_config.h"

namespace {

// The subcommand chain the user chose, "zarqo msr" say, for the messages.
std::string ChosenCommand(const CLI::App& app) {
  std::string chosen = "zarqo";
  for (const CLI::App* at = &app;;) {
    const auto picked = at->get_subcommands();
    if (picked.empty()) return chosen;
    at = picked.front();
    chosen += " " + at->get_name();
  }
}

// A word where a subcommand was wanted: the one the user mistyped.
std::string UnknownWord(const CLI::App& app) {
  for (const std::string& word : app.remaining(true)) {
    if (!word.empty() && word[0] != '-') return word;
  }
  return "";
}

// Usage errors exit 2, as with the other commands of the system, and name
// what was wrong: the option parser's own codes (106 and so on) mean
// nothing to a script, and its "A subcommand is required" hides the word
// that was typed instead.
int UsageError(const CLI::App& app, const CLI::ParseError& error) {
  const std::string command = ChosenCommand(app);
  std::string message = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      message.rfind("A subcommand", 0) == 0) {
    const std::string word = UnknownWord(app);
    message = word.empty() ? "a subcommand is required" : "unknown subcommand '" + word + "'";
  }
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for the subcommands and options.\n",
               command.c_str(), message.c_str(), command.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarqo::cli;
  Context context;
  Action action;

  CLI::App app{"zarqo: drive the ZarqoSDK payment terminal from the command line"};
  app.fallthrough();  // the global options may follow the subcommand too
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("zarqo ") + ZARQO_VERSION);
  auto* serial = app.add_option("--serial", context.options.serialPort,
                                "open COM port N over the serial link (1 to 100)")
                     ->check(CLI::Range(1, 100));
  auto* hid = app.add_flag("--hid", context.options.hid, "open the terminal over USB HID");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& shown) {  // --help, --version
    return app.exit(shown);
  } catch (const CLI::ParseError& error) {
    return UsageError(app, error);
  }
  context.UseJson(context.options.json);
  if (context.options.showCardData) {
    std::fprintf(stderr,
                 "zarqo: --show-card-data: card data is shown in full; use test cards only\n");
  }
  return action ? action() : 0;
}
