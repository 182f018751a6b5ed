// What the event listener costs while it waits for a swipe that never comes:
// CPU time of the whole process per second of listening, over the serial
// link on a pseudo-terminal (the simulator) and over the in-memory HID
// device. An idle listener must block in its reads and pauses, not spin.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "events/msr.h"
#include "sim_support.h"

namespace zarqo::bench {
namespace {

constexpr double kTargetCpuMsPerSecond = 1.0;
constexpr auto kBaselinePeriod = std::chrono::seconds(2);
constexpr auto kListeningPeriod = std::chrono::seconds(4);

double ProcessCpuMs() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// CPU milliseconds the process uses per second of wall time over period,
// while this thread sleeps.
double CpuMsPerSecond(std::chrono::seconds period) {
  const double before = ProcessCpuMs();
  std::this_thread::sleep_for(period);
  return (ProcessCpuMs() - before) / period.count();
}

void NoSwipeExpected(int, const unsigned char*, int) {}

// The figure is the whole process while listening (the simulator's own
// reader included); the baseline is the same process before listening, so
// listener_ms_per_s is the listener's share.
template <typename Terminal>
void ListenerIdle(benchmark::State& state, Terminal& t) {
  if (!t.ready) {
    state.SkipWithError("the session did not open");
    return;
  }
  AddMsrCallback(t.session, NoSwipeExpected);
  double baseline = 0;
  double listening = 0;
  int failures = 0;
  for (auto _ : state) {
    baseline = CpuMsPerSecond(kBaselinePeriod);
    failures += EnableMsr(t.session, "Please swipe") != 0;
    listening = CpuMsPerSecond(kListeningPeriod);
    failures += DisableMsr(t.session) != 0;
  }
  state.counters["baseline_ms_per_s"] = baseline;
  state.counters["listener_ms_per_s"] = listening - baseline;
  state.counters["failures"] = failures;
  ReportFigure(state, listening, kTargetCpuMsPerSecond, Goal::kAtMost,
               "ms CPU per s of listening (process)");
}

void BM_ListenerIdleSerial(benchmark::State& state) {
  static SerialTerminal terminal;
  ListenerIdle(state, terminal);
}
BENCHMARK(BM_ListenerIdleSerial)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListenerIdleHid(benchmark::State& state) {
  static HidTerminal terminal;
  ListenerIdle(state, terminal);
}
BENCHMARK(BM_ListenerIdleHid)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarqo::bench

BENCHMARK_MAIN();
