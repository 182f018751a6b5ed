// The link's hand-over between the application's thread and callbacks on the
// listener thread, raced on real threads against an in-memory terminal that
// counts every overlapping use of the link: a callback starts listening again
// (or starts the next PIN-pad entry) while the application stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/direct_io.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "session/listener.h"
#include "support/message_link.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 1;
// What one call may take here: its own command (about 1.05 x the timeout)
// and the one use of the link already under way when it came (at most
// another call's command), with room for a loaded machine. A stop that waited
// for a listener that never ends took 10 s.
constexpr long long kCallBoundMs = 2 * 1050 * kTimeoutSeconds + 900;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the callback does; callbacks carry no user data, so this is global.
struct CallbackRace {
  std::function<int()> start;
  std::atomic<bool> go{true};  // the callback waits for it before it calls
  std::atomic<int> delayMs{0};
  std::atomic<bool> entered{false};
  std::atomic<int> result{-1};
  std::atomic<long long> tookMs{-1};
} g_race;

void StartAgainFromCallback(int, const unsigned char*, int) {
  if (g_race.entered.exchange(true)) return;  // one start per round
  while (!g_race.go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(g_race.delayMs.load()));
  const auto begun = Clock::now();
  g_race.result = g_race.start();
  g_race.tookMs = MsSince(begun);
}

// One pattern: what listens first, what the callback starts, what the
// application stops with, and how to tell the commands apart on the wire.
struct Pattern {
  const char* name;
  std::function<int(DeviceSession&)> listen;
  const char* startCommand;  // the start's command text begins with this
  std::function<int(DeviceSession&)> stop;
  const char* stopCommand;
  Bytes message;     // what the terminal sends to run the callback
  int mode;          // the listening mode the start leaves
  int refusedStart;  // the busy code of a start the stop refused
  bool pinPad;       // the PIN-pad flag, not the MSR one
};

void PrintTo(const Pattern& pattern, std::ostream* out) {
  *out << pattern.name;
}

int DirectIoVersion(DeviceSession& session) {
  uint8_t data[1100] = {0x78, 0x46, 0x01};
  int length = 3;
  return DirectIo(session, data, &length);
}

const Pattern kPatterns[] = {
    {"swipe re-arms, application disables", [](DeviceSession& s) { return EnableMsr(s, "A"); },
     "7346E130", DisableMsr, "7346E131", FromHex("7A 31 32 3D 34"), ModeMsr, RET_SDK_BUZY_MSR,
     false},
    {"swipe re-arms, application sends direct I/O",
     [](DeviceSession& s) { return EnableMsr(s, "A"); }, "7346E130", DirectIoVersion, "784601",
     FromHex("7A 31 32 3D 34"), ModeMsr, RET_SDK_BUZY_MSR, false},
    {"PIN result starts the next entry, application cancels",
     [](DeviceSession& s) { return GetEncryptedPin(s, 16, nullptr, "PIN"); }, "754607", CancelPin,
     "754609", test::Frame(FromHex("06 31 32 33 34")), ModeEncryptedPin, RET_SDK_BUZY_PINPAD, true},
    {"PIN result starts the next entry, application sends direct I/O",
     [](DeviceSession& s) { return GetEncryptedPin(s, 16, nullptr, "PIN"); }, "754607",
     DirectIoVersion, "784601", test::Frame(FromHex("06 31 32 33 34")), ModeEncryptedPin,
     RET_SDK_BUZY_PINPAD, true},
};

// The position of the last command that begins with prefix; -1 when none.
int LastIndexOf(const std::vector<std::string>& commands, const char* prefix) {
  for (int i = static_cast<int>(commands.size()) - 1; i >= 0; --i) {
    if (commands[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// A session on the in-memory terminal, both callbacks starting again.
class ListenerHandOverTest : public ::testing::Test {
 protected:
  test::MessageLink serial;
  test::MessageLink hid;
  DeviceSession session{serial, hid, RealClock(), 1, 2};

  void SetUp() override {
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);
    ASSERT_TRUE(session.SetTimeout(kTimeoutSeconds));
    ASSERT_EQ(AddMsrCallback(session, StartAgainFromCallback), 1);
    ASSERT_EQ(AddPinPadCallback(session, kSlotEncryptedPin, StartAgainFromCallback), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return !session.listener().Running(); }));
    EXPECT_EQ(hid.overlappingUses(), 0);
  }

  std::atomic<int>& Flag(const Pattern& p) {
    return p.pinPad ? session.pinPadBusy : session.msrBusy;
  }
};

class ListenerHandOver : public ListenerHandOverTest,
                         public ::testing::WithParamInterface<Pattern> {};

// Both threads race for the link in every round, the callback's start and the
// application's stop coming a few milliseconds apart in either order. The
// order in which they took the link is the order of their commands on the
// wire, and the last one decides the state.
TEST_P(ListenerHandOver, TheLastToTakeTheLinkWins) {
  const Pattern& p = GetParam();
  g_race.start = [&] { return p.listen(session); };
  int listeningAfter = 0, refused = 0, startedFirst = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    g_race.entered = false;
    g_race.result = -1;
    g_race.tookMs = -1;
    g_race.delayMs = (round * 13) % 67;  // 0 to 66 ms: before, during and after the stop
    const int stopDelayMs = (round * 5) % 9;

    ASSERT_EQ(p.listen(session), 0);
    const size_t before = hid.Commands().size();
    hid.Inject(p.message);
    ASSERT_TRUE(WaitUntil([] { return g_race.entered.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(stopDelayMs));
    const auto begun = Clock::now();
    const int stopResult = p.stop(session);
    const long long stopMs = MsSince(begun);
    ASSERT_TRUE(WaitUntil([] { return g_race.result.load() != -1; }, 10000));

    EXPECT_EQ(stopResult, 0);
    EXPECT_LT(stopMs, kCallBoundMs);
    EXPECT_LT(g_race.tookMs.load(), kCallBoundMs);

    std::vector<std::string> commands = hid.Commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<long>(before));
    const int startAt = LastIndexOf(commands, p.startCommand);
    const int stopAt = LastIndexOf(commands, p.stopCommand);
    ASSERT_GE(stopAt, 0);
    // A start reports 0 exactly when its command went out; otherwise the stop
    // refused it with its busy code.
    EXPECT_EQ(g_race.result.load() == 0, startAt >= 0);
    if (startAt < 0) {
      EXPECT_EQ(g_race.result.load(), p.refusedStart);
      ++refused;
    }
    if (startAt >= 0 && startAt < stopAt) ++startedFirst;

    const bool listening = startAt > stopAt;
    if (listening) {
      ++listeningAfter;
      EXPECT_EQ(session.listenerMode.load(), p.mode);
      EXPECT_EQ(Flag(p).load(), 1);
      EXPECT_TRUE(session.listener().Running());
      ASSERT_EQ(p.stop(session), 0);  // the next round starts from listening off
    }
    EXPECT_EQ(session.listenerMode.load(), ModeIdle);
    EXPECT_EQ(session.msrBusy.load(), 0);
    EXPECT_EQ(session.pinPadBusy.load(), 0);
    ASSERT_EQ(hid.overlappingUses(), 0);
  }
  // Which orders came up depends on the machine; say so, as a clue when the
  // delays above stop reaching the race.
  std::printf(
      "[ %s ] %d rounds: %d refused starts, %d starts before the stop, %d listening after\n",
      p.name, kRounds, refused, startedFirst, listeningAfter);
}

std::string PatternName(const ::testing::TestParamInfo<Pattern>& info) {
  static const char* const kNames[] = {"MsrDisable", "MsrDirectIo", "PinCancel", "PinDirectIo"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Patterns, ListenerHandOver, ::testing::ValuesIn(kPatterns), PatternName);

// Calls from inside a callback, with nobody racing: they reach the link
// while the listener is between two reads, and the state they leave holds.
TEST_F(ListenerHandOverTest, CallsFromInsideACallback) {
  const struct {
    const char* name;
    std::function<int(DeviceSession&)> listen;
    Bytes message;
    std::function<int(DeviceSession&)> inside;
    int result;
    const char* lastCommand;
    int modeAfter;  // ModeIdle: listening is off afterwards
  } cases[] = {
      {"disable from the MSR callback", [](DeviceSession& s) { return EnableMsr(s, "A"); },
       FromHex("7A 31 32 3D"), DisableMsr, 0, "7346E131", ModeIdle},
      {"direct I/O from the MSR callback", [](DeviceSession& s) { return EnableMsr(s, "A"); },
       FromHex("7A 31 32 3D"), DirectIoVersion, 0, "784601", ModeIdle},
      {"enable again from the MSR callback: still listening",
       [](DeviceSession& s) { return EnableMsr(s, "A"); }, FromHex("7A 31 32 3D"),
       [](DeviceSession& s) { return EnableMsr(s, "A"); }, RET_SDK_BUZY_MSR, "7346E130", ModeMsr},
      {"cancel from the PIN-pad callback",
       [](DeviceSession& s) { return GetEncryptedPin(s, 16, nullptr, "PIN"); },
       test::Frame(FromHex("06 31")), CancelPin, 0, "754609", ModeIdle},
      {"the next entry from the PIN-pad callback",
       [](DeviceSession& s) { return GetEncryptedPin(s, 16, nullptr, "PIN"); },
       test::Frame(FromHex("06 31")),
       [](DeviceSession& s) { return GetEncryptedPin(s, 16, nullptr, "NEXT"); }, 0, "754607",
       ModeEncryptedPin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_race.start = [&] { return c.inside(session); };
    g_race.entered = false;
    g_race.result = -1;
    g_race.delayMs = 0;
    ASSERT_EQ(c.listen(session), 0);
    hid.Inject(c.message);
    ASSERT_TRUE(WaitUntil([] { return g_race.result.load() != -1; }));
    EXPECT_EQ(g_race.result.load(), c.result);
    EXPECT_LT(g_race.tookMs.load(), kCallBoundMs);
    EXPECT_EQ(hid.Commands().back().rfind(c.lastCommand, 0), 0u) << hid.Commands().back();
    if (c.modeAfter == ModeIdle) {
      EXPECT_TRUE(WaitUntil([&] { return !session.listener().Running(); }));
      EXPECT_EQ(session.listenerMode.load(), ModeIdle);
      EXPECT_EQ(session.msrBusy.load() + session.pinPadBusy.load(), 0);
    } else {
      EXPECT_EQ(session.listenerMode.load(), c.modeAfter);
      EXPECT_TRUE(session.listener().Running());
      ASSERT_EQ(DirectIoVersion(session), 0);  // ends it for the next case
    }
    EXPECT_EQ(hid.overlappingUses(), 0);
  }
}

// A stop that comes while a start's command is out, its ACK still to come,
// waits for it and then ends what it started: the stop came last, so
// listening is off, its command follows the start's on the wire, and its 0 is
// never an answer without effect. The stop comes from a second application
// thread, or from a callback still running on the listener thread while the
// application starts again. A stop that meets nothing sends nothing and
// returns 0.
TEST_F(ListenerHandOverTest, AStopThatMeetsAStartUnderWayEndsIt) {
  const struct {
    const char* name;
    std::function<int(DeviceSession&)> start;
    const char* startCommand;
    std::function<int(DeviceSession&)> stop;
    const char* stopCommand;
    bool stopFromCallback;
  } cases[] = {
      {"disable from a second thread", [](DeviceSession& s) { return EnableMsr(s, "A"); },
       "7346E130", DisableMsr, "7346E131", false},
      {"cancel from a second thread",
       [](DeviceSession& s) { return GetEncryptedPin(s, 16, nullptr, "PIN"); }, "754607", CancelPin,
       "754609", false},
      {"disable from the swipe callback while the application enables again",
       [](DeviceSession& s) { return EnableMsr(s, "A"); }, "7346E130", DisableMsr, "7346E131",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopFromCallback) {
      // Listening, a swipe, and the callback held; the application stops
      // listening meanwhile (the listener thread stays in the callback).
      g_race.start = [&] { return c.stop(session); };
      g_race.go = false;
      g_race.entered = false;
      g_race.result = -1;
      g_race.delayMs = 0;
      ASSERT_EQ(c.start(session), 0);
      hid.Inject(FromHex("7A 31 32 3D"));
      ASSERT_TRUE(WaitUntil([] { return g_race.entered.load(); }));
      ASSERT_EQ(c.stop(session), 0);
    }
    const size_t before = hid.Commands().size();

    // The start's reply is held back once its command is out.
    hid.HoldReads();
    std::atomic<int> startResult{-1};
    std::thread starter([&] { startResult = c.start(session); });
    ASSERT_TRUE(hid.WaitForCommands(before + 1));
    ASSERT_TRUE(hid.WaitForReader());

    std::atomic<int> stopResult{-1};
    std::thread stopper;
    if (c.stopFromCallback) {
      g_race.go = true;
    } else {
      stopper = std::thread([&] { stopResult = c.stop(session); });
    }
    // Time for the stop to begin, then the ACK.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hid.Release();
    starter.join();
    if (stopper.joinable()) stopper.join();
    if (c.stopFromCallback) {
      ASSERT_TRUE(WaitUntil([] { return g_race.result.load() != -1; }, 10000));
      stopResult = g_race.result.load();
    }

    EXPECT_EQ(startResult.load(), 0);
    EXPECT_EQ(stopResult.load(), 0);
    std::vector<std::string> commands = hid.Commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<long>(before));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].rfind(c.startCommand, 0), 0u) << commands[0];
    EXPECT_EQ(commands[1].rfind(c.stopCommand, 0), 0u) << commands[1];
    EXPECT_TRUE(WaitUntil([&] { return !session.listener().Running(); }));
    EXPECT_EQ(session.listenerMode.load(), ModeIdle);
    EXPECT_EQ(session.msrBusy.load() + session.pinPadBusy.load(), 0);
    EXPECT_EQ(session.listener().BusyCode(), 0);
    ASSERT_EQ(hid.overlappingUses(), 0);
  }
  g_race.go = true;

  // The rule for a stop that meets nothing: 0, and nothing goes out.
  const size_t before = hid.Commands().size();
  EXPECT_EQ(DisableMsr(session), 0);
  EXPECT_EQ(CancelPin(session), 0);
  EXPECT_EQ(hid.Commands().size(), before);
}

// A stop with both flags set ends both waits before its one wait for the link:
// it returns at once rather than waiting the listener out.
TEST(ListenerHandOverBothFlags, AStopEndsEveryWaitWithoutStalling) {
  const struct {
    const char* name;
    std::function<int(DeviceSession&)> stop;
    int msrAfter, pinPadAfter;
  } stops[] = {
      {"direct I/O", DirectIoVersion, 0, 0},
      {"disable", DisableMsr, 0, 1},
  };
  for (const auto& c : stops) {
    SCOPED_TRACE(c.name);
    test::MessageLink serial;
    test::MessageLink hid;
    DeviceSession session{serial, hid, RealClock(), 1, 2};
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);
    ASSERT_EQ(EnableMsr(session, "A"), 0);
    session.pinPadBusy = 1;  // as two starts racing on the old hand-over left it
    const auto begun = Clock::now();
    EXPECT_EQ(c.stop(session), 0);
    EXPECT_LT(MsSince(begun), kCallBoundMs);
    EXPECT_EQ(session.msrBusy.load(), c.msrAfter);
    EXPECT_EQ(session.pinPadBusy.load(), c.pinPadAfter);
    session.pinPadBusy = 0;
    EXPECT_TRUE(WaitUntil([&] { return !session.listener().Running(); }));
    EXPECT_EQ(session.listenerMode.load(), ModeIdle);
    EXPECT_EQ(hid.overlappingUses(), 0);
  }
}

}  // namespace
}  // namespace zarqo
