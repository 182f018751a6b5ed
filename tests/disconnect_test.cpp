// A terminal unplugged at each moment an application meets: idle, during a
// call, while listening for swipes, during a PIN-pad entry; over serial (the
// real shared library on the simulator behind a pty, whose cable the
// simulator's unplug control command pulls) and over HID (a DeviceSession on
// HidLink with the simulator's HID transport, which re-enumerates under a
// new path). For each: what the call gives and how soon, that no callback
// is lost or doubled, and that the same process opens the terminal again
// once it is back and it works (a call, a swipe).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "commands/device_commands.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "link/hid_link.h"
#include "session/session.h"
#include "support/message_link.h"
#include "support/scripted_link.h"
#include "support/shared_library.h"
#include "support/terminal_rigs.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 3;
// A call that meets the terminal gone ends long before its timeout would:
// at once, with room for a loaded host.
constexpr long long kAtOnceMs = 1500;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<int> swipes{0};
std::atomic<int> accountResults{0};
void CountSwipe(int, const unsigned char*, int) {
  ++swipes;
}
void CountAccount(int, const unsigned char*, int) {
  ++accountResults;
}

class Rig {
 public:
  virtual ~Rig() = default;
  virtual sim::TerminalSimulator& terminal() = 0;
  virtual bool Open() = 0;
  virtual int Close() = 0;
  virtual int FirmwareVersion(char* text) = 0;
  virtual int EnableMsr() = 0;
  virtual int DisableMsr() = 0;
  virtual int GetAccount() = 0;
  virtual int CancelPin() = 0;
  // Where the terminal is found now (its COM link's target, its HID path).
  virtual std::string Where() = 0;
};

class SharedLibraryOnPty final : public Rig {
 public:
  ~SharedLibraryOnPty() override {
    lib().msrDisableMSR();
    lib().pinCancelPin();
    lib().Close();
  }
  static test::SharedLibrary& lib() {
    static test::SharedLibrary library;
    return library;
  }
  sim::TerminalSimulator& terminal() override { return pty_.terminal; }
  bool Open() override {
    if (!lib().loaded() || !pty_.ok()) return false;
    lib().msrAddCallBack_MSR(CountSwipe);
    lib().pinAddCallBack_Account(CountAccount);
    return lib().Open(ZARQO_LINK_SERIAL, pty_.comNumber()) == 1;
  }
  int Close() override { return lib().Close(); }
  int FirmwareVersion(char* text) override { return lib().comGetFirmwareVersion(text); }
  int EnableMsr() override { return lib().msrEnableMSR("SWIPE"); }
  int DisableMsr() override { return lib().msrDisableMSR(); }
  int GetAccount() override { return lib().pinGetAccount(20, 12, "Card number"); }
  int CancelPin() override { return lib().pinCancelPin(); }
  std::string Where() override { return pty_.SlavePath(); }

 private:
  test::PtyTerminal pty_;
};

class SessionOnHid final : public Rig {
 public:
  ~SessionOnHid() override { session_.Close(); }
  sim::TerminalSimulator& terminal() override { return hid_.terminal; }
  bool Open() override {
    session_.SetTimeout(kTimeoutSeconds);
    AddMsrCallback(session_, CountSwipe);
    AddPinPadCallback(session_, kSlotAccount, CountAccount);
    return session_.Open(ZARQO_LINK_HID, 0) == 1;
  }
  int Close() override { return session_.Close(); }
  int FirmwareVersion(char* text) override { return GetFirmwareVersion(session_, text); }
  int EnableMsr() override { return zarqo::EnableMsr(session_, "SWIPE"); }
  int DisableMsr() override { return zarqo::DisableMsr(session_); }
  int GetAccount() override { return zarqo::GetAccount(session_, 20, 12, "Card number"); }
  int CancelPin() override { return zarqo::CancelPin(session_); }
  std::string Where() override { return hid_.Path(); }

 private:
  test::HidTerminal hid_;
  HidLink link_{hid_.device()};
  test::VirtualClock unusedClock_;
  test::ScriptedLink serial_{test::ScriptedLink::Kind::kSerial, unusedClock_};
  DeviceSession session_{serial_, link_, RealClock(), test::kTerminalVendorId,
                         test::kTerminalProductId};
};

enum class Moment { kIdle, kDuringACall, kListening, kPinEntry };
enum class Way { kSerial, kHid };

struct Case {
  Way way;
  Moment moment;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kMoments[] = {"Idle", "DuringACall", "Listening", "PinEntry"};
  return std::string(info.param.way == Way::kSerial ? "Serial" : "Hid") +
         kMoments[static_cast<int>(info.param.moment)];
}

class UnpluggedTerminal : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().way == Way::kSerial) {
      rig = std::make_unique<SharedLibraryOnPty>();
    } else {
      rig = std::make_unique<SessionOnHid>();
    }
    ASSERT_TRUE(rig->Open());
    swipes = 0;
    accountResults = 0;
  }

  void Unplug() {
    std::string why;
    ASSERT_TRUE(rig->terminal().Unplug(&why)) << why;
  }

  // Waits until the library noticed the link gone: calls give 3.
  void ExpectClosedSoon() {
    char text[1100] = {};
    const auto start = Clock::now();
    int result = rig->FirmwareVersion(text);
    while (result != 3 && MsSince(start) < 5000) result = rig->FirmwareVersion(text);
    EXPECT_EQ(result, 3);
  }

  std::unique_ptr<Rig> rig;
};

TEST_P(UnpluggedTerminal, CallsSayItAndTheSameProcessCarriesOnOnceItIsBack) {
  char text[1100] = {};
  const Moment moment = GetParam().moment;

  if (moment == Moment::kIdle) {
    Unplug();
    // The first call's transfer finds the device gone: it fails (1) at once
    // and the link closes; from then on the session says so (3).
    auto start = Clock::now();
    EXPECT_EQ(rig->FirmwareVersion(text), 1);
    EXPECT_LT(MsSince(start), kAtOnceMs);
    start = Clock::now();
    EXPECT_EQ(rig->FirmwareVersion(text), 3);
    EXPECT_LT(MsSince(start), 100);
  } else if (moment == Moment::kDuringACall) {
    sim::Fault late;
    late.kind = sim::Fault::Kind::kDelay;
    late.delayMs = 2500;
    late.once = true;
    rig->terminal().SetFault(late);
    int result = -1;
    Clock::time_point ended;
    const size_t commandsBefore = rig->terminal().Commands().size();
    std::thread call([&] {
      result = rig->FirmwareVersion(text);
      ended = Clock::now();
    });
    ASSERT_TRUE(rig->terminal().WaitForCommands(commandsBefore + 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // (The simulator's unplug itself may wait for its delayed reply.)
    const auto unplugged = Clock::now();
    Unplug();
    call.join();
    // The call ends with the link, not at its timeout: nothing came (2).
    EXPECT_EQ(result, 2);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - unplugged).count(),
              kAtOnceMs);
    EXPECT_EQ(rig->FirmwareVersion(text), 3);
  } else if (moment == Moment::kListening) {
    ASSERT_EQ(rig->EnableMsr(), 0);
    ASSERT_TRUE(rig->terminal().Swipe(sim::BytesFromHex("7A31323C")));
    ASSERT_TRUE(test::WaitUntil([] { return swipes.load() == 1; }, 3000));
    Unplug();
    // The listener's read finds the link gone: the listening ends with it,
    // so even the stop finds only a closed session.
    ExpectClosedSoon();
    EXPECT_EQ(rig->DisableMsr(), 3);
    EXPECT_EQ(swipes.load(), 1);
  } else {
    ASSERT_EQ(rig->GetAccount(), 0);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return rig->terminal().State().entry == sim::PinEntry::kAccount; }, 3000));
    Unplug();
    ExpectClosedSoon();
    EXPECT_EQ(rig->CancelPin(), 3);
    EXPECT_EQ(accountResults.load(), 0);  // the entry ended without a result
  }

  // Back, under another name: the same process opens it, and calls,
  // listening and entries work; nothing is left busy from before.
  const std::string before = rig->Where();
  std::string why;
  ASSERT_TRUE(rig->terminal().Replug(true, &why)) << why;
  EXPECT_NE(rig->Where(), before);
  rig->Close();
  ASSERT_TRUE(rig->Open());
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(rig->FirmwareVersion(text), 0);
  EXPECT_EQ(std::string(text), rig->terminal().State().firmwareVersion);

  const int swipesBefore = swipes.load();
  ASSERT_EQ(rig->EnableMsr(), 0);
  ASSERT_TRUE(rig->terminal().Swipe(sim::BytesFromHex("7A31323C")));
  ASSERT_TRUE(test::WaitUntil([&] { return swipes.load() == swipesBefore + 1; }, 3000));
  EXPECT_EQ(rig->DisableMsr(), 0);

  ASSERT_EQ(rig->GetAccount(), 0);
  ASSERT_TRUE(rig->terminal().CompletePinEntry("4761739001010119"));
  ASSERT_TRUE(test::WaitUntil([] { return accountResults.load() == 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(swipes.load(), swipesBefore + 1);  // none doubled
  EXPECT_EQ(accountResults.load(), 1);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (Way way : {Way::kSerial, Way::kHid}) {
    for (Moment moment :
         {Moment::kIdle, Moment::kDuringACall, Moment::kListening, Moment::kPinEntry}) {
      cases.push_back({way, moment});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Moments, UnpluggedTerminal, ::testing::ValuesIn(AllCases()), CaseName);

// The line hung up under the open port while the terminal stays listed (a
// modem's hang-up, an adapter's driver failing the open file): the pty and
// its COM link stay, only the library's open file fails. The library closes
// the link as for an unplug, and an open of the same COM number, with
// nothing plugged anew, works. The terminal keeps its state across it.
class HungUpPort : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.Open());
    swipes = 0;
  }
  // False (and the test skipped) where this host may not hang up a tty.
  bool HangUp() {
    std::string why;
    if (rig.terminal().HangUpPort(&why)) return true;
    if (why.find("Operation not permitted") != std::string::npos) return false;
    ADD_FAILURE() << why;
    return false;
  }

  SharedLibraryOnPty rig;
};

TEST_P(HungUpPort, TheLinkClosesAndTheSameComNumberOpensAgain) {
  char text[1100] = {};
  const std::string where = rig.Where();
  if (GetParam() == Moment::kIdle) {
    if (!HangUp()) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
    // The purge finds end of file, or the write EIO: the call fails at once.
    const auto start = Clock::now();
    const int first = rig.FirmwareVersion(text);
    EXPECT_TRUE(first == 1 || first == 2) << first;
    EXPECT_LT(MsSince(start), kAtOnceMs);
    EXPECT_EQ(rig.FirmwareVersion(text), 3);
  } else {
    ASSERT_EQ(rig.EnableMsr(), 0);
    if (!HangUp()) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
    // The listener's read sees the hang-up and closes the link: calls find
    // the session busy (5) for at most that long, then closed.
    const auto start = Clock::now();
    int result = rig.FirmwareVersion(text);
    while (result == 5 && MsSince(start) < 5000) result = rig.FirmwareVersion(text);
    EXPECT_EQ(result, 3);
    EXPECT_LT(MsSince(start), kAtOnceMs);
    EXPECT_EQ(rig.DisableMsr(), 3);
    EXPECT_TRUE(rig.terminal().State().swipeListening);  // a line event, not a power loss
  }
  EXPECT_EQ(rig.Where(), where);

  rig.Close();
  ASSERT_TRUE(rig.Open());
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(rig.FirmwareVersion(text), 0);
  EXPECT_EQ(std::string(text), rig.terminal().State().firmwareVersion);
  ASSERT_EQ(rig.EnableMsr(), 0);
  ASSERT_TRUE(rig.terminal().Swipe(sim::BytesFromHex("7A31323C")));
  ASSERT_TRUE(test::WaitUntil([] { return swipes.load() == 1; }, 3000));
  EXPECT_EQ(rig.DisableMsr(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(swipes.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, HungUpPort, ::testing::Values(Moment::kIdle, Moment::kListening),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           return std::string(info.param == Moment::kIdle ? "Idle" : "Listening");
                         });

// A USB device has no line of its own to hang up: the HID transport says so.
TEST(HungUpPortOverHid, IsNotOffered) {
  test::HidTerminal hid;
  std::string why;
  EXPECT_FALSE(hid.terminal.HangUpPort(&why));
  EXPECT_NE(why.find("no line to hang up"), std::string::npos) << why;
}

// The simulator's reboot: silent for the time it was given (calls time out),
// then it answers again, with its listening gone.
TEST(RebootedTerminal, IsSilentForAWhileThenAnswers) {
  SessionOnHid rig;
  ASSERT_TRUE(rig.Open());
  ASSERT_EQ(rig.EnableMsr(), 0);
  rig.terminal().Reboot(1500);
  EXPECT_FALSE(rig.terminal().State().swipeListening);
  char text[1100] = {};
  EXPECT_EQ(rig.DisableMsr(), 2);
  ASSERT_TRUE(test::WaitUntil([&] { return !rig.terminal().Rebooting(); }, 5000));
  EXPECT_EQ(rig.FirmwareVersion(text), 0);
}

}  // namespace
}  // namespace zarqo
