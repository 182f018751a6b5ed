// The terminal simulator behind each of the library's two ways in, for tests
// that let a misbehaving terminal loose on the library: on a real
// pseudo-terminal reached through a COM number, and on the simulator's HID
// transport. Both feed the simulator from a thread of their own, so a delay
// it is told to make never holds up the host's write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "hid_transport.h"
#include "pty_transport.h"
#include "support/com_port.h"
#include "terminal.h"

namespace zarqo::test {

constexpr uint16_t kTerminalVendorId = 0x1D5F;
constexpr uint16_t kTerminalProductId = 0x0100;

// The simulator on a pty; comNumber() is what Zarqo_Open(1, n) opens.
class PtyTerminal {
 public:
  PtyTerminal();  // check ok()
  ~PtyTerminal();

  bool ok() const { return com_ != nullptr && com_->number() != 0; }
  int comNumber() const { return com_ ? com_->number() : 0; }
  // The master side closed: the port hangs up under the library.
  void HangUp() { transport_.HangUp(); }
  // The slave's path now (another one after a replug with a new path).
  const std::string& SlavePath() const { return transport_.SlavePath(); }
  const std::string& comLink() const { return com_->linkPath(); }

  sim::TerminalSimulator terminal;

 private:
  sim::PtyTransport transport_{terminal};
  std::unique_ptr<ComPort> com_;
};

// The simulator on the HID transport, answering from its own thread.
class HidTerminal {
 public:
  HidTerminal();
  ~HidTerminal();

  HidDevice& device() { return transport_; }
  std::string Path() const { return transport_.Path(); }
  // Unplugged: every transfer fails and the search finds nothing.
  void SetPresent(bool present) { transport_.SetPresent(present); }

  sim::TerminalSimulator terminal;

 private:
  void Feed();

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<sim::Bytes> fromHost_;
  bool stopping_ = false;
  sim::HidTransport transport_;
  std::thread feeder_;
};

// Threads of this process (/proc/self/task).
int ThreadCount();

}  // namespace zarqo::test
