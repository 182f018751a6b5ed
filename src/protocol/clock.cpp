/*
 * Implements Clock on the standard library's steady clock, whose readings never go back when the
 * system time is changed.
 */
#include "protocol/clock.h"

#include <chrono>
#include <thread>

namespace zarqo {
namespace {

class SteadyClock final : public Clock {
 public:
  void SleepMs(unsigned milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
};

}  // namespace

Clock& RealClock() {
  // Built on the first call, and only once even with concurrent callers.
  static SteadyClock clock;
  return clock;
}

}  // namespace zarqo
