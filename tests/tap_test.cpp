// The wire tap between the shared library and a terminal on a serial device
// (the simulator's pseudo-terminal standing in for the real one), and the
// simulator answering from what the tap recorded.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_transport.h"
#include "recording.h"
#include "replay.h"
#include "support/com_port.h"
#include "support/openssl_keys.h"
#include "support/shared_library.h"
#include "tap.h"
#include "terminal.h"
#include "wire_scanner.h"

namespace zarqo {
namespace {

using sim::Bytes;
using test::ComPort;
using test::SharedLibrary;

const std::string kTrack = "z12<%B4111111111111111^TEST/CARD^2612?";
const std::string kDigits = "4321";

// What the listener delivered, for the scenario's waits.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> seen;

  void Add(int kind, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(std::to_string(kind) + ":" + sim::HexOf(Bytes(data, data + length)));
    arrived.notify_all();
  }
  std::string Next(size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() > index; });
    return seen.size() > index ? seen[index] : "none";
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    seen.clear();
  }
};
Events swipes;
Events entries;
void OnSwipe(int kind, const unsigned char* data, int length) {
  swipes.Add(kind, data, length);
}
void OnEntry(int kind, const unsigned char* data, int length) {
  entries.Add(kind, data, length);
}

void Pause(int milliseconds = 100) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const PromptSigningKey& Key() {
  return test::SharedTestKey().record;
}

// A terminal the way a real one sits on a serial device: the simulator on a
// pseudo-terminal, with the test key's public half.
struct DeviceRig {
  DeviceRig() {
    // Every message in one go: the tap marks a reply that comes in pieces,
    // and these tests compare its lines with the terminal's own.
    sim::LineModel line = terminal.Line();
    line.paced = false;
    terminal.SetLine(line);
    terminal.SetPublicKey(Bytes(Key().modulus, Key().modulus + 256), {0x01, 0x00, 0x01});
    terminal.SetTrace([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex);
      trace.push_back(line);
    });
    started = transport.Start();
  }
  std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> guard(mutex);
    return trace;
  }

  // Declared before the threads that fill them, so they outlive those threads.
  std::mutex mutex;
  std::vector<std::string> trace;
  sim::TerminalSimulator terminal;
  sim::PtyTransport transport{terminal};
  bool started = false;
};

// The tap on a device, reached by the library as a COM port; its printed
// lines kept without their time column.
struct TapRig {
  explicit TapRig(const std::string& device, const std::string& record = "", bool unmasked = false)
      : tap(Options(device, record, unmasked), [this](const std::string& line) {
          std::lock_guard<std::mutex> guard(mutex);
          printed.push_back(line.substr(10));
        }) {
    started = tap.Start(&error);
    if (started) com = std::make_unique<ComPort>(tap.SlavePath());
  }
  static sim::TapOptions Options(const std::string& device, const std::string& record,
                                 bool unmasked) {
    sim::TapOptions options;
    options.devicePath = device;
    options.recordPath = record;
    options.unmaskedForTestCards = unmasked;
    return options;
  }
  std::vector<std::string> Printed() {
    std::lock_guard<std::mutex> guard(mutex);
    return printed;
  }

  std::mutex mutex;  // before the tap, whose threads print
  std::vector<std::string> printed;
  sim::Tap tap;
  bool started = false;
  std::string error;
  std::unique_ptr<ComPort> com;
};

// The person at the terminal; nobody when a recording answers.
struct Person {
  sim::TerminalSimulator* terminal = nullptr;
  void Swipe() {
    if (terminal) terminal->Swipe(Bytes(kTrack.begin(), kTrack.end()));
  }
  void Type() {
    if (terminal) terminal->CompletePinEntry(kDigits);
  }
};

// Device commands, a swipe and a signed numeric entry: every result and
// every output, as text.
std::vector<std::string> RunScenario(SharedLibrary& library, int com, Person person) {
  std::vector<std::string> results;
  swipes.Clear();
  entries.Clear();
  results.push_back("open " + std::to_string(library.Open(ZARQO_LINK_SERIAL, com)));
  char text[1100] = {};
  results.push_back("firmware " + std::to_string(library.comGetFirmwareVersion(text)) + " " + text);
  results.push_back("serial " + std::to_string(library.comGetSerialNumber(text)) + " " + text);
  results.push_back("model " + std::to_string(library.comGetModelNumber(text)) + " " + text);
  results.push_back("date " + std::to_string(library.comGetDateTime(text)) + " " + text);
  int minimum = 0;
  int maximum = 0;
  results.push_back("pin length " + std::to_string(library.pinGetPinLength(&minimum, &maximum)) +
                    " " + std::to_string(minimum) + ".." + std::to_string(maximum));
  unsigned char format = 0;
  results.push_back("msr format " + std::to_string(library.msrGetMSR_dataFormat(&format)) + " " +
                    std::to_string(format));

  library.msrAddCallBack_MSR(&OnSwipe);
  results.push_back("enable msr " + std::to_string(library.msrEnableMSR("Swipe")));
  Pause();
  person.Swipe();
  results.push_back("swipe " + swipes.Next(0));
  Pause();
  results.push_back("disable msr " + std::to_string(library.msrDisableMSR()));

  library.pinAddCallBack_Numeric(&OnEntry);
  results.push_back("numeric " +
                    std::to_string(library.pinGetNumeric(0, 8, 4, "Enter code", &Key())));
  Pause();
  person.Type();
  results.push_back("entry " + entries.Next(0));
  Pause();
  library.Close();
  return results;
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library.loaded());
    char pattern[] = "/tmp/zarqo-tap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    library.Close();
    std::system(("rm -rf " + folder).c_str());
  }
  std::string Path(const std::string& name) const { return folder + "/" + name; }

  std::vector<sim::RecordedEvent> Recording(const std::string& path) {
    std::ifstream in(path);
    std::vector<sim::RecordedEvent> events;
    std::string error;
    EXPECT_TRUE(sim::ReadRecording(in, events, &error)) << error;
    return events;
  }

  // The scenario answered from a recording, through the library.
  std::vector<std::string> Replayed(std::vector<sim::RecordedEvent> events, size_t* unmatched,
                                    bool fast = false) {
    sim::ReplayTerminal replay(std::move(events), fast, nullptr);
    sim::PtyTransport transport(replay);
    EXPECT_TRUE(transport.Start());
    ComPort com(transport.SlavePath());
    std::vector<std::string> results = RunScenario(library, com.number(), Person{});
    *unmatched = replay.Unmatched();
    transport.Stop();
    return results;
  }

  SharedLibrary library;
  std::string folder;
};

TEST_F(TapTest, TheLibraryGetsTheSameResultsThroughTheTapAsDirectly) {
  DeviceRig direct;
  ASSERT_TRUE(direct.started);
  ComPort directCom(direct.transport.SlavePath());
  const std::vector<std::string> expected =
      RunScenario(library, directCom.number(), Person{&direct.terminal});

  DeviceRig device;
  ASSERT_TRUE(device.started);
  TapRig tap(device.transport.SlavePath(), Path("session.jsonl"));
  ASSERT_TRUE(tap.started) << tap.error;
  const std::vector<std::string> through =
      RunScenario(library, tap.com->number(), Person{&device.terminal});

  EXPECT_EQ(through, expected);
  EXPECT_EQ(expected.back(), "entry 0:" + sim::HexOf(sim::FrameOf({0x06, '4', '3', '2', '1'})));
  // The terminal got byte for byte the commands it gets directly.
  EXPECT_EQ(device.terminal.Commands(), direct.terminal.Commands());
  tap.tap.Stop();

  // The tap printed each frame as the terminal's own trace shows it.
  EXPECT_EQ(tap.Printed(), device.Trace());

  // The recording holds every command, masked where the trace masks, and
  // neither the card number nor the digits typed.
  std::ifstream file(Path("session.jsonl"));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(sim::HexOf(Bytes(kTrack.begin() + 6, kTrack.begin() + 22))),
            std::string::npos);
  EXPECT_EQ(text.find(sim::HexOf(Bytes(kDigits.begin(), kDigits.end()))), std::string::npos);
  struct stat status;
  ASSERT_EQ(stat(Path("session.jsonl").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::vector<Bytes> sentCommands = device.terminal.Commands();
  size_t commands = 0;
  for (const sim::RecordedEvent& event : Recording(Path("session.jsonl"))) {
    if (event.type != sim::RecordedEvent::Type::kCommand) continue;
    ASSERT_LT(commands, sentCommands.size());
    const Bytes& sent = sentCommands[commands++];
    EXPECT_EQ(event.length, sent.size());
    EXPECT_EQ(event.bytes, Bytes(sent.begin(), sent.begin() + event.bytes.size()));
  }
  EXPECT_EQ(commands, sentCommands.size());
}

TEST_F(TapTest, ARecordingReplayedGivesTheSameResultsAndADroppedReplyTimesOut) {
  DeviceRig device;
  ASSERT_TRUE(device.started);
  std::vector<std::string> recorded;
  {
    TapRig tap(device.transport.SlavePath(), Path("test-cards.jsonl"), true);
    ASSERT_TRUE(tap.started) << tap.error;
    recorded = RunScenario(library, tap.com->number(), Person{&device.terminal});
  }
  std::vector<sim::RecordedEvent> events = Recording(Path("test-cards.jsonl"));
  size_t unmatched = 0;
  EXPECT_EQ(Replayed(events, &unmatched), recorded);
  EXPECT_EQ(unmatched, 0u);

  // Without the reply to "get firmware version" the call times out; the rest
  // still answers.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i].name == "get firmware version") {
      events.erase(events.begin() + static_cast<long>(i) + 1);
      break;
    }
  }
  // Answered at once: a reply the loaded recording run took long over would
  // otherwise come after the shorter timeout too.
  library.SetCmdTimeOutDuration(1);
  std::vector<std::string> withoutReply = Replayed(events, &unmatched, true);
  library.SetCmdTimeOutDuration(3);
  ASSERT_GT(withoutReply.size(), 2u);
  EXPECT_EQ(withoutReply[1], "firmware 2 ");
  EXPECT_EQ(withoutReply[2], recorded[2]);
}

TEST_F(TapTest, ACommandTheRecordingDoesNotHoldGetsNak6900) {
  std::vector<sim::RecordedEvent> events(2);
  events[0].toTerminal = true;
  events[0].type = sim::RecordedEvent::Type::kCommand;
  events[0].bytes = {0x78, 0x46, 0x01};
  events[0].length = 3;
  events[1].seconds = 0.01;
  events[1].type = sim::RecordedEvent::Type::kReply;
  events[1].bytes = {0x06, 'V', '1'};
  events[1].length = 3;
  sim::ReplayTerminal replay(events, true, nullptr);
  sim::PtyTransport transport(replay);
  ASSERT_TRUE(transport.Start());
  ComPort com(transport.SlavePath());
  library.Open(ZARQO_LINK_SERIAL, com.number());  // its beeps are not in the recording
  char text[100];
  EXPECT_EQ(library.comGetFirmwareVersion(text), 0);
  EXPECT_STREQ(text, "V1");
  EXPECT_EQ(library.comGetModelNumber(text), 0x6900);
  EXPECT_EQ(replay.Unmatched(), 3u);  // two beeps, the model number
}

// Each fault of the terminal reaches the library as it would directly, and
// the tap marks it.
TEST_F(TapTest, FaultsPassThroughUnchangedAndAreMarked) {
  struct Case {
    const char* name;
    sim::Fault fault;
    std::string mark;
  };
  const Case cases[] = {
      {"split", {sim::Fault::Kind::kSplit, 0, 5, 40}, "(in 5 reads over "},
      {"stale", {sim::Fault::Kind::kStale}, "-> ?? 6 bytes that are no frame: 156A007F..."},
      {"garbage", {sim::Fault::Kind::kGarbage}, "-> ?? 9 bytes that are no frame: A55AFF00..."},
  };
  library.SetCmdTimeOutDuration(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char text[1100] = {};
    DeviceRig direct;
    ComPort directCom(direct.transport.SlavePath());
    ASSERT_EQ(library.Open(ZARQO_LINK_SERIAL, directCom.number()), 1);
    direct.terminal.SetFault(c.fault);
    const int expected = library.comGetFirmwareVersion(text);
    const std::string expectedText = text;
    library.Close();

    DeviceRig device;
    TapRig tap(device.transport.SlavePath());
    ASSERT_TRUE(tap.started) << tap.error;
    ASSERT_EQ(library.Open(ZARQO_LINK_SERIAL, tap.com->number()), 1);
    device.terminal.SetFault(c.fault);
    text[0] = '\0';
    EXPECT_EQ(library.comGetFirmwareVersion(text), expected);
    EXPECT_EQ(text, expectedText);
    library.Close();
    tap.tap.Stop();
    bool marked = false;
    for (const std::string& line : tap.Printed()) marked |= line.find(c.mark) != std::string::npos;
    EXPECT_TRUE(marked) << "no \"" << c.mark << "\" in the tap's output";
  }
  library.SetCmdTimeOutDuration(3);
}

// The recording is always a new file of mode 0600 put in place of the
// target: an existing file keeps neither its mode nor its contents, and a
// hard link or a symlink at the target never carries the recording to the
// file it shares or points at.
TEST_F(TapTest, TheRecordingIsANewOwnerOnlyFileThatReplacesTheTarget) {
  const std::string other = Path("other");
  const auto write = [](const std::string& path, const char* text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const auto contents = [](const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> prepare;
  };
  const Case cases[] = {
      {"an existing file of mode 0644",
       [&](const std::string& target) { write(target, "old\n", 0644); }},
      {"a hard link to another file",
       [&](const std::string& target) {
         write(other, "kept\n", 0644);
         ASSERT_EQ(link(other.c_str(), target.c_str()), 0);
       }},
      {"a symlink to another file",
       [&](const std::string& target) {
         write(other, "kept\n", 0644);
         ASSERT_EQ(symlink(other.c_str(), target.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + folder + "/* " + folder + "/.[!.]*").c_str());
    const std::string target = Path("session.jsonl");
    c.prepare(target);
    DeviceRig device;
    ASSERT_TRUE(device.started);
    {
      TapRig tap(device.transport.SlavePath(), target);
      ASSERT_TRUE(tap.started) << tap.error;
      ASSERT_EQ(library.Open(ZARQO_LINK_SERIAL, tap.com->number()), 1);
      library.Close();
    }
    struct stat status;
    ASSERT_EQ(lstat(target.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    const std::string recorded = contents(target);
    EXPECT_NE(recorded.find("\"name\":\"beeper\""), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find("old"), std::string::npos) << recorded;
    if (access(other.c_str(), F_OK) == 0) {
      EXPECT_EQ(contents(other), "kept\n");
      ASSERT_EQ(stat(other.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0644u);
    }
    // Nothing else is left in the folder.
    std::set<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(listing)) names.insert(entry->d_name);
      closedir(listing);
    }
    std::set<std::string> expected = {".", "..", "session.jsonl"};
    if (access(other.c_str(), F_OK) == 0) expected.insert("other");
    EXPECT_EQ(names, expected);
  }
}

#ifdef ZARQO_CLI_PATH
// Runs `zarqo tap` as a user does; its exit status and standard error.
struct TapProcess {
  TapProcess(int com, const std::string& device) {
    int err[2];
    if (pipe(err) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execl(ZARQO_CLI_PATH, ZARQO_CLI_PATH, "tap", "--com", std::to_string(com).c_str(), "--device",
            device.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    errorFd = err[0];
  }
  ~TapProcess() {
    if (pid > 0 && status < 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    if (errorFd >= 0) close(errorFd);
  }
  // Reads standard error until it holds `text` (true) or the process ends
  // or the time is up (false).
  bool WaitForText(const std::string& text, int seconds) {
    return Pump(seconds, [&] { return error.find(text) != std::string::npos; });
  }
  // Reads standard error until the process ends; its exit code, -1 if it
  // did not end in time.
  int Wait(int seconds) {
    Pump(seconds, [] { return false; });
    return status;
  }
  template <typename Done>
  bool Pump(int seconds, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline && status < 0) {
      if (done()) return true;
      pollfd entry{errorFd, POLLIN, 0};
      if (poll(&entry, 1, 100) > 0) {
        char chunk[512];
        const ssize_t got = read(errorFd, chunk, sizeof chunk);
        if (got > 0) error.append(chunk, static_cast<size_t>(got));
      }
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    }
    return done();
  }
  pid_t pid = -1;
  int errorFd = -1;
  int status = -1;
  std::string error;
};

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

TEST(TapTool, ADeviceThatHangsUpEndsTheTapAndReleasesTheComPort) {
  DeviceRig device;
  ASSERT_TRUE(device.started);
  // A free number for the tool: claim one, give it back, let the tool take
  // it; tests running beside this one may take it first, so try again then.
  int number = 0;
  std::string link;
  std::unique_ptr<TapProcess> tool;
  for (int attempt = 0; attempt < 20 && !tool; ++attempt) {
    {
      ComPort probe("/nonexistent");
      number = probe.number();
      link = probe.linkPath();
    }
    ASSERT_NE(number, 0);
    tool = std::make_unique<TapProcess>(number, device.transport.SlavePath());
    if (!tool->WaitForText(" <-> ", 20)) {
      ASSERT_NE(tool->error.find("(taken?)"), std::string::npos) << tool->error;
      tool.reset();
    }
  }
  ASSERT_TRUE(tool);
  ASSERT_TRUE(Exists(link));
  struct stat toolsLink;
  ASSERT_EQ(lstat(link.c_str(), &toolsLink), 0);

  device.transport.HangUp();
  EXPECT_EQ(tool->Wait(20), 1) << tool->error;
  EXPECT_NE(tool->error.find("hung up"), std::string::npos) << tool->error;
  EXPECT_NE(tool->error.find("COM" + std::to_string(number) + " released"), std::string::npos);
  // A test beside this one may claim the released number at once, even with
  // a new pty of the same number: the link may be back, but not the tool's.
  struct stat now;
  const bool toolsLinkStays = lstat(link.c_str(), &now) == 0 && now.st_ino == toolsLink.st_ino &&
                              now.st_ctim.tv_sec == toolsLink.st_ctim.tv_sec &&
                              now.st_ctim.tv_nsec == toolsLink.st_ctim.tv_nsec;
  EXPECT_FALSE(toolsLinkStays) << link;
}

TEST(TapTool, ADeviceThatIsNotThereIsAClearError) {
  TapProcess tool(99, "/nonexistent/ttyUSB0");
  EXPECT_EQ(tool.Wait(20), 2);
  EXPECT_NE(tool.error.find("cannot open /nonexistent/ttyUSB0"), std::string::npos) << tool.error;
}

#endif

TEST(Recording, BadLinesAreRefusedWithTheirNumber) {
  const std::string good =
      R"({"t":0.1,"dir":"to-terminal","type":"command","hex":"784601","length":3})";
  const struct {
    const char* name;
    std::string second;
    std::string why;
  } cases[] = {
      {"truncated", R"({"t":0.2,"dir":"from-terminal","ty)", "line 2: not JSON"},
      {"not JSON", "06 41 42", "line 2: not JSON"},
      {"not hex", R"({"t":0.2,"dir":"from-terminal","type":"reply","hex":"06ZZ"})",
       "line 2: \"hex\" is not hex"},
      {"odd hex", R"({"t":0.2,"dir":"from-terminal","type":"reply","hex":"064"})",
       "line 2: \"hex\" is not hex"},
      {"no time", R"({"dir":"from-terminal","type":"reply","hex":"06"})",
       "line 2: \"t\" is not a time"},
      {"reply to the terminal", R"({"t":0.2,"dir":"to-terminal","type":"reply","hex":"06"})",
       "line 2: \"type\" does not fit \"dir\""},
      {"length short of hex",
       R"({"t":0.2,"dir":"from-terminal","type":"reply","hex":"0641","length":1})",
       "line 2: \"length\" does not fit \"hex\""},
      {"an array", "[1, 2]", "line 2: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(good + "\n" + c.second + "\n");
    std::vector<sim::RecordedEvent> events;
    std::string error;
    EXPECT_FALSE(sim::ReadRecording(in, events, &error));
    EXPECT_EQ(error, c.why);
  }
  std::istringstream in(good + "\n\n" +
                        R"({"t":0.2,"dir":"from-terminal","type":"message","hex":"06",)"
                        R"("length":5,"masked":true,"answer":"ACK"})"
                        "\n");
  std::vector<sim::RecordedEvent> events;
  std::string error;
  ASSERT_TRUE(sim::ReadRecording(in, events, &error)) << error;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(sim::ReplayBytes(events[1]), (Bytes{0x06, '0', '0', '0', '0'}));
  EXPECT_EQ(sim::RecordLine(events[0]),
            R"({"dir":"to-terminal","hex":"784601","length":3,"t":0.1,"type":"command"})");
}

TEST(WireScanner, CutsFramesMessagesAndNoiseWithTheirTiming) {
  const Bytes frame = sim::FrameOf({0x06, 0x41});
  sim::WireScanner scanner;
  // A frame in three reads, stale bytes before it.
  const Bytes stale = {0x15, 0x6A, 0x00};
  std::vector<sim::WirePiece> pieces = scanner.Add(stale.data(), stale.size(), 1.0);
  EXPECT_TRUE(pieces.empty());
  pieces = scanner.Add(frame.data(), 2, 1.01);
  EXPECT_TRUE(pieces.empty());
  pieces = scanner.Add(frame.data() + 2, frame.size() - 2, 1.05);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].kind, sim::WirePiece::Kind::kNoise);
  EXPECT_EQ(pieces[0].bytes, stale);
  EXPECT_EQ(pieces[1].kind, sim::WirePiece::Kind::kFrame);
  EXPECT_EQ(pieces[1].bytes, (Bytes{0x06, 0x41}));
  EXPECT_EQ(pieces[1].pieces, 2u);
  EXPECT_DOUBLE_EQ(pieces[1].firstSeconds, 1.01);
  EXPECT_DOUBLE_EQ(pieces[1].lastSeconds, 1.05);
  EXPECT_TRUE(scanner.empty());

  // An unframed swipe goes out once the line has been quiet a moment.
  const Bytes swipe = {'z', '1', '2', '<', '%', 'B'};
  EXPECT_TRUE(scanner.Add(swipe.data(), swipe.size(), 2.0).empty());
  EXPECT_TRUE(scanner.Flush(2.01).empty());
  pieces = scanner.Flush(2.1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].kind, sim::WirePiece::Kind::kMessage);
  // Or at once, when the other side writes again.
  EXPECT_TRUE(scanner.Add(swipe.data(), swipe.size(), 2.5).empty());
  EXPECT_EQ(scanner.FlushUnframed().size(), 1u);

  // Half a frame waits longer, as a slow terminal may still finish it, and is
  // noise when the line ends.
  EXPECT_TRUE(scanner.Add(frame.data(), 4, 3.0).empty());
  EXPECT_TRUE(scanner.Flush(3.5).empty());
  EXPECT_TRUE(scanner.FlushUnframed().empty());
  pieces = scanner.Flush(3.5, true);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].kind, sim::WirePiece::Kind::kNoise);
  EXPECT_EQ(pieces[0].bytes.size(), 4u);
}

}  // namespace
}  // namespace zarqo
