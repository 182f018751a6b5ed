#include "pty_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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
  int master = -1;
  char name[128] = {};
  if (openpty(&master, &slaveFd_, name, nullptr, nullptr) != 0) return false;
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(master);
    close(slaveFd_);
    slaveFd_ = -1;
    return false;
  }
  SetFlags(master);
  fcntl(slaveFd_, F_SETFD, FD_CLOEXEC);
  MakeRaw(slaveFd_);
  MakeRaw(master);
  slavePath_ = name;
  masterFd_ = master;
  started_ = true;
  peer_.SetSender([this](const uint8_t* bytes, size_t count) { Write(bytes, count); });
  peer_.SetHangup([this] { HangUp(); });
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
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
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  slaveFd_ = wakePipe_[0] = wakePipe_[1] = -1;
  started_ = false;
  stopping_ = false;
}

bool PtyTransport::CreateSymlink(const std::string& linkPath) {
  return started_ && comClaim_.Claim(linkPath, slavePath_);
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
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // The timeout bounds how long a hang-up (which closes fd) goes unseen.
    const int ready = poll(entries, 2, 100);
    if (ready < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
    if (ready <= 0) continue;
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

void PtyTransport::Write(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(masterMutex_);
  size_t written = 0;
  while (written < count) {
    const int fd = masterFd_.load();
    if (fd < 0 || stopping_) return;
    const ssize_t put = write(fd, bytes + written, count - written);
    if (put > 0) {
      written += static_cast<size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{fd, POLLOUT, 0};
      poll(&entry, 1, 100);
    } else {
      return;
    }
  }
}

}  // namespace zarqo::sim
