// What the event listener costs while it waits for a swipe that never comes:
// CPU time of the whole process per second of listening, over the serial
// link on a pseudo-terminal (the simulator) and over the in-memory HID
// device. An idle listener must block on the device and its wake-up, not
// spin. And how soon a swipe reaches its callback after its last byte is on
// the line (the simulator's line at 57600 baud): a framed message once its
// length is in, an unframed one after the quiet gap that ends it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "events/msr.h"
#include "protocol/link.h"
#include "sim_support.h"

namespace zarqo::bench {
namespace {

constexpr double kTargetCpuMsPerSecond = 0.05;
constexpr double kFramedLatencyTargetMs = 1.0;
constexpr double kUnframedLatencyTargetMs = kQuietGapMs + 1.0;
constexpr int kSwipes = 25;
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

// The figure is the listener thread's own CPU time per second of listening
// (the scheduler's account). What listening adds to the whole process (its
// CPU time per second while listening, less the same before) is shown beside
// it: at these figures it is mostly the simulator's own threads' noise.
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
  state.counters["process_added_ms_per_s"] = listening - baseline;
  ReportFigure(state, thread, kTargetCpuMsPerSecond, Goal::kAtMost, "ms CPU per s of listening");
}

// HID first: no simulator thread is alive yet, so the process is the
// library alone.
void BM_ListenerIdleHid(benchmark::State& state) {
  static HidTerminal terminal;
  ListenerIdle(state, terminal);
}
BENCHMARK(BM_ListenerIdleHid)->Iterations(1)->Unit(benchmark::kMillisecond);

SerialTerminal& Serial() {
  static SerialTerminal terminal;
  return terminal;
}

void BM_ListenerIdleSerial(benchmark::State& state) {
  ListenerIdle(state, Serial());
}
BENCHMARK(BM_ListenerIdleSerial)->Iterations(1)->Unit(benchmark::kMillisecond);

std::atomic<int64_t> calledAtNs{0};
void NoteCallback(int, const unsigned char*, int) {
  calledAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Median over kSwipes messages sent on the paced line: from the moment the
// message's last byte is through (its start plus its bytes at 57600 baud)
// to its callback.
void SwipeLatency(benchmark::State& state, const sim::Bytes& message, double target,
                  const char* unit) {
  SerialTerminal& terminal = Serial();
  if (!terminal.ready) {
    state.SkipWithError("the session did not open");
    return;
  }
  AddMsrCallback(terminal.session, NoteCallback);
  int failures = EnableMsr(terminal.session, "") != 0;
  const auto lineTime = std::chrono::nanoseconds(
      static_cast<int64_t>(message.size() * sim::kBitsPerByte * 1e9 / sim::kDefaultBaud));
  std::vector<double> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kSwipes; ++i) {
      calledAtNs = 0;
      // Swipes come at every moment of an idle read, not in step with it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 120));
      const auto start = std::chrono::steady_clock::now();
      terminal.terminal.SendRaw(message);
      const auto deadline = start + std::chrono::seconds(2);
      while (calledAtNs == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (calledAtNs == 0) {
        ++failures;
        continue;
      }
      const auto lastByte = (start + lineTime).time_since_epoch().count();
      const double ms = (calledAtNs.load() - lastByte) / 1e6;
      latencies.push_back(ms);
    }
  }
  failures += DisableMsr(terminal.session) != 0;
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  state.counters["failures"] = failures;
  latencies.clear();
  ReportFigure(state, median, target, Goal::kAtMost, unit);
}

void BM_FramedSwipeToCallback(benchmark::State& state) {
  // The reader's framed data: ACK and the track, built a byte at a time
  // (GCC 12 warns falsely on a small vector's insert).
  sim::Bytes payload;
  payload.push_back(0x06);
  for (const char c : std::string("4761739001010119=2512201114380440")) payload.push_back(c);
  SwipeLatency(state, sim::FrameOf(payload), kFramedLatencyTargetMs,
               "ms from the last byte to the callback (median)");
}
BENCHMARK(BM_FramedSwipeToCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnframedSwipeToCallback(benchmark::State& state) {
  const std::string track = "z02=;4761739001010119=25122011143804400000?";
  SwipeLatency(state, sim::Bytes(track.begin(), track.end()), kUnframedLatencyTargetMs,
               "ms from the last byte to the callback (median; the quiet gap is 200 ms)");
}
BENCHMARK(BM_UnframedSwipeToCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarqo::bench

BENCHMARK_MAIN();
