// A terminal that answers from a recording (recording.h): each command the
// library sends gets the reply the recording holds for the same command, in
// the recording's order, after the delay it had; what the terminal sent
// unasked after that command (swipes, entry results) follows at its recorded
// offset. A command the recording does not hold gets NAK 6900 and is reported.
// Masked commands match on the bytes the recording kept and their length.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"
#include "wire_peer.h"
#include "wire_scanner.h"

namespace zarqo::sim {

// How long after the event at fromSeconds the one at toSeconds came, on the
// steady clock: 0 for an earlier one, at most a day for any later one.
std::chrono::steady_clock::duration RecordedDelay(double fromSeconds, double toSeconds);

class ReplayTerminal : public WirePeer {
 public:
  using Reporter = std::function<void(const std::string& line)>;
  // fast: replies at once and messages shortly after, instead of on time.
  ReplayTerminal(std::vector<RecordedEvent> recording, bool fast, Reporter report);
  ~ReplayTerminal() override;

  void SetSender(Sender sender) override;
  void SetHangup(std::function<void()> hangup) override;
  void Receive(const uint8_t* bytes, size_t count) override;

  size_t Unmatched() const;  // commands answered with NAK 6900 so far

 private:
  struct Exchange {
    const RecordedEvent* command;
    std::vector<const RecordedEvent*> answers;  // what followed it, in order
  };
  struct Scheduled {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };
  void Answer(const Bytes& command);
  void Schedule(const Exchange& exchange);
  void SendLoop();

  std::vector<RecordedEvent> recording_;
  std::vector<Exchange> exchanges_;
  bool fast_;
  Reporter report_;
  WireScanner scanner_;  // only for cutting commands out of the host's bytes
  size_t next_ = 0;      // the first exchange not answered yet

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Scheduled> queue_;  // in due order
  Sender sender_;
  size_t unmatched_ = 0;
  bool stopping_ = false;
  std::thread sendThread_;
};

}  // namespace zarqo::sim
