#include "pty_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace zarqo::sim {
namespace {

void MakeRaw(int fd) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

void SetFlags(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

PtyTransport::PtyTransport(WirePeer& peer) : peer_(peer) {}

PtyTransport::~PtyTransport() {
  Stop();
}

bool PtyTransport::Start() {
  if (started_) return true;
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (!OpenPair(nullptr)) {
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
    return false;
  }
  started_ = true;
  peer_.SetSender([this](const uint8_t* bytes, size_t count) { Write(bytes, count); });
  peer_.SetHangup([this] { HangUp(); });
  return true;
}

bool PtyTransport::OpenPair(std::string* why) {
  int master = -1;
  char name[128] = {};
  if (openpty(&master, &slaveFd_, name, nullptr, nullptr) != 0) {
    if (why != nullptr) *why = std::string("openpty: ") + std::strerror(errno);
    slaveFd_ = -1;
    return false;
  }
  SetFlags(master);
  fcntl(slaveFd_, F_SETFD, FD_CLOEXEC);
  MakeRaw(slaveFd_);
  MakeRaw(master);
  slavePath_ = name;
  openWatch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (openWatch_ >= 0 &&
      inotify_add_watch(openWatch_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    close(openWatch_);
    openWatch_ = -1;
  }
  clients_ = 0;
  masterFd_ = master;
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

bool PtyTransport::Unplug(std::string* why) {
  if (!started_ || unplugged_) {
    if (why != nullptr) *why = started_ ? "already unplugged" : "no link to unplug";
    return false;
  }
  comClaim_.Unlink();  // the name goes before the pty, as in Stop
  HangUp();            // the reader sees the master gone within its poll
  if (reader_.joinable()) reader_.join();
  if (openWatch_ >= 0) close(openWatch_);
  openWatch_ = -1;
  unplugged_ = true;
  return true;
}

bool PtyTransport::Replug(bool newPath, std::string* why) {
  if (!started_ || !unplugged_) {
    if (why != nullptr) *why = started_ ? "not unplugged" : "no link to plug in";
    return false;
  }
  const int oldSlave = slaveFd_;
  if (!newPath) close(oldSlave);
  const bool opened = OpenPair(why);
  if (newPath) close(oldSlave);
  if (!opened) return false;
  unplugged_ = false;
  if (comClaim_.held() && !comClaim_.Relink(slavePath_, why)) return false;
  if (why != nullptr) *why = slavePath_;
  return true;
}

bool PtyTransport::HangUpPort(std::string* why) {
  if (!started_ || unplugged_) {
    if (why != nullptr) *why = started_ ? "unplugged: no port to hang up" : "no port to hang up";
    return false;
  }
  if (ioctl(slaveFd_, TIOCVHANGUP) != 0) {
    if (why != nullptr) {
      *why = std::string("cannot hang up ") + slavePath_ +
             ": TIOCVHANGUP: " + std::strerror(errno) +
             (errno == EPERM ? " (it needs CAP_SYS_ADMIN, as root has)" : "");
    }
    return false;
  }
  // Our own descriptor was hung up too. The new one takes its number
  // (dup3 swaps them at once, so the reader's PortBaud and TIOCNXCL never see
  // a closed one). Its open is counted by the open watch and the old one's
  // close, whose open never was, evens it out. The hang-up reset the slave's
  // termios, so it is made raw again as at the start.
  const int fresh = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fresh < 0 || dup3(fresh, slaveFd_, O_CLOEXEC) < 0) {
    if (why != nullptr) *why = "cannot open " + slavePath_ + " again: " + std::strerror(errno);
    if (fresh >= 0) close(fresh);
    return false;
  }
  close(fresh);
  MakeRaw(slaveFd_);
  return true;
}

PlugHooks PtyTransport::Hooks() {
  return {[this](std::string* why) { return Unplug(why); },
          [this](bool newPath, std::string* why) { return Replug(newPath, why); },
          [this](std::string* why) { return HangUpPort(why); }};
}

void PtyTransport::Stop() {
  if (!started_) return;
  stopping_ = true;
  (void)!write(wakePipe_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  peer_.SetSender(nullptr);
  peer_.SetHangup(nullptr);
  // The name goes before the pty: nobody is handed a link to a closed pty.
  comClaim_.Release();
  HangUp();
  close(slaveFd_);
  if (openWatch_ >= 0) close(openWatch_);
  openWatch_ = -1;
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  slaveFd_ = wakePipe_[0] = wakePipe_[1] = -1;
  started_ = false;
  unplugged_ = false;
  stopping_ = false;
}

bool PtyTransport::CreateSymlink(const std::string& linkPath, std::string* why) {
  return started_ && comClaim_.Claim(linkPath, slavePath_, why);
}

int PtyTransport::LinkFreeComPort(const std::function<std::string(int)>& pathOfPort) {
  return started_ ? ClaimFreeComPort(comClaim_, pathOfPort, slavePath_) : 0;
}

void PtyTransport::HangUp() {
  std::lock_guard<std::mutex> guard(masterMutex_);
  const int fd = masterFd_.exchange(-1);
  if (fd >= 0) close(fd);
}

void PtyTransport::ReadLoop() {
  uint8_t buffer[4096];
  for (;;) {
    const int fd = masterFd_.load();
    if (fd < 0) return;
    pollfd entries[3] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {openWatch_, POLLIN, 0}};
    // The timeout bounds how long a hang-up (which closes fd) goes unseen.
    const int ready = poll(entries, openWatch_ >= 0 ? 3 : 2, 100);
    if (ready < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
    if (ready <= 0) continue;
    if (entries[2].revents != 0) CountOpensAndCloses();
    if (entries[0].revents == 0) continue;
    if (entries[0].revents & POLLNVAL) return;
    if ((entries[0].revents & POLLIN) == 0) {
      // POLLHUP without data while no other slave is open cannot happen (we
      // hold one); anything else is an error: wait instead of spinning.
      usleep(10000);
      continue;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      peer_.Receive(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
      usleep(10000);
    }
  }
}

// A failed open (EBUSY while a client holds the flag) makes no event. Our
// own descriptor was opened before the watch, so it is never counted. A
// client that opens just as the last one closes may have its flag cleared
// before it is set; the library's flock still keeps a second one out.
void PtyTransport::CountOpensAndCloses() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = read(openWatch_, events, sizeof events);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_OPEN) ++clients_;
      if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) --clients_;
      if (event->mask & IN_Q_OVERFLOW) clients_ = 0;  // lost count: start again from none
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (clients_ <= 0) {
    clients_ = 0;
    ioctl(slaveFd_, TIOCNXCL);
  }
}

unsigned PtyTransport::PortBaud() const {
  termios tio;
  if (slaveFd_ < 0 || tcgetattr(slaveFd_, &tio) != 0) return kDefaultBaud;
  switch (cfgetospeed(&tio)) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    default:
      return kDefaultBaud;
  }
}

// The bytes reach the host as the line delivers them: each once its stop bit
// is through, or with an adapter in its chunks. The schedule starts when the
// write does; writes follow one another, so messages queue on the line.
void PtyTransport::Write(const uint8_t* bytes, size_t count) {
  const LineModel line = peer_.Line();
  std::lock_guard<std::mutex> guard(masterMutex_);
  if (!line.paced) {
    WriteNow(bytes, count);
    return;
  }
  const unsigned baud = line.baud != 0 ? line.baud : PortBaud();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<SerialDelivery> schedule = SerialSchedule(count, baud, line.latencyTimerMs);
  size_t written = 0;
  for (size_t next = 0; next < schedule.size();) {
    std::this_thread::sleep_until(start + schedule[next].at);
    // What is due by now goes in one write: a late wake-up catches up.
    const auto now = std::chrono::steady_clock::now();
    size_t last = next;
    while (last + 1 < schedule.size() && start + schedule[last + 1].at <= now) ++last;
    if (!WriteNow(bytes + written, schedule[last].bytesBy - written)) return;
    written = schedule[last].bytesBy;
    next = last + 1;
  }
}

bool PtyTransport::WriteNow(const uint8_t* bytes, size_t count) {
  size_t written = 0;
  while (written < count) {
    const int fd = masterFd_.load();
    if (fd < 0 || stopping_) return false;
    const ssize_t put = write(fd, bytes + written, count - written);
    if (put > 0) {
      written += static_cast<size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{fd, POLLOUT, 0};
      poll(&entry, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace zarqo::sim
