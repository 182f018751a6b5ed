// zarqo tap: stands between the library and a real terminal on a serial
// device, forwarding every byte unchanged and printing each frame, masked as
// the simulator's trace is (see tools/sim/tap.h).
#include "cli_commands.h"

#if ZARQO_CLI_WITH_SIMULATOR
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "tap.h"
#include "zarqo_config.h"
#endif

namespace zarqo::cli {

#if ZARQO_CLI_WITH_SIMULATOR
namespace {

struct TapArguments {
  int com = 0;
  std::string framing = "8N1";
  sim::TapOptions options;
};

// Builds the device path for a COM number from the configured format, so the tap's link carries
// the name derived from that setting.
std::string ComPath(int port) {
  char path[4096];
  std::snprintf(path, sizeof path, ZARQO_COM_DEVICE_FORMAT, port);
  return path;
}

int RunTap(Context& context, TapArguments& arguments) {
  const Reporter& reporter = context.reporter();
  sim::TapOptions& options = arguments.options;
  // Fills options.line, so it must run before the Tap is built from options.
  if (!sim::ParseFraming(arguments.framing, options.line)) {
    return reporter.UsageFailure("--framing takes data bits, parity and stop bits, e.g. 8N1");
  }
  // Ended by Ctrl-C or SIGTERM, taken here so the COM port is given up.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked signals stay pending until sigtimedwait below collects them, instead of ending the
  // process. Threads created later inherit the mask, so this has to come before tap.Start.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::Tap tap(options, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed per line so that frames appear at once even when stdout is a pipe or a file.
    std::fflush(stdout);
  });
  std::string error;
  if (!tap.Start(&error)) return reporter.UsageFailure(error);
  const std::string link = ComPath(arguments.com);
  // The link is made after the tap has started, and a failure of either step exits with 2.
  if (!tap.Link(link)) return reporter.UsageFailure("cannot link " + link + " (taken?)");
  // Status messages go to stderr, which leaves stdout to the frame lines.
  std::fprintf(stderr, "zarqo tap: COM%d (%s) <-> %s at %d %s%s%s\n", arguments.com, link.c_str(),
               options.devicePath.c_str(), options.line.baud, arguments.framing.c_str(),
               options.recordPath.empty() ? "" : ", recording to ", options.recordPath.c_str());

  // 200 ms. The device check does not wait, so the loop spends its time in sigtimedwait: a signal
  // ends the wait at once, and a lost device is noticed about 0.2 s later at most.
  const timespec tick{0, 200 * 1000 * 1000};
  while (!tap.WaitUntilDeviceGone(0)) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      tap.Stop();
      return 0;
    }
  }
  tap.Stop();
  std::fprintf(stderr, "zarqo tap: %s; stopped, COM%d released\n", tap.EndReason().c_str(),
               arguments.com);
  // Losing the device counts as a failure, whereas a stop by signal returns 0.
  return 1;
}

}  // namespace

void AddTapCommand(CLI::App& app, Context& context, Action& action) {
  auto* tap = app.add_subcommand(
      "tap", "Stand between the library and a real terminal, showing every frame");
  // Static because the options are bound to it and RunTap reads it after this function has
  // returned.
  static TapArguments arguments;
  tap->add_option("--com", arguments.com, "the COM port the library opens (1 to 100)")
      ->required()
      ->check(CLI::Range(1, 100));
  tap->add_option("--device", arguments.options.devicePath, "the terminal's serial device")
      ->required();
  tap->add_option("--baud", arguments.options.line.baud, "line speed (default 57600)")
      ->check([](const std::string& text) {
        // An empty string tells the parser that the value is valid; other text is the error shown.
        // std::stoi throws on text that is no number or does not fit an int, which the catch turns
        // into a message.
        try {
          return sim::SupportedBaud(std::stoi(text))
                     ? std::string()
                     : "9600, 19200, 38400, 57600, 115200 or 230400";
        } catch (...) {
          return std::string("a number");
        }
      });
  tap->add_option("--framing", arguments.framing, "data bits, parity, stop bits (default 8N1)");
  tap->add_option("--record", arguments.options.recordPath,
                  "write the session as JSON lines (for zarqo-sim --replay)");
  tap->add_flag("--unmasked-for-test-cards", arguments.options.unmaskedForTestCards,
                "keep card data and PIN-pad results in the recording (test cards only)");
  // Parsing just stores the action; the tap runs when the caller invokes it.
  tap->callback(
      [&context, &action] { action = [&context] { return RunTap(context, arguments); }; });
}
#else
// Keeps the call in place for builds without the simulator, where no `tap` subcommand is added.
void AddTapCommand(CLI::App&, Context&, Action&) {}  // the tap is part of the simulator
#endif

}  // namespace zarqo::cli
