#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "support/session_fixture.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;

class SmartCardTest : public test::SessionFixture {
 protected:
  void SetUp() override { OpenOverHid(); }
};

TEST_F(SmartCardTest, ReaderStatusReplies) {
  const struct {
    const char* payload;
    int result;
    uint8_t status;
  } cases[] = {
      {"06 05", 0, 0x05},         {"06", 1, 0xEE},    {"15 6A", 0x6A00, 0xEE},
      {"15 6A 82", 0x6A82, 0xEE}, {"07 05", 1, 0xEE},
  };
  for (const auto& c : cases) {
    uint8_t status = 0xEE;
    hid.AnswerFrame(FromHex(c.payload));
    EXPECT_EQ(GetIccReaderStatus(session, &status), c.result) << c.payload;
    EXPECT_EQ(status, c.status) << c.payload;
  }
  EXPECT_EQ(LastCommand(), "724624");
}

// A null first block also drops the second, so the two bytes of pair are not sent. A non-null
// first block of length 0 adds nothing itself but lets the second through, giving 72466E0102. A
// negative length counts as empty.
TEST_F(SmartCardTest, PowerOnBlocks) {
  const Bytes one = FromHex("01"), two = FromHex("02 03"), pair = FromHex("01 02");
  const struct {
    const uint8_t* block1;
    int length1;
    const uint8_t* block2;
    int length2;
    const char* sent;
  } cases[] = {
      {nullptr, 0, nullptr, 0, "72466E"},
      {nullptr, 0, pair.data(), 2, "72466E"},
      {one.data(), 0, pair.data(), 2, "72466E0102"},
      {one.data(), 1, two.data(), 2, "72466E010203"},
      {one.data(), -3, two.data(), 0, "72466E"},
  };
  for (const auto& c : cases) {
    uint8_t atr[1100];
    int atrLength = -1;
    hid.AnswerFrame(FromHex("06 3B 00"));
    ASSERT_EQ(PowerOnCard(session, c.block1, c.length1, c.block2, c.length2, atr, &atrLength), 0);
    EXPECT_EQ(LastCommand(), c.sent);
    EXPECT_EQ(atrLength, 2);
    EXPECT_EQ(Bytes(atr, atr + 2), FromHex("3B 00"));
  }
}

// A null ATR buffer is refused with 4 before anything is sent. An acknowledgement without ATR
// bytes gives 1, and neither it nor a refusal touches the preset outputs.
TEST_F(SmartCardTest, PowerOnFailuresWriteNothing) {
  uint8_t atr[8] = {0xEE};
  int atrLength = -1;
  EXPECT_EQ(PowerOnCard(session, nullptr, 0, nullptr, 0, nullptr, &atrLength), 4);
  EXPECT_TRUE(Commands().empty());
  hid.AnswerFrame(FromHex("06"));
  EXPECT_EQ(PowerOnCard(session, nullptr, 0, nullptr, 0, atr, &atrLength), 1);
  hid.AnswerFrame(FromHex("15 E5 00"));
  EXPECT_EQ(PowerOnCard(session, nullptr, 0, nullptr, 0, atr, &atrLength), 0xE500);
  EXPECT_EQ(atrLength, -1);
  EXPECT_EQ(atr[0], 0xEE);
}

// The buffer and length serve both ways: command in, reply out. Three bytes are too few and four
// are enough. A reply needs at least two bytes after the 06, so 06 90 gives 1 and leaves the
// command in place.
TEST_F(SmartCardTest, ApduExchange) {
  uint8_t apdu[1100] = {0x00, 0xA4, 0x04, 0x00};
  int length = 3;
  EXPECT_EQ(ExchangeApdu(session, apdu, &length), 4);
  EXPECT_EQ(ExchangeApdu(session, nullptr, &length), 4);
  length = 4;
  hid.AnswerFrame(FromHex("06 90"));
  EXPECT_EQ(ExchangeApdu(session, apdu, &length), 1);
  EXPECT_EQ(LastCommand(), "72464100A40400");
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Bytes(apdu, apdu + 4), FromHex("00 A4 04 00"));
  hid.AnswerFrame(FromHex("06 90 00"));
  ASSERT_EQ(ExchangeApdu(session, apdu, &length), 0);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(Bytes(apdu, apdu + 2), FromHex("90 00"));
}

// The three command bytes plus 509 make 512, the same limit DirectIo has below. In hex that is 6 +
// 2 * 509 = 1024 characters. One byte more gives 5 with nothing sent.
TEST_F(SmartCardTest, LargestApdu) {
  std::vector<uint8_t> apdu(1100, 0x5A);
  int length = 509;
  hid.AnswerFrame(FromHex("06 90 00"));
  EXPECT_EQ(ExchangeApdu(session, apdu.data(), &length), 0);
  EXPECT_EQ(LastCommand().size(), 6u + 2 * 509);
  // The first exchange replaced the length with that of its reply, so it has to be set again.
  length = 510;
  const size_t before = Commands().size();
  EXPECT_EQ(ExchangeApdu(session, apdu.data(), &length), 5);
  EXPECT_EQ(length, 510);
  EXPECT_EQ(Commands().size(), before);
}

// On a closed session power-off returns 2, where the status query returns 3. The busy flags still
// stop it, with 5 and 6.
TEST_F(SmartCardTest, PowerOffSkipsOnlyTheOpenCheck) {
  hid.AnswerFrame(FromHex("06"));
  EXPECT_EQ(PowerOffCard(session), 0);
  EXPECT_EQ(LastCommand(), "72464D");
  session.Close();
  // Drops what was written so far, so that the empty Commands() below covers just the refused
  // calls.
  hid.written.clear();
  EXPECT_EQ(PowerOffCard(session), 2);
  session.msrBusy = 1;
  EXPECT_EQ(PowerOffCard(session), 5);
  session.msrBusy = 0;
  session.pinPadBusy = 1;
  EXPECT_EQ(PowerOffCard(session), 6);
  EXPECT_TRUE(Commands().empty());
  uint8_t status;
  EXPECT_EQ(GetIccReaderStatus(session, &status), 3);
}

// A busy or closed session is reported ahead of bad arguments: the null buffer would otherwise
// give 4.
TEST_F(SmartCardTest, GuardsComeBeforeArguments) {
  session.msrBusy = 1;
  int length = 0;
  EXPECT_EQ(ExchangeApdu(session, nullptr, &length), 5);
  EXPECT_EQ(GetIccReaderStatus(session, nullptr), 5);
  session.msrBusy = 0;
  session.Close();
  EXPECT_EQ(ExchangeApdu(session, nullptr, &length), 3);
}

class DirectIoTest : public test::SessionFixture {
 protected:
  void SetUp() override { OpenOverHid(); }
  uint8_t data[1100] = {0x78, 0x46, 0x01};
  int length = 3;
};

// Unlike the card commands, DirectIo hands back the reply with its leading 06. A full refusal sets
// length to 0 and keeps the buffer, while a malformed reply gives 1 and is still copied out.
TEST_F(DirectIoTest, ReplyCases) {
  const struct {
    const char* payload;
    int result;
    int length;
    const char* buffer;
  } cases[] = {
      {"06 31 2E 30", 0, 4, "06312E30"},
      {"15 12 34", 0x1234, 0, "784601"},
      {"15 12", 1, 2, "1512"},
      {"41 42", 1, 2, "4142"},
  };
  for (const auto& c : cases) {
    // The previous case may have overwritten the command and its length.
    std::memcpy(data, FromHex("78 46 01").data(), 3);
    length = 3;
    hid.AnswerFrame(FromHex(c.payload));
    EXPECT_EQ(DirectIo(session, data, &length), c.result) << c.payload;
    EXPECT_EQ(LastCommand(), "784601");
    EXPECT_EQ(length, c.length) << c.payload;
    const Bytes expected = FromHex(c.buffer);
    EXPECT_EQ(Bytes(data, data + expected.size()), expected) << c.payload;
  }
}

TEST_F(DirectIoTest, ChecksAndFailures) {
  for (int bad : {0, -1}) {
    length = bad;
    EXPECT_EQ(DirectIo(session, data, &length), 4);
  }
  EXPECT_EQ(DirectIo(session, nullptr, &length), 4);
  EXPECT_EQ(DirectIo(session, data, nullptr), 4);
  EXPECT_TRUE(Commands().empty());

  hid.Answer({});
  length = 3;
  EXPECT_EQ(DirectIo(session, data, &length), 2);
  EXPECT_EQ(length, 3);

  std::vector<uint8_t> big(600, 0x11);
  length = 512;
  hid.AnswerFrame(FromHex("06"));
  EXPECT_EQ(DirectIo(session, big.data(), &length), 0);
  length = 513;
  EXPECT_EQ(DirectIo(session, big.data(), &length), 5);
  EXPECT_EQ(length, 513);

  // With the session closed, the zero length is no longer what gets reported: 3 comes before 4.
  session.Close();
  length = 0;
  EXPECT_EQ(DirectIo(session, data, &length), 3);
}

}  // namespace
}  // namespace zarqo
