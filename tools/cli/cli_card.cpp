// Subcommands for the smart-card reader and the magnetic-stripe reader.
#include "card_data.h"
#include "cli_commands.h"
#include "cli_events.h"
#include "cli_wait.h"

namespace zarqo::cli {

namespace {

// On bad hex the usage failure is already printed and exitCode already set, so a caller returns
// that code and prints nothing more. When the text parses, exitCode is left as it was.
bool ParseBlock(const Context& context, const std::string& text, std::vector<uint8_t>& bytes,
                int& exitCode) {
  if (ParseHex(text, bytes)) return true;
  exitCode = context.reporter().UsageFailure("'" + text + "' is not whole bytes of hex digits");
  return false;
}

// Registration only: nothing here talks to the reader. Each leaf command hands its body to
// RunWithTerminal, which runs it later with the session open.
void AddIccCommands(CLI::App& app, Context& context, Action& action) {
  auto* icc = app.add_subcommand("icc", "Smart-card reader");
  // Exactly one leaf command must follow, so `icc` alone ends as a parse error instead of doing
  // nothing.
  icc->require_subcommand(1);

  RunWithTerminal(icc->add_subcommand("status", "The reader's status byte"), context, action,
                  [&context](const Session& s) {
                    uint8_t status = 0;
                    std::error_code result = s.IccReaderStatus(status);
                    return context.Report("get ICC reader status", result,
                                          Record().Number("status", status));
                  });

  // Static because the parser writes these after this function has returned and the action reads
  // them later still. Ordinary locals would be gone by then.
  static std::string block1Text, block2Text;
  auto* on = icc->add_subcommand("on", "Power the card on and show its answer to reset");
  on->add_option("--block1", block1Text, "first power-on parameter block, hex");
  on->add_option("--block2", block2Text, "second power-on parameter block, hex");
  RunWithTerminal(on, context, action, [&context](const Session& s) {
    std::vector<uint8_t> block1, block2, atr;
    int exitCode = 0;
    // Both blocks are parsed before the card gets power, so a typing error leaves the card
    // untouched. The || stops at the first bad block, which keeps it to one message.
    if (!ParseBlock(context, block1Text, block1, exitCode) ||
        !ParseBlock(context, block2Text, block2, exitCode)) {
      return exitCode;
    }
    std::error_code result = s.PowerOnCard(atr, block1, block2);
    return context.Report("power on card", result, Record().Hex("answer_to_reset", atr));
  });

  static std::string apduText;
  auto* apdu = icc->add_subcommand("apdu", "Send one command APDU and show the response");
  apdu->add_option("HEX", apduText, "the command APDU, at least 4 bytes, e.g. 00A404000E")
      ->required();
  RunWithTerminal(apdu, context, action, [&context](const Session& s) {
    std::vector<uint8_t> command, response;
    int exitCode = 0;
    // The text is checked before anything is sent, so malformed hex never reaches the card.
    if (!ParseBlock(context, apduText, command, exitCode)) return exitCode;
    std::error_code result = s.ExchangeApdu(command, response);
    // The bytes are cleared before the result is looked at, so a failed exchange leaves no copy in
    // this buffer either.
    Wipe(command);  // a VERIFY carries a clear PIN
    // The exit code is kept in a variable, not returned at once, because the response must still
    // be wiped after it is printed. On failure Report leaves this record out and prints only the
    // code.
    exitCode =
        context.Report("exchange APDU", result, DescribeApduResponse(response, context.cardData()));
    Wipe(response);
    return exitCode;
  });

  RunWithTerminal(icc->add_subcommand("off", "Power the card off"), context, action,
                  [&context](const Session& s) {
                    return context.Report("power off card", s.PowerOffCard(), {});
                  });
}

struct ListenOptions {
  std::string text;
  int count = 1;
  double maxWait = 0;
  bool reconnect = false;
};

// Listens until `count` swipes came, a stop signal, or maxWait; listening is
// switched off again in every case. A terminal that goes away ends the
// command (exit status 3), or with reconnect is waited for, opened again and
// listened to again.
int ListenForSwipes(Context& context, const ListenOptions& options) {
  KeepMemoryPrivate();
  Session& session = context.session();
  EventQueue& queue = CallbackQueue();
  Session::OnSwipe([&queue](MsrEventKind kind, const uint8_t* data, size_t length) {
    queue.Push(kind, data, length);
  });
  int exitCode = 0;
  int signal = 0;
  {
    PersonWait wait("waiting for a card swipe", options.maxWait);  // stop signals caught from here
    wait.WatchConnection(session, context.ConnectionWatchOptions());
    std::error_code result = session.EnableSwipes(options.text);
    if (result) return context.reporter().Failure("enable MSR", result.value());
    context.Progress("enable MSR", "listening");
    for (int received = 0; received < options.count;) {
      TerminalEvent event;
      WaitOutcome outcome = wait.Next(queue, event);
      if (outcome == WaitOutcome::kEvent) {
        context.reporter().Success(DescribeSwipe(event, context.cardData()));
        Wipe(event.message);
        ++received;
        continue;
      }
      if (outcome == WaitOutcome::kLinkGone || outcome == WaitOutcome::kLinkBack) {
        context.Progress("wait for a card swipe",
                         outcome == WaitOutcome::kLinkGone ? "terminal-gone" : "terminal-back");
        if (!options.reconnect) {
          Session::OnSwipe(nullptr);
          context.reporter().Failure("wait for a card swipe", RET_ERR_NOT_OPEN);
          return kExitTerminalGone;
        }
        result = ReconnectIfDue(session, wait, outcome);
        if (result) {
          Session::OnSwipe(nullptr);
          context.reporter().Failure("open the terminal again", result.value());
          return kExitTerminalGone;
        }
        if (outcome == WaitOutcome::kLinkBack) {
          std::fprintf(stderr, "zarqo: listening again\n");
          context.Progress("enable MSR", "listening");
        }
        continue;
      }
      if (outcome == WaitOutcome::kInterrupted) {
        signal = wait.Signal();
        exitCode = ExitStatusOfSignal(signal);
      } else {
        exitCode = context.reporter().Failure("wait for a card swipe", RET_ERR_TIME_OUT);
      }
      break;
    }
  }
  std::error_code result = session.DisableSwipes();
  Session::OnSwipe(nullptr);
  if (result) return context.reporter().Failure("disable MSR", result.value());
  context.Progress("disable MSR", "stopped");
  if (signal != 0) std::fprintf(stderr, "zarqo: interrupted; card-swipe listening is off\n");
  return exitCode;
}

void AddMsrCommands(CLI::App& app, Context& context, Action& action) {
  auto* msr = app.add_subcommand("msr", "Magnetic-stripe reader");
  msr->require_subcommand(1);

  RunWithTerminal(msr->add_subcommand("format", "The reader's data format"), context, action,
                  [&context](const Session& s) {
                    uint8_t format = 0;
                    std::error_code result = s.MsrDataFormat(format);
                    return context.Report("get MSR data format", result,
                                          Record().Number("format", format));
                  });

  static std::string formatText;
  auto* setFormat = msr->add_subcommand("set-format", "Set the reader's data format");
  setFormat->add_option("FORMAT", formatText, "0 or 1")->required();
  RunWithTerminal(setFormat, context, action, [&context](const Session& s) {
    if (formatText.size() != 1) return context.reporter().UsageFailure("FORMAT is 0 or 1");
    return context.Report("set MSR data format", s.SetMsrDataFormat(formatText[0]), {});
  });

  static ListenOptions listenOptions;
  auto* listen = msr->add_subcommand("listen", "Wait for card swipes and show each one");
  listen->add_option("--text", listenOptions.text, "text the enable command carries");
  listen->add_option("--count", listenOptions.count, "swipes to wait for (default 1)")
      ->check(CLI::PositiveNumber);
  listen->add_option("--max-wait", listenOptions.maxWait,
                     "give up after S seconds (default: never)");
  listen->add_flag("--reconnect", listenOptions.reconnect,
                   "when the terminal goes away, wait for it and listen again");
  RunWithTerminal(listen, context, action,
                  [&context](const Session&) { return ListenForSwipes(context, listenOptions); });
}

}  // namespace

void AddCardCommands(CLI::App& app, Context& context, Action& action) {
  AddIccCommands(app, context, action);
  AddMsrCommands(app, context, action);
}

}  // namespace zarqo::cli
