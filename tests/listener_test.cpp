// The listener thread and card-swipe listening, on real threads against an
// in-memory terminal that counts overlapping reads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "events/msr.h"
#include "session/listener.h"
#include "support/message_link.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;
using test::WaitUntil;

// For a message that starts with 7A the fourth byte picks the kind: 3C gives 1, 3D gives 2, 3E
// gives 3. 7A 31 3C gives 4 because its 3C is third. Otherwise a message that opens with 02 and
// closes with 03 is 0, and the rest are 4.
TEST(Classification, MsrMessages) {
  const struct {
    const char* hex;
    int kind;
  } cases[] = {
      {"7A 31 32 3C", 1}, {"7A 31 32 3D", 2}, {"7A 31 32 3E", 3},
      {"7A 31 32 3F", 4}, {"7A 31 3C", 4},    {"7A 31 32 3C 03", 1},
      {"02 41 42 03", 0}, {"02", 4},          {"02 41 04", 4},
      {"03", 4},          {"41 42", 4},       {"7A", 4},
  };
  for (const auto& c : cases) {
    const Bytes m = FromHex(c.hex);
    EXPECT_EQ(ClassifyMsrMessage(m.data(), static_cast<int>(m.size())), c.kind) << c.hex;
  }
}

// Kinds 1 and 2 need exactly nine bytes with 15 19 00 or 15 81 00 at offsets 3 to 5. One byte
// more, or a bare 15 19 00, gives 0, as an ordinary result does.
TEST(Classification, PinPadMessages) {
  const struct {
    const char* hex;
    int kind;
  } cases[] = {
      {"02 03 00 15 19 00 0C 2E 03", 1},
      {"AA AA AA 15 19 00 AA AA AA", 1},  // only bytes 3 to 5 count
      {"02 03 00 15 81 00 94 96 03", 2},
      {"02 03 00 15 19 01 0D 2F 03", 0},
      {"02 03 00 06 31 32 05 69 03", 0},
      {"02 03 00 15 19 00 0C 2E 03 03", 0},
      {"15 19 00", 0},
  };
  for (const auto& c : cases) {
    const Bytes m = FromHex(c.hex);
    EXPECT_EQ(ClassifyPinPadMessage(m.data(), static_cast<int>(m.size())), c.kind) << c.hex;
  }
}

// What the callbacks saw; callbacks carry no user data, so this is global.
struct Seen {
  // Guards events, which the listener thread appends to while a test may be reading.
  std::mutex mutex;
  std::vector<std::pair<int, Bytes>> events;
  std::atomic<int> count{0};
  void Add(int kind, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(kind, Bytes(data, data + length));
    // Counted after the event is stored: a test that sees count at 3 finds events[0] to events[2]
    // in place.
    ++count;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    count = 0;
  }
};
Seen g_seen;
DeviceSession* g_session = nullptr;
std::atomic<int> g_disableResult{-1};

void RecordSwipe(int kind, const unsigned char* data, int length) {
  g_seen.Add(kind, data, length);
}
// The result is stored last, so once g_disableResult is no longer -1 both the event and the
// disable are done.
void DisableFromCallback(int kind, const unsigned char* data, int length) {
  g_seen.Add(kind, data, length);
  g_disableResult = DisableMsr(*g_session);
}

class ListenerTest : public ::testing::Test {
 protected:
  test::MessageLink serial;
  test::MessageLink hid;
  DeviceSession session{serial, hid, RealClock(), 1, 2};

  // The globals outlive each fixture, so they are reset before a callback is registered.
  void SetUp() override {
    g_seen.Clear();
    g_session = &session;
    g_disableResult = -1;
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);
    ASSERT_EQ(AddMsrCallback(session, RecordSwipe), 1);
  }
  void TearDown() override { EXPECT_EQ(hid.overlappingReads(), 0); }

  // A failing ASSERT returns from this helper only; the calling test goes on to its next line.
  void StartListening() {
    ASSERT_EQ(EnableMsr(session, "AB"), 0);
    ASSERT_EQ(session.listenerMode.load(), ModeMsr);
    ASSERT_EQ(session.msrBusy.load(), 1);
    ASSERT_TRUE(session.listener().Running());
  }
  // Reads the mode only once the thread has stopped, so a mode left set by an ended listener
  // counts as a failure.
  bool ListenerEnded() {
    return WaitUntil([&] { return !session.listener().Running(); }) &&
           session.listenerMode.load() == ModeIdle;
  }
};

// Listening survives each delivery and keeps other commands out until DisableMsr. The three swipes
// are classified in different ways: 3C in fourth place gives 1, a framed message 0, and 300 bytes
// of 0x55 give 4.
TEST_F(ListenerTest, EverySwipeReachesTheCallbackUntilDisabled) {
  StartListening();
  EXPECT_EQ(hid.Commands().back(), "7346E130024142");
  const Bytes swipes[] = {FromHex("7A 31 32 3C 41"), test::Frame(FromHex("06 42 43")),
                          Bytes(300, 0x55)};
  for (const auto& swipe : swipes) hid.Inject(swipe);
  ASSERT_TRUE(WaitUntil([] { return g_seen.count >= 3; }));
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.events[0], std::make_pair(1, swipes[0]));
    EXPECT_EQ(g_seen.events[1], std::make_pair(0, swipes[1]));
    EXPECT_EQ(g_seen.events[2], std::make_pair(4, swipes[2]));
  }
  EXPECT_TRUE(session.listener().Running());
  EXPECT_EQ(GetFirmwareVersion(session, nullptr), 5);
  EXPECT_EQ(EnableMsr(session, "AB"), 5);

  EXPECT_EQ(DisableMsr(session), 0);
  EXPECT_EQ(hid.Commands().back(), "7346E131");
  EXPECT_TRUE(ListenerEnded());
  EXPECT_EQ(RebootDevice(session), 0);
}

// The mode alone decides here: idle gives 0, the mode of a PIN pad entry gives 6, and neither
// sends a command. No listener thread runs, so the mode can be set by hand.
TEST_F(ListenerTest, DisableWithoutListeningSendsNothing) {
  const size_t before = hid.Commands().size();
  EXPECT_EQ(DisableMsr(session), 0);
  session.listenerMode = ModeNumeric;
  EXPECT_EQ(DisableMsr(session), 6);
  session.listenerMode = ModeIdle;
  EXPECT_EQ(hid.Commands().size(), before);
}

TEST_F(ListenerTest, RefusedEnableLeavesListeningOff) {
  // The NAK 15 6A 00 becomes the result 0x6A00: the two bytes after 15, high byte first.
  hid.SetResponder([](const Bytes&) { return test::Frame(FromHex("15 6A 00")); });
  EXPECT_EQ(EnableMsr(session, ""), 0x6A00);
  EXPECT_EQ(hid.Commands().back(), "7346E13000");
  EXPECT_EQ(session.msrBusy.load(), 0);
  EXPECT_EQ(session.listenerMode.load(), ModeIdle);
  EXPECT_FALSE(session.listener().Running());
}

// The length travels in one byte, so 255 characters (FF) are the most that fit. 256 give 5 and a
// null text 4, both before anything is sent.
TEST_F(ListenerTest, EnableTextLengths) {
  const std::string longest(255, 'x');
  ASSERT_EQ(EnableMsr(session, longest.c_str()), 0);
  EXPECT_EQ(hid.Commands().back().substr(0, 10), "7346E130FF");
  ASSERT_EQ(DisableMsr(session), 0);
  const size_t before = hid.Commands().size();
  EXPECT_EQ(EnableMsr(session, std::string(256, 'x').c_str()), 5);
  EXPECT_EQ(EnableMsr(session, nullptr), 4);
  EXPECT_EQ(hid.Commands().size(), before);
  EXPECT_TRUE(ListenerEnded());
}

TEST_F(ListenerTest, SwipeInThePassThatDisablesIsStillDelivered) {
  StartListening();
  // Holds the listener inside a read, so that the disable on the second thread is sure to overlap
  // it.
  hid.HoldReads();
  ASSERT_TRUE(hid.WaitForReader());
  std::atomic<int> result{-1};
  std::thread disabler([&] { result = DisableMsr(session); });
  // DisableMsr clears msrBusy before it gets the link. Waiting for that places the swipe after the
  // disable has begun but before the held read returns.
  ASSERT_TRUE(WaitUntil([&] { return session.msrBusy.load() == 0; }));
  // The listener is inside its read: the disable waits for the link.
  const size_t before = hid.Commands().size();
  hid.Inject(FromHex("7A 39 39 3E"));
  hid.Release();
  disabler.join();
  EXPECT_EQ(result, 0);
  // Delivered after the listener has let the link go, beside the disable's
  // own command.
  ASSERT_TRUE(WaitUntil([] { return g_seen.count.load() == 1; }));
  EXPECT_EQ(g_seen.events[0].first, 3);
  EXPECT_EQ(hid.Commands().size(), before + 1);
  EXPECT_TRUE(ListenerEnded());
}

// DisableMsr runs on the listener's own thread here, so it must not wait for that thread to end:
// it would wait for itself.
TEST_F(ListenerTest, DisableFromInsideTheCallback) {
  ASSERT_EQ(AddMsrCallback(session, DisableFromCallback), 1);
  StartListening();
  hid.Inject(FromHex("02 41 03"));
  ASSERT_TRUE(WaitUntil([] { return g_disableResult.load() != -1; }));
  EXPECT_EQ(g_disableResult.load(), 0);
  EXPECT_EQ(hid.Commands().back(), "7346E131");
  EXPECT_TRUE(ListenerEnded());
}

TEST_F(ListenerTest, NullRegistrationKeepsTheEarlierCallback) {
  // 0 reports that nothing was registered; RecordSwipe from SetUp must still get the swipe.
  EXPECT_EQ(AddMsrCallback(session, nullptr), 0);
  StartListening();
  hid.Inject(FromHex("41"));
  EXPECT_TRUE(WaitUntil([] { return g_seen.count == 1; }));
  EXPECT_EQ(DisableMsr(session), 0);
}

TEST_F(ListenerTest, DirectIoStopsListeningBeforeItSends) {
  StartListening();
  uint8_t data[1100] = {0x78, 0x46, 0x01};
  int length = 3;
  // The version for the direct I/O, a bare ACK for the enable that follows.
  hid.SetResponder([](const Bytes& payload) {
    return test::Frame(payload == FromHex("78 46 01") ? FromHex("06 31 2E 30") : FromHex("06"));
  });
  ASSERT_EQ(DirectIo(session, data, &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Bytes(data, data + 4), FromHex("06 31 2E 30"));
  EXPECT_EQ(session.msrBusy.load(), 0);
  EXPECT_TRUE(ListenerEnded());

  // Too long to frame: 5, and the wait has ended all the same.
  StartListening();
  length = 513;
  EXPECT_EQ(DirectIo(session, data, &length), 5);
  EXPECT_EQ(session.msrBusy.load(), 0);
  EXPECT_TRUE(ListenerEnded());
}

// Each enable comes straight after a disable, when the previous listener may still be ending. The
// count must be exactly i + 1 in each round, so a lost or doubled swipe shows.
TEST_F(ListenerTest, RestartingNeverRunsTwoListeners) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(EnableMsr(session, "A"), 0);
    hid.Inject(FromHex("7A 31 32 3C"));
    // Delivered first: a swipe left unread would be the stale start of the
    // disable command's reply.
    ASSERT_TRUE(WaitUntil([&] { return g_seen.count == i + 1; }));
    ASSERT_EQ(DisableMsr(session), 0);
  }
  EXPECT_TRUE(ListenerEnded());
  EXPECT_EQ(hid.overlappingReads(), 0);
}

// Close ends neither the listener nor the mode: the thread runs on without reading, and DisableMsr
// answers 3 while no link is open. Listening therefore carries over to the next Open.
TEST_F(ListenerTest, CloseWhileListeningKeepsPollingHarmlessly) {
  StartListening();
  session.Close();
  hid.Inject(FromHex("7A 31 32 3C"));
  const int readsBefore = hid.reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hid.reads(), readsBefore);  // a closed link is not read at all
  EXPECT_EQ(g_seen.count.load(), 0);
  EXPECT_TRUE(session.listener().Running());
  EXPECT_EQ(session.listenerMode.load(), ModeMsr);
  EXPECT_EQ(DisableMsr(session), 3);
  ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 0);  // the start-up beep is refused: busy
  // Open again, the listener reads the new link and delivers what waited.
  ASSERT_TRUE(WaitUntil([] { return g_seen.count == 1; }));
  EXPECT_EQ(DisableMsr(session), 0);
  EXPECT_TRUE(ListenerEnded());
}

// The listener delivers at most 1024 bytes at once: a message of that size arrives whole, one of
// 3000 is cut to 1024.
TEST_F(ListenerTest, MessagesOfAnyLengthStayInsideTheBuffer) {
  StartListening();
  hid.Inject(FromHex("7A"));
  hid.Inject(Bytes(1024, 0x02));
  hid.Inject(Bytes(3000, 0x03));
  ASSERT_TRUE(WaitUntil([] { return g_seen.count >= 3; }));
  EXPECT_EQ(g_seen.events[0].second.size(), 1u);
  EXPECT_EQ(g_seen.events[1].second.size(), 1024u);
  EXPECT_EQ(g_seen.events[2].second.size(), 1024u);
  EXPECT_EQ(DisableMsr(session), 0);
}

}  // namespace
}  // namespace zarqo
