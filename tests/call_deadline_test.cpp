// One deadline per call, from its start: the purge of what the terminal sent
// before, the write and the reply all take from it, so a call ends by about
// 1.05 x the timeout however the line stalls. Each stall on its own seam and
// in real time: a serial port whose output stalls, HID reports the device
// is slow to take, a device that keeps sending continued reports, and a
// terminal on a pty that streams bytes at the baud rate. The bounds are
// generous (a loaded machine); the calls end within a few milliseconds of
// the deadline on an idle one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_link.h"
#include "link/serial_link.h"
#include "protocol/transaction.h"
#include "support/com_port.h"
#include "support/pty_pair.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;
using test::Bytes;

constexpr int kTimeoutSeconds = 1;
// The deadline over serial: the pause after the write and five passes of
// 210 ms; room for a busy machine on top.
constexpr long long kSerialDeadlineMs = 10 + 5 * 210;
constexpr long long kHidDeadlineMs = 20 + 5 * 210;
constexpr long long kRoomMs = 600;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void SleepMs(long long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A silent terminal behind a port whose output stalls for stallMs before it
// takes the frame (a flow-controlled or wedged adapter); a stall longer than
// the write's limit cuts the write there.
class StallingPort final : public SerialPortBackend {
 public:
  explicit StallingPort(long long stallMs) : stallMs_(stallMs) {}
  bool Open(const char*, const char*) override { return true; }
  int ReadChunk(uint8_t*, size_t, unsigned totalMs) override {
    SleepMs(totalMs);
    return 0;
  }
  long Write(const uint8_t*, size_t length, unsigned limitMs) override {
    writeLimits.push_back(limitMs);
    SleepMs(std::min<long long>(stallMs_, limitMs));
    return stallMs_ <= limitMs ? static_cast<long>(length) : 0;
  }
  void Close() override {}
  std::vector<unsigned> writeLimits;

 private:
  long long stallMs_;
};

TEST(CallDeadline, AStalledSerialWriteTakesFromTheCallsOneDeadline) {
  const struct {
    long long stallMs;
    int result;
  } cases[] = {{900, 2}, {5000, 1}};  // out, then no reply in time; cut at the deadline
  for (const auto& c : cases) {
    SCOPED_TRACE("stall " + std::to_string(c.stallMs) + " ms");
    auto port = std::make_unique<StallingPort>(c.stallMs);
    StallingPort& seen = *port;
    SerialLink link(std::move(port));
    ASSERT_EQ(link.Open(1, 57600, 'N', 1, 8), kSerialOpened);
    Reply reply;
    const auto start = Clock::now();
    EXPECT_EQ(Transact(&link, kTimeoutSeconds, RealClock(), CommandText("784601"), reply),
              c.result);
    EXPECT_LE(MsSince(start), kSerialDeadlineMs + kRoomMs);
    ASSERT_EQ(seen.writeLimits.size(), 1u);
    EXPECT_LE(seen.writeLimits[0], kSerialDeadlineMs);
  }
}

// One matching device, slow or chatty as each test sets it, in real time.
class TimedHidDevice final : public HidDevice {
 public:
  long long writeMs = 0;           // how long each report takes to be accepted
  long long continuedEveryMs = 0;  // nonzero: a continued report this often, forever
  std::atomic<int> reportsWritten{0};

  bool BeginEnumeration() override { return true; }
  HidNext NextInterface(HidInterface& out) override {
    if (listed_) return HidNext::kNoMore;
    listed_ = true;
    std::strcpy(out.path, "/dev/hidraw-timed");
    return HidNext::kInterface;
  }
  void EndEnumeration() override { listed_ = false; }
  bool OpenPath(const char*) override { return true; }
  bool ReadIds(HidIds& ids) override {
    ids = {1, 2};
    return true;
  }
  bool ReadReportLengths(HidReportLengths& lengths) override {
    lengths = {65, 65};
    return true;
  }
  void CloseDevice() override { closed = true; }
  HidTransfer WriteReport(const uint8_t*, size_t, unsigned limitMs) override {
    SleepMs(std::min<long long>(writeMs, limitMs));
    if (writeMs > limitMs) return HidTransfer::kTimedOut;
    ++reportsWritten;
    return HidTransfer::kDone;
  }
  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                         size_t& received) override {
    received = 0;
    const auto now = Clock::now();
    if (continuedEveryMs == 0 || nextReport_ > now + std::chrono::milliseconds(waitMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      return HidTransfer::kTimedOut;
    }
    std::this_thread::sleep_until(std::max(now, nextReport_));
    nextReport_ = std::max(now, nextReport_) + std::chrono::milliseconds(continuedEveryMs);
    std::memset(report, 0x41, length);
    report[0] = 0;
    report[1] = kHidFullAndMore;
    received = length;
    return HidTransfer::kDone;
  }
  // The first continued report is waiting at once.
  void StartTrickle() { nextReport_ = Clock::now(); }
  bool closed = false;

 private:
  bool listed_ = false;
  Clock::time_point nextReport_ = Clock::time_point::max();
};

OpenRequest TimedDeviceIds() {
  OpenRequest request;
  request.vendorId = 1;
  request.productId = 2;
  return request;
}

TEST(CallDeadline, SlowHidReportsTakeFromTheCallsOneDeadline) {
  // One report taken in 900 ms: it goes out, and the call ends at its
  // deadline without a reply.
  {
    TimedHidDevice device;
    device.writeMs = 900;
    HidLink link(device);
    ASSERT_EQ(link.Open(TimedDeviceIds()), 1);
    Reply reply;
    const auto start = Clock::now();
    EXPECT_EQ(Transact(&link, kTimeoutSeconds, RealClock(), CommandText("784601"), reply), 2);
    EXPECT_LE(MsSince(start), kHidDeadlineMs + kRoomMs);
    EXPECT_EQ(device.reportsWritten, 1);
  }
  // 512 bytes of direct I/O, seventeen reports of 900 ms: the frame cannot go
  // out within the deadline. The device is closed, as for any report not
  // taken in time: the terminal would join the next frame to the torn one.
  {
    TimedHidDevice device;
    device.writeMs = 900;
    HidLink link(device);
    ASSERT_EQ(link.Open(TimedDeviceIds()), 1);
    CommandText text;
    const Bytes payload(512, 0x41);
    text.Bytes(payload.data(), static_cast<int>(payload.size()));
    Reply reply;
    const auto start = Clock::now();
    EXPECT_EQ(Transact(&link, kTimeoutSeconds, RealClock(), text, reply), 1);
    EXPECT_LE(MsSince(start), kHidDeadlineMs + kRoomMs);
    EXPECT_EQ(device.reportsWritten, 1);
    EXPECT_FALSE(link.IsOpen());
  }
}

// A device that sends a continued report every 150 ms, never ending its
// message: the purge follows it (each report has its own wait) only until
// the deadline; the command is not sent into a message that never ends.
TEST(CallDeadline, ATrickleOfContinuedReportsEndsTheCallAtItsDeadline) {
  TimedHidDevice device;
  device.continuedEveryMs = 150;
  HidLink link(device);
  ASSERT_EQ(link.Open(TimedDeviceIds()), 1);
  device.StartTrickle();
  Reply reply;
  const auto start = Clock::now();
  EXPECT_EQ(Transact(&link, kTimeoutSeconds, RealClock(), CommandText("784601"), reply), 2);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, kHidDeadlineMs - 50);
  EXPECT_LE(elapsed, kHidDeadlineMs + kRoomMs);
  EXPECT_EQ(device.reportsWritten, 0);
  EXPECT_EQ(reply.length, 0u);
}

// A terminal on a pty that plays its part from a thread of the test.
class PtyTerminal {
 public:
  PtyTerminal() : com_(pty_.slavePath) {}
  bool ok() const { return pty_.ok() && com_.number() != 0; }
  int number() const { return com_.number(); }
  test::PtyPair& pty() { return pty_; }

 private:
  test::PtyPair pty_;
  test::ComPort com_;
};

// 57600 baud, 10 bits a byte: 5.76 bytes a millisecond, sent as a UART
// would, a few bytes every millisecond.
void StreamAtTheBaudRate(test::PtyPair& pty, const std::atomic<bool>& stop) {
  const uint8_t bytes[6] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  auto next = Clock::now();
  while (!stop) {
    if (!pty.WriteMaster(bytes, sizeof bytes)) return;
    pty.ReadMaster(4096, 0);                  // the commands, so that the line never fills
    next += std::chrono::microseconds(1042);  // 6 bytes at 57600 baud
    std::this_thread::sleep_until(next);
  }
}

TEST(CallDeadline, AStreamingTerminalEndsTheCallAtItsDeadline) {
  PtyTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  SerialLink link;
  ASSERT_EQ(link.Open(terminal.number(), 57600, 'N', 1, 8), kSerialOpened);
  std::atomic<bool> stop{false};
  std::thread stream(StreamAtTheBaudRate, std::ref(terminal.pty()), std::cref(stop));
  SleepMs(50);
  for (int call = 0; call < 2; ++call) {
    Reply reply;
    const auto start = Clock::now();
    EXPECT_EQ(Transact(&link, kTimeoutSeconds, RealClock(), CommandText("784601"), reply), 1);
    EXPECT_LE(MsSince(start), kSerialDeadlineMs + kRoomMs) << "call " << call;
  }
  stop = true;
  stream.join();
  link.Close();
}

// A message the terminal sends of its own, a byte every gapMs, is still
// arriving when the command is due: the purge drops all of it (the line must
// be quiet for as long as a message's bytes may be apart), so none of it lands
// in front of the reply, which the terminal sends once its message is out
// and the command has come.
TEST(CallDeadline, ThePurgeDropsAMessageWhoseBytesComeSlowly) {
  const Bytes command = test::Frame({0x78, 0x46, 0x01});
  const Bytes reply = test::Frame({0x06, 0x31, 0x2E, 0x30});
  for (int gapMs : {8, 15, 40}) {
    SCOPED_TRACE("a byte every " + std::to_string(gapMs) + " ms");
    PtyTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    SerialLink link;
    ASSERT_EQ(link.Open(terminal.number(), 57600, 'N', 1, 8), kSerialOpened);
    std::atomic<bool> commandSeen{false};
    std::thread peer([&] {
      test::PtyPair& pty = terminal.pty();
      for (int k = 0; k < 29; ++k) {
        const uint8_t byte = static_cast<uint8_t>(0x61 + k % 26);
        if (!pty.WriteMaster(&byte, 1)) return;
        SleepMs(gapMs);
      }
      // Then the answer to the command, once it has come whole.
      std::string got;
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (got.size() < command.size() && Clock::now() < until)
        got += pty.ReadMaster(command.size() - got.size(), 100);
      commandSeen = Bytes(got.begin(), got.end()) == command;
      if (commandSeen) pty.WriteMaster(reply.data(), reply.size());
    });
    SleepMs(3 * gapMs);  // a few bytes are out
    Reply got;
    EXPECT_EQ(Transact(&link, 3, RealClock(), CommandText("784601"), got), 0);
    EXPECT_EQ(Bytes(got.bytes, got.bytes + got.length), Bytes({0x06, 0x31, 0x2E, 0x30}));
    peer.join();
    EXPECT_TRUE(commandSeen);
    link.Close();
  }
}

}  // namespace
}  // namespace zarqo
