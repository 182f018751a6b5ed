// Calls against the floor the line and the terminal set: a firmware-version
// call, a 20-byte APDU exchange and a chip-transaction-like flow of 25 APDU
// exchanges, over the serial link (the simulator on a pseudo-terminal, its
// bytes paced at 57600 baud by its line model) and over the HID link (the
// simulator behind its HID transport, a report per 1 ms interval).
//
// The floor is the same exchange made by a bare host on the same simulated
// line: the frame written with one write (HID: its reports), then a poll and
// a read (HID: a report read) until the reply is complete by its length,
// nothing else. It holds what the simulated line and terminal impose: the
// simulator's answer time, the reply's bytes at 57600 baud or its reports'
// intervals, and what the pty, the simulator's threads and their sleeps add.
// The computed part is shown beside it (computed_floor_ms: the simulator's
// answer time measured on a simulator of its own, plus the reply's line
// time), and the floor of a real line, where the command's bytes or report
// take their time too (floor_real_line_ms): a pty moves the host's bytes at
// once, and the transport takes a written report at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "commands/device_commands.h"
#include "commands/smart_card.h"
#include "link/serial_port.h"
#include "protocol/codec.h"
#include "sim_support.h"

namespace zarqo::bench {
namespace {

constexpr double kFloorRatioTarget = 1.05;
constexpr double kSerialLineBaud = 57600;
constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr double kHidIntervalMs = 1;
constexpr size_t kChipFlowExchanges = 25;
constexpr size_t kApduLength = 20;

// A SELECT of a 15-byte application id: 20 bytes.
void FillApdu(uint8_t* apdu) {
  const uint8_t head[] = {0x00, 0xA4, 0x04, 0x00, 0x0F};
  std::copy(head, head + sizeof head, apdu);
  for (size_t i = sizeof head; i < kApduLength; ++i) apdu[i] = static_cast<uint8_t>(0xA0 + i);
}

// Built a byte at a time: GCC 12 warns falsely on a small vector's insert.
sim::Bytes FirmwareCommand() {
  sim::Bytes payload;
  for (const uint8_t byte : {0x78, 0x46, 0x01}) payload.push_back(byte);
  return sim::FrameOf(payload);
}

sim::Bytes ApduCommand() {
  sim::Bytes payload;
  for (const uint8_t byte : {0x72, 0x46, 0x41}) payload.push_back(byte);
  uint8_t apdu[kApduLength];
  FillApdu(apdu);
  for (const uint8_t byte : apdu) payload.push_back(byte);
  return sim::FrameOf(payload);
}

// What one command costs at the terminal's end: its answer time (median of
// 25 on a simulator of its own, after one to warm it) and its command and
// reply lengths.
struct Exchange {
  double answerMs = 0;
  size_t commandBytes = 0;
  size_t replyBytes = 0;
};

Exchange Measure(const sim::Bytes& command) {
  sim::TerminalSimulator terminal(SerialTerminal::PoweredCard());
  sim::LineModel line = terminal.Line();
  line.paced = false;
  terminal.SetLine(line);
  Exchange exchange;
  exchange.commandBytes = command.size();
  constexpr int kRuns = 25;
  std::vector<double> answers;
  for (int i = 0; i <= kRuns; ++i) {
    std::chrono::steady_clock::time_point answered;
    terminal.SetSender([&](const uint8_t*, size_t count) {
      answered = std::chrono::steady_clock::now();
      exchange.replyBytes = count;
    });
    const auto start = std::chrono::steady_clock::now();
    terminal.Receive(command.data(), command.size());
    if (i > 0)
      answers.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
  }
  terminal.SetSender(nullptr);
  std::sort(answers.begin(), answers.end());
  exchange.answerMs = answers[answers.size() / 2];
  return exchange;
}

double SerialLineMs(size_t bytes) {
  return bytes * kBitsPerByte * 1000 / kSerialLineBaud;
}
double HidLineMs(size_t bytes) {
  return static_cast<double>(HidReportCount(bytes)) * kHidIntervalMs;
}

enum class Wire { kSerial, kHid };

// The floor computed as the simulated line sets it, and the one a real line
// sets (the command's bytes or report too).
double FloorMs(Wire wire, const Exchange& e) {
  if (wire == Wire::kSerial) return e.answerMs + SerialLineMs(e.replyBytes);
  return std::max(e.answerMs, kHidIntervalMs) + HidLineMs(e.replyBytes) - kHidIntervalMs;
}
double RealLineFloorMs(Wire wire, const Exchange& e) {
  if (wire == Wire::kSerial) return e.answerMs + SerialLineMs(e.commandBytes + e.replyBytes);
  return e.answerMs + HidLineMs(e.commandBytes) + HidLineMs(e.replyBytes);
}

// A host of nothing but system calls, on a pty of its own with a simulator
// of its own.
struct BareSerialHost {
  sim::TerminalSimulator terminal{SerialTerminal::PoweredCard()};
  sim::PtyTransport pty{terminal};
  int fd = -1;

  BareSerialHost() {
    if (!pty.Start()) return;
    fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B57600);
    cfsetospeed(&tio, B57600);
    (void)tcsetattr(fd, TCSANOW, &tio);
  }
  ~BareSerialHost() {
    if (fd >= 0) ::close(fd);
  }
  // One exchange in milliseconds; 0 when it failed.
  double ExchangeMs(const sim::Bytes& frame) {
    uint8_t reply[kBufferSize];
    size_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 0;
    while (CompleteReplyLength(reply, count) == 0) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 1000) <= 0) return 0;
      const ssize_t got = ::read(fd, reply + count, sizeof reply - count);
      if (got > 0) count += static_cast<size_t>(got);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

// The same on the HID transport the session uses (while it is idle): the
// reports written and read straight on the device.
double BareHidExchangeMs(HidDevice& device, const sim::Bytes& frame) {
  uint8_t report[kHidReportLength];
  uint8_t reply[kBufferSize];
  size_t count = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < HidReportCount(frame.size()); ++i) {
    FillHidReport(frame.data(), frame.size(), i, report);
    if (device.WriteReport(report, kHidReportLength, 1000) != HidTransfer::kDone) return 0;
  }
  while (CompleteReplyLength(reply, count) == 0) {
    size_t received = 0;
    if (device.ReadReport(report, kHidReportLength, 1000, received) != HidTransfer::kDone) return 0;
    const size_t data = std::min(HidDataCount(report[1]), sizeof reply - count);
    std::memcpy(reply + count, report + 2, data);
    count += data;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

SerialTerminal& Serial() {
  static SerialTerminal terminal;
  return terminal;
}
SimHidTerminal& Hid() {
  static SimHidTerminal terminal;
  return terminal;
}
BareSerialHost& BareSerial() {
  static BareSerialHost host;
  return host;
}

// The median of 50 bare exchanges, back to back as the calls are.
double MeasuredFloorMs(Wire wire, const sim::Bytes& command) {
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    times.push_back(wire == Wire::kSerial ? BareSerial().ExchangeMs(command)
                                          : BareHidExchangeMs(Hid().transport, command));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}
DeviceSession& SessionOf(Wire wire) {
  return wire == Wire::kSerial ? Serial().session : Hid().session;
}
bool Ready(Wire wire) {
  return wire == Wire::kSerial ? Serial().ready && BareSerial().fd >= 0 : Hid().ready;
}

int ExchangeTwentyByteApdu(DeviceSession& session) {
  uint8_t apdu[kBufferSize];
  FillApdu(apdu);
  int length = static_cast<int>(kApduLength);
  return ExchangeApdu(session, apdu, &length);
}

int FirmwareCall(DeviceSession& session) {
  char version[kBufferSize];
  return GetFirmwareVersion(session, version);
}

// One call, timed over many: the median against the floor.
void CallVsFloor(benchmark::State& state, Wire wire, int (*call)(DeviceSession&),
                 const sim::Bytes& command) {
  if (!Ready(wire)) {
    state.SkipWithError("the session did not open");
    return;
  }
  const Exchange e = Measure(command);
  const double floor = MeasuredFloorMs(wire, command);
  DeviceSession& session = SessionOf(wire);
  Samples samples(state.max_iterations);
  int failures = 0;
  for (auto _ : state) samples.Time([&] { failures += call(session) != 0; });
  const double median = samples.Median();
  state.counters["median_ms"] = median;
  state.counters["floor_ms"] = floor;
  state.counters["computed_floor_ms"] = FloorMs(wire, e);
  state.counters["answer_ms"] = e.answerMs;
  state.counters["over_floor_ms"] = median - floor;
  state.counters["floor_real_line_ms"] = RealLineFloorMs(wire, e);
  state.counters["max_ms"] = samples.Max();
  state.counters["failures"] = failures;
  ReportFigure(state, median / floor, kFloorRatioTarget, Goal::kAtMost, "actual / floor (median)");
}

void BM_SerialFirmwareVersionVsFloor(benchmark::State& state) {
  CallVsFloor(state, Wire::kSerial, FirmwareCall, FirmwareCommand());
}
BENCHMARK(BM_SerialFirmwareVersionVsFloor)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_HidFirmwareVersionVsFloor(benchmark::State& state) {
  CallVsFloor(state, Wire::kHid, FirmwareCall, FirmwareCommand());
}
BENCHMARK(BM_HidFirmwareVersionVsFloor)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SerialApduVsFloor(benchmark::State& state) {
  CallVsFloor(state, Wire::kSerial, ExchangeTwentyByteApdu, ApduCommand());
}
BENCHMARK(BM_SerialApduVsFloor)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_HidApduVsFloor(benchmark::State& state) {
  CallVsFloor(state, Wire::kHid, ExchangeTwentyByteApdu, ApduCommand());
}
BENCHMARK(BM_HidApduVsFloor)->Iterations(200)->Unit(benchmark::kMillisecond);

// A chip transaction's shape: 25 APDU exchanges back to back, the total
// against 25 floors.
void ChipFlow(benchmark::State& state, Wire wire) {
  if (!Ready(wire)) {
    state.SkipWithError("the session did not open");
    return;
  }
  const Exchange e = Measure(ApduCommand());
  const double oneFloor = MeasuredFloorMs(wire, ApduCommand());
  DeviceSession& session = SessionOf(wire);
  Samples samples(state.max_iterations);
  int failures = 0;
  for (auto _ : state) {
    samples.Time([&] {
      for (size_t i = 0; i < kChipFlowExchanges; ++i) {
        failures += ExchangeTwentyByteApdu(session) != 0;
      }
    });
  }
  const double floor = kChipFlowExchanges * oneFloor;
  state.counters["computed_floor_ms"] = kChipFlowExchanges * FloorMs(wire, e);
  const double median = samples.Median();
  state.counters["median_ms"] = median;
  state.counters["floor_ms"] = floor;
  state.counters["over_floor_ms"] = median - floor;
  state.counters["exchanges_per_s"] = kChipFlowExchanges * 1000 / median;
  state.counters["failures"] = failures;
  ReportFigure(state, median / floor, kFloorRatioTarget, Goal::kAtMost,
               "25 exchanges: actual / floor (median)");
}

void BM_SerialChipFlow(benchmark::State& state) {
  ChipFlow(state, Wire::kSerial);
}
BENCHMARK(BM_SerialChipFlow)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_HidChipFlow(benchmark::State& state) {
  ChipFlow(state, Wire::kHid);
}
BENCHMARK(BM_HidChipFlow)->Iterations(20)->Unit(benchmark::kMillisecond);

// A terminal that sends a byte every 150 to 195 ms and never a whole reply,
// at a 1 s timeout: how long the call lasts, against its one deadline of
// 1.05 x the timeout (5 passes of 210 ms).
void BM_SerialTrickleCallBound(benchmark::State& state) {
  SerialTerminal& t = Serial();
  if (!t.ready) {
    state.SkipWithError("the session did not open");
    return;
  }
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
