/*
 * Plays a recorded session back to the host. The constructor groups the recording into exchanges,
 * each a command with the terminal events that followed it. Receive cuts the host's bytes into
 * frames, and Answer looks each one up and puts the bytes to send, with their due times, into
 * queue_. A separate thread running SendLoop hands them to the sender. mutex_ guards the queue,
 * sender and counter shared by the two sides.
 */
#include "replay.h"

#include <algorithm>

#include "terminal_parts.h"

namespace zarqo::sim {
namespace {

// In fast mode what came unasked still waits a little: sent together with
// its reply, a message would make the reply read as unfinished.
constexpr auto kFastMessageGap = std::chrono::milliseconds(100);
// A recording may hold any time; a longer wait than this is no session's.
constexpr double kLongestDelaySeconds = 24 * 60 * 60;

// Masked commands keep only a prefix, and std::equal compares just that: with 3 of 10 bytes kept,
// any 10-byte command starting with those 3 matches.
bool Matches(const RecordedEvent& recorded, const Bytes& command) {
  if (recorded.length != command.size()) return false;
  return std::equal(recorded.bytes.begin(), recorded.bytes.end(), command.begin());
}

Bytes WireBytes(const RecordedEvent& event) {
  const Bytes bytes = ReplayBytes(event);
  const bool frame =
      event.type == RecordedEvent::Type::kReply || event.type == RecordedEvent::Type::kMessage;
  return frame ? FrameOf(bytes) : bytes;
}

}  // namespace

std::chrono::steady_clock::duration RecordedDelay(double fromSeconds, double toSeconds) {
  // Written so that NaN gives 0 too.
  double seconds = toSeconds - fromSeconds;
  if (!(seconds > 0)) seconds = 0;
  // Capped before the cast, so a huge or infinite value cannot overflow the clock's ticks.
  if (seconds > kLongestDelaySeconds) seconds = kLongestDelaySeconds;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

ReplayTerminal::ReplayTerminal(std::vector<RecordedEvent> recording, bool fast, Reporter report)
    : recording_(std::move(recording)), fast_(fast), report_(std::move(report)) {
  // Exchanges point into recording_, which must not change afterwards. Terminal events before the
  // first command belong to no exchange and are dropped.
  for (const RecordedEvent& event : recording_) {
    if (event.toTerminal) {
      if (event.type == RecordedEvent::Type::kCommand) exchanges_.push_back({&event, {}});
    } else if (!exchanges_.empty()) {
      exchanges_.back().answers.push_back(&event);
    }
  }
  sendThread_ = std::thread([this] { SendLoop(); });
}

ReplayTerminal::~ReplayTerminal() {
  {
    // Set under the lock, so SendLoop cannot miss the wake between testing stopping_ and waiting.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  sendThread_.join();
}

void ReplayTerminal::SetSender(Sender sender) {
  std::lock_guard<std::mutex> guard(mutex_);
  sender_ = std::move(sender);
}

void ReplayTerminal::SetHangup(std::function<void()>) {}

void ReplayTerminal::Receive(const uint8_t* bytes, size_t count) {
  for (const WirePiece& piece : scanner_.Add(bytes, count, 0)) {
    if (piece.kind == WirePiece::Kind::kFrame) Answer(piece.bytes);
  }
}

size_t ReplayTerminal::Unmatched() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return unmatched_;
}

void ReplayTerminal::Answer(const Bytes& command) {
  // The search only goes forward: with next_ at 2 and a match at 4, next_ becomes 5 and exchanges
  // 2 and 3 are passed over for good. Without a match next_ stays.
  for (size_t i = next_; i < exchanges_.size(); ++i) {
    if (Matches(*exchanges_[i].command, command)) {
      next_ = i + 1;
      Schedule(exchanges_[i]);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++unmatched_;
    queue_.push_back({std::chrono::steady_clock::now(), FrameOf(Nak(kStatusUnknownTask))});
  }
  wake_.notify_all();
  if (report_) report_("replay: no recorded answer for " + HexOf(command) + " (sent NAK 6900)");
}

void ReplayTerminal::Schedule(const Exchange& exchange) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(mutex_);
  auto previous = now;
  for (const RecordedEvent* answer : exchange.answers) {
    auto due = now + RecordedDelay(exchange.command->seconds, answer->seconds);
    // A reply followed by two messages is due at now, now + 100 ms and now + 200 ms.
    if (fast_) due = answer->type == RecordedEvent::Type::kReply ? now : previous + kFastMessageGap;
    previous = due;
    queue_.push_back({due, WireBytes(*answer)});
  }
  // Entries of earlier exchanges may still be waiting, so the new ones are merged by time; stable,
  // to keep recorded order when times are equal.
  std::stable_sort(queue_.begin(), queue_.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
  wake_.notify_all();
}

void ReplayTerminal::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // A copy: Schedule may grow the queue, moving its entries, while the
    // wait has the lock released.
    const auto due = queue_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // Back to the top after any wake, since an earlier entry may now be in front.
      wake_.wait_until(lock, due);
      continue;
    }
    Scheduled next = std::move(queue_.front());
    queue_.erase(queue_.begin());
    // Called with mutex_ held, so the sender must not call back into anything here that locks it.
    if (sender_) sender_(next.bytes.data(), next.bytes.size());
  }
}

}  // namespace zarqo::sim
