/*
 * Writes and reads small secret files, and closes the process's memory to others. WriteOwnerOnly
 * fills and syncs a temporary file beside the target and renames it as the last step, so a failure
 * before that leaves the old target as it was. ReadKeyFile opens first and then checks the open
 * file. Reasons without a text of their own come from errno, so they must be built right after the
 * call that failed.
 */
#include "key_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace zarqo::keyfile {
namespace {

constexpr int kNameAttempts = 100;

std::string Reason(const std::string& path, const char* what) {
  return path + ": " + what;
}

std::string Reason(const std::string& path) {
  return Reason(path, std::strerror(errno));
}

// The temporary file must share the target's folder because rename does not work across file
// systems. "key.pem" gives ".", "/key.pem" gives "/", and "/a/key.pem" gives "/a".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file in the target's folder that nobody else can have opened:
// O_EXCL fails on any existing name, a symlink included.
int CreateTemporary(const std::string& path, std::string& temporary) {
  std::random_device random;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    temporary = FolderOf(path) + "/." + BaseOf(path) + suffix;
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try; any other error goes straight back with
    // errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
  // of 0 counts as failure, since retrying it could loop forever.
  while (count > 0) {
    const ssize_t n = write(fd, from, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteOwnerOnly(const std::string& path, const void* bytes, size_t count, std::string& error) {
  struct stat target;
  if (path.empty() || path.back() == '/') {
    error = Reason(path, "not a file name");
    return false;
  }
  // lstat does not follow links, so a symlink to a folder is not refused here but replaced by the
  // rename. A target that does not exist yet is no error.
  if (lstat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    error = Reason(path, "is a folder, not a file");
    return false;
  }
  std::string temporary;
  const int fd = CreateTemporary(path, temporary);
  if (fd < 0) {
    error = "cannot create a file in " + Reason(FolderOf(path));
    return false;
  }
  // The mode is exactly 0600 whatever the umask.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, bytes, count) && fsync(fd) == 0;
  if (!ok) error = Reason(temporary);
  // close can report a late write error, so the rename waits for it. The first reason is kept if
  // something failed earlier.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = Reason(temporary);
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = Reason(path);
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool ReadKeyFile(const std::string& path, size_t largest, std::vector<uint8_t>& bytes,
                 std::string& error) {
  bytes.clear();
  // O_NONBLOCK lets the open of a FIFO return without a writer, so the type check below can refuse
  // it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = Reason(path);
    return false;
  }
  struct stat info;
  // Checking the descriptor, not the path, ensures that the file examined is the file read.
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    error = Reason(path);
  } else if (S_ISDIR(info.st_mode)) {
    ok = false;
    error = Reason(path, "is a folder, not a key file");
  } else if (!S_ISREG(info.st_mode)) {
    ok = false;
    error = Reason(path, "is not a regular file");
  } else if (static_cast<uint64_t>(info.st_size) > largest) {
    ok = false;
    error = Reason(path, "is too large to be a key file");
  }
  if (ok) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error leaves got short, which is reported below as a change.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != bytes.size()) {
      ok = false;
      error = Reason(path, "changed while it was read");
      // clear() alone would leave the key bytes read so far in the buffer's memory.
      explicit_bzero(bytes.data(), bytes.size());
      bytes.clear();
    }
  }
  close(fd);
  return ok;
}

void KeepMemoryPrivate() {
  // The hard limit is 0 too, so an unprivileged process cannot raise it again.
  const rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace zarqo::keyfile
