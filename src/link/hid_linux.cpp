#include "link/hid_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "link/hid_report_descriptor.h"

namespace zarqo {
namespace {

// Time left of a limit on the monotonic clock, for poll loops that are
// interrupted and go on.
class Deadline {
 public:
  explicit Deadline(unsigned limitMs) : end_(NowMs() + limitMs) {}
  int RemainingMs() const {
    const int64_t left = end_ - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  static int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  int64_t end_;
};

enum class Ready { kReady, kTimedOut, kGone, kWoken };

// Waits until fd is ready for events, or wake (when not kNoWakeHandle) is
// raised. EINTR restarts the wait with the time that is left; POLLERR,
// POLLHUP and POLLNVAL mean the device is gone. forever: no time limit.
Ready WaitFor(int fd, short events, const Deadline& deadline, intptr_t wake = kNoWakeHandle,
              bool forever = false) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {static_cast<int>(wake), POLLIN, 0}};
    const int result = poll(entries, wake >= 0 ? 2 : 1, forever ? -1 : deadline.RemainingMs());
    if (result < 0) {
      if (errno == EINTR) continue;
      return Ready::kGone;
    }
    if (result == 0) return Ready::kTimedOut;
    if (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Ready::kGone;
    if (entries[0].revents & events) return Ready::kReady;
    if (entries[0].revents == 0) return Ready::kWoken;
  }
}

bool TryAgain(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// "hidrawN" gives N; anything else -1.
int HidrawNumber(const char* name) {
  if (std::strncmp(name, "hidraw", 6) != 0) return -1;
  const char* digits = name + 6;
  if (*digits == '\0') return -1;
  char* end = nullptr;
  const long number = std::strtol(digits, &end, 10);
  if (*end != '\0' || number < 0 || number > 1 << 20) return -1;
  return static_cast<int>(number);
}

// The HID_ID line of a uevent file: "HID_ID=bus:vendor:product", in hex.
bool ReadUeventIds(const char* path, HidIds& ids) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  for (char* line = text; line != nullptr && *line != '\0';) {
    char* next = std::strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    unsigned bus = 0, vendor = 0, product = 0;
    if (std::sscanf(line, "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3) {
      if (vendor > 0xFFFF || product > 0xFFFF) return false;
      ids.vendorId = static_cast<uint16_t>(vendor);
      ids.productId = static_cast<uint16_t>(product);
      return true;
    }
    line = next;
  }
  return false;
}

void CopyRoot(char* destination, const char* root) {
  std::snprintf(destination, 256, "%s", root);
}

}  // namespace

HidrawDevice::HidrawDevice(const char* sysfsRoot, const char* devRoot) {
  CopyRoot(sysfsRoot_, sysfsRoot);
  CopyRoot(devRoot_, devRoot);
}

HidrawDevice::~HidrawDevice() {
  CloseDevice();
}

// The listing is taken whole and sorted by number, so that the search order
// does not depend on the directory's order. A listing that breaks off is no
// listing: the search fails rather than pick from part of it.
bool HidrawDevice::BeginEnumeration() {
  entryCount_ = 0;
  nextEntry_ = 0;
  char path[512];
  std::snprintf(path, sizeof path, "%s/class/hidraw", sysfsRoot_);
  DIR* directory = opendir(path);
  if (directory == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    const int number = HidrawNumber(entry->d_name);
    if (number >= 0 && entryCount_ < kMaxEntries) entries_[entryCount_++] = number;
  }
  const bool complete = errno == 0;
  closedir(directory);
  std::sort(entries_, entries_ + entryCount_);
  return complete;
}

// The node's path is made from the entry's name; a path that does not fit
// is the one case of a path that cannot be had, and ends the search. The ids
// come from the device's uevent; when it cannot be read the interface is
// still listed, without ids, and the open device is asked instead.
HidNext HidrawDevice::NextInterface(HidInterface& out) {
  if (nextEntry_ >= entryCount_) return HidNext::kNoMore;
  const int number = entries_[nextEntry_++];
  const int written = std::snprintf(out.path, sizeof out.path, "%s/hidraw%d", devRoot_, number);
  if (written < 0 || static_cast<size_t>(written) >= sizeof out.path) {
    return HidNext::kPathUnreadable;
  }
  char uevent[600];
  std::snprintf(uevent, sizeof uevent, "%s/class/hidraw/hidraw%d/device/uevent", sysfsRoot_,
                number);
  out.idsListed = ReadUeventIds(uevent, out.ids);
  return HidNext::kInterface;
}

void HidrawDevice::EndEnumeration() {
  entryCount_ = 0;
  nextEntry_ = 0;
}

bool HidrawDevice::OpenPath(const char* path) {
  CloseDevice();
  fd_ = OpenNode(path);
  return fd_ >= 0;
}

bool HidrawDevice::ReadIds(HidIds& ids) {
  hidraw_devinfo info{};
  if (fd_ < 0 || Control(fd_, HIDIOCGRAWINFO, &info) < 0) return false;
  ids.vendorId = static_cast<uint16_t>(info.vendor);
  ids.productId = static_cast<uint16_t>(info.product);
  return true;
}

// HIDIOCGRDESCSIZE succeeds only on a hidraw node: anything else fails here.
bool HidrawDevice::ReadReportLengths(HidReportLengths& lengths) {
  int size = 0;
  if (fd_ < 0 || Control(fd_, HIDIOCGRDESCSIZE, &size) < 0) return false;
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return false;
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<uint32_t>(size);
  if (Control(fd_, HIDIOCGRDESC, &descriptor) < 0) return false;
  HidReportLayout layout;
  if (!ParseHidReportDescriptor(descriptor.value, descriptor.size, layout)) return false;
  numbered_ = layout.numbered;
  lengths = ReportLengthsOf(layout);
  return true;
}

void HidrawDevice::CloseDevice() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  numbered_ = false;
}

namespace {

// Waits until the node is ready for events, then makes one attempt at the
// transfer; an attempt that would block or was interrupted (nullopt) waits
// again for the time left.
template <typename Attempt>
HidTransfer TransferWhenReady(int fd, short events, unsigned limitMs, Attempt&& attempt,
                              intptr_t wake = kNoWakeHandle) {
  const bool forever = limitMs == kWaitForever;
  const Deadline deadline(forever ? 0 : limitMs);
  for (;;) {
    switch (WaitFor(fd, events, deadline, wake, forever)) {
      case Ready::kTimedOut:
        return HidTransfer::kTimedOut;
      case Ready::kGone:
        return HidTransfer::kFailed;
      case Ready::kWoken:
        return HidTransfer::kWoken;
      case Ready::kReady:
        break;
    }
    if (const std::optional<HidTransfer> outcome = attempt()) return *outcome;
  }
}

}  // namespace

// hidraw takes the report id byte in front of every report written, 0 for a
// device without numbered reports, so the report goes out as it is.
HidTransfer HidrawDevice::WriteReport(const uint8_t* report, size_t length, unsigned limitMs) {
  if (fd_ < 0) return HidTransfer::kFailed;
  return TransferWhenReady(fd_, POLLOUT, limitMs, [&]() -> std::optional<HidTransfer> {
    const ssize_t written = write(fd_, report, length);
    if (written == static_cast<ssize_t>(length)) return HidTransfer::kDone;
    if (written < 0 && TryAgain(errno)) return std::nullopt;
    return HidTransfer::kFailed;  // EIO, ENODEV, a short write: the device is of no more use
  });
}

// hidraw leaves the id byte out of reports read from a device without
// numbered reports; it is put back as 0 so that the caller sees the same
// layout on every platform.
HidTransfer HidrawDevice::ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                                     size_t& received) {
  return ReadReportOrWake(report, length, waitMs, kNoWakeHandle, received);
}

HidTransfer HidrawDevice::ReadReportOrWake(uint8_t* report, size_t length, unsigned waitMs,
                                           intptr_t wakeHandle, size_t& received) {
  received = 0;
  if (fd_ < 0 || length < 1) return HidTransfer::kFailed;
  uint8_t* into = numbered_ ? report : report + 1;
  const size_t room = numbered_ ? length : length - 1;
  return TransferWhenReady(
      fd_, POLLIN, waitMs,
      [&]() -> std::optional<HidTransfer> {
        const ssize_t count = read(fd_, into, room);
        if (count > 0) {
          if (!numbered_) report[0] = 0;
          received = static_cast<size_t>(count) + (numbered_ ? 0 : 1);
          return HidTransfer::kDone;
        }
        if (count < 0 && TryAgain(errno)) return std::nullopt;
        return HidTransfer::kFailed;  // EIO, ENODEV, end of file: the device is gone
      },
      wakeHandle);
}

int HidrawDevice::OpenNode(const char* path) {
  return open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

int HidrawDevice::Control(int fd, unsigned long request, void* argument) {
  return ioctl(fd, request, argument);
}

HidDevice& PlatformHidDevice() {
  static HidrawDevice device("/sys", "/dev");
  return device;
}

}  // namespace zarqo
