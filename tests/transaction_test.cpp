#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "protocol/transaction.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;
using test::ScriptedLink;

class TransactionTest : public ::testing::Test {
 protected:
  test::VirtualClock clock;
  ScriptedLink hid{ScriptedLink::Kind::kHid, clock};
  ScriptedLink serial{ScriptedLink::Kind::kSerial, clock};
  Reply reply;

  void SetUp() override {
    hid.Open({});
    serial.Open({});
    // Fill bytes and an impossible length, so a test can tell an untouched reply from one that was
    // cleared.
    std::memset(reply.bytes, 0xEE, sizeof reply.bytes);
    reply.length = 0xABCD;
  }
  int Run(ScriptedLink& link, const char* text = "784601", int timeout = 3) {
    return Transact(&link, timeout, clock, CommandText(text), reply);
  }
  // Valid only once Transact has set the length; 0xABCD from SetUp would read past the buffer.
  Bytes Received() const { return Bytes(reply.bytes, reply.bytes + reply.length); }
};

TEST_F(TransactionTest, CompleteReplyGivesPayloadWithNul) {
  hid.AnswerFrame(FromHex("06 31 2E 30"));
  ASSERT_EQ(Run(hid), 0);
  EXPECT_EQ(Received(), FromHex("06 31 2E 30"));
  EXPECT_EQ(reply.bytes[4], 0);
  ASSERT_EQ(hid.written.size(), 1u);
  // 02, length 3 low byte first, payload, XOR (78^46^01 = 3F), sum (78+46+01 = BF), then 03.
  EXPECT_EQ(hid.written[0], FromHex("02 03 00 78 46 01 3F BF 03"));
}

TEST_F(TransactionTest, ReplySplitOverChunksIsJoined) {
  Bytes payload(64, 0x41);
  payload[0] = 0x06;
  const Bytes frame = test::Frame(payload);  // 70 bytes, as two HID reports
  // The last 7 bytes come after 300 ms, longer than one 200 ms read wait, so an empty pass must
  // not drop the first 63.
  hid.Answer({{0, Bytes(frame.begin(), frame.begin() + 63)},
              {300, Bytes(frame.begin() + 63, frame.end())}});
  ASSERT_EQ(Run(hid), 0);
  EXPECT_EQ(Received(), payload);
}

TEST_F(TransactionTest, PassesFollowTheTimeout) {
  EXPECT_EQ(PollingPasses(1), 5);
  EXPECT_EQ(PollingPasses(3), 15);
  EXPECT_EQ(PollingPasses(8), 40);
  // A timeout whose milliseconds overflow 32 bits still gives its passes.
  EXPECT_EQ(PollingPasses(INT_MAX), static_cast<int64_t>(INT_MAX) * 5);
}

TEST_F(TransactionTest, SilentTerminalUsesEveryPassAndTimesOut) {
  const struct {
    ScriptedLink* link;
    int timeout;
  } cases[] = {{&hid, 1}, {&hid, 3}, {&serial, 8}};
  for (const auto& c : cases) {
    // Each case on a line that owes no late reply (the one before timed out).
    c.link->lateReply() = LateReply{};
    const uint64_t start = clock.NowMs();
    const size_t readsBefore = c.link->readTimes.size();
    reply.length = 99;
    EXPECT_EQ(Run(*c.link, "784601", c.timeout), 2);
    EXPECT_EQ(reply.length, 0u);
    const auto passes = static_cast<size_t>(PollingPasses(c.timeout));
    // The call's deadline is what its passes took when each was a 200 ms
    // read and a 10 ms pause, about 1.05 x the timeout; the reads now follow
    // one another without a pause, each waiting 200 ms or what is left.
    const size_t span = passes * 210;
    EXPECT_EQ(c.link->readTimes.size() - readsBefore, (span + 199) / 200);
    EXPECT_EQ(clock.NowMs() - start, span);
  }
}

TEST_F(TransactionTest, PartialReplyGivesRawBytesHid2Serial1) {
  // Announces 3 payload bytes but carries 2, so the header stays in the result.
  const Bytes partial = FromHex("02 03 00 06 41");
  hid.Answer({{0, partial}});
  EXPECT_EQ(Run(hid), 2);
  EXPECT_EQ(Received(), partial);
  EXPECT_EQ(reply.bytes[partial.size()], 0);

  serial.Answer({{0, partial}});
  EXPECT_EQ(Run(serial), 1);
  EXPECT_EQ(Received(), partial);
}

TEST_F(TransactionTest, StaleByteBeforeReplyNeverCompletes) {
  Bytes stale = FromHex("41");
  const Bytes frame = test::Frame({0x06});
  stale.insert(stale.end(), frame.begin(), frame.end());
  // A whole 7-byte frame follows the 41, yet all 8 bytes come back raw: the start byte is not
  // searched for.
  serial.Answer({{0, stale}});
  EXPECT_EQ(Run(serial), 1);
  EXPECT_EQ(Received(), stale);
}

// A reply that came after its transaction gave up is dropped before the next
// command is written, so it is never taken as that command's answer.
TEST_F(TransactionTest, LateReplyIsNotTakenAsTheNextAnswer) {
  hid.Answer({{5000, test::Frame({0x06, 0x41})}});  // after a 1 s timeout
  hid.AnswerFrame({0x06, 0x42});
  EXPECT_EQ(Run(hid, "784601", 1), 2);
  // Makes the late frame due before the second run starts.
  clock.Advance(5000);
  ASSERT_EQ(Run(hid, "784601", 1), 0);
  EXPECT_EQ(Received(), FromHex("06 42"));
  EXPECT_EQ(hid.discards, 2);
}

// After a call that timed out, the terminal's reply to it may still come,
// at any moment up to the timeout after the call gave up: the next call
// waits for it (a whole frame, counted on from the part that came in time)
// and drops it before it writes, so that the reply never answers it.
TEST_F(TransactionTest, ALateReplyUpToTheTimeoutAfterATimeOutNeverAnswersTheNextCall) {
  const Bytes late = test::Frame({0x06, 0x41, 0x41});
  const Bytes head(late.begin(), late.begin() + 4), tail(late.begin() + 4, late.end());
  for (ScriptedLink* link : {&hid, &serial}) {
    // The call gives up at its deadline, 1.05 x the timeout after it began;
    // the late reply may come until a timeout (1 s) after that.
    const uint64_t givesUp = 5 * 210;
    const struct {
      const char* name;
      std::vector<test::Arrival> arrivals;
    } cases[] = {
        {"just after", {{givesUp + 5, late}}},
        {"half the timeout after", {{givesUp + 500, late}}},
        {"at the end of the timeout after", {{givesUp + 980, late}}},
        {"begun in time", {{600, head}, {givesUp + 300, tail}}},
        {"in pieces after", {{givesUp + 100, head}, {givesUp + 900, tail}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(link == &hid ? "HID, " : "serial, ") + c.name);
      link->Answer(c.arrivals);
      const int timedOut = Run(*link, "784602", 1);
      EXPECT_TRUE(timedOut == 2 || timedOut == link->PartialReplyResult()) << timedOut;
      link->AnswerFrame({0x06, 0x42});
      ASSERT_EQ(Run(*link, "784601", 1), 0);
      EXPECT_EQ(Received(), FromHex("06 42"));
    }
    // Nothing comes: the next call waits the timeout, then goes on.
    link->Answer({});
    EXPECT_EQ(Run(*link, "784602", 1), 2);
    link->AnswerFrame({0x06, 0x43});
    const uint64_t start = clock.NowMs();
    ASSERT_EQ(Run(*link, "784601", 1), 0);
    EXPECT_EQ(Received(), FromHex("06 43"));
    EXPECT_GE(clock.NowMs() - start, 1000u);
    EXPECT_LE(clock.NowMs() - start, 1000u + 210);
    // A call that got its reply costs the next one nothing.
    link->AnswerFrame({0x06, 0x44});
    const uint64_t again = clock.NowMs();
    ASSERT_EQ(Run(*link, "784601", 1), 0);
    EXPECT_LT(clock.NowMs() - again, 210u);
  }
}

// A late reply that came whole before the next call, however malformed, is
// no reason to wait: the purge drops it.
TEST_F(TransactionTest, AWholeMalformedReplyIsNotWaitedFor) {
  Bytes noEtx = test::Frame({0x06, 0x41});
  noEtx.back() = 0x00;
  serial.Answer({{0, noEtx}});
  EXPECT_EQ(Run(serial, "784601", 1), 1);
  serial.AnswerFrame({0x06, 0x42});
  const uint64_t start = clock.NowMs();
  ASSERT_EQ(Run(serial, "784601", 1), 0);
  EXPECT_EQ(Received(), FromHex("06 42"));
  EXPECT_LT(clock.NowMs() - start, 210u);
}

TEST_F(TransactionTest, FloodWithoutFrameStaysInsideBuffers) {
  Bytes flood(3000, 0x55);
  // The next two bytes read as length 0x5555 = 21845, more than the 3000 sent, so the frame cannot
  // complete.
  flood[0] = kStx;
  hid.Answer({{0, Bytes(flood.begin(), flood.begin() + 1000)},
              {0, Bytes(flood.begin() + 1000, flood.begin() + 2000)},
              {0, Bytes(flood.begin() + 2000, flood.end())}});
  EXPECT_EQ(Run(hid, "784601", 1), 2);
  EXPECT_EQ(reply.length, kBufferSize);
  EXPECT_EQ(reply.bytes[kBufferSize], 0);
}

TEST_F(TransactionTest, FailuresBeforeAnyReply) {
  // Cannot frame: nothing written, length untouched.
  EXPECT_EQ(Run(hid, "78460"), 5);
  // Must run before the write failure below, which sets the length to 0.
  EXPECT_EQ(Run(hid, "78\t46\t01"), 5);
  EXPECT_TRUE(hid.written.empty());
  EXPECT_EQ(reply.length, 0xABCDu);
  // No link: 2, length untouched.
  EXPECT_EQ(Transact(nullptr, 3, clock, CommandText("784601"), reply), 2);
  EXPECT_EQ(reply.length, 0xABCDu);
  // Write failure: 1, length 0.
  hid.failWrites = true;
  EXPECT_EQ(Run(hid), 1);
  EXPECT_EQ(reply.length, 0u);
}

TEST_F(TransactionTest, OverlongTextIsRefusedWithoutWriting) {
  CommandText text("7846");
  const std::string huge(2000, 'A');
  text.Text(huge.c_str());
  EXPECT_EQ(Transact(&hid, 3, clock, text, reply), 5);
  EXPECT_TRUE(hid.written.empty());
}

}  // namespace
}  // namespace zarqo
