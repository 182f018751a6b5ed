// Transaction latency and APDU throughput over both links, beside the floor
// that the engine's and the links' fixed waits set. Over HID the device is in
// memory and answers at once; over serial the terminal simulator answers on a
// pseudo-terminal, which moves bytes without any baud-rate delay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/device_commands.h"
#include "commands/smart_card.h"
#include "link/serial_port.h"
#include "protocol/codec.h"
#include "sim_support.h"

namespace zarqo::bench {
namespace {

constexpr double kSerialLineBaud = 57600;
constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr double kHidOverheadTargetMs = 0.2;
constexpr double kFloorRatioTarget = 1.02;

// Frame lengths: payload plus STX, two length bytes, two check bytes, ETX.
constexpr size_t kFirmwareCommandFrame = 3 + kFrameOverhead;
constexpr size_t kFirmwareReplyFrame = 1 + 17 + kFrameOverhead;  // ACK, "ZQ-T100 FW 1.04.2"
constexpr size_t kApduLength = 20;
constexpr size_t kApduCommandFrame = 3 + kApduLength + kFrameOverhead;

// The shortest a serial transaction can take when the terminal answers at
// once: the pause after the write; the command and reply bytes on the line,
// as far as they outlast that pause; and the byte gap that ends the chunk
// holding the reply, which is complete by its length there. The reply
// completes in the first pass, so no pause after a pass is due.
double SerialFloorMs(const Link& link, size_t commandBytes, size_t replyBytes, double baud) {
  const double lineMs = baud > 0 ? (commandBytes + replyBytes) * kBitsPerByte * 1000 / baud : 0;
  const double pause = 0; (void)link;
  return pause + std::max(0.0, lineMs - pause) + kSerialByteGapMs;
}

// Over HID the read of the first report returns as soon as the device has
// it, so only the pause after the write is fixed.
double HidFloorMs(const Link& link) {
  (void)link;
  return 0.01;
}

HidTerminal& Hid() {
  static HidTerminal terminal;
  return terminal;
}
SerialTerminal& Serial() {
  static SerialTerminal terminal;
  return terminal;
}

template <typename Terminal>
bool Usable(benchmark::State& state, Terminal& terminal) {
  if (!terminal.ready) state.SkipWithError("the session did not open");
  return terminal.ready;
}

// A SELECT of a 15-byte application id: 20 bytes. The in-memory device
// answers 2 data bytes and 90 00; the simulator answers 90 00 alone.
int ExchangeTwentyByteApdu(DeviceSession& session) {
  uint8_t apdu[kBufferSize] = {0x00, 0xA4, 0x04, 0x00, 0x0F};
  for (size_t i = 5; i < kApduLength; ++i) apdu[i] = static_cast<uint8_t>(0xA0 + i);
  int length = static_cast<int>(kApduLength);
  return ExchangeApdu(session, apdu, &length);
}

void BM_HidFirmwareVersionOverhead(benchmark::State& state) {
  HidTerminal& t = Hid();
  if (!Usable(state, t)) return;
  Samples samples(state.max_iterations);
  char version[kBufferSize];
  int failures = 0;
  for (auto _ : state) {
    samples.Time([&] { failures += GetFirmwareVersion(t.session, version) != 0; });
  }
  const double floor = HidFloorMs(t.hid);
  const double median = samples.Median();
  state.counters["median_ms"] = median;
  state.counters["floor_ms"] = floor;
  state.counters["max_ms"] = samples.Max();
  state.counters["failures"] = failures;
  ReportFigure(state, median - floor, kHidOverheadTargetMs, Goal::kAtMost,
               "ms over the 20 ms pause (median)");
}
BENCHMARK(BM_HidFirmwareVersionOverhead)->Iterations(200)->Unit(benchmark::kMillisecond);

// For reading the HID figure: the same 20 ms sleep alone on this machine's
// clock. What it overshoots is the operating system's wake-up latency and
// timer slack, which every call that sleeps pays.
void BM_BareSleepReference(benchmark::State& state) {
  Samples samples(state.max_iterations);
  for (auto _ : state) samples.Time([] { RealClock().SleepMs(20); });
  const double median = samples.Median();
  state.counters["median_ms"] = median;
  ReportReference(state, median - 20, "ms a bare 20 ms sleep overshoots (median)");
}
BENCHMARK(BM_BareSleepReference)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SerialFirmwareVersionVsFloor(benchmark::State& state) {
  SerialTerminal& t = Serial();
  if (!Usable(state, t)) return;
  Samples samples(state.max_iterations);
  char version[kBufferSize];
  int failures = 0;
  for (auto _ : state) {
    samples.Time([&] { failures += GetFirmwareVersion(t.session, version) != 0; });
  }
  const double floor = SerialFloorMs(t.serial, 0, 0, 0);  // a pty has no baud delay
  const double median = samples.Median();
  state.counters["median_ms"] = median;
  state.counters["floor_ms"] = floor;
  state.counters["floor_57600_ms"] =
      SerialFloorMs(t.serial, kFirmwareCommandFrame, kFirmwareReplyFrame, kSerialLineBaud);
  state.counters["max_ms"] = samples.Max();
  state.counters["failures"] = failures;
  ReportFigure(state, median / floor, kFloorRatioTarget, Goal::kAtMost,
               "actual / floor (median; pty, no baud delay)");
}
BENCHMARK(BM_SerialFirmwareVersionVsFloor)->Iterations(25)->Unit(benchmark::kMillisecond);

// Exchanges per second over a run of back-to-back exchanges; the target is
// the floor's rate divided by the same 1.02.
template <typename Terminal>
void ApduThroughput(benchmark::State& state, Terminal& t, double floorMs) {
  if (!Usable(state, t)) return;
  int failures = 0;
  Samples samples(state.max_iterations);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    samples.Time([&] { failures += ExchangeTwentyByteApdu(t.session) != 0; });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = state.iterations() / seconds;
  const double floorRate = 1000 / floorMs;
  state.counters["floor_per_s"] = floorRate;
  state.counters["ratio"] = floorRate / rate;
  state.counters["median_ms"] = samples.Median();
  state.counters["max_ms"] = samples.Max();
  state.counters["failures"] = failures;
  ReportFigure(state, rate, floorRate / kFloorRatioTarget, Goal::kAtLeast, "exchanges/s");
}

void BM_HidApduThroughput(benchmark::State& state) {
  ApduThroughput(state, Hid(), HidFloorMs(Hid().hid));
}
BENCHMARK(BM_HidApduThroughput)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SerialApduThroughput(benchmark::State& state) {
  // Reply: ACK, 90 00 (the simulator's answer to a SELECT).
  constexpr size_t kReplyFrame = 1 + 2 + kFrameOverhead;
  const double floor = SerialFloorMs(Serial().serial, 0, 0, 0);
  state.counters["floor_57600_per_s"] =
      1000 / SerialFloorMs(Serial().serial, kApduCommandFrame, kReplyFrame, kSerialLineBaud);
  ApduThroughput(state, Serial(), floor);
}
BENCHMARK(BM_SerialApduThroughput)->Iterations(25)->Unit(benchmark::kMillisecond);

// A terminal that sends a byte every 150 to 195 ms and never a whole reply,
// at a 1 s timeout: how long the call lasts, against its one deadline of
// 1.05 x the timeout (the write's pause and 5 passes of 210 ms).
void BM_SerialTrickleCallBound(benchmark::State& state) {
  SerialTerminal& t = Serial();
  if (!Usable(state, t)) return;
  t.session.SetTimeout(1);
  Samples samples(state.max_iterations);
  char version[kBufferSize];
  int unexpected = 0;
  for (auto _ : state) {
    sim::Fault silent;
    silent.kind = sim::Fault::Kind::kSilent;
    silent.once = true;
    t.terminal.SetFault(silent);
    std::atomic<bool> ended{false};
    std::thread trickle([&] {
      for (int i = 0; !ended && i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + (i * 15) % 46));
        if (!ended) t.terminal.SendRaw({0x55});
      }
    });
    samples.Time([&] { unexpected += GetFirmwareVersion(t.session, version) != 1; });
    ended = true;
    trickle.join();
    // The call timed out: the next one first waits for its late reply (up
    // to the timeout, as none comes). That wait is not this row's figure; an
    // untimed call with the line quiet takes it, so that every timed call
    // starts with nothing owed.
    unexpected += GetFirmwareVersion(t.session, version) != 0;
  }
  t.session.SetTimeout(3);
  const double bound = 5 * 210.0;
  state.counters["max_ms"] = samples.Max();
  state.counters["bound_ms"] = bound;
  state.counters["unexpected"] = unexpected;
  ReportFigure(state, samples.Max() - bound, 50, Goal::kAtMost,
               "ms the longest call outlasts 1.05 x the timeout");
}
BENCHMARK(BM_SerialTrickleCallBound)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarqo::bench

BENCHMARK_MAIN();
