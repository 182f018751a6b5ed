// The terminal's core: frame reassembly, dispatch to the subsystems, sending,
// and the state the transports and tests read.
#include "terminal.h"

#include <chrono>
#include <sstream>

#include "protocol/codec.h"
#include "terminal_parts.h"
#include "wire_scanner.h"

namespace zarqo::sim {
namespace {

// Bounds what Receive keeps while no whole frame has come, so that a stray STX that never
// completes a frame cannot make pending_ grow without end.
constexpr size_t kPendingLimit = 4 * zarqo::kBufferSize;

}  // namespace

TerminalSimulator::TerminalSimulator(TerminalState initial) : state_(std::move(initial)) {}

// Taking sendMutex_ makes a swap wait for a send in progress: once this returns, Send no longer
// runs the old sender.
void TerminalSimulator::SetSender(Sender sender) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  sender_ = std::move(sender);
}

void TerminalSimulator::SetHangup(std::function<void()> hangup) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  hangup_ = std::move(hangup);
}

void TerminalSimulator::SetPublicKey(const Bytes& modulus, const Bytes& exponent) {
  std::lock_guard<std::mutex> guard(mutex_);
  modulus_ = modulus;
  exponent_ = exponent;
}

// Each pass either takes out one frame and answers it, or trims the leftovers and returns; two
// frames in one call are thus answered in order, and half a frame waits for the next call. The
// search restarts from offset 0 every time because Answer may release the mutex while sending, and
// pending_ may have changed by then.
void TerminalSimulator::Receive(const uint8_t* bytes, size_t count) {
  Lock lock(mutex_);
  counters_.bytesReceived += count;
  pending_.insert(pending_.end(), bytes, bytes + count);
  for (;;) {
    size_t start = 0;
    size_t frameLength = 0;
    for (; start < pending_.size(); ++start) {
      frameLength = WholeFrameAt(pending_, start);
      if (frameLength != 0) break;
    }
    if (frameLength == 0) {
      // Keep what may still become a frame: from the first STX on, bounded.
      size_t keepFrom = 0;
      while (keepFrom < pending_.size() && pending_[keepFrom] != zarqo::kStx) ++keepFrom;
      // Gives up the oldest bytes, STX included: with the STX at 10 and kPendingLimit + 50 bytes
      // held, keepFrom becomes 50. Without any STX, keepFrom is already the full size and
      // everything goes.
      if (pending_.size() - keepFrom > kPendingLimit) keepFrom = pending_.size() - kPendingLimit;
      counters_.bytesSkipped += keepFrom;
      pending_.erase(pending_.begin(), pending_.begin() + keepFrom);
      return;
    }
    counters_.bytesSkipped += start;
    // Three bytes come before the payload (STX and the length) and three after it (LRC, SUM, ETX),
    // so a 9-byte frame yields 3.
    const Bytes payload(pending_.begin() + start + 3, pending_.begin() + start + frameLength - 3);
    // Must come before Answer, which can let go of the mutex: another Receive would otherwise find
    // the same frame again.
    pending_.erase(pending_.begin(), pending_.begin() + start + frameLength);
    Answer(payload, lock);
  }
}

void TerminalSimulator::Answer(const Bytes& command, Lock& lock) {
  ++counters_.framesReceived;
  commands_.push_back(command);
  commandArrived_.notify_all();
  Trace("<-", command);

  if (std::chrono::steady_clock::now() < silentUntil_) return;  // still starting up
  const Fault fault = TakeFault();
  if (FaultAnswers(fault, lock)) return;

  const Bytes reply = Dispatch(command);
  if (!beforeNextReply_.empty()) {
    Bytes before;
    before.swap(beforeNextReply_);
    Send(before, false, lock);
    TraceCardData(before, "message before the reply");
  }
  SendReply(fault, DamagedFrame(fault, FrameOf(reply)), lock);
  TraceReply(command, reply);
  if (!afterNextReply_.empty()) {
    Bytes after;
    after.swap(afterNextReply_);
    Send(after, false, lock);
    TraceCardData(after, "message after the reply");
  }
}

// The terminal's lock stays held across the write: what it sends next (a
// swipe typed on seeing the reply's trace line, say) goes out after it, as a
// terminal answers a command before it sends anything else.
void TerminalSimulator::Send(Bytes bytes, bool reply, Lock& lock) {
  (void)lock;
  {
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (sender_) sender_(bytes.data(), bytes.size());
  }
  if (reply) {
    ++counters_.repliesSent;
  } else {
    ++counters_.unsolicitedSent;
  }
}

// The size check lets the subsystems read c[0] and c[1] unchecked; anything further they must
// check themselves. The first byte picks the subsystem: 78 46 01 goes to DeviceCommand.
Bytes TerminalSimulator::Dispatch(const Bytes& c) {
  if (c.size() < 2) return Nak(kStatusUnknownTask);
  switch (c[0]) {
    case 0x78:
      return DeviceCommand(c);
    case 0x75:
      return PinPadCommand(c);
    case 0x72:
      return CardCommand(c);
    case 0x73:
      return MsrCommand(c);
    default:
      return Nak(kStatusUnknownTask);
  }
}

void TerminalSimulator::SendRaw(const Bytes& bytes) {
  Lock lock(mutex_);
  Send(bytes, false, lock);
}

void TerminalSimulator::SendBeforeNextReply(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  beforeNextReply_ = bytes;
}

void TerminalSimulator::SendAfterNextReply(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  afterNextReply_ = bytes;
}

void TerminalSimulator::SendFrame(const Bytes& payload) {
  Lock lock(mutex_);
  Send(FrameOf(payload), false, lock);
  TraceCardData(payload, "frame");
}

void TerminalSimulator::SetLine(const LineModel& line) {
  std::lock_guard<std::mutex> guard(lineMutex_);
  line_ = line;
}

LineModel TerminalSimulator::Line() const {
  std::lock_guard<std::mutex> guard(lineMutex_);
  return line_;
}

TerminalState TerminalSimulator::State() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

Fault TerminalSimulator::CurrentFault() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return fault_;
}

Counters TerminalSimulator::GetCounters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counters_;
}

std::vector<Bytes> TerminalSimulator::Commands() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return commands_;
}

// Counts all commands since the last ClearCommands, not since this call: with two already
// recorded, waiting for 2 returns at once.
bool TerminalSimulator::WaitForCommands(size_t count, unsigned timeoutMs) const {
  Lock lock(mutex_);
  return commandArrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return commands_.size() >= count; });
}

void TerminalSimulator::ClearCommands() {
  std::lock_guard<std::mutex> guard(mutex_);
  commands_.clear();
}

std::string TerminalSimulator::Describe() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  out << "serial number: " << state_.serialNumber << "\n"
      << "date and time: " << HexOf(state_.dateTime) << "\n"
      << "idle time: " << state_.idleTime << "\n"
      << "display: " << state_.displayText << "\n"
      << "beeps: " << state_.beeps.size() << ", sleeps: " << state_.sleeps
      << ", reboots: " << state_.reboots << ", hang-ups: " << state_.hangUps << "\n"
      << "Bluetooth address: " << HexOf(state_.bluetoothAddress) << "\n"
      << "MSR format: " << static_cast<char>(state_.msrFormat)
      << ", swipe listening: " << (state_.swipeListening ? "on" : "off") << "\n"
      << "PIN length: " << state_.pinMinimum << ".." << state_.pinMaximum
      << ", entry: " << PinEntryName(state_.entry) << "\n"
      << "card: " << (state_.cardInserted ? "inserted" : "none")
      << (state_.cardPowered ? ", powered" : "") << "\n"
      << "fault: " << FaultName(fault_.kind) << (fault_.once ? " (next command)" : "") << "\n"
      << "line: " << DescribeLine(Line()) << "\n"
      << "frames received: " << counters_.framesReceived << ", replies: " << counters_.repliesSent
      << ", unsolicited: " << counters_.unsolicitedSent
      << ", bytes skipped: " << counters_.bytesSkipped << "\n";
  return out.str();
}

}  // namespace zarqo::sim
