// The listener and the stops at the timing a real terminal has: the
// simulator paces its bytes at the serial line's baud rate (also through a
// USB-serial adapter's 16 ms chunks) and its HID reports at their interval,
// and messages are sent at chosen phases of the listener's pass, found
// through the listener's phase seam rather than by chance. Every swipe and
// every PIN-pad result must reach its callback once and whole; a stop must
// get its own reply when a message of the ending mode comes before it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/direct_io.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "link/hid_link.h"
#include "link/serial_link.h"
#include "session/listener.h"
#include "session/session.h"
#include "support/scripted_link.h"
#include "support/terminal_rigs.h"
#include "terminal_parts.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;
using sim::Bytes;

// The three lines a terminal may be on.
enum class Wire { kSerial, kSerialAdapter, kHid };

std::string WireName(Wire wire) {
  switch (wire) {
    case Wire::kSerial:
      return "Serial";
    case Wire::kSerialAdapter:
      return "SerialAdapter";
    case Wire::kHid:
      return "Hid";
  }
  return "?";
}

// What the callbacks received, in order.
struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<int, Bytes>> events;

  void Add(int kind, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(mutex);
    events.emplace_back(kind, Bytes(data, data + length));
    arrived.notify_all();
  }
  bool WaitFor(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return events.size() >= count; });
  }
  std::vector<std::pair<int, Bytes>> Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    events.clear();
  }
};

Received received;
void OnMessage(int kind, const unsigned char* data, int length) {
  received.Add(kind, data, length);
}

// Signals the test when the listener reaches the phase it waits for.
class PhaseWatch {
 public:
  void Arm(ListenerPhase phase) {
    std::lock_guard<std::mutex> guard(mutex_);
    wanted_ = phase;
    armed_ = true;
    seen_ = false;
  }
  // The moment the phase began; false when it never came.
  bool Wait(Clock::time_point& at) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_; })) return false;
    at = at_;
    return true;
  }
  static void Hook(ListenerPhase phase, void* self) {
    auto* watch = static_cast<PhaseWatch*>(self);
    std::lock_guard<std::mutex> guard(watch->mutex_);
    if (!watch->armed_ || phase != watch->wanted_) return;
    watch->armed_ = false;
    watch->seen_ = true;
    watch->at_ = Clock::now();
    watch->changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  ListenerPhase wanted_ = ListenerPhase::kReading;
  bool armed_ = false;
  bool seen_ = false;
  Clock::time_point at_;
};

// A session on the real serial link over the simulator's pty, or on the HID
// link over the simulator's HID transport.
class Rig {
 public:
  explicit Rig(Wire wire) : wire_(wire) {
    if (wire == Wire::kHid) {
      hidTerminal_ = std::make_unique<test::HidTerminal>();
      hidLink_ = std::make_unique<HidLink>(hidTerminal_->device());
      unusedSerial_ =
          std::make_unique<test::ScriptedLink>(test::ScriptedLink::Kind::kSerial, unusedClock_);
      session_ = std::make_unique<DeviceSession>(*unusedSerial_, *hidLink_, RealClock(),
                                                 test::kTerminalVendorId, test::kTerminalProductId);
    } else {
      pty_ = std::make_unique<test::PtyTerminal>();
      unusedHid_ =
          std::make_unique<test::ScriptedLink>(test::ScriptedLink::Kind::kHid, unusedClock_);
      session_ = std::make_unique<DeviceSession>(serialLink_, *unusedHid_, RealClock(),
                                                 test::kTerminalVendorId, test::kTerminalProductId);
    }
    if (wire == Wire::kSerialAdapter) {
      sim::LineModel line = terminal().Line();
      line.latencyTimerMs = 16;
      terminal().SetLine(line);
    }
    received.Clear();
    session_->listener().SetPhaseHook(&PhaseWatch::Hook, &watch);
  }
  ~Rig() {
    session_->listener().SetPhaseHook(nullptr, nullptr);
    session_->Close();
    session_->End();
  }

  bool Open() {
    if (wire_ == Wire::kHid) return session_->Open(ZARQO_LINK_HID, 0) == 1;
    return pty_->ok() && session_->Open(ZARQO_LINK_SERIAL, pty_->comNumber()) == 1;
  }
  sim::TerminalSimulator& terminal() {
    return wire_ == Wire::kHid ? hidTerminal_->terminal : pty_->terminal;
  }
  DeviceSession& session() { return *session_; }

  PhaseWatch watch;

 private:
  Wire wire_;
  test::VirtualClock unusedClock_;
  std::unique_ptr<test::PtyTerminal> pty_;
  SerialLink serialLink_;
  std::unique_ptr<test::HidTerminal> hidTerminal_;
  std::unique_ptr<HidLink> hidLink_;
  std::unique_ptr<test::ScriptedLink> unusedSerial_;
  std::unique_ptr<test::ScriptedLink> unusedHid_;
  std::unique_ptr<DeviceSession> session_;
};

// A track 2 swipe of 236 bytes: 41 ms on the line at 57600 baud, four HID
// reports.
Bytes LongSwipe() {
  std::string track = "z02=;4761739001010119=25122011143804400000?";
  while (track.size() < 236) track += "0123456789";
  track.resize(235);
  track += "?";
  return Bytes(track.begin(), track.end());
}

const std::string kDigits = "12345678901234567";  // an account number's digits

Bytes EntryResultFrame() {
  return sim::FrameOf(sim::Ack(kDigits));
}

// Once it has come, waits a while more for a second callback that would
// split the message.
void ExpectOnce(const Bytes& message, int kind) {
  ASSERT_TRUE(received.WaitFor(1)) << "no callback";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto events = received.Events();
  ASSERT_EQ(events.size(), 1u) << "the message came in " << events.size() << " callbacks";
  EXPECT_EQ(events[0].second, message);
  EXPECT_EQ(events[0].first, kind);
}

enum class Message { kSwipe, kEntryResult };

struct PhaseCase {
  Wire wire;
  Message message;
  ListenerPhase phase;
  unsigned offsetMs;  // after the phase began
};

void PrintTo(const PhaseCase& c, std::ostream* out) {
  *out << WireName(c.wire) << (c.message == Message::kSwipe ? " swipe" : " entry result")
       << (c.phase == ListenerPhase::kReading ? " at " + std::to_string(c.offsetMs) + " ms"
                                              : std::string(" in the pause"));
}

std::string PhaseCaseName(const ::testing::TestParamInfo<PhaseCase>& info) {
  const PhaseCase& c = info.param;
  return WireName(c.wire) + (c.message == Message::kSwipe ? "Swipe" : "EntryResult") +
         (c.phase == ListenerPhase::kReading ? "IdleReadAt" + std::to_string(c.offsetMs) + "ms"
                                             : std::string("Pause"));
}

class ListenerPhases : public ::testing::TestWithParam<PhaseCase> {};

// The message starts at the chosen moment of the pass: early, late and just
// past the end of an idle read, and during the pause between passes.
TEST_P(ListenerPhases, AMessageAtEveryPhaseReachesItsCallbackOnceAndWhole) {
  const PhaseCase& c = GetParam();
  Rig rig(c.wire);
  ASSERT_TRUE(rig.Open());
  const bool swipe = c.message == Message::kSwipe;
  // An idle read lasts until something comes (or, on a device that cannot
  // wait on the wake, a wait after another): the offsets count from the
  // first read's start. The pause between passes follows a message: a first
  // swipe leads into it.
  rig.watch.Arm(ListenerPhase::kReading);
  if (swipe) {
    AddMsrCallback(rig.session(), OnMessage);
    ASSERT_EQ(EnableMsr(rig.session(), ""), 0);
  } else {
    AddPinPadCallback(rig.session(), kSlotAccount, OnMessage);
    ASSERT_EQ(GetAccount(rig.session(), 20, 12, "Card number"), 0);
  }
  Clock::time_point at;
  ASSERT_TRUE(rig.watch.Wait(at));
  if (c.phase == ListenerPhase::kPausing) {
    rig.watch.Arm(ListenerPhase::kPausing);
    ASSERT_TRUE(rig.terminal().Swipe(LongSwipe()));
    ASSERT_TRUE(rig.watch.Wait(at));
    received.Clear();  // the first swipe's callback ran before the pause
  }
  std::this_thread::sleep_until(at + std::chrono::milliseconds(c.offsetMs));
  if (swipe) {
    ASSERT_TRUE(rig.terminal().Swipe(LongSwipe()));
  } else {
    ASSERT_TRUE(rig.terminal().CompletePinEntry(kDigits));
  }
  if (swipe) {
    ExpectOnce(LongSwipe(), MsrEventTrack2);
    EXPECT_EQ(DisableMsr(rig.session()), 0);
  } else {
    ExpectOnce(EntryResultFrame(), PinPadEventResult);
  }
}

std::vector<PhaseCase> PhaseCases() {
  std::vector<PhaseCase> cases;
  for (Wire wire : {Wire::kSerial, Wire::kSerialAdapter, Wire::kHid}) {
    for (Message message : {Message::kSwipe, Message::kEntryResult}) {
      for (unsigned offset : {0u, 100u, 180u, 195u, 199u, 205u}) {
        cases.push_back({wire, message, ListenerPhase::kReading, offset});
      }
      // An entry ends with its first message, so only a swipe meets a pause.
      if (message == Message::kSwipe) cases.push_back({wire, message, ListenerPhase::kPausing, 0});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paced, ListenerPhases, ::testing::ValuesIn(PhaseCases()), PhaseCaseName);

class ListenerPieces : public ::testing::TestWithParam<Wire> {};

// A message sent in pieces 150 ms apart (serial), or in reports 150 ms
// apart (HID), is one message.
TEST_P(ListenerPieces, PiecesUpTo150MsApartAreOneCallback) {
  Rig rig(GetParam());
  ASSERT_TRUE(rig.Open());
  AddMsrCallback(rig.session(), OnMessage);
  ASSERT_EQ(EnableMsr(rig.session(), ""), 0);
  const Bytes swipe = LongSwipe();
  if (GetParam() == Wire::kHid) {
    sim::LineModel line = rig.terminal().Line();
    line.hidIntervalMs = 150;
    rig.terminal().SetLine(line);
    ASSERT_TRUE(rig.terminal().Swipe(swipe));
  } else {
    const size_t piece = swipe.size() / 5 + 1;
    for (size_t at = 0; at < swipe.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const size_t end = std::min(swipe.size(), at + piece);
      rig.terminal().SendRaw(Bytes(swipe.begin() + at, swipe.begin() + end));
    }
  }
  ExpectOnce(swipe, MsrEventTrack2);
  EXPECT_EQ(DisableMsr(rig.session()), 0);
}

// So is a trickle of a byte every 25 ms (serial only: a HID message comes in
// reports).
class ListenerTrickle : public ::testing::TestWithParam<Wire> {};

TEST_P(ListenerTrickle, AByteEvery25MsIsOneCallback) {
  Rig rig(GetParam());
  ASSERT_TRUE(rig.Open());
  AddPinPadCallback(rig.session(), kSlotAccount, OnMessage);
  ASSERT_EQ(GetAccount(rig.session(), 20, 12, "Card number"), 0);
  const Bytes result = EntryResultFrame();
  for (const uint8_t byte : result) {
    rig.terminal().SendRaw(Bytes{byte});
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ExpectOnce(result, PinPadEventResult);
}

std::string WireParamName(const ::testing::TestParamInfo<Wire>& info) {
  return WireName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Paced, ListenerPieces,
                         ::testing::Values(Wire::kSerial, Wire::kSerialAdapter, Wire::kHid),
                         WireParamName);
INSTANTIATE_TEST_SUITE_P(Paced, ListenerTrickle,
                         ::testing::Values(Wire::kSerial, Wire::kSerialAdapter), WireParamName);

// A stop whose reply comes behind a message of the mode it ends: the stop
// gets its own reply, the message its callback.
struct StopCase {
  const char* name;
  Message wait;   // what runs: card-swipe listening or an account entry
  Bytes before;   // what the terminal was sending when the stop's command came
  int kind;       // the event kind the callback gets
  bool directIo;  // the stop is direct I/O (a firmware query), not the wait's own stop
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class StopReplies : public ::testing::TestWithParam<std::tuple<Wire, StopCase>> {};

TEST_P(StopReplies, AStopGetsItsOwnReplyAndTheMessageItsCallback) {
  const Wire wire = std::get<0>(GetParam());
  const StopCase& c = std::get<1>(GetParam());
  Rig rig(wire);
  ASSERT_TRUE(rig.Open());
  if (c.wait == Message::kSwipe) {
    AddMsrCallback(rig.session(), OnMessage);
    ASSERT_EQ(EnableMsr(rig.session(), ""), 0);
  } else {
    AddPinPadCallback(rig.session(), kSlotAccount, OnMessage);
    ASSERT_EQ(GetAccount(rig.session(), 20, 12, "Card number"), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.terminal().SendBeforeNextReply(c.before);

  const auto start = Clock::now();
  if (c.directIo) {
    uint8_t data[1100] = {0x78, 0x46, 0x01};
    int length = 3;
    ASSERT_EQ(DirectIo(rig.session(), data, &length), 0);
    const std::string firmware = rig.terminal().State().firmwareVersion;
    EXPECT_EQ(Bytes(data, data + length), sim::Ack(firmware));
  } else if (c.wait == Message::kSwipe) {
    EXPECT_EQ(DisableMsr(rig.session()), 0);
  } else {
    EXPECT_EQ(CancelPin(rig.session()), 0);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ExpectOnce(c.before, c.kind);
}

std::vector<StopCase> StopCases() {
  const Bytes swipe = LongSwipe();
  return {
      {"SwipeBeforeTheDisable", Message::kSwipe, swipe, MsrEventTrack2, false},
      {"FramedSwipeBeforeTheDisable", Message::kSwipe, sim::FrameOf(Bytes{0x7A, 0x31, 0x32}),
       MsrEventFramed, false},
      {"EntryResultBeforeTheCancel", Message::kEntryResult, EntryResultFrame(), PinPadEventResult,
       false},
      {"CancelKeyBeforeTheCancel", Message::kEntryResult, sim::FrameOf(sim::Nak(0x1900)),
       PinPadEventCancelKey, false},
      {"SwipeBeforeDirectIo", Message::kSwipe, swipe, MsrEventTrack2, true},
      {"EntryResultBeforeDirectIo", Message::kEntryResult, EntryResultFrame(), PinPadEventResult,
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Paced, StopReplies,
                         ::testing::Combine(::testing::Values(Wire::kSerial, Wire::kSerialAdapter,
                                                              Wire::kHid),
                                            ::testing::ValuesIn(StopCases())),
                         [](const ::testing::TestParamInfo<std::tuple<Wire, StopCase>>& info) {
                           return WireName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// A stop that comes while a message is still arriving: the listener's read
// under way ends with the message whole (it stops waiting only at a gap),
// and the stop then gets its own reply.
TEST(ListenerHandOverPhase, AStopDuringAMessageLetsItArriveWhole) {
  for (Wire wire : {Wire::kSerial, Wire::kSerialAdapter, Wire::kHid}) {
    SCOPED_TRACE(WireName(wire));
    Rig rig(wire);
    ASSERT_TRUE(rig.Open());
    AddMsrCallback(rig.session(), OnMessage);
    rig.watch.Arm(ListenerPhase::kReading);
    ASSERT_EQ(EnableMsr(rig.session(), ""), 0);
    Clock::time_point at;
    ASSERT_TRUE(rig.watch.Wait(at));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well into the idle read
    std::thread sender([&] { rig.terminal().Swipe(LongSwipe()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // a third of it out
    EXPECT_EQ(DisableMsr(rig.session()), 0);
    sender.join();
    ExpectOnce(LongSwipe(), MsrEventTrack2);
  }
}

// A stop called while the listener's callback waits for the stopping thread
// (as a binding that runs callbacks on the application's own thread does at
// exit): the stop ends with its own reply and does not wait for that callback,
// whatever came before its reply.
std::mutex heldCallbackMutex;
std::condition_variable heldCallbackReleased;
bool heldCallbackInside = false;
bool heldCallbackRelease = false;

void HoldingCallback(int, const unsigned char*, int) {
  std::unique_lock<std::mutex> lock(heldCallbackMutex);
  heldCallbackInside = true;
  heldCallbackReleased.notify_all();
  heldCallbackReleased.wait(lock, [] { return heldCallbackRelease; });
}

TEST(ListenerHandOverPhase, AStopDoesNotWaitForACallbackWaitingForIt) {
  Rig rig(Wire::kSerial);
  ASSERT_TRUE(rig.Open());
  {
    std::lock_guard<std::mutex> guard(heldCallbackMutex);
    heldCallbackInside = heldCallbackRelease = false;
  }
  AddMsrCallback(rig.session(), HoldingCallback);
  ASSERT_EQ(EnableMsr(rig.session(), ""), 0);
  ASSERT_TRUE(rig.terminal().Swipe(LongSwipe()));
  {
    std::unique_lock<std::mutex> lock(heldCallbackMutex);
    ASSERT_TRUE(heldCallbackReleased.wait_for(lock, std::chrono::seconds(10),
                                              [] { return heldCallbackInside; }));
  }
  rig.terminal().SendBeforeNextReply(LongSwipe());
  auto stop = std::async(std::launch::async, [&] { return DisableMsr(rig.session()); });
  const bool ended = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> guard(heldCallbackMutex);
    heldCallbackRelease = true;
  }
  heldCallbackReleased.notify_all();
  ASSERT_TRUE(ended) << "the stop waited for the callback";
  EXPECT_EQ(stop.get(), 0);
}

}  // namespace
}  // namespace zarqo
