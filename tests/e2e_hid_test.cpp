// Device commands end to end over the HID link: a DeviceSession on HidLink
// whose device is an in-memory terminal that reassembles the frames from the
// reports written and answers each command in reports of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands/device_commands.h"
#include "link/hid_link.h"
#include "session/session.h"
#include "support/memory_hid_device.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

constexpr uint16_t kVendor = 0x1D5F;
constexpr uint16_t kProduct = 0x0100;

// Answers by the longest matching command prefix (hex of the payload).
class ScriptedTerminal {
 public:
  explicit ScriptedTerminal(test::MemoryHidDevice& device) : device_(device) {
    device_.onWrite = [this](const Bytes& report) { OnReport(report); };
  }
  void Answer(const std::string& commandPrefix, const Bytes& payload) {
    replies_[commandPrefix] = payload;
  }
  std::vector<std::string> commands;

 private:
  void OnReport(const Bytes& report) {
    const size_t count = HidDataCount(report[1]);
    frame_.insert(frame_.end(), report.begin() + 2, report.begin() + 2 + count);
    if (report[1] & kHidMoreFollows) return;
    const std::string command = ToHex(Bytes(frame_.begin() + 3, frame_.end() - 3));
    frame_.clear();
    commands.push_back(command);
    const std::string* best = nullptr;
    for (const auto& [prefix, payload] : replies_) {
      if (command.compare(0, prefix.size(), prefix) == 0) best = &prefix;
    }
    if (best != nullptr) device_.QueueMessage(test::Frame(replies_[*best]));
  }

  test::MemoryHidDevice& device_;
  Bytes frame_;
  std::map<std::string, Bytes> replies_;
};

Bytes Ack(const std::string& text) {
  Bytes payload(text.size() + 1, 0x06);
  std::copy(text.begin(), text.end(), payload.begin() + 1);
  return payload;
}

class E2eHidTest : public ::testing::Test {
 protected:
  test::MemoryHidDevice device;
  ScriptedTerminal terminal{device};
  HidLink link{device};
  test::VirtualClock clock;
  test::ScriptedLink serial{test::ScriptedLink::Kind::kSerial, clock};
  DeviceSession session{serial, link, clock, kVendor, kProduct};

  void SetUp() override {
    test::MemoryInterface terminalInterface;
    terminalInterface.path = "terminal";
    terminalInterface.ids = {kVendor, kProduct};
    device.interfaces = {terminalInterface};
    terminal.Answer("784604", {0x06});
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 0), 1);
    ASSERT_EQ(terminal.commands, std::vector<std::string>{"78460401B80B6400"});
  }
};
TEST_F(E2eHidTest, IdentityCommandsRoundTrip) {
  const std::string longModel(150, 'M');  // a reply of three reports
  terminal.Answer("784601", Ack("ZQ-1.4.2"));
  terminal.Answer("784602", Ack("SN00012345"));
  terminal.Answer("784620", Ack(longModel));
  terminal.Answer("78520150", FromHex("06 52 01 50 06 24 01 31 23 59 30"));
  char text[1100];
  EXPECT_EQ(GetFirmwareVersion(session, text), 0);
  EXPECT_STREQ(text, "ZQ-1.4.2");
  EXPECT_EQ(GetSerialNumber(session, text), 0);
  EXPECT_STREQ(text, "SN00012345");
  EXPECT_EQ(GetModelNumber(session, text), 0);
  EXPECT_EQ(text, longModel);
  EXPECT_EQ(GetDateTime(session, text), 0);
  EXPECT_STREQ(text, "240131235930");
}

TEST_F(E2eHidTest, SettingsAndLongCommandsRoundTrip) {
  terminal.Answer("", {0x06});
  const std::string message(200, 'x');  // a command of five reports
  const uint8_t tones[8] = {0xB8, 0x0B, 0x64, 0x00, 0xD0, 0x07, 0x32, 0x00};
  EXPECT_EQ(DisplayMessage(session, message.c_str()), 0);
  EXPECT_EQ(BeeperControl(session, tones, 2), 0);
  EXPECT_EQ(SetDateTime(session, "240131235930"), 0);
  EXPECT_EQ(SetSerialNumber(session, "SN00054321"), 0);
  ASSERT_EQ(terminal.commands.size(), 5u);
  EXPECT_EQ(terminal.commands[1].substr(0, 8), "75462000");
  EXPECT_EQ(terminal.commands[1].size(), 8 + 2 * message.size() + 2);  // with its length byte
  EXPECT_EQ(terminal.commands[2], "78460402B80B6400D0073200");
  EXPECT_EQ(terminal.commands[3], "7853015006240131235930");
}

TEST_F(E2eHidTest, NakCarriesTheStatusWordAndSilenceTimesOut) {
  terminal.Answer("784601", FromHex("15 12 34"));
  char text[64];
  EXPECT_EQ(GetFirmwareVersion(session, text), 0x1234);
  EXPECT_EQ(GetModelNumber(session, text), RET_ERR_TIME_OUT);  // no answer scripted
  EXPECT_TRUE(session.IsOpen());
}

TEST_F(E2eHidTest, UnpluggedTerminalClosesTheSession) {
  terminal.Answer("784601", Ack("1"));
  device.Disappear();
  char text[64];
  EXPECT_EQ(GetFirmwareVersion(session, text), RET_ERR_CMD_FAIL);
  EXPECT_FALSE(session.IsOpen());
  EXPECT_EQ(GetFirmwareVersion(session, text), RET_ERR_NOT_OPEN);
}

}  // namespace
}  // namespace zarqo
