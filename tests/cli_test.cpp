// The zarqo command-line tool as users run it: a separate process that opens
// a COM port linked to the simulator's pseudo-terminal, with its output and
// exit status read back.
#if defined(ZARQO_CLI_PATH) && defined(ZARQO_TESTS_HAVE_JSON)  // Debian: nlohmann-json3-dev

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_com_link.h"
#include "pty_transport.h"
#include "terminal.h"
#include "zarqo/zarqo.h"

namespace {

using nlohmann::json;
using zarqo::sim::Bytes;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// One run of the tool with stdout and stderr collected.
class ToolProcess {
 public:
  // input: what the tool reads on stdin (a pipe, closed after it).
  // stderrTerminal: stderr is a pseudo-terminal, so the tool shows its wait.
  explicit ToolProcess(const std::vector<std::string>& args, const std::string& input = "",
                       bool stderrTerminal = false) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || !ErrorChannel(stderrTerminal, err)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      close(in[1]);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(ZARQO_CLI_PATH)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(ZARQO_CLI_PATH, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small enough for the pipe's buffer: the write never waits for the tool.
    if (!input.empty()) {
      const ssize_t written = write(in[1], input.data(), input.size());
      static_cast<void>(written);
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ToolProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  void Signal(int signal) const { kill(pid_, signal); }
  pid_t Pid() const { return pid_; }

  // Collects the output until the process ends; the exit status, or -1 when
  // it did not end within the deadline (it is then killed).
  int Wait() {
    if (!Pump([] { return false; })) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  // Collects the output until stderr shows `text`; false at the deadline or
  // when the process ended first.
  bool WaitForStderr(const std::string& text) {
    return Pump([&] { return stderr_.find(text) != std::string::npos; });
  }

  // Collects the output until stdout holds `count` lines; false at the
  // deadline or when the process ended first.
  bool WaitForLines(size_t count) {
    return Pump([&] { return std::count(stdout_.begin(), stdout_.end(), '\n') >= long(count); });
  }

  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }
  // Every stdout line as a JSON value.
  std::vector<json> JsonLines() const {
    std::vector<json> values;
    std::istringstream lines(stdout_);
    for (std::string line; std::getline(lines, line);) values.push_back(json::parse(line));
    return values;
  }

 private:
  // Reads both pipes until done() or both are closed (true), or the deadline (false).
  bool Pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (out_ < 0 && err_ < 0) return true;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
      Drain(fds[0], out_, stdout_);
      Drain(fds[1], err_, stderr_);
    }
    return true;
  }

  // A pipe, or a pseudo-terminal: [0] the end read here, [1] the tool's.
  static bool ErrorChannel(bool terminal, int (&ends)[2]) {
    if (!terminal) return pipe(ends) == 0;
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) return false;
    ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY);
    return ends[1] >= 0;
  }

  static void Drain(const pollfd& fd, int& descriptor, std::string& into) {
    if (descriptor < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = read(descriptor, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else {
      close(descriptor);
      descriptor = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

PromptSigningKey ReadTestKey() {
  PromptSigningKey key{};
  std::ifstream(ZARQO_CLI_TEST_KEY, std::ios::binary)
      .read(reinterpret_cast<char*>(&key), sizeof key);
  return key;
}

// The simulator on a pty, linked as the first free COMn of the build.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const PromptSigningKey key = ReadTestKey();
    terminal_.SetPublicKey(Bytes(key.modulus, key.modulus + 256),
                           Bytes(key.unused, key.unused + 256));
    ASSERT_TRUE(transport_.Start());
    port_ = LinkFreeComPort(transport_);
    ASSERT_NE(port_, 0) << "no free COM link in " << ZARQO_TEST_COM_DIR;
  }

  bool WaitForEntry() {
    for (int i = 0; i < 200; ++i) {
      if (terminal_.State().entry != zarqo::sim::PinEntry::kNone) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::vector<std::string> Args(std::vector<std::string> command) const {
    command.insert(command.begin(), {"--serial", std::to_string(port_)});
    return command;
  }

  zarqo::sim::TerminalSimulator terminal_;
  zarqo::sim::PtyTransport transport_{terminal_};
  int port_ = 0;
};

TEST_F(CliTest, InfoJsonCarriesTheTerminalsIdentity) {
  ToolProcess tool(Args({"info", "--json"}));
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  const json info = json::parse(tool.Stdout());
  const zarqo::sim::TerminalState state = terminal_.State();
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["firmware_version"], state.firmwareVersion);
  EXPECT_EQ(info["serial_number"], state.serialNumber);
  EXPECT_EQ(info["model_number"], state.modelNumber);
  EXPECT_EQ(info["date_time"], zarqo::sim::HexOf(state.dateTime));
}

// Each command changes the terminal as asked and reports success.
TEST_F(CliTest, SettingCommandsReachTheTerminal) {
  using State = zarqo::sim::TerminalState;
  struct Case {
    std::vector<std::string> command;
    std::function<bool(const State&)> applied;
  };
  const Case cases[] = {
      {{"display", "Total 12.50"}, [](const State& s) { return s.displayText == "Total 12.50"; }},
      {{"beep", "--tone", "1000,50", "--tone", "0x0BB8,100"},
       [](const State& s) {
         return !s.beeps.empty() &&
                s.beeps.back() == Bytes{0xE8, 0x03, 0x32, 0x00, 0xB8, 0x0B, 0x64, 0x00};
       }},
      {{"set-idle", "600"}, [](const State& s) { return s.idleTime == 600; }},
      {{"set-serial", "AB12345678"}, [](const State& s) { return s.serialNumber == "AB12345678"; }},
      {{"set-datetime", "270101120000"},
       [](const State& s) { return s.dateTime == Bytes{0x27, 0x01, 0x01, 0x12, 0x00, 0x00}; }},
      {{"bt-address", "11:22:33:44:55:66"},
       [](const State& s) {
         return s.bluetoothAddress == Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
       }},
      {{"msr", "set-format", "1"}, [](const State& s) { return s.msrFormat == '1'; }},
      {{"pin", "set-length", "5", "8"},
       [](const State& s) { return s.pinMinimum == 5 && s.pinMaximum == 8; }},
      {{"sleep"}, [](const State& s) { return s.sleeps == 1; }},
      {{"reboot"}, [](const State& s) { return s.reboots == 1; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = c.command;
    command.push_back("--json");
    ToolProcess tool(Args(command));
    EXPECT_EQ(tool.Wait(), 0) << c.command[0] << ": " << tool.Stderr();
    EXPECT_EQ(tool.JsonLines().at(0)["ok"], true) << c.command[0];
    EXPECT_TRUE(c.applied(terminal_.State())) << c.command[0];
  }
}

TEST_F(CliTest, SmartCardAndDirectIoShowTheTerminalsBytes) {
  terminal_.InsertCard();
  ToolProcess on(Args({"icc", "on", "--json"}));
  ASSERT_EQ(on.Wait(), 0) << on.Stderr();
  EXPECT_EQ(json::parse(on.Stdout())["answer_to_reset"], zarqo::sim::HexOf(terminal_.State().atr));

  ToolProcess apdu(Args({"icc", "apdu", "00 A4 04 00 02 3F 00", "--json"}));
  ASSERT_EQ(apdu.Wait(), 0) << apdu.Stderr();
  // The response as hex only for test cards: an EMV record holds the PAN.
  const json masked = json::parse(apdu.Stdout());
  EXPECT_FALSE(masked.contains("response")) << masked;
  ASSERT_GE(masked["length"].get<int>(), 2);
  ToolProcess full(Args({"icc", "apdu", "00 A4 04 00 02 3F 00", "--json", "--show-card-data"}));
  ASSERT_EQ(full.Wait(), 0) << full.Stderr();
  const json shown = json::parse(full.Stdout());
  const std::string response = shown["response"];
  EXPECT_EQ(response.size(), 2u * shown["length"].get<size_t>());
  EXPECT_EQ(masked["status_word"], response.substr(response.size() - 4));

  ToolProcess raw(Args({"raw", "784601", "--json"}));
  ASSERT_EQ(raw.Wait(), 0) << raw.Stderr();
  Bytes expected{0x06};
  const std::string version = terminal_.State().firmwareVersion;
  expected.insert(expected.end(), version.begin(), version.end());
  EXPECT_EQ(json::parse(raw.Stdout())["reply"], zarqo::sim::HexOf(expected));
}

// Every failure names the result code and its status text, and exits 1.
TEST_F(CliTest, FailuresShowTheResultCodeAndItsText) {
  // Tests link ports from 1 up; the highest unlinked one has no device.
  int unlinked = 100;
  while (unlinked > port_ &&
         access((ZARQO_TEST_COM_DIR "COM" + std::to_string(unlinked)).c_str(), F_OK) == 0) {
    --unlinked;
  }
  ToolProcess missing({"--serial", std::to_string(unlinked), "info"});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Stderr().find("result 3 (RET_ERR_NOT_OPEN)"), std::string::npos)
      << missing.Stderr();

  terminal_.ClearCommands();
  ToolProcess refused(Args({"set-serial", "ABC", "--json"}));
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Stderr().find("result 4 (RET_ERR_INVALID_PARAMETER)"), std::string::npos);
  EXPECT_EQ(refused.JsonLines().at(0)["code"], RET_ERR_INVALID_PARAMETER);
  for (const Bytes& command : terminal_.Commands()) EXPECT_NE(command[2], 0x03) << "was sent";

  ToolProcess noLink({"info"});
  EXPECT_NE(noLink.Wait(), 0);
  EXPECT_NE(noLink.Stderr().find("--serial N"), std::string::npos);
}

TEST_F(CliTest, TerminalStatusWordFailsWithItsText) {
  ToolProcess tool(Args({"raw", "784699", "--json"}));  // a command the terminal does not know
  EXPECT_EQ(tool.Wait(), 1);
  const json failure = tool.JsonLines().at(0);
  EXPECT_EQ(failure["code"], 0x6A00);
  EXPECT_EQ(failure["status"],
            "Unsupported Command - Protocol and task ID are right, but command is invalid");
  EXPECT_NE(tool.Stderr().find("result 27136 (Unsupported Command"), std::string::npos);
}

TEST(CliErrorText, PrintsTheStatusTextOfACode) {
  struct Case {
    std::string code;
    std::string text;
    bool known;
  };
  const Case cases[] = {
      {"27136", "Unsupported Command - Protocol and task ID are right, but command is invalid",
       true},
      {"0x1900",
       "Press \"Cancel\" key after send \"Get Encrypted PIN\" & \"Get Numeric\" & \"Get Amount\"",
       true},
      {"8", "Unknown", false},
  };
  for (const Case& c : cases) {
    ToolProcess tool({"--json", "error-text", c.code});
    ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
    const json result = json::parse(tool.Stdout());
    EXPECT_EQ(result["text"], c.text);
    EXPECT_EQ(result["known"], c.known);
  }
  ToolProcess plain({"error-text", "27136"});
  ASSERT_EQ(plain.Wait(), 0);
  EXPECT_EQ(
      plain.Stdout(),
      "27136: Unsupported Command - Protocol and task ID are right, but command is invalid\n");
}

// Usage errors exit 2, as the other commands of the system do, and name the
// argument at fault; no terminal is opened for them.
TEST(CliUsage, ErrorsExit2AndNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"bogus"}, "zarqo: unknown subcommand 'bogus'"},
      {{"msr", "bogus"}, "zarqo msr: unknown subcommand 'bogus'"},
      {{}, "zarqo: a subcommand is required"},
      {{"--bogus", "info"}, "--bogus"},
      {{"--serial", "500", "info"}, "--serial"},
      {{"--serial", "5", "pin", "numeric", "--max", "x"}, "--max"},
  };
  for (const Case& c : cases) {
    ToolProcess tool(c.args);
    std::string line = "zarqo";
    for (const std::string& arg : c.args) line += " " + arg;
    EXPECT_EQ(tool.Wait(), 2) << line << ": " << tool.Stderr();
    EXPECT_NE(tool.Stderr().find(c.named), std::string::npos) << line << ": " << tool.Stderr();
    EXPECT_NE(tool.Stderr().find("--help"), std::string::npos) << line;
  }
  ToolProcess help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stdout().find("Subcommands"), std::string::npos) << help.Stdout();
}

// With --json the tool reports each call as it returns, so the swipes are
// made only once listening is on in the library too.
TEST_F(CliTest, MsrListenShowsEachSwipeThenSwitchesListeningOff) {
  ToolProcess tool(Args({"msr", "listen", "--count", "2", "--json", "--show-card-data"}));
  ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
  const std::string track = "z01<B4761739001010119^CARDHOLDER/TEST^2512?";
  ASSERT_TRUE(terminal_.Swipe(Bytes(track.begin(), track.end())));
  ASSERT_TRUE(tool.WaitForLines(2)) << tool.Stderr();
  ASSERT_TRUE(terminal_.Swipe(Bytes{0x41, 0x42}, true));
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();

  const std::vector<json> lines = tool.JsonLines();
  ASSERT_EQ(lines.size(), 4u) << tool.Stdout();
  EXPECT_EQ(lines[0]["event"], "listening");
  EXPECT_EQ(lines[1]["kind"], MsrEventTrack1);
  EXPECT_EQ(lines[1]["text"], track);
  EXPECT_EQ(lines[2]["kind"], MsrEventFramed);
  EXPECT_EQ(lines[2]["data"], zarqo::sim::HexOf(zarqo::sim::FrameOf({0x41, 0x42})));
  EXPECT_EQ(lines[3]["operation"], "disable MSR");
  EXPECT_FALSE(terminal_.State().swipeListening);
  EXPECT_NE(tool.Stderr().find("use test cards only"), std::string::npos) << tool.Stderr();
}

// A wait says what it waits for on a pipe too, and when the simulator goes
// away mid-listen (its link removed, its pty closed) the wait ends with a
// notice instead of going on for ever.
TEST_F(CliTest, MsrListenSaysItWaitsAndNoticesTheTerminalGoing) {
  ToolProcess tool(Args({"msr", "listen", "--json"}));
  ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
  EXPECT_NE(tool.Stderr().find("waiting for a card swipe; Ctrl-C stops\n"), std::string::npos)
      << tool.Stderr();
  transport_.Stop();
  EXPECT_EQ(tool.Wait(), 3) << tool.Stderr();
  EXPECT_NE(tool.Stderr().find("the terminal went away: "), std::string::npos) << tool.Stderr();
}

// With --reconnect the waits outlast an unplugged cable: listening comes
// back on the new pty, and an entry starts again.
TEST_F(CliTest, ReconnectingWaitsComeBackToTheTerminal) {
  terminal_.SetPlugHooks(transport_.Hooks());
  {
    ToolProcess tool(Args({"msr", "listen", "--count", "2", "--reconnect", "--json"}));
    ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
    ASSERT_TRUE(terminal_.Swipe(Bytes{0x41}, true));
    ASSERT_TRUE(tool.WaitForLines(2)) << tool.Stderr();
    std::string why;
    ASSERT_TRUE(terminal_.Unplug(&why)) << why;
    ASSERT_TRUE(tool.WaitForStderr("the terminal went away")) << tool.Stderr();
    ASSERT_TRUE(terminal_.Replug(true, &why)) << why;
    ASSERT_TRUE(tool.WaitForStderr("listening again")) << tool.Stderr();
    ASSERT_TRUE(terminal_.State().swipeListening);
    ASSERT_TRUE(terminal_.Swipe(Bytes{0x42}, true));
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    std::vector<std::string> events;
    for (const json& line : tool.JsonLines()) {
      events.push_back(line.contains("event") ? line["event"].get<std::string>() : "?");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"listening", "swipe", "terminal-gone",
                                                "terminal-back", "listening", "swipe", "stopped"}))
        << tool.Stdout();
  }
  {
    ToolProcess tool(Args({"pin", "account", "--max", "20", "--min", "12", "--reconnect"}));
    ASSERT_TRUE(tool.WaitForStderr("waiting for the entry")) << tool.Stderr();
    ASSERT_TRUE(WaitForEntry());
    std::string why;
    ASSERT_TRUE(terminal_.Unplug(&why)) << why;
    ASSERT_TRUE(tool.WaitForStderr("the PIN-pad entry ended with it")) << tool.Stderr();
    ASSERT_TRUE(terminal_.Replug(false, &why)) << why;
    ASSERT_TRUE(tool.WaitForStderr("the entry starts again")) << tool.Stderr();
    ASSERT_TRUE(WaitForEntry());
    ASSERT_TRUE(terminal_.CompletePinEntry("4761739001010119"));
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    EXPECT_NE(tool.Stdout().find("476173******0119"), std::string::npos) << tool.Stdout();
  }
  terminal_.SetPlugHooks({});
}

// A port hung up under the listening tool, the terminal still listed: the
// tool calls nothing while it waits, yet it learns the link closed and, with
// --reconnect, opens the same port again and listens on.
TEST_F(CliTest, ReconnectingListenOutlastsAHungUpPort) {
  terminal_.SetPlugHooks(transport_.Hooks());
  ToolProcess tool(Args({"msr", "listen", "--count", "1", "--reconnect", "--json"}));
  ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
  std::string why;
  if (!terminal_.HangUpPort(&why)) {
    terminal_.SetPlugHooks({});
    if (why.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << why;
    FAIL() << why;
  }
  ASSERT_TRUE(tool.WaitForStderr("its link closed (hung up or failed)")) << tool.Stderr();
  ASSERT_TRUE(tool.WaitForStderr("listening again")) << tool.Stderr();
  ASSERT_TRUE(terminal_.Swipe(Bytes{0x42}, true));
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  std::vector<std::string> events;
  for (const json& line : tool.JsonLines()) {
    events.push_back(line.contains("event") ? line["event"].get<std::string>() : "?");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"listening", "terminal-gone", "terminal-back",
                                              "listening", "swipe", "stopped"}))
      << tool.Stdout();
  terminal_.SetPlugHooks({});
}

// Without --show-card-data a swipe shows the PAN's first 6 and last 4 digits
// and hides the rest of the track, in JSON and in text, and never as hex.
TEST_F(CliTest, SwipesAreMaskedUnlessAskedForInFull) {
  struct Case {
    std::string track;
    std::string masked;
  };
  const Case cases[] = {
      {"z02=;4761739001010119=25122011143804400000?",
       "z02=;476173******0119=********************?"},
      {"z01<%B4761739001010119^CARDHOLDER/TEST^25121011000000000000?",
       "z01<%B476173******0119^CARDHOLDER/TEST^********************?"},
      {"z03>;015412345678901234=7247241000000000?", "z03>;015412********1234=****************?"},
  };
  ToolProcess jsonTool(Args({"msr", "listen", "--count", "3", "--json"}));
  ASSERT_TRUE(jsonTool.WaitForLines(1)) << jsonTool.Stderr();
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(terminal_.Swipe(Bytes(cases[i].track.begin(), cases[i].track.end())));
    ASSERT_TRUE(jsonTool.WaitForLines(i + 2)) << jsonTool.Stderr();
  }
  ASSERT_EQ(jsonTool.Wait(), 0) << jsonTool.Stderr();
  const std::vector<json> lines = jsonTool.JsonLines();
  ASSERT_EQ(lines.size(), 5u) << jsonTool.Stdout();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i + 1]["text"], cases[i].masked);
    EXPECT_EQ(lines[i + 1]["length"], cases[i].track.size());
    EXPECT_FALSE(lines[i + 1].contains("data")) << lines[i + 1];
  }

  // Text mode prints nothing before the swipe; on a terminal the wait shows
  // once listening is on.
  ToolProcess textTool(Args({"msr", "listen"}), "", true);
  ASSERT_TRUE(textTool.WaitForStderr("waiting for a card swipe")) << textTool.Stderr();
  ASSERT_TRUE(terminal_.Swipe(Bytes(cases[0].track.begin(), cases[0].track.end())));
  ASSERT_EQ(textTool.Wait(), 0) << textTool.Stderr();
  EXPECT_NE(textTool.Stdout().find("text: " + cases[0].masked + "\n"), std::string::npos)
      << textTool.Stdout();
  for (const ToolProcess* tool : {&jsonTool, &textTool}) {
    for (const char* secret : {"4761739001010119", "5412345678901234", "2011143804400000",
                               "3334373631373339"}) {  // the last: "4761739" as hex
      EXPECT_EQ(tool->Stdout().find(secret), std::string::npos) << secret;
      EXPECT_EQ(tool->Stderr().find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(CliTest, SignedNumericEntryShowsWhatWasTyped) {
  ToolProcess tool(Args({"pin", "numeric", "--key", ZARQO_CLI_TEST_KEY, "--max", "6", "--min", "1",
                         "--prompt", "Quantity?", "--json", "--show-card-data"}));
  ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
  ASSERT_EQ(terminal_.State().entry, zarqo::sim::PinEntry::kNumeric);  // the signature held
  ASSERT_TRUE(terminal_.CompletePinEntry("1234"));
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  const json result = tool.JsonLines().at(1);
  EXPECT_EQ(result["kind"], PinPadEventResult);
  EXPECT_EQ(result["data"], "31323334");
}

// A key file other users may read draws a warning, except the published
// test key, which git checks out readable by all and which guards nothing.
TEST_F(CliTest, OnlyAPrivateKeyReadableByOthersDrawsAWarning) {
  char folder[] = "/tmp/zarqo_cli_keys_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string published = std::string(folder) + "/published.bin";
  const std::string other = std::string(folder) + "/other.bin";
  PromptSigningKey key = ReadTestKey();
  std::ofstream(published, std::ios::binary).write(reinterpret_cast<const char*>(&key), sizeof key);
  key.modulus[100] ^= 0x10;  // another key's record as far as the tool can tell
  std::ofstream(other, std::ios::binary).write(reinterpret_cast<const char*>(&key), sizeof key);
  const std::string warning = "other users have access to the key file";

  ASSERT_EQ(chmod(published.c_str(), 0644), 0);
  ToolProcess test(
      Args({"pin", "numeric", "--key", published, "--max", "6", "--min", "1", "--json"}));
  ASSERT_TRUE(test.WaitForLines(1)) << test.Stderr();
  ASSERT_TRUE(terminal_.CompletePinEntry("1234"));
  EXPECT_EQ(test.Wait(), 0) << test.Stderr();
  EXPECT_EQ(test.Stderr().find(warning), std::string::npos) << test.Stderr();

  for (const mode_t mode : {0640, 0604}) {
    ASSERT_EQ(chmod(other.c_str(), mode), 0);
    ToolProcess tool(Args({"pin", "numeric", "--key", other, "--max", "6", "--min", "1"}));
    tool.Wait();  // the terminal refuses the signature: only the warning matters here
    EXPECT_NE(tool.Stderr().find(warning + " " + other), std::string::npos)
        << std::oct << mode << ": " << tool.Stderr();
  }
  ASSERT_EQ(chmod(other.c_str(), 0600), 0);
  ToolProcess kept(Args({"pin", "numeric", "--key", other, "--max", "6", "--min", "1"}));
  kept.Wait();
  EXPECT_EQ(kept.Stderr().find(warning), std::string::npos) << kept.Stderr();
  for (const std::string& file : {published, other}) unlink(file.c_str());
  rmdir(folder);
}

// A key file that is not exactly one record is refused before anything is
// sent, with the reason.
TEST_F(CliTest, SignedEntriesRefuseKeyFilesThatAreNotOneRecord) {
  char folder[] = "/tmp/zarqo_cli_keys_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string shortKey = std::string(folder) + "/short.bin";
  const std::string longKey = std::string(folder) + "/long.bin";
  std::ofstream(shortKey) << std::string(100, 'k');
  std::ofstream(longKey) << std::string(sizeof(PromptSigningKey) + 1, 'k');
  struct Case {
    std::string key;
    std::string reason;
  };
  const Case cases[] = {
      {shortKey, "is not a 1410-byte PromptSigningKey record"},
      {longKey, "is not a 1410-byte PromptSigningKey record"},
      {folder, "not a regular file"},
      {std::string(folder) + "/missing.bin", "cannot read the key file"},
  };
  for (const Case& c : cases) {
    terminal_.ClearCommands();
    ToolProcess tool(Args({"pin", "amount", "--key", c.key, "--max", "6", "--min", "1"}));
    EXPECT_EQ(tool.Wait(), 2) << c.key;
    EXPECT_NE(tool.Stderr().find(c.reason), std::string::npos) << tool.Stderr();
    for (const Bytes& command : terminal_.Commands()) EXPECT_NE(command[0], 0x75) << "was sent";
  }
  for (const std::string& file : {shortKey, longKey}) unlink(file.c_str());
  rmdir(folder);
}

// By default a PIN-pad result shows its length, not its data; an account
// entry shows the account number masked.
TEST_F(CliTest, PinPadResultsAreHiddenUnlessAskedForInFull) {
  struct Case {
    std::vector<std::string> command;
    std::string typed;
    std::string shown;  // the "account" field; empty: none
  };
  const Case cases[] = {
      {{"pin", "numeric", "--key", ZARQO_CLI_TEST_KEY, "--max", "6", "--min", "1"}, "9876", ""},
      {{"pin", "account", "--max", "19", "--min", "12"}, "4761739001010119", "476173******0119"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = c.command;
    command.push_back("--json");
    ToolProcess tool(Args(command));
    ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
    ASSERT_TRUE(terminal_.CompletePinEntry(c.typed));
    ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
    const json result = tool.JsonLines().at(1);
    EXPECT_EQ(result["kind"], PinPadEventResult);
    EXPECT_EQ(result["data_length"], c.typed.size());
    EXPECT_FALSE(result.contains("data") || result.contains("frame") || result.contains("payload"))
        << result;
    if (c.shown.empty()) {
      EXPECT_FALSE(result.contains("account")) << result;
    } else {
      EXPECT_EQ(result["account"], c.shown);
    }
    std::string typedHex;
    for (char digit : c.typed) typedHex += zarqo::sim::HexOf(Bytes{static_cast<uint8_t>(digit)});
    for (const std::string& secret : {c.typed, typedHex}) {
      EXPECT_EQ(tool.Stdout().find(secret), std::string::npos) << secret << " in " << tool.Stdout();
    }
  }
}

// The PAN of PIN modes 0 to 2 comes from standard input (`--pan -`, or no
// --pan with input that is not a terminal); on the command line it draws a
// warning, as every user can read it there.
TEST_F(CliTest, EncryptedPinTakesThePanFromStandardInput) {
  const std::string pan = "4761739001010119";
  struct Case {
    std::vector<std::string> panOption;
    std::string input;
    bool warned;
  };
  const Case cases[] = {
      {{"--pan", "-"}, pan + "\n", false},
      {{}, pan + "\n", false},
      {{"--pan", pan}, "", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {"pin",      "encrypted-pin", "--mode", "0",
                                        "--prompt", "PIN?",          "--json"};
    command.insert(command.end(), c.panOption.begin(), c.panOption.end());
    terminal_.ClearCommands();
    ToolProcess tool(Args(command), c.input);
    ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
    // Holding the PAN, the tool writes no core dump.
    std::ifstream limits("/proc/" + std::to_string(tool.Pid()) + "/limits");
    const std::string table((std::istreambuf_iterator<char>(limits)), {});
    EXPECT_NE(table.find("Max core file size        0                    0"), std::string::npos)
        << table;
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(), 130) << tool.Stderr();
    Bytes sent{0x75, 0x46, 0x07, 0x00};
    sent.insert(sent.end(), pan.begin(), pan.end());
    const std::vector<Bytes> commands = terminal_.Commands();
    const bool carried = std::any_of(commands.begin(), commands.end(), [&](const Bytes& command) {
      return command.size() > sent.size() && std::equal(sent.begin(), sent.end(), command.begin());
    });
    EXPECT_TRUE(carried) << "the entry did not carry the PAN";
    EXPECT_EQ(tool.Stderr().find("visible to other users") != std::string::npos, c.warned)
        << tool.Stderr();
  }
  ToolProcess none(Args({"pin", "encrypted-pin", "--mode", "1", "--prompt", "PIN?"}), "\n");
  EXPECT_EQ(none.Wait(), 2);
  EXPECT_NE(none.Stderr().find("no PAN given"), std::string::npos) << none.Stderr();
}

// Ctrl-C ends a wait cleanly: the tool switches the wait off on the terminal
// and exits 130.
TEST_F(CliTest, InterruptStopsTheWaitOnTheTerminal) {
  struct Case {
    std::vector<std::string> command;
    std::function<bool(const zarqo::sim::TerminalState&)> waiting;
    Bytes stopCommand;
  };
  const Case cases[] = {
      {{"pin", "encrypted-pin", "--mode", "16", "--prompt", "PIN?"},
       [](const zarqo::sim::TerminalState& s) { return s.entry != zarqo::sim::PinEntry::kNone; },
       {0x75, 0x46, 0x09}},
      {{"msr", "listen"},
       [](const zarqo::sim::TerminalState& s) { return s.swipeListening; },
       {0x73, 0x46, 0xE1, 0x31}},
  };
  // Ctrl-C, a service manager's stop, a closed session: each ends the wait
  // on the terminal, and the exit status names the signal.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command[0] + " with signal " + std::to_string(signal));
      std::vector<std::string> command = c.command;
      command.push_back("--json");
      ToolProcess tool(Args(command));
      ASSERT_TRUE(tool.WaitForLines(1)) << tool.Stderr();
      ASSERT_TRUE(c.waiting(terminal_.State()));
      tool.Signal(signal);
      EXPECT_EQ(tool.Wait(), 128 + signal) << tool.Stderr();
      EXPECT_FALSE(c.waiting(terminal_.State()));
      const std::vector<Bytes> commands = terminal_.Commands();
      ASSERT_FALSE(commands.empty());
      EXPECT_EQ(commands.back(), c.stopCommand);
    }
  }
}

// A client stopped with SIGTERM mid-entry leaves the terminal free: the
// next client's entry starts (no 29696, "Device is Busy") and delivers.
TEST_F(CliTest, AClientKilledDuringAnEntryLeavesTheTerminalFree) {
  {
    ToolProcess first(Args({"pin", "account", "--max", "20", "--min", "12", "--json"}));
    ASSERT_TRUE(first.WaitForLines(1)) << first.Stderr();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 143) << first.Stderr();
  }
  ToolProcess next(Args({"pin", "account", "--max", "20", "--min", "12", "--json"}));
  ASSERT_TRUE(next.WaitForLines(1)) << next.Stderr();
  EXPECT_EQ(next.JsonLines().at(0)["event"], "started") << next.Stdout();
  ASSERT_TRUE(terminal_.CompletePinEntry("4761739001010119"));
  EXPECT_EQ(next.Wait(), 0) << next.Stderr();
}

}  // namespace

#endif
