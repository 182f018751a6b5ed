#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cstdint>

#include "platform/wake.h"

namespace zarqo {

Wake::Wake() {
#if defined(__linux__)
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    handle_ = fd;
    writeEnd_ = fd;
    return;
  }
#endif
  int ends[2];
  if (pipe(ends) != 0) return;
  for (const int end : ends) {
    (void)fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    (void)fcntl(end, F_SETFD, FD_CLOEXEC);
  }
  handle_ = ends[0];
  writeEnd_ = ends[1];
}

Wake::~Wake() {
  if (writeEnd_ >= 0 && writeEnd_ != handle_) ::close(static_cast<int>(writeEnd_));
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// An eventfd adds to its count and a full pipe refuses the byte: either way
// the read end is ready, which is all a raise means.
void Wake::Raise() {
  if (writeEnd_ < 0) return;
  const uint64_t one = 1;
  ssize_t put;
  do {
    put = ::write(static_cast<int>(writeEnd_), &one, handle_ == writeEnd_ ? sizeof one : 1);
  } while (put < 0 && errno == EINTR);
}

void Wake::Lower() {
  if (handle_ < 0) return;
  uint64_t drained[8];
  while (::read(static_cast<int>(handle_), drained, sizeof drained) > 0 || errno == EINTR) {
  }
}

// An interrupted wait returns early; every caller looks again at what it
// waits for.
void Wake::Wait(unsigned limitMs) {
  if (handle_ < 0) return;
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  const int timeout = limitMs == kWaitForever ? -1
                      : limitMs > 0x7FFFFFFFu ? 0x7FFFFFFF
                                              : static_cast<int>(limitMs);
  (void)::poll(&entry, 1, timeout);
}

}  // namespace zarqo
