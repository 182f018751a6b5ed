// What the wire tap adds to a serial transaction: the same command to the
// simulator directly and through the tap, alternately, on the real serial
// link over pseudo-terminals.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "commands/device_commands.h"
#include "sim_support.h"
#include "tap.h"

namespace zarqo::bench {
namespace {

// The tap forwards each read at once: a call through it may take at most as
// much longer as the calls' own floor allows them over the line (5 %).
constexpr double kTappedRatioTarget = 1.05;

// The simulator as the real terminal, the tap in front of it, and a session
// that opens the tap's COM port.
struct TappedTerminal {
  sim::TerminalSimulator terminal;
  sim::PtyTransport device{terminal};
  std::unique_ptr<sim::Tap> tap;
  SerialLink serial;
  CannedHidDevice unusedDevice;
  HidLink unusedHid{unusedDevice};
  DeviceSession session{serial, unusedHid, RealClock(), kVendorId, kProductId};
  bool ready = false;

  TappedTerminal() {
    if (!device.Start()) return;
    sim::TapOptions options;
    options.devicePath = device.SlavePath();
    tap = std::make_unique<sim::Tap>(options, nullptr);
    std::string error;
    if (!tap->Start(&error)) return;
    const int port = tap->LinkFreeComPort(
        [](int n) { return std::string(ZARQO_BENCH_COM_DIR) + "COM" + std::to_string(n); });
    ready = port != 0 && session.Open(ZARQO_LINK_SERIAL, port) == 1;
  }
  ~TappedTerminal() { session.Close(); }
};

void BM_SerialTransactionThroughTheTap(benchmark::State& state) {
  SerialTerminal direct;
  TappedTerminal tapped;
  if (!direct.ready || !tapped.ready) {
    state.SkipWithError("a session did not open");
    return;
  }
  Samples directTimes(state.max_iterations);
  Samples tappedTimes(state.max_iterations);
  char version[kBufferSize];
  int failures = 0;
  for (auto _ : state) {
    directTimes.Time([&] { failures += GetFirmwareVersion(direct.session, version) != 0; });
    tappedTimes.Time([&] { failures += GetFirmwareVersion(tapped.session, version) != 0; });
  }
  state.counters["direct_ms"] = directTimes.Median();
  state.counters["tapped_ms"] = tappedTimes.Median();
  state.counters["failures"] = failures;
  state.counters["added_ms"] = tappedTimes.Median() - directTimes.Median();
  ReportFigure(state, failures == 0 ? tappedTimes.Median() / directTimes.Median() : 1e9,
               kTappedRatioTarget, Goal::kAtMost, "a transaction through the tap / directly (median)");
}
BENCHMARK(BM_SerialTransactionThroughTheTap)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarqo::bench
BENCHMARK_MAIN();
