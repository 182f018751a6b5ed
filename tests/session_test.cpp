/*
 * Runs a session through opening, closing and timeout changes on two scripted links, one serial
 * and one HID. Replies are queued before Open, because Open itself sends the startup beep and
 * waits for its answer. The tests then compare Open's result with the frames written, the open
 * counts and the session's state, which can disagree: Open may return 0 and still leave the
 * session open.
 */
#include <gtest/gtest.h>

#include "support/session_fixture.h"

namespace zarqo {
namespace {

using test::FromHex;

class SessionTest : public test::SessionFixture {};

constexpr char kStartupBeep[] = "78460401B80B6400";

TEST_F(SessionTest, SerialOpenSendsTwoBeepsFirstWithLongerTimeout) {
  // Starts from 10 so that the 3 read at the end shows the serial open replaced it.
  ASSERT_TRUE(session.SetTimeout(10));
  serial.Answer({});  // the first beep goes unanswered: 40 passes at 8 s
  serial.AnswerFrame({0x06});
  const uint64_t start = clock.NowMs();
  ASSERT_EQ(session.Open(ZARQO_LINK_SERIAL, 5), 1);
  EXPECT_EQ(serial.lastOpen.comPort, 5);
  EXPECT_EQ(hid.opens, 0);
  ASSERT_EQ(serial.written.size(), 2u);
  EXPECT_EQ(PayloadHex(serial.written[0]), kStartupBeep);
  EXPECT_EQ(PayloadHex(serial.written[1]), kStartupBeep);
  // The first beep's 40 passes, then the wait for its late reply (for the
  // second beep's timeout, 3 s), then the second beep, answered at once.
  EXPECT_GE(clock.NowMs() - start, 40u * 210 + 3000);
  // The window is one 210 ms pass wide: 11400 ms up to, but not including, 11610 ms.
  EXPECT_LT(clock.NowMs() - start, 41u * 210 + 3000);
  EXPECT_EQ(session.Timeout(), 3);
  EXPECT_TRUE(session.IsOpen());
}

TEST_F(SessionTest, AnyOtherKindChoosesHidAndKeepsTheTimeout) {
  for (int kind : {0, 2, -7}) {
    ASSERT_TRUE(session.SetTimeout(10));
    hid.AnswerFrame({0x06});
    ASSERT_EQ(session.Open(kind, 5), 1) << kind;
    EXPECT_EQ(hid.lastOpen.vendorId, 0x1D5F);
    EXPECT_EQ(hid.lastOpen.productId, 0x0100);
    EXPECT_EQ(Commands(), std::vector<std::string>{kStartupBeep});
    EXPECT_EQ(session.Timeout(), 10);
    // Without this the next kind would find the session open and return 1 with no beep.
    EXPECT_EQ(session.Close(), 1);
    hid.written.clear();
  }
  EXPECT_EQ(serial.opens, 0);
}

TEST_F(SessionTest, OpenWhileOpenDoesNothing) {
  OpenOverHid();
  EXPECT_EQ(session.Open(ZARQO_LINK_SERIAL, 3), 1);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(serial.opens, 0);
}

TEST_F(SessionTest, LinkThatDoesNotOpenLeavesSessionClosed) {
  // 99 fails just as 0 does, so a non-zero result from the link is not enough.
  for (int result : {0, 99}) {
    serial.openResult = result;
    EXPECT_EQ(session.Open(ZARQO_LINK_SERIAL, 101), 0);
    EXPECT_FALSE(session.IsOpen());
  }
  EXPECT_TRUE(Commands().empty());
}

TEST_F(SessionTest, SilentTerminalFailsOpenButLeavesItOpen) {
  hid.Answer({});
  EXPECT_EQ(session.Open(ZARQO_LINK_HID, 1), 0);
  EXPECT_TRUE(session.IsOpen());
  // This 1 says only that the link is open; the terminal has still answered nothing.
  EXPECT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);  // already open: no beep
  EXPECT_EQ(hid.written.size(), 1u);
}

TEST_F(SessionTest, StartupBeepRefusedWhileBusy) {
  session.pinPadBusy = 1;
  EXPECT_EQ(session.Open(ZARQO_LINK_HID, 1), 0);
  EXPECT_TRUE(hid.written.empty());
}

TEST_F(SessionTest, CloseReportsOnlyAHidLink) {
  EXPECT_EQ(session.Close(), 0);
  OpenOverHid();
  EXPECT_EQ(session.Close(), 1);
  EXPECT_EQ(session.Close(), 0);
  // One answer for each of the two beeps a serial open sends.
  serial.AnswerFrame({0x06});
  serial.AnswerFrame({0x06});
  ASSERT_EQ(session.Open(ZARQO_LINK_SERIAL, 1), 1);
  // The serial link does close here, so a 0 does not mean that nothing was open.
  EXPECT_EQ(session.Close(), 0);
  EXPECT_FALSE(session.IsOpen());
}

TEST_F(SessionTest, TimeoutRefusesValuesBelowOne) {
  EXPECT_FALSE(session.SetTimeout(0));
  EXPECT_FALSE(session.SetTimeout(-5));
  // A refused value leaves the earlier timeout in force.
  EXPECT_EQ(session.Timeout(), 3);
  EXPECT_TRUE(session.SetTimeout(1));
  EXPECT_EQ(session.Timeout(), 1);
}

TEST_F(SessionTest, DeviceGoneMeansNotOpenUntilReopened) {
  OpenOverHid();
  hid.DropDevice();
  EXPECT_FALSE(session.IsOpen());
  hid.AnswerFrame({0x06});
  EXPECT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);  // the next open searches again
  EXPECT_EQ(hid.closes, 1);
}

}  // namespace
}  // namespace zarqo
