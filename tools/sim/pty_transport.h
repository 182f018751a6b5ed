// A serial port on a pseudo-terminal: the library opens the slave side as its
// serial port; a thread reads the master and feeds the peer (the simulator, a
// replay or the tap), whose answers are written to the master.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "com_claim.h"
#include "terminal.h"
#include "wire_peer.h"

namespace zarqo::sim {

class PtyTransport {
 public:
  explicit PtyTransport(WirePeer& peer);
  ~PtyTransport();  // Stop()
  PtyTransport(const PtyTransport&) = delete;
  PtyTransport& operator=(const PtyTransport&) = delete;

  // Opens the pty pair and starts the reader thread. False on failure.
  bool Start();
  // Joins the thread, closes both sides and removes the symlink.
  void Stop();

  // The slave's device path (/dev/pts/N), what the library opens.
  const std::string& SlavePath() const { return slavePath_; }
  // The slave descriptor the transport holds (for tcgetattr in tests).
  int SlaveFd() const { return slaveFd_; }
  // Makes linkPath a symlink to the slave (for example build/dev/com/COM7)
  // under a ComClaim. False when another holder has it (why says more).
  bool CreateSymlink(const std::string& linkPath, std::string* why = nullptr);
  // Links the slave as the lowest free port (see ClaimFreeComPort); 0 when
  // none is free.
  int LinkFreeComPort(const std::function<std::string(int)>& pathOfPort);

  // Closes the master at once: the library's port sees a hang-up.
  void HangUp();

  // The cable pulled: the COM link goes (its name stays claimed), the master
  // closes so the library's port hangs up, and the reader ends. Replug makes
  // a new pty pair and points the link at it. With newPath the old pty is
  // held until the new one exists, so its name differs; otherwise it is let
  // go first and Linux usually hands out the same name again. False (with
  // why) when not started, or not in the state the call needs.
  bool Unplug(std::string* why = nullptr);
  bool Replug(bool newPath, std::string* why = nullptr);
  bool Unplugged() const { return unplugged_; }
  // A hang-up of the host's open port while the device stays listed: every
  // open file of the slave is hung up (TIOCVHANGUP, which needs
  // CAP_SYS_ADMIN), so the library's reads see end of file and POLLHUP and
  // its writes EIO; the transport then opens the slave again for itself.
  // The pty, its path and the COM link stay, and a new open works. False
  // (with why) when not started, unplugged, or the ioctl was refused.
  bool HangUpPort(std::string* why = nullptr);
  // All three, for TerminalSimulator::SetPlugHooks.
  PlugHooks Hooks();
  bool HungUp() const { return masterFd_.load() < 0 && started_; }

 private:
  bool OpenPair(std::string* why);  // the pty, its open watch, the reader
  void ReadLoop();
  void CountOpensAndCloses();
  // Writes what the peer sends, paced as its line says (line_model.h).
  void Write(const uint8_t* bytes, size_t count);
  // Writes all of it now; false when the master is gone or stopping.
  bool WriteNow(const uint8_t* bytes, size_t count);
  // The rate the host set on the port (the slave's termios).
  unsigned PortBaud() const;

  WirePeer& peer_;
  std::atomic<int> masterFd_{-1};
  // A slave descriptor held for the transport's whole life: with no slave
  // open, Linux makes reads of the master fail with EIO (poll reports
  // POLLHUP), so before the library opens the port, and between its
  // close and reopen, the reader would see a hang-up and bytes would be lost.
  int slaveFd_ = -1;
  int wakePipe_[2] = {-1, -1};  // tells the reader to stop
  // Opens and closes of the slave by path (inotify). The exclusive flag
  // (TIOCEXCL) a client sets belongs to the tty, which our own descriptor
  // keeps alive: when the last client closes, or dies without closing, it is
  // cleared, so that the next client, not only root, can open the port.
  int openWatch_ = -1;
  int clients_ = 0;
  std::mutex masterMutex_;  // serialises writes and the hang-up close
  std::thread reader_;
  std::string slavePath_;
  ComClaim comClaim_;
  bool started_ = false;
  bool unplugged_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace zarqo::sim
