// The listener's wake-up: the wake object itself, the serial backend's read
// that waits on it beside the port, and a listener that blocks in one read
// until a message or a stop comes instead of passing in a loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "events/msr.h"
#include "link/serial_link.h"
#include "link/serial_port.h"
#include "platform/wake.h"
#include "session/listener.h"
#include "session/session.h"
#include "support/com_port.h"
#include "support/pty_pair.h"
#include "support/scripted_link.h"
#include "support/terminal_rigs.h"
#include "terminal.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Wake, StaysRaisedUntilLoweredAndEndsAWaitFromAnotherThread) {
  Wake wake;
  ASSERT_NE(wake.Handle(), kNoWakeHandle);
  // Raised twice and lowered once: lowered (a raise is no count).
  wake.Raise();
  wake.Raise();
  wake.Wait();  // returns at once while raised
  wake.Wait(0);
  wake.Lower();
  const auto start = Clock::now();
  wake.Wait(50);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45)) << "lowered, the wait runs out";

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wake.Wait(kWaitForever);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "a wait without a limit ended with nothing raised";
  wake.Raise();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// On a real pty: the read returns what is there without waiting for a gap,
// a raised wake ends a wait that has no limit, and bytes that came meanwhile
// are still there for the next read.
TEST(SerialReadAvailable, ReturnsWithTheBytesAndEndsAtTheWake) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  test::ComPort com(pty.slavePath);
  ASSERT_NE(com.number(), 0);
  std::unique_ptr<SerialPortBackend> port = NewPlatformSerialPort();
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", com.number());
  ASSERT_TRUE(port->Open(name, "baud=57600 parity=N stop=1 data=8"));
  ASSERT_TRUE(port->WaitsOnWake());
  Wake wake;
  uint8_t buffer[64];

  EXPECT_EQ(port->ReadAvailable(buffer, sizeof buffer, 20, wake.Handle()), 0) << "nothing came";

  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake.Raise();
  });
  EXPECT_EQ(port->ReadAvailable(buffer, sizeof buffer, kWaitForever, wake.Handle()), kReadWoken);
  raiser.join();
  // Still raised: the next wait ends at once too, until it is lowered.
  EXPECT_EQ(port->ReadAvailable(buffer, sizeof buffer, kWaitForever, wake.Handle()), kReadWoken);
  wake.Lower();

  const uint8_t sent[] = {0x02, 0x01, 0x00, 0x06, 0x06, 0x06, 0x03};
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.WriteMaster(sent, sizeof sent);
  });
  size_t got = 0;
  while (got < sizeof sent) {
    const int n =
        port->ReadAvailable(buffer + got, sizeof buffer - got, kWaitForever, wake.Handle());
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  sender.join();
  EXPECT_EQ(0, std::memcmp(buffer, sent, sizeof sent));
  port->Close();
}

// Counts the listener's reads.
struct ReadCount {
  std::atomic<int> reads{0};
  static void Hook(ListenerPhase phase, void* self) {
    if (phase == ListenerPhase::kReading) ++static_cast<ReadCount*>(self)->reads;
  }
};

std::atomic<int> swipes{0};
void OnSwipe(int, const unsigned char*, int) {
  ++swipes;
}

// Over a serial link the listener's read blocks on the port and the wake:
// while nothing comes it makes no second read, however long it listens; a
// swipe ends the read and the next one begins; a stop ends the idle read and
// gets its own reply.
TEST(ListenerWake, AnIdleListenerReadsOnceUntilAMessageOrAStopComes) {
  test::PtyTerminal pty;
  ASSERT_TRUE(pty.ok());
  SerialLink serial;
  test::VirtualClock unusedClock;
  test::ScriptedLink unusedHid(test::ScriptedLink::Kind::kHid, unusedClock);
  DeviceSession session(serial, unusedHid, RealClock(), test::kTerminalVendorId,
                        test::kTerminalProductId);
  ASSERT_EQ(session.Open(ZARQO_LINK_SERIAL, pty.comNumber()), 1);
  ReadCount count;
  session.listener().SetPhaseHook(&ReadCount::Hook, &count);
  swipes = 0;
  AddMsrCallback(session, OnSwipe);
  ASSERT_EQ(EnableMsr(session, ""), 0);

  const auto waitFor = [](const std::atomic<int>& value, int wanted) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (value.load() < wanted && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return value.load() >= wanted;
  };
  ASSERT_TRUE(waitFor(count.reads, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // three idle reads' worth
  EXPECT_EQ(count.reads.load(), 1);

  const std::string track = "z02=;4761739001010119=25122011143804400000?";
  pty.terminal.SendRaw(sim::Bytes(track.begin(), track.end()));
  ASSERT_TRUE(waitFor(swipes, 1));
  ASSERT_TRUE(waitFor(count.reads, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(count.reads.load(), 2);

  EXPECT_EQ(DisableMsr(session), 0);
  EXPECT_EQ(swipes.load(), 1);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (session.listener().Running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(session.listener().Running());
  session.listener().SetPhaseHook(nullptr, nullptr);
  session.Close();
  session.End();
}

}  // namespace
}  // namespace zarqo
