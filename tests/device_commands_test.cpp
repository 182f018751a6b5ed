#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "commands/device_commands.h"
#include "session/command_frame.h"
#include "support/session_fixture.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;

class DeviceCommandsTest : public test::SessionFixture {
 protected:
  void SetUp() override { OpenOverHid(); }
  // Larger than the 1018 bytes the longest text reply fills, so the byte just behind that text can
  // be checked for an overrun.
  char text[1100];
};

// What each operation sends for valid arguments.
TEST_F(DeviceCommandsTest, CommandTexts) {
  static const uint8_t kTone[4] = {0xB8, 0x0B, 0x64, 0x00};
  static const uint8_t kAddress[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // A byte above 0x7F must go out as the single byte C4 and count as one in the length, even where
  // char is signed.
  const char highByte[] = {'A', static_cast<char>(0xC4), 0};
  // The expected bytes as hex. Numbers go out high byte first: 300 is 0x012C, sent as 01 2C. Date
  // digits are packed two to a byte behind their byte count, so 12 digits give 06 and six bytes.
  const struct {
    const char* name;
    std::function<int(DeviceSession&)> call;
    std::string sent;
  } cases[] = {
      // The data commands get an ACK with text, the simple ones a bare ACK.
      {"firmware", [](DeviceSession& s) { return GetFirmwareVersion(s, nullptr); }, "784601"},
      {"serial get", [&](DeviceSession& s) { return GetSerialNumber(s, text); }, "784602"},
      {"serial set", [](DeviceSession& s) { return SetSerialNumber(s, "ABCDEFGHIJ"); },
       "784603"
       "4142434445464748494A"},
      {"serial set 7F", [](DeviceSession& s) { return SetSerialNumber(s, "ABCDEFGHI\x7F"); },
       "784603"
       "4142434445464748497F"},
      {"model", [&](DeviceSession& s) { return GetModelNumber(s, text); }, "784620"},
      {"sleep", [](DeviceSession& s) { return EnterSleepMode(s); }, "78467201"},
      {"idle 0", [](DeviceSession& s) { return SetIdleTimeForSleep(s, 0); },
       "784671"
       "0000"},
      {"idle 300", [](DeviceSession& s) { return SetIdleTimeForSleep(s, 300); },
       "784671"
       "012C"},
      {"idle max", [](DeviceSession& s) { return SetIdleTimeForSleep(s, 65535); },
       "784671"
       "FFFF"},
      {"date get", [&](DeviceSession& s) { return GetDateTime(s, text); }, "78520150"},
      {"date set", [](DeviceSession& s) { return SetDateTime(s, "2401312359ab"); },
       "7853015006"
       "2401312359ab"},
      {"display empty", [](DeviceSession& s) { return DisplayMessage(s, ""); },
       "75462000"
       "00"},
      {"display AB", [](DeviceSession& s) { return DisplayMessage(s, "AB"); },
       "75462000"
       "024142"},
      {"display C4", [&](DeviceSession& s) { return DisplayMessage(s, highByte); },
       "75462000"
       "0241C4"},
      {"beep", [](DeviceSession& s) { return BeeperControl(s, kTone, 1); },
       "784604"
       "01B80B6400"},
      {"reboot", [](DeviceSession& s) { return RebootDevice(s); }, "784681"},
      {"bluetooth", [](DeviceSession& s) { return SetBluetoothAddress(s, kAddress); },
       "784677"
       "112233445566"},
  };
  // Searched by substring, so a new case whose name occurs anywhere in this text is treated as a
  // data command.
  const std::string dataCommands = "firmware serial get model date get";
  for (const auto& c : cases) {
    const bool data = dataCommands.find(c.name) != std::string::npos;
    // The reply kind matters: a simple command fails on data after the ACK, and a text command
    // fails on a bare ACK. The 11 data bytes are also enough for the date reply, which skips four
    // and reads six.
    hid.AnswerFrame(FromHex(data ? "06 41 42 43 44 45 46 47 48 49 4A 4B" : "06"));
    EXPECT_EQ(c.call(session), 0) << c.name;
    // Passing the expected text through FromHex and ToHex evens out letter case, which the date
    // with "ab" needs.
    EXPECT_EQ(LastCommand(), test::ToHex(FromHex(c.sent))) << c.name;
  }
}

// Arguments refused with 4 and nothing sent; on a closed session 3 comes first.
TEST_F(DeviceCommandsTest, ArgumentChecks) {
  static const uint8_t kTone[4] = {};
  const char control[] = "ABCDEFGHI\x1F";
  const char high[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', static_cast<char>(0x80), 0};
  const struct {
    const char* name;
    std::function<int(DeviceSession&)> call;
  } cases[] = {
      {"serial get null", [](DeviceSession& s) { return GetSerialNumber(s, nullptr); }},
      {"model null", [](DeviceSession& s) { return GetModelNumber(s, nullptr); }},
      {"date get null", [](DeviceSession& s) { return GetDateTime(s, nullptr); }},
      {"serial set null", [](DeviceSession& s) { return SetSerialNumber(s, nullptr); }},
      {"serial set 9", [](DeviceSession& s) { return SetSerialNumber(s, "ABCDEFGHI"); }},
      {"serial set 11", [](DeviceSession& s) { return SetSerialNumber(s, "ABCDEFGHIJK"); }},
      {"serial set 1F", [&](DeviceSession& s) { return SetSerialNumber(s, control); }},
      {"serial set 80", [&](DeviceSession& s) { return SetSerialNumber(s, high); }},
      {"idle -1", [](DeviceSession& s) { return SetIdleTimeForSleep(s, -1); }},
      {"idle 65536", [](DeviceSession& s) { return SetIdleTimeForSleep(s, 65536); }},
      {"date set null", [](DeviceSession& s) { return SetDateTime(s, nullptr); }},
      {"date set 11", [](DeviceSession& s) { return SetDateTime(s, "24013123595"); }},
      {"date set 13", [](DeviceSession& s) { return SetDateTime(s, "2401312359590"); }},
      {"display null", [](DeviceSession& s) { return DisplayMessage(s, nullptr); }},
      {"beep null", [](DeviceSession& s) { return BeeperControl(s, nullptr, 1); }},
      {"beep 0", [](DeviceSession& s) { return BeeperControl(s, kTone, 0); }},
      {"beep -1", [](DeviceSession& s) { return BeeperControl(s, kTone, -1); }},
      {"bluetooth null", [](DeviceSession& s) { return SetBluetoothAddress(s, nullptr); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(session), 4) << c.name;
  EXPECT_TRUE(Commands().empty());

  session.msrBusy = 1;
  for (const auto& c : cases) EXPECT_EQ(c.call(session), 5) << c.name;
  session.msrBusy = 0;
  session.pinPadBusy = 1;
  for (const auto& c : cases) EXPECT_EQ(c.call(session), 6) << c.name;
  session.Close();
  for (const auto& c : cases) EXPECT_EQ(c.call(session), 3) << c.name;
  EXPECT_TRUE(Commands().empty());
}

TEST_F(DeviceCommandsTest, TooLongToFrameGives5WithNothingSent) {
  const std::string display255(255, 'x');
  const std::string display256(256, 'x');
  const std::string display5000(5000, 'x');
  std::vector<uint8_t> tones(128 * 4, 0x01);
  EXPECT_EQ(DisplayMessage(session, display256.c_str()), 5);
  EXPECT_EQ(DisplayMessage(session, display5000.c_str()), 5);
  EXPECT_EQ(BeeperControl(session, tones.data(), 128), 5);
  // A date and time the codec cannot turn into its six bytes: a character
  // that is no hex digit, or a blank (which the codec would skip, leaving
  // five bytes under a length of six). After the guards, like every 5 here.
  for (const char* dateTime : {"24013123595G", "2501011200  ", "25010 120000", "2401312359\t9"}) {
    EXPECT_EQ(SetDateTime(session, dateTime), 5) << dateTime;
    session.pinPadBusy = 1;
    EXPECT_EQ(SetDateTime(session, dateTime), 6) << dateTime;
    session.pinPadBusy = 0;
  }
  EXPECT_TRUE(Commands().empty());

  hid.AnswerFrame({0x06});
  EXPECT_EQ(DisplayMessage(session, display255.c_str()), 0);
  EXPECT_EQ(LastCommand().substr(0, 10), "75462000FF");
  hid.AnswerFrame({0x06});
  EXPECT_EQ(BeeperControl(session, tones.data(), 127), 0);
  EXPECT_EQ(LastCommand().size(), 1024u);
}

// How a reply payload is read, for the simple command and a text reply.
TEST_F(DeviceCommandsTest, ReplyReading) {
  const struct {
    const char* payload;
    int simple;
    int text;
  } cases[] = {
      {"06", 0, 1},
      {"15 6A 00", 27136, 27136},
      {"07", 1, 1},
      {"15 00 00", 1, 1},  // a NAK whose status word reads 0 is no success either
      {"07 41 42", 1, 1},
      {"15 6A", 1, 1},  // too short to carry a status word
      {"15", 1, 1},     // a bare NAK is never a success
      // An ACK gives 0 whatever follows it.
      {"06 41 42", 0, 0},
  };
  for (const auto& c : cases) {
    hid.AnswerFrame(FromHex(c.payload));
    EXPECT_EQ(RebootDevice(session), c.simple) << c.payload;
    hid.AnswerFrame(FromHex(c.payload));
    EXPECT_EQ(GetModelNumber(session, text), c.text) << c.payload;
  }
}

TEST_F(DeviceCommandsTest, EmptyPayloadFails) {
  // A frame whose length field counts no payload: complete, and a failure.
  hid.Answer({{0, FromHex("02 00 00 00 00 03")}});
  EXPECT_EQ(RebootDevice(session), 1);
  Reply reply;
  reply.length = 0;
  // The same rule checked on InterpretReply directly, with no frame involved.
  EXPECT_EQ(InterpretReply(CommandRow{""}, reply), 1);
}

TEST_F(DeviceCommandsTest, TextRepliesAreCopiedOnlyOnSuccess) {
  // The filler shows which bytes a call wrote; the string comparison below also proves that a
  // terminator was added.
  std::memset(text, '#', sizeof text);
  hid.AnswerFrame(FromHex("06 41 42"));
  ASSERT_EQ(GetSerialNumber(session, text), 0);
  EXPECT_STREQ(text, "AB");

  std::memset(text, '#', sizeof text);
  hid.AnswerFrame(FromHex("15 41 42"));
  // The status bytes 41 42 would read as "AB" if a failed reply were copied by mistake.
  EXPECT_EQ(GetFirmwareVersion(session, text), 0x4142);
  hid.Answer({});
  // With no answer from the device the result is 2, distinct from a bad reply.
  EXPECT_EQ(GetFirmwareVersion(session, text), 2);
  EXPECT_EQ(text[0], '#');

  // The longest reply payload fills a 1018-byte buffer exactly.
  Bytes longest(1018, 'v');
  // The ACK is not copied, so 1017 characters and the terminator take indexes 0 to 1017, and index
  // 1018 must keep its filler.
  longest[0] = 0x06;
  hid.AnswerFrame(longest);
  ASSERT_EQ(GetFirmwareVersion(session, text), 0);
  EXPECT_EQ(std::strlen(text), 1017u);
  EXPECT_EQ(text[1018], '#');
}

TEST_F(DeviceCommandsTest, DateTimeReplyLayout) {
  std::memset(text, '#', sizeof text);
  hid.AnswerFrame(FromHex("06 01 02 03 04 24 01 31 23 59"));  // 10 bytes
  // The ACK, four skipped bytes and six date bytes need 11 bytes, so 10 fail and the buffer stays
  // untouched.
  EXPECT_EQ(GetDateTime(session, text), 1);
  EXPECT_EQ(text[0], '#');
  hid.AnswerFrame(FromHex("06 FF EE DD CC 24 01 31 23 59 5A 77"));
  ASSERT_EQ(GetDateTime(session, text), 0);
  // FF EE DD CC is skipped, the next six bytes become 12 digits, and the trailing 77 is ignored.
  EXPECT_STREQ(text, "24013123595A");
  // What one returns, the other accepts unchanged.
  hid.AnswerFrame({0x06});
  ASSERT_EQ(SetDateTime(session, text), 0);
  EXPECT_EQ(LastCommand(), "785301500624013123595A");
}

}  // namespace
}  // namespace zarqo
