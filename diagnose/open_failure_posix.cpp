// The POSIX backend: the device path is looked at and opened the way the
// library opens it, and /proc tells who holds it.
#include "open_failure.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zarqo_config.h"

namespace zarqo::diagnose {
namespace {

// The serial open waits 8 s and 3 s for the two start-up beeps' answers.
constexpr double kSilentOpenSeconds = 8.0;

// An id without an entry in the group database is shown as its number. The entry belongs to the C
// library and a later lookup may overwrite it, so the name is copied out at once.
std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(static_cast<unsigned>(gid));
}

std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(static_cast<unsigned>(uid));
}

// A process (of those we may look into) with device open: " (process PID,
// NAME)", or empty.
std::string Holder(const std::string& device) {
  // Compares the text of each /proc/PID/fd link with device, so device must be a resolved path: a
  // COM link's own name would never match.
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return "";
  std::string found;
  const std::string self = std::to_string(getpid());
  for (dirent* entry; found.empty() && (entry = readdir(processes)) != nullptr;) {
    const std::string pid = entry->d_name;
    // Only all-digit names are processes. This process is left out because WhyOpenFailed still has
    // the device open itself when it asks after a refused lock.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    DIR* fds = opendir(("/proc/" + pid + "/fd").c_str());
    // Another user's fd folder usually can't be listed, so an empty result doesn't mean that
    // nobody holds the device.
    if (fds == nullptr) continue;
    for (dirent* fd; found.empty() && (fd = readdir(fds)) != nullptr;) {
      char target[PATH_MAX];
      const std::string path = "/proc/" + pid + "/fd/" + fd->d_name;
      // readlink writes no terminating zero; the returned length alone bounds the text.
      const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
      if (length > 0 && device == std::string(target, static_cast<size_t>(length))) {
        char name[64] = {};
        // The process may end between the two looks; the name then stays empty and only the PID is
        // told.
        if (FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
          if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
          std::fclose(comm);
        }
        name[std::strcspn(name, "\n")] = '\0';
        found = " (process " + pid + (name[0] != '\0' ? std::string(", ") + name : "") + ")";
      }
    }
    closedir(fds);
  }
  closedir(processes);
  return found;
}

std::string NoPermission(const std::string& target) {
  struct stat status;
  // stat needs no permission on the file itself, so it usually works where open was refused.
  if (stat(target.c_str(), &status) != 0) return "no permission to open " + target;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  std::string why = "no permission to open " + target + " (owner " + UserName(status.st_uid) +
                    ", group " + GroupName(status.st_gid) + ", mode " + mode + ")";
  // The open asks for reading and writing, so joining the group helps only if the group has both:
  // 0660 brings the hint, 0640 doesn't.
  if ((status.st_mode & S_IRGRP) && (status.st_mode & S_IWGRP)) {
    const std::string name = GroupName(status.st_gid);
    why += ": join the group " + name + " (sudo usermod -aG " + name + " $USER, then log in again)";
  }
  return why;
}

// The folder of the COM links when it is a system one (/dev/zarqo) that is
// not there: where no systemd-tmpfiles ran, as in a container, whose /dev is
// new at every start. Empty otherwise.
std::string MissingComFolder(const std::string& device) {
  const size_t slash = device.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string folder = device.substr(0, slash);
  struct stat status;
  // The prefix must include the slash after /dev: "/dev/zarqo/COM5" gives "/dev/zarqo", while
  // "/dev/COM5" gives "/dev", which doesn't match and returns empty.
  if (folder.rfind("/dev/", 0) != 0 || stat(folder.c_str(), &status) == 0) return "";
  return folder;
}

// The library trusts the names in the COM folder only when nobody else can
// swap them: a folder of root's or this user's that only its owner may write
// to, or a sticky one. Empty when the folder is such.
std::string UntrustedComFolder(const std::string& device) {
  // "COM5" is looked up in ".", "/COM5" in "/", and "/dev/zarqo/COM5" in "/dev/zarqo".
  const size_t slash = device.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : device.substr(0, slash));
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return "";
  // The owner is checked before the mode, since a folder's owner can replace names in it even when
  // it is sticky.
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return "the COM folder " + folder + " belongs to " + UserName(status.st_uid) +
           ", so the library does not trust the names in it";
  }
  // Modes 0755 and 1775 pass; 0775 doesn't, as its group may write and no sticky bit protects the
  // names.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0) return "";
  return "the COM folder " + folder +
         " can be written by other users and is not sticky, so the library does not trust the "
         "names in it (one of them could swap " +
         device.substr(slash + 1) + " for a device of theirs): make it sticky (chmod +t " + folder +
         ", as /dev/zarqo is) or writable by its owner only";
}

}  // namespace

// The checks run from the folder to the link, its target and the open device, and the first
// finding is returned. Each relies on those before it, so their order matters. Empty means that
// none of them found a cause.
std::string WhyOpenFailed(const std::string& device, int port, double openSeconds) {
  struct stat link;
  const std::string folder = MissingComFolder(device);
  if (!folder.empty()) {
    return "there is no " + folder +
           ", the folder of the COM links: systemd-tmpfiles makes it at boot. Make it as root "
           "(`systemd-tmpfiles --create`, or without systemd `install -d -m 1775 -g zarqo " +
           folder + "`); in a container, whose /dev is new at every start, do that at its start " +
           "and link the terminal's device passed in as " + folder + "/COM" + std::to_string(port) +
           " (docs/real-terminal.md)";
  }
  // lstat looks at the link itself, so a link whose target is gone passes here and is explained
  // further down, with the target's name.
  if (lstat(device.c_str(), &link) != 0) {
    return "there is no " + device + ": nothing is linked as COM" + std::to_string(port) +
           " (plug in the terminal, or start zarqo-sim --serial --link-com " +
           std::to_string(port) + ")";
  }
  const std::string untrusted = UntrustedComFolder(device);
  if (!untrusted.empty()) return untrusted;
  char resolved[PATH_MAX];
  std::string target = device;
  if (S_ISLNK(link.st_mode)) {
    if (realpath(device.c_str(), resolved) == nullptr) {
      char linked[PATH_MAX];
      const ssize_t length = readlink(device.c_str(), linked, sizeof linked - 1);
      const std::string to = length > 0 ? std::string(linked, static_cast<size_t>(length)) : "?";
      return device + " links to " + to +
             ", which is not there (its simulator ended, or the adapter was unplugged)";
    }
    // From here on the messages and Holder use the real device path, which is what /proc shows.
    target = resolved;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  const int fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return NoPermission(target);
    if (errno == EBUSY) return target + " is held by another process" + Holder(target);
    return "cannot open " + target + ": " + std::strerror(errno);
  }
  std::string why;
  // flock is advisory: the open above succeeds even while another process has the lock, so it must
  // be tried separately. Closing fd gives the lock up again.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    why = target + " is held by another process" + Holder(target);
  } else if (!isatty(fd)) {
    why = target + " is not a serial port";
  } else if (openSeconds >= kSilentOpenSeconds) {
    // Reached only when the device opens, is free and is a terminal, so the long wait is the
    // remaining clue. The seconds are rounded: 10.6 is told as 11.
    why = "no answer from the terminal on " + target + " within the open's " +
          std::to_string(static_cast<int>(openSeconds + 0.5)) +
          " s: is it switched on, connected and at 57600 baud?";
  }
  close(fd);
  return why;
}

namespace {

// The vendor and product id of a hidraw node's device, from the HID_ID line
// ("HID_ID=bus:vendor:product", in hex) of its uevent file.
bool HidIds(const std::string& node, unsigned& vendor, unsigned& product) {
  FILE* uevent = std::fopen(("/sys/class/hidraw/" + node + "/device/uevent").c_str(), "r");
  // Entries without a uevent file, such as ".", are no match.
  if (uevent == nullptr) return false;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, uevent) != nullptr) {
    unsigned bus = 0;
    // Only a line with all three numbers counts. The outputs are meaningful only when true is
    // returned.
    found = std::sscanf(line, "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3;
  }
  std::fclose(uevent);
  return found;
}

}  // namespace

std::string WhyHidOpenFailed() {
  const unsigned wantedVendor = ZARQO_USB_VENDOR_ID, wantedProduct = ZARQO_USB_PRODUCT_ID;
  std::string device;
  // Without a hidraw class folder device stays empty, which is told as no terminal connected.
  if (DIR* nodes = opendir("/sys/class/hidraw")) {
    for (dirent* entry; device.empty() && (entry = readdir(nodes)) != nullptr;) {
      unsigned vendor = 0, product = 0;
      if (HidIds(entry->d_name, vendor, product) && vendor == wantedVendor &&
          product == wantedProduct) {
        device = std::string("/dev/") + entry->d_name;
      }
    }
    closedir(nodes);
  }
  char ids[64];
  std::snprintf(ids, sizeof ids, "vendor %04X, product %04X", wantedVendor, wantedProduct);
  if (device.empty()) {
    return std::string("no USB terminal (") + ids + ") is connected: no hidraw device has its ids";
  }
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The node opens now, so nothing stands out to tell.
  if (fd >= 0) {
    close(fd);
    return "";
  }
  if (errno == EACCES) return NoPermission(device);
  return "cannot open " + device + " (the USB terminal, " + ids + "): " + std::strerror(errno);
}

std::string WhySerialOpenFailed(int port, double openSeconds) {
  char device[PATH_MAX];
  // The build's format turns the port number into the path that every later check starts from.
  std::snprintf(device, sizeof device, ZARQO_COM_DEVICE_FORMAT, port);
  return WhyOpenFailed(device, port, openSeconds);
}

}  // namespace zarqo::diagnose
