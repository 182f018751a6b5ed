// Sleeping and reading the time go through this seam so that tests can run
// the engine's timing on a virtual clock.
#pragma once

#include <cstdint>

namespace zarqo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepMs(unsigned milliseconds) = 0;
  virtual uint64_t NowMs() = 0;  // monotonic
};

// The process's real monotonic clock.
Clock& RealClock();

}  // namespace zarqo
