#include "com_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The lock file is never removed: unlinking it would let a second process
// lock a new file of the same name while the first still holds the old one.
// A symlink in its place is refused, so a planted link cannot make us create
// or lock a file elsewhere.
int LockName(const std::string& linkPath) {
  const int fd =
      open((linkPath + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool LinkLeftByAnEndedHolder(const std::string& linkPath) {
  struct stat link;
  struct stat target;
  return lstat(linkPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
         stat(linkPath.c_str(), &target) != 0;
}

}  // namespace

bool ComClaim::Claim(const std::string& linkPath, const std::string& target) {
  Release();
  MakeParentDirectories(linkPath);
  if (!FolderIsOurs(linkPath)) return false;
  const int fd = LockName(linkPath);
  if (fd < 0) return false;
  if (LinkLeftByAnEndedHolder(linkPath)) unlink(linkPath.c_str());
  if (symlink(target.c_str(), linkPath.c_str()) != 0) {
    close(fd);
    return false;
  }
  lockFd_ = fd;
  linkPath_ = linkPath;
  return true;
}

void ComClaim::Release() {
  if (lockFd_ < 0) return;
  unlink(linkPath_.c_str());
  close(lockFd_);
  lockFd_ = -1;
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
