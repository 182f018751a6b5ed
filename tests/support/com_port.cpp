#include "support/com_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarqo::test {
namespace {

void MakeDirectories(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

// Holds an exclusive lock on the folder's lock file: claiming and removing
// stale links then cannot race with another test process.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory)
      : fd_(open((directory + "/.claim-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

std::string ComDirectory() {
  std::string directory = ZARQO_TEST_COM_DIR;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  MakeDirectories(directory);
  return directory;
}

ComPort::ComPort(const std::string& target) : target_(target) {
  const std::string directory = ComDirectory();
  DirectoryLock lock(directory);
  for (int n = 1; n <= 100; ++n) {
    const std::string path = directory + "/COM" + std::to_string(n);
    if (symlink(target.c_str(), path.c_str()) != 0) {
      struct stat status;
      if (errno != EEXIST || stat(path.c_str(), &status) == 0) continue;  // taken
      unlink(path.c_str());                                               // stale
      if (symlink(target.c_str(), path.c_str()) != 0) continue;
    }
    number_ = n;
    linkPath_ = path;
    return;
  }
}

// Once our target is gone another process may already have taken the
// number over: remove the link only while it is still ours.
ComPort::~ComPort() {
  if (linkPath_.empty()) return;
  DirectoryLock lock(ComDirectory());
  char current[4096];
  const ssize_t length = readlink(linkPath_.c_str(), current, sizeof current - 1);
  if (length < 0) return;
  current[length] = '\0';
  if (target_ == current) unlink(linkPath_.c_str());
}

}  // namespace zarqo::test
