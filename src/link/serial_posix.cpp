// The serial-port backend on POSIX: termios on a tty device, timed reads with
// poll(). A COM number maps to a device path through ZARQO_COM_DEVICE_FORMAT.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "link/line_settings.h"
#include "link/serial_port.h"
#include "zarqo_config.h"

namespace zarqo {

// Defined beside this file for the platform (termios2 on Linux).
bool SetCustomBaudRate(int fd, int baud);

namespace {

// Milliseconds left until a deadline on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(unsigned milliseconds) : end_(NowMs() + milliseconds) {}
  int RemainingMs() const {
    const long long left = end_ - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  static long long NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  long long end_;
};

// "\\.\COM5" gives 5; 0 when the name is no COM port name.
int ComNumber(const char* deviceName) {
  static const char kPrefix[] = "\\\\.\\COM";
  if (std::strncmp(deviceName, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* digits = deviceName + sizeof kPrefix - 1;
  if (*digits == '\0' || std::strlen(digits) > 3) return 0;
  int number = 0;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    number = number * 10 + (*c - '0');
  }
  return number;
}

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return 0;  // 14400 and 28800 have no termios constant
  }
}

// The line settings over the current state, then the flags that are forced
// whatever the text said: raw 8-bit transfer, no flow control, no parity
// checking of received bytes (the parity bit is still generated), receiver on,
// modem status lines ignored.
bool ApplySettings(const LineSettings& settings, termios& tio) {
  if (settings.baud != 0) {
    // A rate without a constant goes in after tcsetattr (SetCustomBaudRate);
    // until then the port runs at a standard rate.
    speed_t speed = SpeedOf(settings.baud);
    if (speed == 0) speed = B38400;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
  }
  if (settings.parity != 0) {
    tio.c_cflag &= ~(PARENB | PARODD);
    if (settings.parity == 'E') tio.c_cflag |= PARENB;
    if (settings.parity == 'O') tio.c_cflag |= PARENB | PARODD;
  }
  if (settings.dataBits != 0) {
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= settings.dataBits == 7 ? CS7 : CS8;
  }
  if (settings.stopBits != 0) {
    if (settings.stopBits == 2) {
      tio.c_cflag |= CSTOPB;
    } else {
      tio.c_cflag &= ~CSTOPB;
    }
  }
  tio.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                   IXON | IXOFF | IXANY);
#ifdef IUCLC
  tio.c_iflag &= ~IUCLC;
#endif
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CRTSCTS | HUPCL);
  tio.c_cflag |= CLOCAL | CREAD;
  // Reads are timed with poll(); read() itself never waits.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return true;
}

// Fails with errno set: EPERM for a name someone else made or a folder
// others can change, ENOTTY for anything but a terminal.
int Refuse(int error, int fd = -1) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

// Whoever else may add and rename names in the COM folder could swap the
// name for one of theirs between the checks below and the open, and back
// before the last check. So the folder counts only when root or this user
// owns it and nobody else may write to it, or when it is sticky (as
// /dev/zarqo is), where only a name's owner may rename or remove it.
bool ComFolderIsSafe(const char* path) {
  char folder[512];
  const char* slash = std::strrchr(path, '/');
  const size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
  if (length >= sizeof folder) return false;
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    if (length == 0) std::strcpy(folder, "/");
  }
  struct stat status;
  if (stat(folder, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if (status.st_uid != 0 && status.st_uid != geteuid()) return false;
  const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersMayWrite || (status.st_mode & S_ISVTX) != 0;
}

// Opens the COM port's device: existing only, read and write, no controlling
// terminal. Whoever may create names in the COM folder (a group of users)
// could point one at a device of theirs, or at a terminal of the user
// running the application, which the open would then set to raw mode; so
// the name counts only when root or this user made it, and only a terminal
// is opened, the one the name led to when it was checked.
int OpenTerminalDevice(const char* path) {
  struct stat name;
  if (lstat(path, &name) != 0) return -1;
  if (!ComFolderIsSafe(path)) return Refuse(EPERM);
  if (name.st_uid != 0 && name.st_uid != geteuid()) return Refuse(EPERM);
  // Opening a FIFO or a file has effects of its own: a device only.
  struct stat device;
  if (stat(path, &device) != 0) return -1;
  if (!S_ISCHR(device.st_mode)) return Refuse(ENOTTY);
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != device.st_rdev ||
      !isatty(fd)) {
    return Refuse(ENOTTY, fd);
  }
  // The name was not replaced between the checks and the open.
  struct stat again;
  if (lstat(path, &again) != 0 || again.st_dev != name.st_dev || again.st_ino != name.st_ino ||
      again.st_uid != name.st_uid) {
    return Refuse(EPERM, fd);
  }
  return fd;
}

class PosixSerialPort final : public SerialPortBackend {
 public:
  ~PosixSerialPort() override { Close(); }

  bool Open(const char* deviceName, const char* settingsText) override {
    Close();
    gone_ = false;
    const int number = ComNumber(deviceName);
    if (number == 0) return false;
    char path[512];
    const int length = std::snprintf(path, sizeof path, ZARQO_COM_DEVICE_FORMAT, number);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;

    fd_ = OpenTerminalDevice(path);
    if (fd_ < 0) return false;
    if (!Configure(settingsText)) {
      Close();
      return false;
    }
    return true;
  }

  int ReadChunk(uint8_t* buffer, size_t capacity, unsigned totalMs) override {
    if (fd_ < 0) return -1;
    const Deadline total(totalMs);
    size_t count = 0;
    while (count < capacity) {
      int waitMs = total.RemainingMs();
      if (count > 0 && waitMs > static_cast<int>(kSerialByteGapMs)) waitMs = kSerialByteGapMs;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Failed(count);
      }
      if (ready == 0) break;  // the gap or the total limit passed
      if ((entry.revents & POLLIN) == 0) {
        NoteGoneIf(entry.revents & (POLLHUP | POLLERR | POLLNVAL));
        return Failed(count);
      }
      const ssize_t got = ::read(fd_, buffer + count, capacity - count);
      if (got > 0) {
        count += static_cast<size_t>(got);
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // 0 after POLLIN: a hung-up tty reads as the end of the file.
      NoteGoneIf(got == 0 || IsGoneError(errno));
      return Failed(count);
    }
    return static_cast<int>(count);
  }

  int ReadAvailable(uint8_t* buffer, size_t capacity, unsigned waitMs,
                    intptr_t wakeHandle) override {
    if (fd_ < 0) return -1;
    const Deadline total(waitMs == kWaitForever ? 0 : waitMs);
    pollfd entries[2] = {{fd_, POLLIN, 0}, {static_cast<int>(wakeHandle), POLLIN, 0}};
    const nfds_t watched = wakeHandle >= 0 ? 2 : 1;
    for (;;) {
      const int ready = ::poll(entries, watched, waitMs == kWaitForever ? -1 : total.RemainingMs());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready == 0) return 0;
      if (entries[0].revents == 0) return kReadWoken;
      if ((entries[0].revents & POLLIN) == 0) {
        NoteGoneIf(entries[0].revents & (POLLHUP | POLLERR | POLLNVAL));
        return -1;
      }
      const ssize_t got = ::read(fd_, buffer, capacity);
      if (got > 0) return static_cast<int>(got);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      NoteGoneIf(got == 0 || IsGoneError(errno));
      return -1;
    }
  }

  bool WaitsOnWake() const override { return true; }

  long Write(const uint8_t* bytes, size_t length, unsigned limitMs) override {
    if (fd_ < 0) return -1;
    const Deadline limit(limitMs);
    size_t written = 0;
    while (written < length) {
      const ssize_t put = ::write(fd_, bytes + written, length - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN) {
        NoteGoneIf(IsGoneError(errno));
        return -1;
      }
      // The driver takes no more for now: wait for room until the limit.
      const int waitMs = limit.RemainingMs();
      pollfd entry{fd_, POLLOUT, 0};
      const int ready = waitMs > 0 ? ::poll(&entry, 1, waitMs) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (ready == 0) return DropUnsent(written);  // the line stopped taking bytes
      if ((entry.revents & POLLOUT) == 0) {
        NoteGoneIf(entry.revents & (POLLHUP | POLLERR | POLLNVAL));
        return -1;
      }
    }
    return static_cast<long>(written);
  }

  void Close() override {
    if (fd_ < 0) return;
    ioctl(fd_, TIOCNXCL);  // the tty may outlive us (a pty whose peer stays)
    ::close(fd_);          // also drops the flock
    fd_ = -1;
  }

  void DiscardInput() override {
    if (fd_ >= 0) (void)tcflush(fd_, TCIFLUSH);
  }

  bool DeviceGone() const override { return gone_; }

 private:
  // The errors of a device that is no longer there: a hung-up tty (EIO), a
  // USB adapter unplugged (ENXIO, ENODEV).
  static bool IsGoneError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }
  void NoteGoneIf(bool gone) {
    if (gone) gone_ = true;
  }

  bool Configure(const char* settingsText) {
    termios tio;
    if (tcgetattr(fd_, &tio) != 0) return false;  // not a tty
    // flock refuses a second opener even for root, which TIOCEXCL does not.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    if (ioctl(fd_, TIOCEXCL) != 0) return false;

    LineSettings settings;
    if (!ParseLineSettings(settingsText, settings)) return false;
    if (!ApplySettings(settings, tio)) return false;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
    if (settings.baud != 0 && SpeedOf(settings.baud) == 0 &&
        !SetCustomBaudRate(fd_, settings.baud)) {
      return false;
    }

    // DTR and RTS on for as long as the port is open; a pty has no modem
    // lines, so the outcome is ignored (as the queue size request would be).
    const int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd_, TIOCMBIS, &lines);
    (void)tcflush(fd_, TCIOFLUSH);
    return true;
  }

  // A write cut at its limit: the part of the frame still queued is dropped,
  // so that the terminal never gets it glued to the next command.
  long DropUnsent(size_t written) {
    (void)tcflush(fd_, TCOFLUSH);
    return static_cast<long>(written);
  }

  // A failing port gives -1; bytes already read in this chunk are kept.
  static int Failed(size_t count) { return count > 0 ? static_cast<int>(count) : -1; }

  int fd_ = -1;
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<SerialPortBackend> NewPlatformSerialPort() {
  return std::make_unique<PosixSerialPort>();
}

}  // namespace zarqo
