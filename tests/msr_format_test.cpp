/*
 * Checks how the swipe data format is read and set, by result code and by the exact command bytes
 * sent. Each device answer is queued on the HID link before the call that consumes it. Calls
 * refused for a bad argument or a busy session must leave the list of sent commands unchanged.
 */
#include <gtest/gtest.h>

#include "events/msr.h"
#include "support/session_fixture.h"

namespace zarqo {
namespace {

using test::FromHex;

class MsrFormatTest : public test::SessionFixture {
 protected:
  void SetUp() override { OpenOverHid(); }
};

TEST_F(MsrFormatTest, GetNeedsAnAckOfExactlySixBytes) {
  const struct {
    const char* payload;
    int result;
    uint8_t format;
  } cases[] = {
      {"06 00 00 00 00 31", 0, 0x31},    {"06 00 00 00 31", 1, 0xEE},
      {"06 00 00 00 00 31 00", 1, 0xEE}, {"06", 1, 0xEE},
      {"15 6A 00", 0x6A00, 0xEE},        {"15 6B", 1, 0xEE},
      {"07 00 00 00 00 31", 1, 0xEE},
  };
  for (const auto& c : cases) {
    // 0xEE is a marker: it must survive each failing call, so format is written on success only.
    uint8_t format = 0xEE;
    hid.AnswerFrame(FromHex(c.payload));
    EXPECT_EQ(GetMsrDataFormat(session, &format), c.result) << c.payload;
    EXPECT_EQ(format, c.format) << c.payload;
  }
  EXPECT_EQ(LastCommand(), "735201E4");
  EXPECT_EQ(GetMsrDataFormat(session, nullptr), 4);
}

TEST_F(MsrFormatTest, SetTakesTheCharacterZeroOrOne) {
  hid.AnswerFrame(FromHex("06"));
  EXPECT_EQ(SetMsrDataFormat(session, "1"), 0);
  EXPECT_EQ(LastCommand(), "735301E40131");
  hid.AnswerFrame(FromHex("06"));
  // Just the first character counts: 0xyz sends 30, the character 0.
  EXPECT_EQ(SetMsrDataFormat(session, "0xyz"), 0);
  EXPECT_EQ(LastCommand(), "735301E40130");
  const size_t before = Commands().size();
  EXPECT_EQ(SetMsrDataFormat(session, "2"), 4);
  EXPECT_EQ(SetMsrDataFormat(session, ""), 4);
  EXPECT_EQ(SetMsrDataFormat(session, nullptr), 4);
  EXPECT_EQ(Commands().size(), before);
}

TEST_F(MsrFormatTest, RefusedWhileBusy) {
  session.msrBusy = 1;
  uint8_t format;
  EXPECT_EQ(GetMsrDataFormat(session, &format), 5);
  // "9" would be a bad value on an idle session; 5 shows that busy is checked before the argument.
  EXPECT_EQ(SetMsrDataFormat(session, "9"), 5);
  EXPECT_EQ(EnableMsr(session, "x"), 5);
  session.msrBusy = 0;
  session.pinPadBusy = 1;
  EXPECT_EQ(EnableMsr(session, nullptr), 6);
  session.pinPadBusy = 0;
  session.Close();
  // Enable does not ask whether a link is open: the engine answers 2.
  EXPECT_EQ(EnableMsr(session, "x"), 2);
  EXPECT_EQ(session.msrBusy.load(), 0);
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace zarqo
