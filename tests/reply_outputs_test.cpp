// Replies that are not successes, over every operation with an output: a NAK
// (whatever its status word, however short) and an ACK one byte shorter than
// the operation accepts give a failure, and not one output byte is written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "support/session_fixture.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;

constexpr uint8_t kCanary = 0xA5;
constexpr int kCanaryLength = 4;  // also a valid APDU length, so the exchange sends
constexpr int kCanaryValue = 0x5A5A;

// Every place an operation may write, filled with canaries.
struct Outputs {
  uint8_t bytes[1100];
  int length = kCanaryLength;
  int second = kCanaryValue;
  Outputs() { std::memset(bytes, kCanary, sizeof bytes); }
  bool Untouched() const {
    for (uint8_t b : bytes)
      if (b != kCanary) return false;
    return length == kCanaryLength && second == kCanaryValue;
  }
};

struct Operation {
  const char* name;
  // The shortest ACK payload the operation accepts (an exact length where it
  // demands one).
  size_t shortestAck;
  std::function<int(DeviceSession&, Outputs&)> call;
};

const Operation kOperations[] = {
    {"firmware version", 3,
     [](DeviceSession& s, Outputs& o) {
       return GetFirmwareVersion(s, reinterpret_cast<char*>(o.bytes));
     }},
    {"serial number", 3,
     [](DeviceSession& s, Outputs& o) {
       return GetSerialNumber(s, reinterpret_cast<char*>(o.bytes));
     }},
    {"model number", 3,
     [](DeviceSession& s, Outputs& o) {
       return GetModelNumber(s, reinterpret_cast<char*>(o.bytes));
     }},
    {"date and time", 11,
     [](DeviceSession& s, Outputs& o) { return GetDateTime(s, reinterpret_cast<char*>(o.bytes)); }},
    {"reader status", 2,
     [](DeviceSession& s, Outputs& o) { return GetIccReaderStatus(s, o.bytes); }},
    {"power on", 2,
     [](DeviceSession& s, Outputs& o) {
       return PowerOnCard(s, nullptr, 0, nullptr, 0, o.bytes, &o.length);
     }},
    {"APDU exchange", 3,
     [](DeviceSession& s, Outputs& o) { return ExchangeApdu(s, o.bytes, &o.length); }},
    {"MSR data format", 6,
     [](DeviceSession& s, Outputs& o) { return GetMsrDataFormat(s, o.bytes); }},
    {"PIN pad status", 2, [](DeviceSession& s, Outputs& o) { return GetPinPadStatus(s, o.bytes); }},
    {"PIN length", 7,
     [](DeviceSession& s, Outputs& o) { return GetPinLength(s, &o.length, &o.second); }},
};

class ReplyOutputs : public test::SessionFixture {
 protected:
  void SetUp() override { OpenOverHid(); }
};

TEST_F(ReplyOutputs, NoFailureWritesAnOutput) {
  const struct {
    const char* what;
    Bytes payload;  // empty: an ACK one byte shorter than the operation accepts
  } replies[] = {
      {"NAK 15 00 00", FromHex("15 00 00")},
      {"NAK 15 00 00 with more bytes", FromHex("15 00 00 41 42 43 44 45 46 47 48 49 4A")},
      {"NAK 15 00", FromHex("15 00")},
      {"bare NAK", FromHex("15")},
      {"short ACK", {}},
  };
  for (const auto& op : kOperations) {
    for (const auto& reply : replies) {
      SCOPED_TRACE(std::string(op.name) + ", " + reply.what);
      Bytes payload = reply.payload;
      if (payload.empty()) {
        payload.assign(op.shortestAck - 1, 0x31);
        payload[0] = 0x06;
      }
      hid.AnswerFrame(payload);
      Outputs outputs;
      EXPECT_EQ(op.call(session, outputs), RET_ERR_CMD_FAIL);
      EXPECT_TRUE(outputs.Untouched());
    }
  }
}

// The shortest ACK each row accepts does succeed, so the short ACK above is
// refused by the length and not by anything else.
TEST_F(ReplyOutputs, TheShortestAcceptedAckSucceeds) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.name);
    Bytes payload(op.shortestAck, 0x31);
    payload[0] = 0x06;
    hid.AnswerFrame(payload);
    Outputs outputs;
    EXPECT_EQ(op.call(session, outputs), 0);
    EXPECT_FALSE(outputs.Untouched());
  }
}

// A NAK with a real status word still gives that word, outputs untouched.
TEST_F(ReplyOutputs, ANakWithAStatusWordGivesIt) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.name);
    hid.AnswerFrame(FromHex("15 6A 82 00 00 00 00 00 00 00 00 00"));  // longer than any minimum
    Outputs outputs;
    EXPECT_EQ(op.call(session, outputs), 0x6A82);
    EXPECT_TRUE(outputs.Untouched());
  }
}

// Direct I/O hands an unexpected reply back to the caller: a NAK whose word
// reads 0 is one, like a NAK too short to carry a word.
TEST_F(ReplyOutputs, DirectIoHandsBackANakWithoutAStatusWord) {
  const struct {
    const char* payload;
    int result;
    int length;  // -1: the command stays in the buffer and the length is 0
  } cases[] = {
      {"15 00 00", 1, 3}, {"15 00 00 41", 1, 4}, {"15 00", 1, 2},
      {"15", 1, 1},       {"15 00 01", 1, -1},   {"15 6A 82", 0x6A82, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Bytes reply = FromHex(c.payload);
    hid.AnswerFrame(reply);
    uint8_t data[1100] = {0x78, 0x46, 0x01};
    int length = 3;
    EXPECT_EQ(DirectIo(session, data, &length), c.result);
    if (c.length < 0) {
      EXPECT_EQ(length, 0);
      EXPECT_EQ(Bytes(data, data + 3), FromHex("78 46 01"));
    } else {
      ASSERT_EQ(length, c.length);
      EXPECT_EQ(Bytes(data, data + length), reply);
    }
  }
}

}  // namespace
}  // namespace zarqo
