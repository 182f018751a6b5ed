#include "com_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zarqo::sim {
namespace {

void MakeParentDirectories(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Another user who owns the folder could swap the links and lock files in it
// under us, and so choose what the library opens as a COM port.
bool FolderIsOurs(const std::string& linkPath) {
  struct stat folder;
  return stat(FolderOf(linkPath).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
         (folder.st_uid == geteuid() || folder.st_uid == 0);
}

// Where others may add and rename names, they could swap the link between
// the library's checks and its open; a sticky folder lets only a name's
// owner rename it. The library refuses such a folder too.
bool OthersMayRename(const std::string& linkPath) {
  struct stat folder;
  return stat(FolderOf(linkPath).c_str(), &folder) == 0 &&
         (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

bool Sticky(const std::string& linkPath) {
  struct stat folder;
  return stat(FolderOf(linkPath).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0;
}

std::string OwnerOf(const struct stat& status) {
  const passwd* owner = getpwuid(status.st_uid);
  return owner != nullptr ? std::string(owner->pw_name)
                          : "uid " + std::to_string(static_cast<unsigned>(status.st_uid));
}

// The lock file is never removed: unlinking it would let a second process
// lock a new file of the same name while the first still holds the old one.
// A symlink in its place is refused, so a planted link cannot make us create
// or lock a file elsewhere; so is anything but a regular file (a FIFO would
// block the open). An existing file is opened without O_CREAT, which a
// sticky folder refuses for another user's file (fs.protected_regular).
int LockName(const std::string& linkPath, std::string& why) {
  const std::string path = linkPath + ".lock";
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);  // whatever the umask: the next user opens it too
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), kFlags);
    }
  }
  struct stat status;
  if (fd < 0) {
    const int error = errno;
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      why = path + " is a symlink";
    } else if (error == EACCES && lstat(path.c_str(), &status) == 0) {
      why = path + " belongs to " + OwnerOf(status) + " and cannot be read";
    } else {
      why = "cannot open " + path + ": " + std::strerror(error);
    }
    return -1;
  }
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    why = path + " is not a regular file";
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    why = "in use by another process (it holds " + path + ")";
    return -1;
  }
  return fd;
}

// A pseudo-terminal lives only as long as the process that opened it, so a
// link to one that its claimant left is stale even when the number has been
// handed to another pty since.
bool LinksToAPseudoTerminal(const std::string& linkPath) {
  char target[256];
  const ssize_t length = readlink(linkPath.c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<size_t>(length)).rfind("/dev/pts/", 0) == 0;
}

// A lock file that another user made unusable for us (unreadable, or not a
// file) in a sticky folder, where we cannot remove it: left as it is, it
// would keep the number from everyone else for good.
bool Squatted(const std::string& linkPath) {
  struct stat status;
  const std::string path = linkPath + ".lock";
  if (!Sticky(linkPath) || lstat(path.c_str(), &status) != 0) return false;
  if (status.st_uid == geteuid() || status.st_uid == 0) return false;
  return !S_ISREG(status.st_mode) || faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0;
}

// With the lock held, a link in the way was left by a process that ended:
// it is replaced when its target is gone or was a pseudo-terminal.
bool ClearLeftLink(const std::string& linkPath, std::string& why) {
  struct stat link;
  struct stat target;
  if (lstat(linkPath.c_str(), &link) != 0) return true;
  if (!S_ISLNK(link.st_mode)) {
    why = linkPath + " is not a symlink";
    return false;
  }
  if (stat(linkPath.c_str(), &target) == 0 && !LinksToAPseudoTerminal(linkPath)) {
    why = linkPath + " links to a device that is there (linked by hand?)";
    return false;
  }
  if (unlink(linkPath.c_str()) == 0) return true;
  why = linkPath + ", a link left by " + OwnerOf(link) +
        " whose simulator ended, can be removed only by that user or root";
  return false;
}

}  // namespace

bool ComClaim::Claim(const std::string& linkPath, const std::string& target, std::string* why) {
  Release();
  std::string reason;
  const bool claimed = TryClaim(linkPath, target, reason);
  if (!claimed && why != nullptr) *why = reason;
  return claimed;
}

bool ComClaim::TryClaim(const std::string& linkPath, const std::string& target, std::string& why) {
  MakeParentDirectories(linkPath);
  if (!FolderIsOurs(linkPath)) {
    why = FolderOf(linkPath) + " is missing or belongs to another user";
    return false;
  }
  if (OthersMayRename(linkPath)) {
    const std::string folder = FolderOf(linkPath);
    why = folder + " can be written by other users and is not sticky, so one of them could swap " +
          linkPath + " under the library: make it sticky (chmod +t " + folder +
          ") or writable by its owner only";
    return false;
  }
  const int fd = LockName(linkPath, why);
  if (fd < 0 && Squatted(linkPath)) return ClaimByLinkAlone(linkPath, target, why);
  if (fd < 0) return false;
  if (!ClearLeftLink(linkPath, why)) {
    close(fd);
    return false;
  }
  if (symlink(target.c_str(), linkPath.c_str()) != 0) {
    why = "cannot create " + linkPath + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  lockFd_ = fd;
  held_ = true;
  linkPath_ = linkPath;
  return true;
}

// Without the lock, the link itself keeps others off: creating it is one
// step that only one claimant can win, and a claimant who holds the lock
// finds it there and, the folder being sticky, cannot remove it. A link in
// the way is replaced only when it dangles; one that leads to a terminal
// may be another claimant's, as nothing tells a live one from a left one.
bool ComClaim::ClaimByLinkAlone(const std::string& linkPath, const std::string& target,
                                std::string& why) {
  struct stat link;
  struct stat device;
  if (lstat(linkPath.c_str(), &link) == 0) {
    if (!S_ISLNK(link.st_mode) || stat(linkPath.c_str(), &device) == 0) {
      why = "in use (" + linkPath + " is there, and " + linkPath + ".lock, which belongs to " +
            "another user, cannot be read)";
      return false;
    }
    if (unlink(linkPath.c_str()) != 0) {
      why = linkPath + ", a link left by " + OwnerOf(link) +
            " whose simulator ended, can be removed only by that user or root";
      return false;
    }
  }
  if (symlink(target.c_str(), linkPath.c_str()) != 0) {
    why = errno == EEXIST ? "in use by another process (it made " + linkPath + " just now)"
                          : "cannot create " + linkPath + ": " + std::strerror(errno);
    return false;
  }
  held_ = true;
  linkPath_ = linkPath;
  return true;
}

void ComClaim::Unlink() {
  if (lockFd_ >= 0) unlink(linkPath_.c_str());
}

bool ComClaim::Relink(const std::string& target, std::string* why) {
  if (lockFd_ < 0) return false;
  unlink(linkPath_.c_str());
  if (symlink(target.c_str(), linkPath_.c_str()) == 0) return true;
  if (why != nullptr) *why = "cannot create " + linkPath_ + ": " + std::strerror(errno);
  return false;
}

void ComClaim::Release() {
  if (!held_) return;
  unlink(linkPath_.c_str());
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
  held_ = false;
  linkPath_.clear();
}

std::string ComFolderAdvice(const std::string& linkPath) {
  const std::string folder = FolderOf(linkPath);
  // A folder elsewhere (a build's own) is made on demand and is the user's.
  if (folder.rfind("/dev/", 0) != 0) return "";
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) {
    return folder +
           " does not exist. It is made at boot (tmpfiles.d); make it now as root with "
           "`systemd-tmpfiles --create`, or without systemd `install -d -m 1775 -g zarqo " +
           folder + "`.";
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "this user may not add links to " + folder +
           ": put the user in the group zarqo (`sudo adduser USER zarqo`) and log in again.";
  }
  return "";
}

int ClaimFreeComPort(ComClaim& claim, const std::function<std::string(int)>& pathOfPort,
                     const std::string& target) {
  for (int port = 1; port <= 100; ++port) {
    if (claim.Claim(pathOfPort(port), target)) return port;
  }
  return 0;
}

}  // namespace zarqo::sim
