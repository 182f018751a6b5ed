// The replay terminal on recordings with many messages: commands arrive
// while earlier answers still wait their turn, so the queue grows under the
// sending thread's wait (the sanitizer builds run this too). And recordings
// whose times no clock can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "recording.h"
#include "replay.h"
#include "terminal.h"
#include "wire_scanner.h"

namespace zarqo {
namespace {

using sim::Bytes;
using sim::RecordedEvent;

RecordedEvent Event(double seconds, RecordedEvent::Type type, const Bytes& bytes) {
  RecordedEvent event;
  event.seconds = seconds;
  event.toTerminal = type == RecordedEvent::Type::kCommand;
  event.type = type;
  event.bytes = bytes;
  event.length = bytes.size();
  return event;
}

// A command, its reply, then `messages` frames the terminal sent unasked,
// the first `after` seconds after the command, then `gap` seconds apart,
// each naming its exchange and number.
void AddExchange(std::vector<RecordedEvent>& recording, uint8_t exchange, size_t messages,
                 double after, double gap) {
  const double start = recording.empty() ? 0 : recording.back().seconds;
  recording.push_back(Event(start, RecordedEvent::Type::kCommand, {0x78, 0x46, 0x01, exchange}));
  recording.push_back(Event(start, RecordedEvent::Type::kReply, {0x06, exchange}));
  for (size_t i = 0; i < messages; ++i) {
    recording.push_back(
        Event(start + after + gap * static_cast<double>(i), RecordedEvent::Type::kMessage,
              {0x06, exchange, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  }
}

// What the replay sent, cut into frames.
class Received {
 public:
  sim::Sender Sender() {
    return [this](const uint8_t* bytes, size_t count) {
      std::lock_guard<std::mutex> guard(mutex_);
      for (sim::WirePiece& piece : scanner_.Add(bytes, count, 0)) {
        if (piece.kind == sim::WirePiece::Kind::kFrame) frames_.push_back(std::move(piece.bytes));
      }
      arrived_.notify_all();
    };
  }
  std::vector<Bytes> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= count; });
    return frames_;
  }
  // Waits for the reply of an exchange (a frame of two bytes).
  bool WaitForReply(uint8_t exchange) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(frames_.begin(), frames_.end(), Bytes{0x06, exchange}) != frames_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  sim::WireScanner scanner_;
  std::vector<Bytes> frames_;
};

void SendCommand(sim::ReplayTerminal& replay, uint8_t exchange) {
  const Bytes frame = sim::FrameOf({0x78, 0x46, 0x01, exchange});
  replay.Receive(frame.data(), frame.size());
}

// Each command comes once the one before has its reply, while the sending
// thread waits for that one's first message: the queue it waits on grows.
TEST(Replay, ManyMessagesQueuedWhileTheSenderWaitsAllArriveInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> messages;  // per exchange
    double gap;
  };
  const Case cases[] = {
      {"a few, then many", {4, 600}, 0.001},
      {"growing", {1, 8, 64, 512}, 0.001},
      {"many each", {200, 200, 200}, 0.0005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordedEvent> recording;
    size_t total = 0;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      AddExchange(recording, static_cast<uint8_t>(i), c.messages[i], 0.3, c.gap);
      total += 1 + c.messages[i];
    }
    Received received;
    sim::ReplayTerminal replay(recording, false, nullptr);
    replay.SetSender(received.Sender());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      SendCommand(replay, static_cast<uint8_t>(i));
      ASSERT_TRUE(received.WaitForReply(static_cast<uint8_t>(i)));
    }
    const std::vector<Bytes> frames = received.WaitFor(total);
    ASSERT_EQ(frames.size(), total);
    EXPECT_EQ(replay.Unmatched(), 0u);

    // Exchanges interleave by due time; within each, the reply comes first
    // and the messages follow in their recorded order.
    std::vector<long> next(c.messages.size(), -1);
    for (const Bytes& frame : frames) {
      ASSERT_GE(frame.size(), 2u);
      ASSERT_LT(frame[1], c.messages.size());
      const long number = frame.size() == 2 ? -1 : (frame[2] << 8 | frame[3]);
      EXPECT_EQ(number, next[frame[1]]) << "exchange " << int{frame[1]};
      next[frame[1]] = number + 1;
    }
  }
}

// A time far beyond any clock's reach is waited for as a day: the reply
// before it comes, it does not, and the replay stops at once all the same.
TEST(Replay, TimesBeyondTheClockAreClamped) {
  EXPECT_EQ(sim::RecordedDelay(0, 0.25), std::chrono::milliseconds(250));
  EXPECT_EQ(sim::RecordedDelay(1, 0.5), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(sim::RecordedDelay(0, std::nan("")), std::chrono::steady_clock::duration::zero());
  for (double far : {1e10, 1e300, std::numeric_limits<double>::max()}) {
    EXPECT_EQ(sim::RecordedDelay(0, far), std::chrono::hours(24)) << far;
  }

  std::vector<RecordedEvent> recording;
  AddExchange(recording, 0, 0, 0, 0);
  recording.push_back(Event(1e300, RecordedEvent::Type::kMessage, {0x06, 0x00, 0x00, 0x00}));
  Received received;
  {
    sim::ReplayTerminal replay(recording, false, nullptr);
    replay.SetSender(received.Sender());
    SendCommand(replay, 0);
    EXPECT_EQ(received.WaitFor(1).size(), 1u);
  }

  // Such times survive a recording's round trip.
  for (double far : {1e300, std::numeric_limits<double>::max()}) {
    recording.back().seconds = far;
    std::istringstream in(sim::RecordLine(recording.back()) + "\n");
    std::vector<RecordedEvent> events;
    std::string error;
    ASSERT_TRUE(sim::ReadRecording(in, events, &error)) << error;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_DOUBLE_EQ(events[0].seconds, far);
  }
}

}  // namespace
}  // namespace zarqo
