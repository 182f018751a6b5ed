// What the tap shows and records of card data when the terminal's frames
// meet the commands out of order: a swipe or an entry's result arriving where
// a reply was expected. The tap runs on real pseudo-terminals; the test plays
// the library on one side and the terminal on the other, byte for byte, in
// the order each case needs.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"
#include "support/pty_pair.h"
#include "tap.h"
#include "terminal.h"

namespace zarqo {
namespace {

using sim::Bytes;
using sim::HexOf;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A card number, in a track 2 and typed as an entry's digits: what must
// never show.
const Bytes kPan = Text("4761739001010010");
const Bytes kTrack = Join(Join(Text(";"), kPan), Text("=25122011143878089?"));
const Bytes kSwipe = Join(Text("z02="), kTrack);
const Bytes kDigits = kPan;
const Bytes kAck = {0x06};
const Bytes kFirmware = Join(kAck, Text("ZQ-T100 FW 1.04.2"));

// The tap between a library side and a terminal side, each a pseudo-terminal
// the test writes to; what the tap printed and recorded.
class Wire {
 public:
  explicit Wire(const std::string& record) : tap_(Options(terminal_.slavePath, record), Printer()) {
    started_ = terminal_.ok() && tap_.Start(&error_);
    if (!started_) return;
    library_ = open(tap_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (library_ < 0 || tcgetattr(library_, &tio) != 0) return;
    cfmakeraw(&tio);
    tcsetattr(library_, TCSANOW, &tio);
  }
  ~Wire() {
    tap_.Stop();
    if (library_ >= 0) close(library_);
  }
  bool ok() const { return started_ && library_ >= 0; }
  const std::string& error() const { return error_; }

  // The library sends a command; it has reached the terminal and the tap has
  // shown it when this returns.
  void Command(const Bytes& payload) {
    const Bytes frame = sim::FrameOf(payload);
    const size_t shown = Lines().size();
    ASSERT_EQ(write(library_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    EXPECT_EQ(terminal_.ReadMaster(frame.size(), 10000).size(), frame.size());
    WaitForLines(shown + 1);
  }
  // The terminal sends a frame, or bytes that are none.
  void Frame(const Bytes& payload) { Send(sim::FrameOf(payload)); }
  void Raw(const Bytes& bytes) { Send(bytes); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  std::string Printed() {
    std::string all;
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }

 private:
  static sim::TapOptions Options(const std::string& device, const std::string& record) {
    sim::TapOptions options;
    options.devicePath = device;
    options.recordPath = record;
    return options;
  }
  sim::Tap::Printer Printer() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line.substr(10));
    };
  }
  void Send(const Bytes& bytes) {
    const size_t shown = Lines().size();
    ASSERT_TRUE(terminal_.WriteMaster(bytes.data(), bytes.size()));
    WaitForLines(shown + 1);
    DrainLibrary();
  }
  void WaitForLines(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(Lines().size(), count) << Printed();
  }
  void DrainLibrary() {
    char buffer[4096];
    pollfd entry{library_, POLLIN, 0};
    while (poll(&entry, 1, 0) > 0 && read(library_, buffer, sizeof buffer) > 0) {
    }
  }

  std::mutex mutex_;  // before the tap, whose threads print
  std::vector<std::string> lines_;
  test::PtyPair terminal_;
  sim::Tap tap_;
  bool started_ = false;
  std::string error_;
  int library_ = -1;
};

struct Step {
  enum Who { kCommand, kFrame, kRaw } who;
  Bytes bytes;
};

Step Command(const Bytes& payload) {
  return {Step::kCommand, payload};
}
Step Frame(const Bytes& payload) {
  return {Step::kFrame, payload};
}
Step Raw(const Bytes& bytes) {
  return {Step::kRaw, bytes};
}

const Bytes kEnableMsr = Join(sim::BytesFromHex("7346E13005"), Text("Swipe"));
const Bytes kDisableMsr = sim::BytesFromHex("7346E131");
const Bytes kCancelEntry = sim::BytesFromHex("754609");
const Bytes kGetFirmware = sim::BytesFromHex("784601");

// The five entries, each with a result that carries the digits typed.
struct Entry {
  const char* name;
  Bytes start;
  Bytes result;
};
std::vector<Entry> Entries() {
  const Bytes prompt = Text("Enter");
  const Bytes signature(256, 0xA5);
  return {
      {"encrypted PIN", Join(sim::BytesFromHex("7546071005"), prompt),
       Join(Join(kAck, sim::BytesFromHex("FFFF9876543210E00001")), kDigits)},
      {"numeric", Join(sim::BytesFromHex("754622001004"), signature), Join(kAck, kDigits)},
      {"amount", Join(sim::BytesFromHex("75462300100005"), signature), Join(kAck, kDigits)},
      {"account", Join(sim::BytesFromHex("75462400140C05"), prompt), Join(kAck, kDigits)},
      {"encrypted data", Join(sim::BytesFromHex("754625001001"), signature), Join(kAck, kDigits)},
  };
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Case> OutOfOrderCases() {
  std::vector<Case> cases = {
      {"a framed swipe where the ACK of disable MSR was expected",
       {Command(kEnableMsr), Frame(kAck), Command(kDisableMsr), Frame(kSwipe), Frame(kAck)}},
      {"an unframed swipe just before the ACK of disable MSR",
       {Command(kEnableMsr), Frame(kAck), Command(kDisableMsr), Raw(kSwipe), Frame(kAck)}},
      {"a swipe without its 'z' header where the ACK of disable MSR was expected",
       {Command(kEnableMsr), Frame(kAck), Command(kDisableMsr), Raw(kTrack), Frame(kAck)}},
      {"a swipe before the ACK of enable MSR",
       {Command(kEnableMsr), Frame(kSwipe), Frame(kAck), Command(kDisableMsr), Frame(kAck)}},
      {"a swipe where the reply to a firmware query sent while listening was expected",
       {Command(kEnableMsr), Frame(kAck), Command(kGetFirmware), Frame(kSwipe), Frame(kFirmware),
        Command(kDisableMsr), Frame(kAck)}},
      // Not card data from an entry, but a reply read by position all the
      // same: an APDU's late response where the firmware version was expected.
      {"a late APDU response where the firmware version was expected",
       {Command(sim::BytesFromHex("72464100B2010C00")), Command(kGetFirmware),
        Frame(Join(Join(kAck, sim::BytesFromHex("70135A08")), kDigits)), Frame(kFirmware)}},
  };
  for (const Entry& entry : Entries()) {
    const std::string kind = std::string(" (") + entry.name + ")";
    cases.push_back({"the result where the reply to cancel was expected" + kind,
                     {Command(entry.start), Frame(kAck), Command(kCancelEntry), Frame(entry.result),
                      Frame(sim::BytesFromHex("151800"))}});
    cases.push_back({"the result where the reply to a firmware query was expected" + kind,
                     {Command(entry.start), Frame(kAck), Command(kGetFirmware), Frame(entry.result),
                      Frame(kFirmware)}});
    cases.push_back({"the result before the ACK of the start" + kind,
                     {Command(entry.start), Frame(entry.result), Frame(kAck)}});
  }
  return cases;
}

class TapMaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarqo-tap-masking-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }
  std::string Record() const { return folder_ + "/session.jsonl"; }

  // Runs the steps through a tap; its printed lines and recording.
  void Run(const std::vector<Step>& steps, std::string& printed, std::string& recorded) {
    Wire wire(Record());
    ASSERT_TRUE(wire.ok()) << wire.error();
    for (const Step& step : steps) {
      if (step.who == Step::kCommand) wire.Command(step.bytes);
      if (step.who == Step::kFrame) wire.Frame(step.bytes);
      if (step.who == Step::kRaw) wire.Raw(step.bytes);
    }
    printed = wire.Printed();
    std::ifstream file(Record());
    recorded.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    std::istringstream lines(recorded);
    std::vector<sim::RecordedEvent> events;
    std::string error;
    EXPECT_TRUE(sim::ReadRecording(lines, events, &error)) << error;
  }

  std::string folder_;
};

TEST_F(TapMaskingTest, CardDataOutOfOrderIsMaskedInTheOutputAndTheRecording) {
  for (const Case& c : OutOfOrderCases()) {
    SCOPED_TRACE(c.name);
    // Once the terminal is known to have stopped, the firmware version shows
    // whole again: the masking ends where it should.
    std::vector<Step> steps = c.steps;
    steps.push_back(Command(kGetFirmware));
    steps.push_back(Frame(kFirmware));
    std::string printed;
    std::string recorded;
    Run(steps, printed, recorded);
    // The card number, as the output and the recording write bytes (hex),
    // and as text in case any line quoted it.
    for (const std::string& secret : {HexOf(kPan), std::string(kPan.begin(), kPan.end())}) {
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
      EXPECT_EQ(recorded.find(secret), std::string::npos) << recorded;
    }
    const std::string lastLine = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
    EXPECT_EQ(lastLine, "-> " + HexOf(kFirmware) + " [ACK]\n") << printed;
    EXPECT_NE(recorded.find(HexOf(kFirmware)), std::string::npos) << recorded;
  }
}

// What stays visible: reply codes, and whole replies once a refused start
// has ended the masking.
TEST_F(TapMaskingTest, ReplyCodesShowAndARefusedStartEndsTheMasking) {
  const Bytes busy = sim::BytesFromHex("157400");
  struct Refusal {
    const char* name;
    Bytes start;
  };
  std::vector<Refusal> refusals = {{"enable MSR", kEnableMsr}};
  for (const Entry& entry : Entries()) refusals.push_back({entry.name, entry.start});
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    std::string printed;
    std::string recorded;
    Run({Command(refusal.start), Frame(busy), Command(kGetFirmware), Frame(kFirmware)}, printed,
        recorded);
    EXPECT_NE(printed.find("-> 157400 [NAK 7400]\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("-> " + HexOf(kFirmware) + " [ACK]\n"), std::string::npos) << printed;
  }

  // While listening, a reply that would show whole otherwise shows its code.
  std::string printed;
  std::string recorded;
  Run({Command(kEnableMsr), Frame(kAck), Command(kGetFirmware), Frame(kFirmware),
       Frame(sim::BytesFromHex("151900"))},
      printed, recorded);
  EXPECT_NE(printed.find("-> 06 <17 bytes masked> [ACK]\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("=> 151900 [NAK 1900]\n"), std::string::npos) << printed;
  EXPECT_NE(recorded.find(R"("hex":"06","length":18,"masked":true)"), std::string::npos)
      << recorded;
}

// What the terminal sends while it listens or runs an entry, in a form the
// second line of masking does not take for card data (no card number, no
// track): only the first line, which follows the commands, can hide it.
const Bytes kSecret = Text("97531864");
const Bytes kSecretSwipe = Join(Text("z02=SWIPED"), kSecret);
const Bytes kBeep = sim::BytesFromHex("78460401B80B6400");
const Bytes kPinPadStatus = sim::BytesFromHex("754600");

// A start, its stop, and what the terminal sends between them.
struct Session {
  std::string name;
  Bytes start;
  Bytes stop;
  Bytes stopAnswer;  // while it runs
  Bytes cardData;
};
std::vector<Session> Sessions() {
  std::vector<Session> sessions = {{"swipes", kEnableMsr, kDisableMsr, kAck, kSecretSwipe}};
  for (const Entry& entry : Entries()) {
    sessions.push_back({std::string(entry.name) + " entry", entry.start, kCancelEntry,
                        sim::BytesFromHex("151800"), Join(kAck, kSecret)});
  }
  return sessions;
}

// An answer lost or late on the line, to every start and every stop; then
// the application stops as usual.
std::vector<Case> LostAndLateAnswerCases() {
  std::vector<Case> cases;
  for (const Session& s : Sessions()) {
    const Step end[] = {Command(s.stop), Frame(kAck)};
    const auto add = [&](const std::string& name, std::vector<Step> steps) {
      steps.insert(steps.end(), std::begin(end), std::end(end));
      cases.push_back({name + " (" + s.name + ")", steps});
    };
    // The firmware version may have been a swipe before the start's ACK, and
    // that ACK the one that comes last: one more stop, behind a reply that
    // can only be the query's, settles it.
    add("the start's answer lost",
        {Command(s.start), Command(kGetFirmware), Frame(kFirmware), Frame(s.cardData),
         Command(s.stop), Frame(kAck), Command(kGetFirmware), Frame(kFirmware)});
    add("the start's answer late, behind the next command",
        {Command(s.start), Command(kGetFirmware), Frame(kAck), Frame(kFirmware),
         Frame(s.cardData)});
    add("the stop's answer lost", {Command(s.start), Frame(kAck), Command(s.stop),
                                   Command(kGetFirmware), Frame(kFirmware), Frame(s.cardData)});
    add("the stop's answer late, behind the next command",
        {Command(s.start), Frame(kAck), Command(s.stop), Command(kGetFirmware), Frame(s.cardData),
         Frame(s.stopAnswer), Frame(kFirmware)});
    add("the stop lost, a simple command's ACK where its answer was expected",
        {Command(s.start), Frame(kAck), Command(s.stop), Command(kBeep), Frame(kAck),
         Frame(s.cardData)});
  }
  const Entry account = Entries()[3];
  cases.push_back(
      {"cancel lost during an account entry, the PIN pad status where its answer was expected",
       {Command(account.start), Frame(kAck), Command(kCancelEntry), Command(kPinPadStatus),
        Frame(Join(kAck, Bytes{0x00})), Frame(Join(kAck, kSecret)), Command(kCancelEntry),
        Frame(kAck)}});
  cases.push_back({"disable MSR lost, a beep's ACK, then a swipe that begins like an ACK",
                   {Command(kEnableMsr), Frame(kAck), Command(kDisableMsr), Command(kBeep),
                    Frame(kAck), Frame(Join(kAck, kSecretSwipe)), Command(kGetFirmware),
                    Frame(kFirmware), Command(kDisableMsr), Frame(kAck)}});
  cases.push_back(
      {"the ACK of disable MSR late, after the reader was enabled again",
       {Command(kEnableMsr), Frame(kAck), Command(kDisableMsr), Command(kEnableMsr), Frame(kAck),
        Frame(kAck), Frame(kSecretSwipe), Command(kDisableMsr), Frame(kAck)}});
  cases.push_back({"an enable MSR sent before the answer to the disable MSR that preceded it",
                   {Command(kEnableMsr), Frame(kAck), Command(kDisableMsr), Command(kEnableMsr),
                    Frame(kAck), Command(kGetFirmware), Frame(kAck), Frame(kFirmware),
                    Frame(kSecretSwipe), Command(kDisableMsr), Frame(kAck)}});
  return cases;
}

TEST_F(TapMaskingTest, LostAndLateAnswersKeepTheMaskingUntilTheTerminalHasCertainlyStopped) {
  for (const Case& c : LostAndLateAnswerCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = c.steps;
    steps.push_back(Command(kGetFirmware));
    steps.push_back(Frame(kFirmware));
    std::string printed;
    std::string recorded;
    Run(steps, printed, recorded);
    for (const std::string& secret :
         {HexOf(kSecret), std::string(kSecret.begin(), kSecret.end())}) {
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
      EXPECT_EQ(recorded.find(secret), std::string::npos) << recorded;
    }
    const std::string lastLine = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
    EXPECT_EQ(lastLine, "-> " + HexOf(kFirmware) + " [ACK]\n") << printed;
  }
}

// The second line: card-shaped data is masked where the commands say that
// nothing of the kind can come, in every form a terminal may send it.
TEST_F(TapMaskingTest, CardShapedDataIsMaskedWhereverItComes) {
  const Bytes bcd = sim::BytesFromHex("4761739001010010");
  const Bytes hexText = Text(HexOf(kPan));  // "3437363137..."
  struct Shape {
    const char* name;
    Bytes data;
  };
  const std::vector<Shape> shapes = {
      {"a card number in ASCII", Join(Text("no. "), kPan)},
      {"a card number in packed BCD", Join(sim::BytesFromHex("5A08"), bcd)},
      {"a card number as hex text", hexText},
      {"a track 2", kTrack},
      {"a track 1", Text("%B4761739001010011^TEST/CARD^2512")},
      {"a track 2 in packed BCD", sim::BytesFromHex("4761739001010011D2512201")},
      {"a track 2 as hex text", Text(HexOf(Text(";4761739001010011=2512")))},
  };
  const Bytes getModel = sim::BytesFromHex("784620");
  const Bytes directIo = sim::BytesFromHex("7846AA01");
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // What must not show: the card data but for its first byte.
    ASSERT_GT(shape.data.size(), 6u);
    const size_t start = shape.data[0] == 'n' ? 4 : 0;
    const Bytes hidden(shape.data.begin() + start + 1, shape.data.end());
    const Bytes reply = Join(kAck, shape.data);
    std::string printed;
    std::string recorded;
    Run({Command(getModel), Frame(reply), Command(directIo), Frame(reply), Frame(reply),
         Raw(shape.data), Command(kGetFirmware), Frame(kFirmware)},
        printed, recorded);
    EXPECT_EQ(printed.find(HexOf(hidden)), std::string::npos) << printed;
    EXPECT_EQ(recorded.find(HexOf(hidden)), std::string::npos) << recorded;
    EXPECT_NE(printed.find("-> " + HexOf(kFirmware) + " [ACK]\n"), std::string::npos) << printed;
  }

  // Replies that only look a little like card data show whole: a version
  // text whose bytes are decimal nibble for nibble, a date in packed BCD, a
  // serial number of digits.
  std::string printed;
  std::string recorded;
  const Bytes version = Join(kAck, Text("T100 FW 1 2027 0102 553"));
  const Bytes date = Join(kAck, sim::BytesFromHex("261222235900"));
  const Bytes serial = Join(kAck, Text("1234567890"));
  Run({Command(kGetFirmware), Frame(version), Command(sim::BytesFromHex("78520150")), Frame(date),
       Command(sim::BytesFromHex("784602")), Frame(serial)},
      printed, recorded);
  for (const Bytes& whole : {version, date, serial}) {
    EXPECT_NE(printed.find("-> " + HexOf(whole) + " [ACK]\n"), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace zarqo
