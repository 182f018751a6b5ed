// zarqo demo: runs every family of operations against the built-in terminal
// simulator. The simulator serves a pseudo-terminal; a COMn symlink to it in
// the build's COM folder lets the library open it as an ordinary serial port.
// With --web the simulator's page is served too, and the numeric entry waits
// for a person to type on the page's keypad.
#include "cli_commands.h"

#if ZARQO_CLI_WITH_SIMULATOR
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "cli_events.h"
#include "cli_wait.h"
#include "com_claim.h"
#include "pty_transport.h"
#include "terminal.h"
#include "zarqo_config.h"
#if ZARQO_SIM_WEB
#include "web_front_end.h"
#endif
#endif

namespace zarqo::cli {

struct DemoOptions {
  bool trace = false;
  bool traceData = false;
  bool web = false;
  std::string webAddress = "127.0.0.1:0";
};

#if ZARQO_CLI_WITH_SIMULATOR
namespace {

using sim::Bytes;

// Enough for the steps in which the simulator produces the event itself; when nothing arrives the
// step fails instead of hanging.
constexpr std::chrono::seconds kEventDeadline{10};
constexpr std::chrono::minutes kPersonDeadline{5};  // someone typing on the page

// The device path of COM port n on this build.
std::string ComDevicePath(int port) {
  char path[4096];
  std::snprintf(path, sizeof path, ZARQO_COM_DEVICE_FORMAT, port);
  return path;
}

// Prints one step as "name  result code (status text)  detail".
class StepPrinter {
 public:
  // Keeps a reference, so the reporter must outlive the printer. RunDemo passes the context's own
  // reporter.
  explicit StepPrinter(const Reporter& reporter) : reporter_(reporter) {}

  // Returns whether the step passed (result 0 and the check held).
  bool Step(const std::string& name, std::error_code result, const std::string& detail = "",
            bool checkHeld = true) {
    // Both conditions count: a call that returns code 0 but whose check did not hold is shown as
    // FAIL with code 0 and adds one to failures_.
    const bool passed = !result && checkHeld;
    failures_ += passed ? 0 : 1;
    if (reporter_.json()) {
      // A failed step goes through Success as well, since it is a line of the demo's report;
      // "passed" carries the verdict.
      Record record;
      record.Text("step", name).Number("code", result.value());
      record.Text("status", StatusText(result.value())).Bool("passed", passed);
      if (!detail.empty()) record.Text("detail", detail);
      reporter_.Success(record);
    } else {
      std::printf("%s %-34s %5d %-16s %s\n", passed ? "[ ok ]" : "[FAIL]", name.c_str(),
                  result.value(), StatusText(result.value()).c_str(), detail.c_str());
      // Flushed step by step, so that the lines show up while a later step waits, even when stdout
      // is a pipe.
      std::fflush(stdout);
    }
    return passed;
  }
  int failures() const { return failures_; }

 private:
  const Reporter& reporter_;
  int failures_ = 0;
};

// Waits for the next callback delivery; false at the deadline.
bool AwaitEvent(TerminalEvent& event, std::chrono::milliseconds deadline = kEventDeadline) {
  // The callbacks of the swipe and PIN steps push to this same queue. A step must take its own
  // event before the next begins, or the next would read the old one.
  return CallbackQueue().Pop(event, deadline);
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Checks the calls that need neither card nor person. One string is reused for the four texts,
// each printed before the next call overwrites it.
void DeviceSteps(StepPrinter& out, const Session& s, sim::TerminalSimulator& terminal) {
  std::string text;
  std::error_code result = s.FirmwareVersion(text);
  out.Step("firmware version", result, text);
  result = s.SerialNumber(text);
  out.Step("serial number", result, text);
  result = s.ModelNumber(text);
  out.Step("model number", result, text);
  result = s.DateTime(text);
  out.Step("date and time", result, text);
  const std::string message = "Welcome to ZarqoSDK";
  result = s.DisplayMessage(message);
  // The check compares the simulator's own display with the message, so the step passes only if
  // the text arrived whole, not merely because the call reported success.
  out.Step("display message", result, "\"" + message + "\"",
           terminal.State().displayText == message);
  out.Step("beeper (3000, 100)", s.Beep({{3000, 100}}));
  std::vector<uint8_t> reply;
  result = s.DirectIo({0x78, 0x46, 0x01}, reply);
  // The empty test comes first because reply[0] must not be read when nothing came back.
  out.Step("direct I/O 784601", result, HexText(reply.data(), reply.size()),
           !reply.empty() && reply[0] == 0x06);
}

// Relies on RunDemo having inserted the simulated card. The order is fixed: the card is powered
// before the APDU and switched off last.
void SmartCardSteps(StepPrinter& out, const Session& s) {
  uint8_t status = 0;
  std::error_code result = s.IccReaderStatus(status);
  out.Step("ICC reader status", result, "status " + std::to_string(status));
  std::vector<uint8_t> atr;
  result = s.PowerOnCard(atr);
  out.Step("ICC power on", result, "ATR " + HexText(atr.data(), atr.size()));
  // The fifth byte, 0x07, is the length of the seven identifier bytes that follow it; change them
  // together.
  const std::vector<uint8_t> select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                       0x00, 0x00, 0x03, 0x10, 0x10, 0x00};
  std::vector<uint8_t> response;
  result = s.ExchangeApdu(select, response);
  // A card's response ends with two status bytes, so anything shorter than 2 is not a whole
  // answer. The check does not look at their value.
  out.Step("ICC APDU SELECT A0000000031010", result,
           "response " + HexText(response.data(), response.size()), response.size() >= 2);
  out.Step("ICC power off", s.PowerOffCard());
}

void SwipeSteps(StepPrinter& out, const Session& s, sim::TerminalSimulator& terminal) {
  // Installed before the reader is enabled, so that the swipe made below finds a receiver. The
  // handler copies nothing itself; it passes the message to the queue that AwaitEvent reads.
  Session::OnSwipe([](MsrEventKind kind, const uint8_t* data, size_t length) {
    CallbackQueue().Push(kind, data, length);
  });
  if (!out.Step("MSR enable", s.EnableSwipes())) return;
  // A track-2 message as the reader sends it: 'z', two bytes, '=', the track.
  const std::string track = "z02=;4761739001010119=25122011143804400000?";
  const Bytes swipe(track.begin(), track.end());
  TerminalEvent event;
  // If the simulator refuses the swipe, the && skips the wait, so the step fails at once and not
  // after ten seconds.
  const bool swiped = terminal.Swipe(swipe) && AwaitEvent(event);
  std::string detail = swiped ? "kind " + std::to_string(event.kind) + ", " +
                                    std::to_string(event.message.size()) + " bytes"
                              : "no swipe arrived";
  // No library call belongs to this step, so the code is an empty success and the verdict rests on
  // the check: right kind, and the same bytes as sent. The detail names only kind and size, not
  // the track.
  out.Step("MSR swipe delivered", {}, detail,
           swiped && event.kind == MsrEventTrack2 && Text(event.message) == track);
  out.Step("MSR disable", s.DisableSwipes());
  Session::OnSwipe(nullptr);
}

// The digits of the numeric entry: typed by the simulator, or with the page
// open, by a person on its keypad.
bool AwaitNumericEntry(sim::TerminalSimulator& terminal, bool person, TerminalEvent& event) {
  // Without a person the simulator enters 42, the value PinSteps compares with.
  if (!person) return terminal.CompletePinEntry("42") && AwaitEvent(event);
  std::printf(
      "       Type a quantity on the page's keypad and press Enter (waiting up to %d minutes)\n",
      static_cast<int>(kPersonDeadline.count()));
  std::fflush(stdout);
  return AwaitEvent(event, kPersonDeadline);
}

// Runs three entries in turn: a numeric one completed with digits, an encrypted-PIN one cancelled
// by the host, and an account one cancelled on the pad. Each is ended within its own step before
// the next starts, and a failed start skips only its own follow-up.
void PinSteps(StepPrinter& out, const Session& s, sim::TerminalSimulator& terminal, bool person) {
  // Handlers are set per kind of entry, so the account entry further down needs its own.
  Session::OnPinResult(PinEntry::kNumeric,
                       [](PinPadEventKind kind, const uint8_t* data, size_t length) {
                         CallbackQueue().Push(kind, data, length);
                       });
  const PromptSigningKey key = TestPromptKey();
  std::error_code result = s.GetNumeric(0, 6, 1, "Quantity?", key);
  if (out.Step("PIN numeric entry, signed prompt", result, "prompt \"Quantity?\"")) {
    TerminalEvent event;
    const bool typed = AwaitNumericEntry(terminal, person, event);
    ByteRange payload = FramePayload(event.message.data(), event.message.size());
    // The payload's first byte is not a digit of the entry. A 3-byte payload whose last two bytes
    // are '4' and '2' gives "42"; a payload of 0 or 1 bytes gives an empty string, which fails the
    // check below.
    const std::string digits =
        payload.length > 1 ? std::string(payload.data + 1, payload.data + payload.length) : "";
    // A person may type any quantity, so any digits pass; the simulator's entry must be exactly
    // 42.
    const bool expected = person ? !digits.empty() : digits == "42";
    out.Step("PIN numeric result", {}, typed ? "typed \"" + digits + "\"" : "no result arrived",
             typed && event.kind == PinPadEventResult && expected);
  }

  result = s.GetEncryptedPin(16, "", "Enter PIN");
  if (out.Step("PIN encrypted-PIN entry", result)) {
    // The list of received commands is emptied first, so the last entry afterwards can only stem
    // from the cancel call and not from starting the entry.
    terminal.ClearCommands();
    result = s.CancelPin();
    const auto commands = terminal.Commands();
    const bool sent = !commands.empty() && commands.back() == Bytes{0x75, 0x46, 0x09};
    out.Step("PIN entry cancelled", result, "cancel command 754609 sent", sent);
  }

  Session::OnPinResult(PinEntry::kAccount,
                       [](PinPadEventKind kind, const uint8_t* data, size_t length) {
                         CallbackQueue().Push(kind, data, length);
                       });
  result = s.GetAccount(19, 12, "Account number?");
  if (out.Step("PIN account entry", result)) {
    TerminalEvent event;
    // Same pattern as the swipe: no waiting unless the key press was accepted.
    const bool pressed = terminal.PressCancelKey() && AwaitEvent(event);
    out.Step("PIN Cancel key on the pad", {},
             pressed ? "kind " + std::to_string(event.kind) : "no message arrived",
             pressed && event.kind == PinPadEventCancelKey);
  }
  // Both handlers are taken off, so a late message no longer lands in the queue.
  Session::OnPinResult(PinEntry::kNumeric, nullptr);
  Session::OnPinResult(PinEntry::kAccount, nullptr);
}

// Builds up in order: simulator with key and card, page, trace, pseudo-terminal, COM link,
// session. Setup problems end in a usage failure before a step runs. Afterwards the session is
// closed first, then the trace and transport are stopped.
int RunDemo(Context& context, const DemoOptions& options) {
  const Reporter& reporter = context.reporter();
  // PinSteps fetches the same key for its signed prompt, so the public key given to the simulator
  // matches the one in use there.
  const PromptSigningKey key = TestPromptKey();
  sim::TerminalSimulator terminal;
  // The record keeps the public exponent in the first half of the bytes the
  // library does not read.
  terminal.SetPublicKey(Bytes(key.modulus, key.modulus + sizeof key.modulus),
                        Bytes(key.unused, key.unused + 256));
  terminal.InsertCard();
  // An empty std::function tests as false; the trace code below uses that to tell whether there is
  // a page to write to.
  std::function<void(const std::string&)> showOnPage;  // empty without the page
#if ZARQO_SIM_WEB
  // The page object exists in each build with web support, but it starts serving only with --web.
  sim::WebFrontEnd page(terminal);
  if (options.web) {
    // One trace feeds both stderr and the page at a single level of detail, so full data for
    // stderr would also reach the page. The combination is refused before the page starts.
    if (options.traceData) {
      return reporter.UsageFailure(
          "the page never shows card data: --trace-data goes without --web");
    }
    std::string address;
    int webPort = 0;
    std::string why = "expected [ADDRESS:]PORT for --web-address";
    // `why` begins with the text for a malformed address. Start receives its address so that it
    // can put its own reason there.
    if (!sim::ParseWebAddress(options.webAddress, address, webPort) ||
        !page.Start(address, webPort, &why)) {
      return reporter.UsageFailure(why);
    }
    std::printf("The terminal's page: %s (open it in a browser)\n", page.Url().c_str());
    std::fflush(stdout);
    // Holds a reference to the page, so the trace must be removed before the page goes away;
    // SetTrace(nullptr) at the end does that.
    showOnPage = [&page](const std::string& line) { page.AddTraceLine(line); };
  }
#else
  if (options.web) return reporter.UsageFailure("this build has no web page (needs cpp-httplib)");
#endif
  // --trace-data alone is enough: it turns the trace on as well as widening it.
  const bool trace = options.trace || options.traceData;
  if (trace || showOnPage) {
    // Installed before the transport starts, so the trace covers the traffic from the first byte.
    // With --web alone the lines go to the page only.
    terminal.SetTrace(
        [trace, showOnPage](const std::string& line) {
          if (trace) std::fprintf(stderr, "sim %s\n", line.c_str());
          if (showOnPage) showOnPage(line);
        },
        options.traceData ? sim::TraceDetail::kAllData : sim::TraceDetail::kHeaders);
  }
  sim::PtyTransport transport(terminal);
  if (!transport.Start()) return reporter.UsageFailure("cannot open a pseudo-terminal");
  // ComDevicePath is passed as a function so that the search can build the path of each port
  // number it tries. Zero means that no link could be made.
  const int port = transport.LinkFreeComPort(ComDevicePath);
  if (port == 0) {
    const std::string advice = sim::ComFolderAdvice(ComDevicePath(1));
    return reporter.UsageFailure("no free COM port link beside " + ComDevicePath(1) +
                                 (advice.empty() ? "" : ": " + advice));
  }
#if ZARQO_SIM_WEB
  page.SetLink("COM" + std::to_string(port) + " (" + ComDevicePath(port) + ")");
#endif

  StepPrinter out(reporter);
  std::error_code result;
  Session session = Session::OpenSerial(port, result);
  // A failed open is counted as a failed step, not returned at once: the families are skipped, the
  // cleanup still runs and the exit status is 1.
  out.Step("open COM" + std::to_string(port), result,
           ComDevicePath(port) + " -> " + transport.SlavePath());
  if (!result) {
    DeviceSteps(out, session, terminal);
    SmartCardSteps(out, session);
    SwipeSteps(out, session, terminal);
    PinSteps(out, session, terminal, options.web);
    // Closed while the pseudo-terminal still exists, before transport.Stop() below takes away the
    // other end.
    session.Close();
  }
  terminal.SetTrace(nullptr);
  transport.Stop();
  if (!reporter.json()) {
    std::printf(out.failures() == 0 ? "demo: all steps passed\n" : "demo: %d step(s) failed\n",
                out.failures());
  }
  return out.failures() == 0 ? 0 : 1;
}

}  // namespace
#endif

// Does not use RunWithTerminal: the demo makes its own port and opens its own session, so it needs
// neither --serial nor --hid.
void AddDemoCommand(CLI::App& app, Context& context, Action& action) {
  auto* demo = app.add_subcommand("demo", "Run every family against the built-in simulator");
  // Static, since the parser fills it after this function returns and the stored action reads it
  // after that.
  static DemoOptions options;
  demo->add_flag("--trace", options.trace,
                 "show the simulator's wire trace on stderr (card data and APDU bytes masked)");
  demo->add_flag("--trace-data", options.traceData,
                 "the wire trace with every byte (test data only)");
  demo->add_flag("--web", options.web,
                 "serve the simulator's page and wait for a person to type the numeric entry "
                 "on its keypad");
  demo->add_option(
      "--web-address", options.webAddress,
      "where --web serves the page: [ADDRESS:]PORT (default 127.0.0.1:0, a free port)");
  demo->callback([&context, &action] {
    action = [&context] {
#if ZARQO_CLI_WITH_SIMULATOR
      return RunDemo(context, options);
#else
      return context.reporter().UsageFailure("this build has no simulator (tools/sim)");
#endif
    };
  });
}

}  // namespace zarqo::cli
