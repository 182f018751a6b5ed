// Long runs: thousands of transactions, hundreds of open/close cycles and of
// listener start/stop cycles, against the terminal simulator. At the end the
// process holds as many descriptors and threads as before, and LeakSanitizer
// (in the sanitizer build) finds nothing. ZARQO_SOAK_SCALE multiplies every
// count (default 1: about a minute in a plain build, the tests running in
// parallel); each test prints its figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "commands/device_commands.h"
#include "events/msr.h"
#include "hid_transport.h"
#include "link/hid_link.h"
#include "session/listener.h"
#include "session/session.h"
#include "support/message_link.h"
#include "support/pty_pair.h"
#include "support/scripted_link.h"
#include "support/shared_library.h"
#include "support/terminal_rigs.h"
#include "terminal.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;

int Scaled(int count) {
  const char* text = std::getenv("ZARQO_SOAK_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 1.0;
  return scale > 0 ? std::max(1, static_cast<int>(std::lround(count * scale))) : count;
}

// Descriptors and threads, before and after; threads that ended may take a
// moment to leave the task list.
class ResourceCheck {
 public:
  ResourceCheck()
      : fds_(CountsAfterWarmUp()), threads_(test::ThreadCount()), start_(Clock::now()) {}

  void ExpectUnchanged(const char* what, const std::string& figures) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (test::ThreadCount() != threads_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int fds = test::OpenFdCount();
    const int threads = test::ThreadCount();
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("[soak] %s: %s in %.1f s; descriptors %d -> %d, threads %d -> %d\n", what,
                figures.c_str(), seconds, fds_, fds, threads_, threads);
    EXPECT_EQ(fds, fds_);
    EXPECT_EQ(threads, threads_);
  }

 private:
  // A sanitizer runtime starts a helper thread of its own with the process's
  // first thread: one short-lived thread first, so that it is counted in both.
  static int CountsAfterWarmUp() {
    std::thread([] {}).join();
    return test::OpenFdCount();
  }

  const int fds_;
  const int threads_;
  const Clock::time_point start_;
};

std::string TenDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "SN%08d", n % 100000000);
  return text;
}

// The whole stack over HID (codec, engine, report format, simulator) on a
// virtual clock: the engine's pauses cost nothing and the simulator answers
// inside the write, so volume is cheap.
class SoakHid : public ::testing::Test {
 protected:
  // Reports back to back: a virtual clock cannot wait for a report interval,
  // and a frame sent unasked must be waiting before the next command.
  static sim::TerminalSimulator& Unpaced(sim::TerminalSimulator& terminal) {
    sim::LineModel line = terminal.Line();
    line.paced = false;
    terminal.SetLine(line);
    return terminal;
  }

  sim::TerminalSimulator terminal;
  sim::TerminalSimulator& unpaced = Unpaced(terminal);
  sim::HidTransport transport{test::kTerminalVendorId, test::kTerminalProductId, terminal};
  HidLink link{transport};
  test::VirtualClock clock;
  test::ScriptedLink serial{test::ScriptedLink::Kind::kSerial, clock};
  DeviceSession session{serial, link, clock, test::kTerminalVendorId, test::kTerminalProductId};
};

TEST_F(SoakHid, ThousandsOfTransactionsAndHundredsOfOpenCloseCycles) {
  ResourceCheck resources;
  const int transactions = Scaled(30000);
  const int cycles = Scaled(3000);
  const std::string firmware = terminal.State().firmwareVersion;
  ASSERT_EQ(session.Open(ZARQO_LINK_HID, 0), 1);
  char text[1100];
  std::string message;
  for (int i = 0; i < transactions; ++i) {
    SCOPED_TRACE(i);
    switch (i % 5) {
      case 0:
        ASSERT_EQ(GetFirmwareVersion(session, text), 0);
        ASSERT_EQ(std::string(text), firmware);
        break;
      case 1: {
        const std::string serialNumber = TenDigits(i);
        ASSERT_EQ(SetSerialNumber(session, serialNumber.c_str()), 0);
        ASSERT_EQ(GetSerialNumber(session, text), 0);
        ASSERT_EQ(std::string(text), serialNumber);
        break;
      }
      case 2:
        message.assign(static_cast<size_t>(i % 250), static_cast<char>('a' + i % 26));
        ASSERT_EQ(DisplayMessage(session, message.c_str()), 0);  // up to 9 reports
        break;
      case 3: {
        sim::Fault nak;
        nak.kind = sim::Fault::Kind::kNak;
        nak.status = 0x6A00;
        nak.once = true;
        terminal.SetFault(nak);
        ASSERT_EQ(GetFirmwareVersion(session, text), 0x6A00);
        break;
      }
      default:
        // A stray frame waiting in the link is not taken as the next reply.
        terminal.SendFrame({0x15, 0x74, 0x00});
        ASSERT_EQ(GetModelNumber(session, text), 0);
        break;
    }
    if (i % 1000 == 999) terminal.ClearCommands();
  }
  session.Close();
  for (int i = 0; i < cycles; ++i) {
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 0), 1) << i;
    ASSERT_EQ(session.Close(), 1) << i;
    if (i % 1000 == 999) terminal.ClearCommands();
  }
  terminal.ClearCommands();
  resources.ExpectUnchanged(
      "HID", std::to_string(transactions) + " transactions (" + std::to_string(transactions / 5) +
                 " of them two commands), " + std::to_string(cycles) + " open/close cycles");
}

std::atomic<int> swipes{0};
void CountSwipe(int kind, const unsigned char*, int) {
  if (kind == MsrEventTrack2) ++swipes;
}

// Listening started and stopped over and over on real threads and the real
// clock, a swipe delivered in every round.
TEST(SoakListener, HundredsOfStartStopCyclesWithSwipes) {
  ResourceCheck resources;
  const int cycles = Scaled(500);
  {
    test::HidTerminal hid;
    HidLink link(hid.device());
    test::VirtualClock unused;
    test::ScriptedLink serial(test::ScriptedLink::Kind::kSerial, unused);
    DeviceSession session(serial, link, RealClock(), test::kTerminalVendorId,
                          test::kTerminalProductId);
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 0), 1);
    AddMsrCallback(session, CountSwipe);
    swipes = 0;
    for (int i = 0; i < cycles; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(EnableMsr(session, "SWIPE"), 0);
      ASSERT_TRUE(test::WaitUntil([&] { return hid.terminal.State().swipeListening; }, 3000));
      ASSERT_TRUE(hid.terminal.Swipe(sim::BytesFromHex("7A31323D3435")));
      ASSERT_TRUE(test::WaitUntil([&] { return swipes.load() == i + 1; }, 5000));
      ASSERT_EQ(DisableMsr(session), 0);
      // Off at once; the thread itself ends at its next pass, or carries on
      // with the next round's start.
      ASSERT_EQ(session.listenerMode.load(), ModeIdle);
      ASSERT_EQ(session.msrBusy.load(), 0);
      if (i % 100 == 99) hid.terminal.ClearCommands();
    }
    EXPECT_EQ(swipes.load(), cycles);
    session.Close();
  }
  resources.ExpectUnchanged(
      "listener", std::to_string(cycles) + " enable/swipe/disable cycles on the real clock");
}

// The application's view over serial: the shared library on a real pty.
class SoakSerial : public ::testing::Test {
 protected:
  static test::SharedLibrary& lib() {
    static test::SharedLibrary library;
    return library;
  }
  void SetUp() override {
    ASSERT_TRUE(lib().loaded());
    // The library's session comes into being here, with the descriptor its
    // listener's wake-up holds for as long as the library is loaded.
    ASSERT_EQ(lib().SetCmdTimeOutDuration(3), 1);
  }
  void TearDown() override {
    lib().Close();
    lib().SetCmdTimeOutDuration(3);
  }
};

TEST_F(SoakSerial, HundredsOfTransactionsThroughTheSharedLibrary) {
  ResourceCheck resources;
  const int transactions = Scaled(200);
  {
    test::PtyTerminal pty;
    ASSERT_TRUE(pty.ok());
    const std::string firmware = pty.terminal.State().firmwareVersion;
    ASSERT_EQ(lib().Open(ZARQO_LINK_SERIAL, pty.comNumber()), 1);
    char text[1100];
    for (int i = 0; i < transactions; ++i) {
      SCOPED_TRACE(i);
      if (i % 2 == 0) {
        ASSERT_EQ(lib().comGetFirmwareVersion(text), 0);
        ASSERT_EQ(std::string(text), firmware);
      } else {
        const std::string serialNumber = TenDigits(i);
        ASSERT_EQ(lib().comSetSerialNumber(serialNumber.c_str()), 0);
      }
    }
    lib().Close();
  }
  resources.ExpectUnchanged("serial transactions",
                            std::to_string(transactions) + " transactions on a pty");
}

TEST_F(SoakSerial, OpenCloseCyclesThroughTheSharedLibrary) {
  ResourceCheck resources;
  const int cycles = Scaled(100);
  {
    test::PtyTerminal pty;
    ASSERT_TRUE(pty.ok());
    for (int i = 0; i < cycles; ++i) {
      ASSERT_EQ(lib().Open(ZARQO_LINK_SERIAL, pty.comNumber()), 1) << i;
      lib().Close();
    }
    // Two start-up beeps per serial open.
    EXPECT_EQ(pty.terminal.State().beeps.size(), static_cast<size_t>(2 * cycles));
  }
  resources.ExpectUnchanged("serial open/close", std::to_string(cycles) + " cycles on a pty");
}

}  // namespace
}  // namespace zarqo
