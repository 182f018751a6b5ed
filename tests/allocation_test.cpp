#include <gtest/gtest.h>

#include <cstring>

#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "events/msr.h"
#include "session/listener.h"
#include "support/allocation_counter.h"
#include "support/message_link.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

// Answers every frame with one fixed reply, from fixed storage, so that any
// allocation counted during a call is the library's own.
class FixedReplyLink final : public Link {
 public:
  explicit FixedReplyLink(const test::Bytes& reply) { SetReply(reply); }
  // Copies into fixed storage: building the bytes may allocate, answering not.
  void SetReply(const test::Bytes& reply) {
    length_ = reply.size();
    std::memcpy(reply_, reply.data(), reply.size());
  }
  int Open(const OpenRequest&) override { return 1; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool WriteFrame(const uint8_t*, size_t) override {
    pending_ = true;
    return true;
  }
  int ReadFromTerminal(uint8_t* buffer, size_t) override {
    if (!pending_) return 0;
    pending_ = false;
    std::memcpy(buffer, reply_, length_);
    return static_cast<int>(length_);
  }
  int PartialReplyResult() const override { return 2; }

 private:
  uint8_t reply_[64];
  size_t length_;
  bool pending_ = false;
};

TEST(Allocation, ExportedOperationsDoNotAllocate) {
  if (!test::CountingAllocations()) GTEST_SKIP() << "allocations are not counted in this build";
  test::VirtualClock clock;
  FixedReplyLink serial(test::Frame(test::FromHex("06")));
  const test::Bytes bareAck = test::Frame(test::FromHex("06"));
  // Built before the counter is read, because making these byte vectors may allocate. The later
  // SetReply only copies them.
  const test::Bytes withData = test::Frame(test::FromHex("06 31 2E 30 90 00"));
  FixedReplyLink hid(bareAck);
  DeviceSession session(serial, hid, clock, 1, 2);
  // Opening over HID sends a single beep that must succeed, which the bare 06 reply provides.
  ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);

  char text[1100];
  // The first four bytes are the input and length tells how many count; the spare room is for the
  // answer, as both are passed for update.
  uint8_t apdu[1100] = {0x00, 0xA4, 0x04, 0x00};
  int length = 4;
  uint8_t raw[1100] = {0x78, 0x46, 0x01};
  int rawLength = 3;
  const size_t before = test::AllocationsOnThisThread();
  EXPECT_EQ(DisplayMessage(session, "Thank you"), 0);
  // The calls below expect data in the answer, so the reply changes between counted calls.
  hid.SetReply(withData);
  EXPECT_EQ(GetFirmwareVersion(session, text), 0);
  EXPECT_EQ(ExchangeApdu(session, apdu, &length), 0);
  EXPECT_EQ(DirectIo(session, raw, &rawLength), 0);
  EXPECT_EQ(test::AllocationsOnThisThread() - before, 0u);
}

void IgnoreSwipe(int, const unsigned char*, int) {}

// Enabling card swipes starts the listener thread; starting it must not
// allocate either (std::thread would, for its state).
TEST(Allocation, StartingAndStoppingTheListenerDoesNotAllocate) {
  if (!test::CountingAllocations()) GTEST_SKIP() << "allocations are not counted in this build";
  test::VirtualClock clock;
  FixedReplyLink serial(test::Frame(test::FromHex("06")));
  FixedReplyLink hid(test::Frame(test::FromHex("06")));
  DeviceSession session(serial, hid, clock, 1, 2);
  ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);
  ASSERT_EQ(AddMsrCallback(session, IgnoreSwipe), 1);

  const size_t before = test::AllocationsOnThisThread();
  // Several rounds also cover starting again after a stop, not just the first start.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(EnableMsr(session, "Swipe"), 0);
    EXPECT_EQ(DisableMsr(session), 0);
  }
  EXPECT_EQ(test::AllocationsOnThisThread() - before, 0u);
  // Polled after the count was compared, so whatever the wait itself allocates cannot disturb the
  // result.
  EXPECT_TRUE(test::WaitUntil([&] { return !session.listener().Running(); }));
}

}  // namespace
}  // namespace zarqo
