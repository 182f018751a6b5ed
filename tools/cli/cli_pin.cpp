// Subcommands for the PIN pad. An entry waits for the person at the
// terminal; Ctrl-C cancels it with Zarqo_pinCancelPin.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "card_data.h"
#include "cli_commands.h"
#include "cli_events.h"
#include "cli_wait.h"

namespace zarqo::cli {
namespace {

struct EntryOptions {
  int pinMode = 16;
  std::string pan;
  std::string prompt;
  int flag = 0;
  int maximum = 0;
  int minimum = 0;
  std::string keyPath;
  double maxWait = 0;
  bool reconnect = false;
};

// The repository's test key is published, and git checks it out readable by
// all: a warning about who may read it would only teach users to ignore the
// warning. Its modulus tells it apart, and a modulus is public, so comparing
// it gives nothing away about any other key.
bool IsPublishedTestKey(const PromptSigningKey& key) {
  PromptSigningKey published = TestPromptKey();
  const bool same = key.bits == published.bits &&
                    std::memcmp(key.modulus, published.modulus, sizeof key.modulus) == 0;
  Wipe(&published, sizeof published);
  return same;
}

// Reads the record straight into the key: no stream buffer keeps a copy.
bool LoadKey(const std::string& path, PromptSigningKey& key, std::string& error) {
  const std::string wrongSize = path + " is not a " + std::to_string(sizeof key) +
                                "-byte PromptSigningKey record (zarqo-keytool converts PEM or "
                                "DER keys)";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    error = "cannot read the key file " + path + (fd >= 0 ? " (not a regular file)" : "");
    return false;
  }
  if (info.st_size != static_cast<off_t>(sizeof key)) {
    close(fd);
    error = wrongSize;
    return false;
  }
  auto* into = reinterpret_cast<uint8_t*>(&key);
  size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = read(fd, into + got, sizeof key - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != sizeof key) {
    Wipe(&key, sizeof key);
    error = wrongSize;
    return false;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && !IsPublishedTestKey(key)) {
    std::fprintf(stderr, "zarqo: warning: other users have access to the key file %s\n",
                 path.c_str());
  }
  return true;
}

// Both the space ReadPan reserves and the count at which it stops reading. Using one constant for
// the two is what keeps the string within its first allocation.
constexpr size_t kLongestPanInput = 64;

// The PAN for PIN modes 0 to 2: from --pan, from standard input with
// `--pan -` or when it is not a terminal, else typed at a prompt that does
// not echo. A PAN on the command line is visible to every user of the
// machine (ps, /proc/PID/cmdline), so it draws a warning.
bool ReadPan(std::string& pan, bool given, std::string& error) {
  // A PAN given directly is kept as typed. "-" is a request to read standard input and falls
  // through.
  if (given && pan != "-") {
    std::fprintf(stderr,
                 "zarqo: warning: a PAN on the command line is visible to other users; "
                 "use --pan - (standard input) or the prompt\n");
    return true;
  }
  // With `--pan -`, or when input is piped, nothing is prompted for and the terminal settings stay
  // untouched.
  const bool prompt = !given && isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (prompt) {
    std::fprintf(stderr, "PAN: ");
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    // Works on a copy, because saved must keep the original settings for restoring after the
    // input. Clearing ECHO alone leaves line editing as it was.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Byte by byte with read(): no stdio buffer keeps a copy, and the string
  // never grows (a reallocation would leave one in freed memory).
  Wipe(pan);
  pan.reserve(kLongestPanInput);
  // Ends at a newline, end of input, a read error or 64 kept characters. Blanks and carriage
  // returns are dropped and not counted, so "1234 5678" followed by CR LF yields "12345678".
  for (char c; pan.size() < kLongestPanInput && read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) {
    if (c != '\r' && c != ' ') pan += c;
  }
  if (prompt) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (pan.empty()) {
    error = "no PAN given: PIN modes 0 to 2 need one (--pan -, the prompt, or --pan PAN)";
    return false;
  }
  return true;
}

using StartEntry = std::function<std::error_code(const Session&, const PromptSigningKey&)>;

// Starts the entry, waits for its one result and shows it. A stop signal or
// --max-wait cancel the entry on the terminal. A terminal that goes away
// ends the entry with it: the command ends (exit status 3), or with
// --reconnect waits for the terminal and starts the entry again, so that
// the person is asked anew. The key and the PAN are wiped once the entry
// has been sent for the last time.
int RunEntry(Context& context, PinEntry entry, const std::string& name, EntryOptions& options,
             bool signedPrompt, const StartEntry& start) {
  KeepMemoryPrivate();
  Session& session = context.session();
  PromptSigningKey key{};
  WipeOnExit wipeKey(&key, sizeof key);
  std::string error;
  if (signedPrompt && !LoadKey(options.keyPath, key, error)) {
    return context.reporter().UsageFailure(error);
  }
  EventQueue& queue = CallbackQueue();
  Session::OnPinResult(entry, [&queue](PinPadEventKind kind, const uint8_t* data, size_t length) {
    queue.Push(kind, data, length);
  });
  const auto startEntry = [&]() -> std::error_code {
    std::error_code result = start(session, key);
    if (!options.reconnect) {
      Wipe(&key, sizeof key);
      Wipe(options.pan);
    }
    if (!result) context.Progress(name, "started");
    return result;
  };
  TerminalEvent event;
  WaitOutcome outcome;
  int signal = 0;
  {
    PersonWait wait("waiting for the entry on the PIN pad", options.maxWait);  // catches signals
    wait.WatchConnection(session, context.ConnectionWatchOptions());
    if (std::error_code result = startEntry())
      return context.reporter().Failure(name, result.value());
    for (;;) {
      outcome = wait.Next(queue, event);
      if (outcome != WaitOutcome::kLinkGone && outcome != WaitOutcome::kLinkBack) break;
      context.Progress(name, outcome == WaitOutcome::kLinkGone ? "terminal-gone" : "terminal-back");
      if (!options.reconnect) break;
      const bool wasClosed = wait.Connection().cause == ConnectionEvent::Cause::kLinkClosed;
      if (std::error_code result = ReconnectIfDue(session, wait, outcome)) {
        context.reporter().Failure("open the terminal again", result.value());
        return kExitTerminalGone;
      }
      const bool reopened = (outcome == WaitOutcome::kLinkBack &&
                             wait.Connection().cause == ConnectionEvent::Cause::kPresent) ||
                            (outcome == WaitOutcome::kLinkGone && wasClosed);
      if (!reopened) continue;
      std::fprintf(stderr, "zarqo: the entry starts again\n");
      if (std::error_code result = startEntry()) {
        return context.reporter().Failure(name, result.value());
      }
    }
    if (outcome == WaitOutcome::kInterrupted) signal = wait.Signal();
  }
  if (outcome == WaitOutcome::kEvent) {
    context.reporter().Success(
        DescribePinResult(event, entry == PinEntry::kAccount, context.cardData()));
    Wipe(event.message);
    return 0;
  }
  if (outcome == WaitOutcome::kLinkGone) {
    context.reporter().Failure("wait for the PIN-pad entry", RET_ERR_NOT_OPEN);
    return kExitTerminalGone;
  }
  std::error_code result = session.CancelPin();
  if (result) return context.reporter().Failure("cancel PIN entry", result.value());
  context.Progress("cancel PIN entry", "cancelled");
  if (outcome == WaitOutcome::kTimedOut) {
    return context.reporter().Failure("wait for the PIN-pad entry", RET_ERR_TIME_OUT);
  }
  std::fprintf(stderr, "zarqo: interrupted; the PIN-pad entry is cancelled\n");
  return ExitStatusOfSignal(signal);
}

CLI::App* AddEntry(CLI::App& pin, const std::string& name, const std::string& help,
                   EntryOptions& options, bool hasFlag, bool signedPrompt) {
  auto* command = pin.add_subcommand(name, help);
  if (hasFlag) command->add_option("--flag", options.flag, "flag byte, 0 or 1");
  if (name != "encrypted-pin") {
    command->add_option("--max", options.maximum, "maximum length")->required();
    command->add_option("--min", options.minimum, "minimum length")->required();
  }
  command->add_option("--prompt", options.prompt, "prompt shown on the terminal");
  if (signedPrompt) {
    command->add_option("--key", options.keyPath, "1410-byte PromptSigningKey record file")
        ->required();
  }
  command->add_option("--max-wait", options.maxWait,
                      "cancel the entry after S seconds (default: wait until Ctrl-C)");
  command->add_flag("--reconnect", options.reconnect,
                    "when the terminal goes away, wait for it and start the entry again");
  return command;
}

void AddEntryCommands(CLI::App& pin, Context& context, Action& action) {
  static EntryOptions o;
  auto* encryptedPin =
      AddEntry(pin, "encrypted-pin", "Ask for the PIN, encrypted", o, false, false);
  encryptedPin->add_option("--mode", o.pinMode, "PIN mode 0, 1, 2 (need --pan), 16 or 17");
  auto* pan = encryptedPin->add_option(
      "--pan", o.pan,
      "16-digit account number for PIN modes 0 to 2; '-' reads it from standard input, and "
      "without --pan it is asked for (a PAN on the command line is visible to other users)");
  RunWithTerminal(encryptedPin, context, action, [&context, pan](const Session&) {
    std::string error;
    if ((o.pinMode & 0xFF) <= 2 && !ReadPan(o.pan, pan->count() > 0, error)) {
      return context.reporter().UsageFailure(error);
    }
    return RunEntry(context, PinEntry::kEncryptedPin, "get encrypted PIN", o, false,
                    [](const Session& t, const PromptSigningKey&) {
                      return t.GetEncryptedPin(o.pinMode, o.pan, o.prompt);
                    });
  });
  RunWithTerminal(AddEntry(pin, "numeric", "Ask for a number (signed prompt)", o, true, true),
                  context, action, [&context](const Session&) {
                    return RunEntry(context, PinEntry::kNumeric, "get numeric", o, true,
                                    [](const Session& t, const PromptSigningKey& key) {
                                      return t.GetNumeric(o.flag, o.maximum, o.minimum, o.prompt,
                                                          key);
                                    });
                  });
  RunWithTerminal(AddEntry(pin, "amount", "Ask for an amount (signed prompt)", o, false, true),
                  context, action, [&context](const Session&) {
                    return RunEntry(context, PinEntry::kAmount, "get amount", o, true,
                                    [](const Session& t, const PromptSigningKey& key) {
                                      return t.GetAmount(o.maximum, o.minimum, o.prompt, key);
                                    });
                  });
  RunWithTerminal(AddEntry(pin, "account", "Ask for an account number", o, false, false), context,
                  action, [&context](const Session&) {
                    return RunEntry(context, PinEntry::kAccount, "get account", o, false,
                                    [](const Session& t, const PromptSigningKey&) {
                                      return t.GetAccount(o.maximum, o.minimum, o.prompt);
                                    });
                  });
  RunWithTerminal(
      AddEntry(pin, "encrypted-data", "Ask for data, encrypted (signed prompt)", o, true, true),
      context, action, [&context](const Session&) {
        return RunEntry(context, PinEntry::kEncryptedData, "get encrypted data", o, true,
                        [](const Session& t, const PromptSigningKey& key) {
                          return t.GetEncryptedData(o.flag, o.maximum, o.minimum, o.prompt, key);
                        });
      });
}

void AddSettingCommands(CLI::App& pin, Context& context, Action& action) {
  RunWithTerminal(pin.add_subcommand("status", "The PIN pad's status byte"), context, action,
                  [&context](const Session& s) {
                    uint8_t status = 0;
                    std::error_code result = s.PinPadStatus(status);
                    return context.Report("get PIN pad status", result,
                                          Record().Number("status", status));
                  });
  RunWithTerminal(pin.add_subcommand("length", "The PIN length limits"), context, action,
                  [&context](const Session& s) {
                    int minimum = 0, maximum = 0;
                    std::error_code result = s.PinLength(minimum, maximum);
                    return context.Report(
                        "get PIN length", result,
                        Record().Number("minimum", minimum).Number("maximum", maximum));
                  });
  // Static for the same reason as the entry options: the action reads them after this function
  // returns.
  static int minimum = 0, maximum = 0;
  auto* setLength = pin.add_subcommand("set-length", "Set the PIN length limits");
  setLength->add_option("MIN", minimum, "4 to 12")->required();
  setLength->add_option("MAX", maximum, "MIN to 12")->required();
  RunWithTerminal(setLength, context, action, [&context](const Session& s) {
    return context.Report("set PIN length", s.SetPinLength(minimum, maximum), {});
  });
}

// This process has no entry of its own to cancel (Zarqo_pinCancelPin would
// send nothing), so `pin cancel` sends the terminal's cancel command itself:
// it ends an entry that another process left running.
void AddCancelCommand(CLI::App& pin, Context& context, Action& action) {
  RunWithTerminal(
      pin.add_subcommand("cancel", "Cancel a PIN-pad entry left running on the terminal"), context,
      action, [&context](const Session& s) {
        std::vector<uint8_t> reply;
        std::error_code result = s.DirectIo({0x75, 0x46, 0x09}, reply);
        // Clearing this one code makes Report see a success; other codes are still reported as
        // failures. The reply bytes are not shown.
        if (result.value() == 0x1800) result.clear();  // the entry ended by the cancel command
        return context.Report("cancel PIN entry", result, {});
      });
}

}  // namespace

void AddPinCommands(CLI::App& app, Context& context, Action& action) {
  auto* pin = app.add_subcommand("pin", "PIN pad");
  // Exactly one subcommand is required, so `zarqo pin` alone is a usage error.
  pin->require_subcommand(1);
  AddSettingCommands(*pin, context, action);
  AddEntryCommands(*pin, context, action);
  AddCancelCommand(*pin, context, action);
}

}  // namespace zarqo::cli
