// The terminal simulator on a pseudo-terminal, reached as a COM port by a
// session on the real serial link.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.h"
#include "hid_transport.h"
#include "link/hid_link.h"
#include "link/serial_link.h"
#include "pty_transport.h"
#include "session/session.h"
#include "terminal.h"

namespace zarqo::bench {

// A different COM number per process, so that two runs never share a port.
inline int BenchComPort() {
  return 50 + static_cast<int>(getpid() % 50);
}

struct SerialTerminal {
  sim::TerminalSimulator terminal{PoweredCard()};
  sim::PtyTransport pty{terminal};
  SerialLink serial;
  CannedHidDevice unusedDevice;
  HidLink unusedHid{unusedDevice};
  DeviceSession session{serial, unusedHid, RealClock(), kVendorId, kProductId};
  bool ready = false;

  SerialTerminal() {
    const int port = BenchComPort();
    const std::string folder = ZARQO_BENCH_COM_DIR;
    ::mkdir(folder.c_str(), 0755);  // the COM port folder; it may exist already
    const std::string link = folder + "COM" + std::to_string(port);
    ready = pty.Start() && pty.CreateSymlink(link) && session.Open(ZARQO_LINK_SERIAL, port) == 1;
  }
  ~SerialTerminal() { session.Close(); }

  static sim::TerminalState PoweredCard() {
    sim::TerminalState state;
    state.cardInserted = true;
    state.cardPowered = true;
    return state;
  }
};

// The simulator behind its HID transport (reports paced at the line model's
// interval, 1 ms), on the real HID link.
struct SimHidTerminal {
  sim::TerminalSimulator terminal{SerialTerminal::PoweredCard()};
  sim::HidTransport transport{
      kVendorId, kProductId, [this](const uint8_t* bytes, size_t length) { Queue(bytes, length); }};
  HidLink hid{transport};
  SerialLink unusedSerial;
  DeviceSession session{unusedSerial, hid, RealClock(), kVendorId, kProductId};
  bool ready = false;

  SimHidTerminal() {
    terminal.SetSender(
        [this](const uint8_t* bytes, size_t count) { transport.Send(bytes, count); });
    transport.SetPacedBy(&terminal);
    feeder_ = std::thread([this] { Feed(); });
    ready = session.Open(ZARQO_LINK_HID, 0) == 1;
  }
  ~SimHidTerminal() {
    session.Close();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_one();
    feeder_.join();
    terminal.SetSender(nullptr);
  }

 private:
  void Queue(const uint8_t* bytes, size_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fromHost_.emplace_back(bytes, bytes + length);
    }
    arrived_.notify_one();
  }
  void Feed() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      arrived_.wait(lock, [this] { return stopping_ || !fromHost_.empty(); });
      if (stopping_) return;
      const sim::Bytes bytes = std::move(fromHost_.front());
      fromHost_.pop_front();
      lock.unlock();
      terminal.Receive(bytes.data(), bytes.size());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<sim::Bytes> fromHost_;
  bool stopping_ = false;
  std::thread feeder_;
};

}  // namespace zarqo::bench
