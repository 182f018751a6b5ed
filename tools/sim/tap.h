// The wire tap: a COM port for the library on a pseudo-terminal (the same
// claim as the simulator's), forwarding every byte unchanged both ways to a
// real serial device, and showing what passed: each frame with its command
// name or answer code, masked as the simulator's trace masks commands, by
// what a frame from the terminal may carry (tap_masking.h) and by what looks
// like card data whatever it may carry (card_data_shapes.h), and bytes that
// were no frame with their timing. It can record the session as JSON lines
// (recording.h) for the simulator's replay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pty_transport.h"
#include "recording.h"
#include "serial_device.h"
#include "tap_masking.h"
#include "wire_scanner.h"

namespace zarqo::sim {

struct TapOptions {
  std::string devicePath;
  LineSettings line;
  // Empty: no recording. Otherwise a new file of mode 0600 replaces it (an
  // existing file is never written into).
  std::string recordPath;
  // Card data and PIN-pad results in the recording in full; for test cards only.
  bool unmaskedForTestCards = false;
};

class Tap : public WirePeer {
 public:
  using Printer = std::function<void(const std::string& line)>;
  Tap(TapOptions options, Printer print);
  ~Tap() override;  // Stop()
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Opens the device, the recording and the pseudo-terminal, and starts
  // forwarding. False with the reason in *error.
  bool Start(std::string* error);
  // Makes linkPath (a COMn link) point at the library's side.
  bool Link(const std::string& linkPath) { return pty_.CreateSymlink(linkPath); }
  int LinkFreeComPort(const std::function<std::string(int)>& pathOfPort) {
    return pty_.LinkFreeComPort(pathOfPort);
  }
  const std::string& SlavePath() const { return pty_.SlavePath(); }

  // Waits until the device is gone (true) or the time is up (false).
  bool WaitUntilDeviceGone(unsigned timeoutMs);
  // Why forwarding ended, when the device went away.
  std::string EndReason() const;
  // Stops forwarding, shows what was still pending, closes everything and
  // gives up the COM port.
  void Stop();

  // WirePeer: the library's side.
  void SetSender(Sender sender) override;
  void SetHangup(std::function<void()> hangup) override;
  void Receive(const uint8_t* bytes, size_t count) override;

 private:
  void DeviceLoop();
  bool WriteToDevice(const uint8_t* bytes, size_t count);
  void DeviceGone(const std::string& reason);
  double Now() const;
  // Bytes that passed one way; the pieces they complete are shown.
  void Scan(bool toTerminal, const uint8_t* bytes, size_t count);
  // Shows what waited long enough, or everything once the line has ended.
  void Flush(double now, bool everything);
  // Shows and records what the scanner of one direction completed (lock held).
  void Show(bool toTerminal, const std::vector<WirePiece>& pieces);
  void ShowFrame(bool toTerminal, const WirePiece& piece);
  void ShowOther(bool toTerminal, const WirePiece& piece);
  void Emit(const WirePiece& piece, const std::string& line, RecordedEvent event);

  TapOptions options_;
  Printer print_;
  PtyTransport pty_;
  int deviceFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread deviceReader_;
  std::FILE* record_ = nullptr;
  std::string recordTemporary_;  // the new recording until Start renames it
  std::chrono::steady_clock::time_point start_;

  std::mutex sendMutex_;
  Sender toHost_;

  std::mutex showMutex_;  // one line at a time, scanners and the decoding state
  WireScanner fromHost_;
  WireScanner fromTerminal_;
  bool awaitingReply_ = false;
  Bytes lastCommand_;
  TapMasking masking_;

  mutable std::mutex stateMutex_;
  std::condition_variable gone_;
  std::string endReason_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace zarqo::sim
