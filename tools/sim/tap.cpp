#include "tap.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace zarqo::sim {
namespace {

constexpr int kQuietPollMs = 50;  // how often pending bytes are looked at again

}  // namespace

Tap::Tap(TapOptions options, Printer print)
    : options_(std::move(options)), print_(std::move(print)), pty_(*this) {}

Tap::~Tap() {
  Stop();
}

bool Tap::Start(std::string* error) {
  if (started_) return true;
  deviceFd_ = OpenSerialDevice(options_.devicePath, options_.line, error);
  if (deviceFd_ < 0) return false;
  if (!options_.recordPath.empty()) {
    // The recording may hold test-card data: readable by its owner only, in
    // a file of its own.
    const int fd = CreateRecordingFile(options_.recordPath, recordTemporary_);
    record_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (record_ == nullptr) {
      *error = "cannot write " + options_.recordPath + ": " + std::strerror(errno);
      if (fd >= 0) {
        close(fd);
        unlink(recordTemporary_.c_str());
      }
      recordTemporary_.clear();
      close(deviceFd_);
      deviceFd_ = -1;
      return false;
    }
  }
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0 || !pty_.Start()) {
    *error = std::string("cannot make the pseudo-terminal: ") + std::strerror(errno);
    Stop();
    return false;
  }
  if (record_ != nullptr) {
    if (rename(recordTemporary_.c_str(), options_.recordPath.c_str()) != 0) {
      *error = "cannot write " + options_.recordPath + ": " + std::strerror(errno);
      Stop();
      return false;
    }
    recordTemporary_.clear();
  }
  start_ = std::chrono::steady_clock::now();
  started_ = true;
  deviceReader_ = std::thread([this] { DeviceLoop(); });
  return true;
}

void Tap::Stop() {
  stopping_ = true;
  if (wakePipe_[1] >= 0) (void)!write(wakePipe_[1], "x", 1);
  if (deviceReader_.joinable()) deviceReader_.join();
  pty_.Stop();  // gives up the COM port
  if (started_) {
    const double now = Now();
    Flush(now, true);
  }
  for (int* fd : {&deviceFd_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (record_ != nullptr) std::fclose(record_);
  record_ = nullptr;
  if (!recordTemporary_.empty()) unlink(recordTemporary_.c_str());  // never put in place
  recordTemporary_.clear();
  started_ = false;
}

bool Tap::WaitUntilDeviceGone(unsigned timeoutMs) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  return gone_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return !endReason_.empty(); });
}

std::string Tap::EndReason() const {
  std::lock_guard<std::mutex> guard(stateMutex_);
  return endReason_;
}

void Tap::SetSender(Sender sender) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  toHost_ = std::move(sender);
}

void Tap::SetHangup(std::function<void()>) {}

// The library's bytes: scanned first, then on to the device. The device may
// answer as soon as it has them, and its reply is scanned on the other
// thread: a command scanned after the write could come after its own reply
// and the reply be taken for the previous command's.
void Tap::Receive(const uint8_t* bytes, size_t count) {
  Scan(true, bytes, count);
  if (!WriteToDevice(bytes, count)) DeviceGone("cannot write to " + options_.devicePath);
}

void Tap::DeviceLoop() {
  uint8_t buffer[4096];
  while (!stopping_) {
    pollfd entries[2] = {{deviceFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int ready = poll(entries, 2, kQuietPollMs);
    if (ready < 0 && errno != EINTR) return DeviceGone(std::strerror(errno));
    if (entries[1].revents != 0) return;
    if (ready > 0 && (entries[0].revents & POLLIN)) {
      const ssize_t got = read(deviceFd_, buffer, sizeof buffer);
      if (got > 0) {
        {
          std::lock_guard<std::mutex> guard(sendMutex_);
          if (toHost_) toHost_(buffer, static_cast<size_t>(got));
        }
        Scan(false, buffer, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return DeviceGone(options_.devicePath + " hung up (unplugged or closed)");
      }
    } else if (ready > 0) {
      return DeviceGone(options_.devicePath + " hung up (unplugged or closed)");
    }
    const double now = Now();
    Flush(now, false);
  }
}

bool Tap::WriteToDevice(const uint8_t* bytes, size_t count) {
  size_t written = 0;
  while (written < count && !stopping_) {
    const ssize_t put = write(deviceFd_, bytes + written, count - written);
    if (put > 0) {
      written += static_cast<size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{deviceFd_, POLLOUT, 0};
      if (poll(&entry, 1, 1000) == 0) return false;  // the device takes nothing
    } else {
      return false;
    }
  }
  return true;
}

void Tap::DeviceGone(const std::string& reason) {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (endReason_.empty()) endReason_ = reason;
  gone_.notify_all();
}

double Tap::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace zarqo::sim
