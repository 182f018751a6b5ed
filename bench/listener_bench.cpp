// What the event listener costs while it waits for a swipe that never comes:
// CPU time of the whole process per second of listening, over the serial
// link on a pseudo-terminal (the simulator) and over the in-memory HID
// device. An idle listener must block in its reads and pauses, not spin.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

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

// The process's thread ids.
std::vector<long> ThreadIds() {
  std::vector<long> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
    closedir(tasks);
  }
  return ids;
}

// A thread id in after that is not in before; 0 when there is none.
long NewThread(const std::vector<long>& before, const std::vector<long>& after) {
  for (long id : after) {
    if (std::find(before.begin(), before.end(), id) == before.end()) return id;
  }
  return 0;
}

// CPU time of one thread of this process in milliseconds (the scheduler's
// nanosecond account); 0 when it cannot be read.
double ThreadCpuMs(long id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", id);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long long ns = 0;
  const int read = std::fscanf(file, "%llu", &ns);
  std::fclose(file);
  return read == 1 ? ns / 1e6 : 0;
}

void NoSwipeExpected(int, const unsigned char*, int) {}

// The figure is what listening adds to the process: its CPU time per second
// while listening minus the same before listening (the simulator's own reader
// thread, over serial). The listener thread's own account is shown beside it.
template <typename Terminal>
void ListenerIdle(benchmark::State& state, Terminal& t) {
  if (!t.ready) {
    state.SkipWithError("the session did not open");
    return;
  }
  AddMsrCallback(t.session, NoSwipeExpected);
  double baseline = 0;
  double listening = 0;
  double thread = 0;
  int failures = 0;
  for (auto _ : state) {
    baseline = CpuMsPerSecond(kBaselinePeriod);
    const std::vector<long> before = ThreadIds();
    failures += EnableMsr(t.session, "Please swipe") != 0;
    const long listener = NewThread(before, ThreadIds());
    const double threadBefore = ThreadCpuMs(listener);
    listening = CpuMsPerSecond(kListeningPeriod);
    thread = (ThreadCpuMs(listener) - threadBefore) / kListeningPeriod.count();
    failures += DisableMsr(t.session) != 0;
  }
  state.counters["process_ms_per_s"] = listening;
  state.counters["baseline_ms_per_s"] = baseline;
  state.counters["listener_thread_ms_per_s"] = thread;
  state.counters["failures"] = failures;
  ReportFigure(state, listening - baseline, kTargetCpuMsPerSecond, Goal::kAtMost,
               "ms CPU per s of listening");
}

// HID first: no simulator thread is alive yet, so the process is the
// library alone.
void BM_ListenerIdleHid(benchmark::State& state) {
  static HidTerminal terminal;
  ListenerIdle(state, terminal);
}
BENCHMARK(BM_ListenerIdleHid)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListenerIdleSerial(benchmark::State& state) {
  static SerialTerminal terminal;
  ListenerIdle(state, terminal);
}
BENCHMARK(BM_ListenerIdleSerial)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarqo::bench

BENCHMARK_MAIN();
