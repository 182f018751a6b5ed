// Device commands end to end over USB HID: a DeviceSession on HidLink whose
// device is the simulator's HID transport, so every command and reply goes
// through the report format both ways.
#include <gtest/gtest.h>

#include <string>

#include "commands/device_commands.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "hid_transport.h"
#include "link/hid_link.h"
#include "session/session.h"
#include "support/scripted_link.h"
#include "terminal.h"

namespace zarqo {
namespace {

constexpr uint16_t kVendor = 0x1D5F;
constexpr uint16_t kProduct = 0x0100;

// The members form a chain in which each one is built from those above it: the simulator, the
// transport that carries its reports, the link on that transport, then the session. Destruction
// runs the other way, so the session goes first, while its links still exist. Keep this order when
// adding members.
class E2eHidTest : public ::testing::Test {
 protected:
  sim::TerminalSimulator terminal;
  sim::HidTransport transport{kVendor, kProduct, terminal};
  HidLink link{transport};
  test::VirtualClock unusedClock;
  // The session's constructor takes a serial link as well as a HID one. This one fills that place,
  // since the tests here open the session with ZARQO_LINK_HID.
  test::ScriptedLink serial{test::ScriptedLink::Kind::kSerial, unusedClock};
  DeviceSession session{serial, link, RealClock(), kVendor, kProduct};

  // What Zarqo_Open(0, n) does: the HID link opens and the start-up beep is
  // answered.
  void SetUp() override {
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 3), 1);
    // A HID open beeps once, while a serial open sends the beep twice. Later tests count from this
    // first beep.
    ASSERT_EQ(terminal.State().beeps.size(), 1u);
    EXPECT_EQ(sim::HexOf(terminal.State().beeps[0]), "B80B6400");
  }
};

TEST_F(E2eHidTest, OpenFindsOnlyTheConfiguredIds) {
  HidLink other(transport);
  OpenRequest request;
  request.vendorId = kVendor;
  // 0x0100 + 1 gives 0x0101, which the transport does not present, so the open answers 0 although
  // the vendor matches.
  request.productId = kProduct + 1;
  EXPECT_EQ(other.Open(request), 0);
}

TEST_F(E2eHidTest, IdentityCommandsRoundTrip) {
  const sim::TerminalState state = terminal.State();
  char text[1100];
  EXPECT_EQ(GetFirmwareVersion(session, text), 0);
  EXPECT_EQ(text, state.firmwareVersion);
  EXPECT_EQ(GetSerialNumber(session, text), 0);
  EXPECT_EQ(text, state.serialNumber);
  EXPECT_EQ(GetModelNumber(session, text), 0);
  EXPECT_EQ(text, state.modelNumber);
  EXPECT_EQ(GetDateTime(session, text), 0);
  // The terminal keeps the date as bytes and the command returns digits, so the bytes are turned
  // into hex text before comparing.
  EXPECT_EQ(text, sim::HexOf(state.dateTime));
}

TEST_F(E2eHidTest, SettingsReachTheTerminal) {
  const std::string message(200, 'x');  // a command of five reports
  const uint8_t tones[8] = {0xB8, 0x0B, 0x64, 0x00, 0xD0, 0x07, 0x32, 0x00};
  const uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(DisplayMessage(session, message.c_str()), 0);
  // The second argument counts tones, not bytes: 2 tones of four bytes each cover the eight in the
  // array.
  EXPECT_EQ(BeeperControl(session, tones, 2), 0);
  EXPECT_EQ(SetDateTime(session, "240131235930"), 0);
  EXPECT_EQ(SetSerialNumber(session, "SN00054321"), 0);
  EXPECT_EQ(SetIdleTimeForSleep(session, 600), 0);
  EXPECT_EQ(SetBluetoothAddress(session, address), 0);
  const sim::TerminalState state = terminal.State();
  EXPECT_EQ(state.displayText, message);
  // The start-up beep is at index 0, so the new tones are at index 1. The assertion stops the test
  // before an index past the end.
  ASSERT_EQ(state.beeps.size(), 2u);
  EXPECT_EQ(sim::HexOf(state.beeps[1]), "B80B6400D0073200");
  EXPECT_EQ(sim::HexOf(state.dateTime), "240131235930");
  EXPECT_EQ(state.serialNumber, "SN00054321");
  EXPECT_EQ(state.idleTime, 600);
  EXPECT_EQ(state.bluetoothAddress, sim::Bytes(address, address + 6));

  char text[1100];
  EXPECT_EQ(GetSerialNumber(session, text), 0);
  // Both sides are C strings here, so EXPECT_EQ would compare addresses. The comparisons with
  // state fields have a std::string on one side and compare contents.
  EXPECT_STREQ(text, "SN00054321");
}

// The reader settings and the PIN pad's limits, each set and read back.
TEST_F(E2eHidTest, ReaderAndPinPadSettingsRoundTrip) {
  EXPECT_EQ(SetPinLength(session, 6, 10), 0);
  int minimum = 0, maximum = 0;
  ASSERT_EQ(GetPinLength(session, &minimum, &maximum), 0);
  EXPECT_EQ(minimum, 6);
  EXPECT_EQ(maximum, 10);
  EXPECT_EQ(SetMsrDataFormat(session, "1"), 0);
  uint8_t format = 0;
  ASSERT_EQ(GetMsrDataFormat(session, &format), 0);
  // The format travels as a character, so "1" reads back as '1' (0x31), not as the number 1.
  EXPECT_EQ(format, '1');
  uint8_t status = 0xEE;
  EXPECT_EQ(GetPinPadStatus(session, &status), 0);
}

TEST_F(E2eHidTest, SleepAndRebootAreSent) {
  EXPECT_EQ(EnterSleepMode(session), 0);
  EXPECT_EQ(RebootDevice(session), 0);
  EXPECT_EQ(terminal.State().sleeps, 1);
  EXPECT_EQ(terminal.State().reboots, 1);
}

TEST_F(E2eHidTest, ReplySplitIntoSeveralMessagesIsJoined) {
  sim::Fault split;
  split.kind = sim::Fault::Kind::kSplit;
  split.chunkBytes = 4;
  terminal.SetFault(split);
  char text[1100];
  EXPECT_EQ(GetFirmwareVersion(session, text), 0);
  EXPECT_EQ(text, terminal.State().firmwareVersion);
}

TEST_F(E2eHidTest, NakCarriesTheStatusWord) {
  terminal.SetSerialNumber("");
  char text[1100];
  // The terminal refuses when it has no serial number, and the status word of its refusal becomes
  // the call's result unchanged.
  EXPECT_EQ(GetSerialNumber(session, text), sim::kStatusNoSerialNumber);
}

TEST_F(E2eHidTest, SilentTerminalTimesOutAndStaysOpen) {
  // A short timeout keeps the wait for the silent terminal to about a second.
  ASSERT_TRUE(session.SetTimeout(1));
  sim::Fault silent;
  silent.kind = sim::Fault::Kind::kSilent;
  terminal.SetFault(silent);
  char text[1100];
  EXPECT_EQ(GetModelNumber(session, text), RET_ERR_TIME_OUT);
  // Running out of time does not close the link, unlike the failed write in the unplugged case.
  EXPECT_TRUE(session.IsOpen());
}

TEST_F(E2eHidTest, UnpluggedTerminalClosesTheSessionUntilReopened) {
  transport.SetPresent(false);
  char text[1100];
  // The failed write closes the link, so this call reports the failure and the next one finds the
  // session already closed.
  EXPECT_EQ(GetFirmwareVersion(session, text), RET_ERR_CMD_FAIL);
  EXPECT_FALSE(session.IsOpen());
  EXPECT_EQ(GetFirmwareVersion(session, text), RET_ERR_NOT_OPEN);
  EXPECT_EQ(session.Open(ZARQO_LINK_HID, 3), 0);  // not present: nothing to find

  transport.SetPresent(true);
  EXPECT_EQ(session.Open(ZARQO_LINK_HID, 3), 1);
  EXPECT_EQ(GetFirmwareVersion(session, text), 0);
}

}  // namespace
}  // namespace zarqo
