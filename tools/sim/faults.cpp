// The fault modes: which reply a fault replaces, damages or delays, and how
// the damaged reply goes out.
#include <algorithm>
#include <chrono>
#include <thread>

#include "terminal.h"
#include "terminal_parts.h"

namespace zarqo::sim {
namespace {

void SleepMs(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

const char* FaultName(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::kOff:
      return "off";
    case Fault::Kind::kSilent:
      return "silent";
    case Fault::Kind::kDelay:
      return "delay";
    case Fault::Kind::kSplit:
      return "split";
    case Fault::Kind::kGarbage:
      return "garbage";
    case Fault::Kind::kNak:
      return "nak";
    case Fault::Kind::kStale:
      return "stale";
    case Fault::Kind::kHangup:
      return "hangup";
    case Fault::Kind::kDrop:
      return "drop";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a kind left out.
  return "?";
}

void TerminalSimulator::SetFault(const Fault& fault) {
  // A fault set while a reply is on its way does not alter that reply, which works from the copy
  // TakeFault returned.
  std::lock_guard<std::mutex> guard(mutex_);
  fault_ = fault;
}

// The fault for this command; a one-shot fault (and a drop) ends with it.
Fault TerminalSimulator::TakeFault() {
  // Copied before the reset, so the caller still acts on a fault that has just ended. The caller
  // must hold mutex_.
  const Fault fault = fault_;
  if (fault.once || fault.kind == Fault::Kind::kDrop) fault_ = Fault{};
  return fault;
}

// True when the fault takes the place of the terminal's answer.
bool TerminalSimulator::FaultAnswers(const Fault& fault, Lock& lock) {
  switch (fault.kind) {
    case Fault::Kind::kSilent:
    case Fault::Kind::kDrop:
      return true;
    case Fault::Kind::kNak: {
      const Bytes reply = Nak(fault.status);
      Send(FrameOf(reply), true, lock);
      Trace("->", reply);
      return true;
    }
    default:
      return false;
  }
}

Bytes TerminalSimulator::DamagedFrame(const Fault& fault, Bytes frame) {
  switch (fault.kind) {
    case Fault::Kind::kGarbage:
      // The real frame is discarded entirely.
      frame = {0xA5, 0x5A, 0xFF, 0x00, 0x13, 0x37, 0x7E, 0x81, 0x42};
      break;
    case Fault::Kind::kStale: {
      static const Bytes kStale = {0x15, 0x6A, 0x00, 0x7F, 0x95, 0x03};  // tail of an old reply
      // The genuine frame follows intact behind these six bytes, so a reader must skip them to
      // find it.
      frame.insert(frame.begin(), kStale.begin(), kStale.end());
      break;
    }
    default:
      break;
  }
  return frame;
}

// Under the terminal's lock, as Send. A delay is the terminal still working
// on the command: the lock is let go meanwhile, so that the terminal's state
// can be read and changed; nothing it is told to send in that time goes out
// in the middle of the reply. A terminal that lost its power while the reply
// waited (unplugged, rebooted) never sends the rest of it.
void TerminalSimulator::SendReply(const Fault& fault, const Bytes& frame, Lock& lock) {
  const unsigned powered = powerCycles_.load();
  if (fault.kind == Fault::Kind::kDelay) {
    lock.unlock();
    SleepMs(fault.delayMs);
    lock.lock();
  }
  {
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (powerCycles_.load() != powered) {
    } else if (fault.kind == Fault::Kind::kSplit && fault.chunkBytes > 0) {
      for (size_t at = 0; at < frame.size() && powerCycles_.load() == powered;
           at += fault.chunkBytes) {
        if (at > 0) SleepMs(fault.gapMs);
        const size_t n = std::min(fault.chunkBytes, frame.size() - at);
        if (sender_) sender_(frame.data() + at, n);
      }
    } else if (fault.kind == Fault::Kind::kHangup) {
      if (sender_) sender_(frame.data(), frame.size() / 2);
      if (hangup_) hangup_();
    } else if (sender_) {
      sender_(frame.data(), frame.size());
    }
  }
  ++counters_.repliesSent;
}

}  // namespace zarqo::sim
