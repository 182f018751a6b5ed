/*
 * Sets up a raw pseudo-terminal pair and moves bytes through it for tests. Writes to the master
 * loop until all is taken, and reads from it are bounded by poll. Filling the line works from the
 * slave end, with that descriptor non-blocking for the duration. Descriptor counting stands apart
 * from the pair.
 */
#include "support/pty_pair.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace zarqo::test {

PtyPair::PtyPair() {
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    // With both ends at -1, ok() is false and the destructor closes nothing.
    master = slave = -1;
    return;
  }
  // A program started with exec must not inherit either end, or the line would stay open after the
  // test closes it.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios tio;
  tcgetattr(master, &tio);
  // Raw mode turns off echo, line-end translation and control characters, so binary frames pass
  // unchanged.
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  slavePath = name;
}

PtyPair::~PtyPair() {
  CloseMaster();
  if (slave >= 0) close(slave);
}

void PtyPair::CloseMaster() {
  if (master >= 0) close(master);
  // Marks the end as closed, so the destructor does not close the same number again.
  master = -1;
}

bool PtyPair::WriteMaster(const void* bytes, size_t count) {
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t put = write(master, at, count);
    if (put <= 0) return false;
    at += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool PtyPair::StopReading() {
  const int flags = fcntl(slave, F_GETFL);
  if (flags < 0 || fcntl(slave, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // The kernel moves queued bytes on to the master's side in the background,
  // which makes room again: fill until a round after a pause takes nothing.
  const char filler[4096] = {};
  bool full = false;
  for (int round = 0; round < 200 && !full; ++round) {
    size_t taken = 0;
    ssize_t put;
    while ((put = write(slave, filler, sizeof filler)) > 0) taken += static_cast<size_t>(put);
    if (put < 0 && errno != EAGAIN) break;
    // Round 0 never counts as full, since no pause came before it. If it takes 4096 bytes and
    // round 1 takes none, the line is full after two rounds. The 200 rounds of 50 ms bound the
    // attempt to about ten seconds of pauses.
    full = round > 0 && taken == 0;
    usleep(50000);
  }
  fcntl(slave, F_SETFL, flags);
  return full;
}

void PtyPair::DrainMaster() {
  // Asking for one byte still takes up to 4096 per read; the loop ends after 100 ms without data.
  while (!ReadMaster(1, 100).empty()) {
  }
}

std::string PtyPair::ReadMaster(size_t count, int timeoutMs) {
  std::string got;
  while (got.size() < count) {
    pollfd entry{master, POLLIN, 0};
    // The timeout starts afresh for each wait, and the result may be longer than count, since a
    // read takes whatever is there.
    if (poll(&entry, 1, timeoutMs) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

int OpenFdCount() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

}  // namespace zarqo::test
