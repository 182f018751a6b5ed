// A terminal that misbehaves, let loose on the library: silent, late, in
// pieces, with stale bytes or garbage in front, flooding, trickling without
// end, hanging up mid-reply or unplugged. Over serial the application's view is tested: the real
// shared library loaded with dlopen, on the simulator behind a real pty. Over HID a DeviceSession
// on HidLink with the simulator's HID transport (no real HID device exists here). Every case checks
// the result the engine's rules give, that the call ends within the timeout bound, and that the
// session works again (or says it is closed) afterwards.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "commands/device_commands.h"
#include "events/msr.h"
#include "link/hid_link.h"
#include "link/serial_link.h"
#include "protocol/transaction.h"
#include "session/session.h"
#include "support/memory_hid_device.h"
#include "support/message_link.h"
#include "support/pty_pair.h"
#include "support/scripted_link.h"
#include "support/shared_library.h"
#include "support/terminal_rigs.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;
using test::HidTerminal;
using test::PtyTerminal;

constexpr int kTimeoutSeconds = 1;
// The longest a transaction may take with a terminal that never completes
// its reply: about 1.05 x the timeout, plus generous room for a loaded host.
constexpr long long kBoundMs = kTimeoutSeconds * 1050 + 2000;
// The least a transaction that runs out of passes takes: five reads of
// 200 ms per second of timeout, all but the two that found bytes idle.
constexpr long long kPassesRunOutMs = kTimeoutSeconds * 1000 - 2 * 200;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<int> swipes{0};
void CountSwipe(int, const unsigned char*, int) {
  ++swipes;
}

// The operations the cases need, on one of the two ways in.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual sim::TerminalSimulator& terminal() = 0;
  virtual bool Open() = 0;  // with the short timeout
  virtual int Close() = 0;
  virtual int FirmwareVersion(char* text) = 0;
  virtual int SerialNumber(char* text) = 0;
  virtual int EnableMsr() = 0;
  virtual int DisableMsr() = 0;
  // The terminal goes away (serial: the pty master closes; HID: unplugged)
  // and comes back (serial: a new pty, since a hung-up one stays hung up).
  virtual void Unplug() = 0;
  virtual void Replug() = 0;
  // The engine's result when the passes run out after some bytes came.
  virtual int partialResult() const = 0;
  // The result of an operation once the terminal went away while idle: both
  // links close at the first transfer that finds the device gone (that call
  // gives 1), and from then on the session is closed (3).
  int resultOnceGone() const { return 3; }
};

// The application's view: the shared library, Zarqo_Open(1, n) on a pty.
class SharedLibraryOnPty final : public Rig {
 public:
  SharedLibraryOnPty() : pty_(std::make_unique<PtyTerminal>()) {}
  ~SharedLibraryOnPty() override {
    lib().msrDisableMSR();
    lib().Close();
    lib().SetCmdTimeOutDuration(3);
  }

  static test::SharedLibrary& lib() {
    static test::SharedLibrary library;  // never unloaded, as an application would
    return library;
  }

  sim::TerminalSimulator& terminal() override { return pty_->terminal; }
  bool Open() override {
    if (!lib().loaded() || !pty_->ok()) return false;
    lib().msrAddCallBack_MSR(CountSwipe);
    // A serial open leaves the default timeout: set it afterwards.
    return lib().Open(ZARQO_LINK_SERIAL, pty_->comNumber()) == 1 &&
           lib().SetCmdTimeOutDuration(kTimeoutSeconds) == 1;
  }
  int Close() override { return lib().Close(); }
  int FirmwareVersion(char* text) override { return lib().comGetFirmwareVersion(text); }
  int SerialNumber(char* text) override { return lib().comGetSerialNumber(text); }
  int EnableMsr() override { return lib().msrEnableMSR("SWIPE"); }
  int DisableMsr() override { return lib().msrDisableMSR(); }
  // The master goes for good once the simulator's reader has left its poll
  // of it (at most 100 ms); only then does the port hang up.
  void Unplug() override {
    pty_->HangUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void Replug() override {
    pty_.reset();
    pty_ = std::make_unique<PtyTerminal>();
  }
  int partialResult() const override { return 1; }

 private:
  std::unique_ptr<PtyTerminal> pty_;
};

// A DeviceSession on HidLink, the simulator behind the HID transport.
class SessionOnHid final : public Rig {
 public:
  ~SessionOnHid() override { session_.Close(); }

  sim::TerminalSimulator& terminal() override { return hid_.terminal; }
  bool Open() override {
    session_.SetTimeout(kTimeoutSeconds);
    AddMsrCallback(session_, CountSwipe);
    return session_.Open(ZARQO_LINK_HID, 0) == 1;
  }
  int Close() override { return session_.Close(); }
  int FirmwareVersion(char* text) override { return GetFirmwareVersion(session_, text); }
  int SerialNumber(char* text) override { return GetSerialNumber(session_, text); }
  int EnableMsr() override { return zarqo::EnableMsr(session_, "SWIPE"); }
  int DisableMsr() override { return zarqo::DisableMsr(session_); }
  void Unplug() override { hid_.SetPresent(false); }
  void Replug() override { hid_.SetPresent(true); }
  int partialResult() const override { return 2; }

 private:
  HidTerminal hid_;
  HidLink link_{hid_.device()};
  test::VirtualClock unusedClock_;
  test::ScriptedLink serial_{test::ScriptedLink::Kind::kSerial, unusedClock_};
  DeviceSession session_{serial_, link_, RealClock(), test::kTerminalVendorId,
                         test::kTerminalProductId};
};

enum class Way { kSerialSharedLibrary, kHidSession };

std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  return info.param == Way::kSerialSharedLibrary ? "SerialSharedLibrary" : "HidSession";
}

class FaultInjection : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (GetParam() == Way::kSerialSharedLibrary) {
      rig = std::make_unique<SharedLibraryOnPty>();
    } else {
      rig = std::make_unique<SessionOnHid>();
    }
    ASSERT_TRUE(rig->Open());
    firmware = rig->terminal().State().firmwareVersion;
    swipes = 0;
  }

  // One firmware-version call, timed.
  int TimedFirmwareVersion(long long& elapsedMs) {
    const auto start = Clock::now();
    const int result = rig->FirmwareVersion(text);
    elapsedMs = MsSince(start);
    return result;
  }

  // The session answers a clean call again.
  void ExpectWorks(const char* after) {
    SCOPED_TRACE(after);
    std::memset(text, 0, sizeof text);
    EXPECT_EQ(rig->FirmwareVersion(text), 0);
    EXPECT_EQ(std::string(text), firmware);
  }

  std::unique_ptr<Rig> rig;
  std::string firmware;
  char text[1100] = {};
};

struct FaultCase {
  const char* name;
  sim::Fault fault;
  size_t floodBytes;  // sent once the command is in, then the reply
  int serialResult;
  int hidResult;
};

sim::Fault Once(sim::Fault::Kind kind) {
  sim::Fault fault;
  fault.kind = kind;
  fault.once = true;
  return fault;
}

sim::Fault Split(size_t chunkBytes, unsigned gapMs) {
  sim::Fault fault = Once(sim::Fault::Kind::kSplit);
  fault.chunkBytes = chunkBytes;
  fault.gapMs = gapMs;
  return fault;
}

sim::Fault Nak(uint16_t status) {
  sim::Fault fault = Once(sim::Fault::Kind::kNak);
  fault.status = status;
  return fault;
}

TEST_P(FaultInjection, EachFaultGivesItsResultWithinTheBoundAndTheSessionGoesOn) {
  const FaultCase cases[] = {
      // Nothing comes: the passes run out empty.
      {"silent", Once(sim::Fault::Kind::kSilent), 0, 2, 2},
      // Pieces with gaps longer than a serial read's quiet time and than a
      // HID report wait: joined across passes.
      {"split", Split(8, 250), 0, 0, 0},
      // A stale tail before the reply: the first byte is not STX, so the
      // reply is never complete.
      {"stale bytes", Once(sim::Fault::Kind::kStale), 0, 1, 2},
      {"garbage", Once(sim::Fault::Kind::kGarbage), 0, 1, 2},
      {"NAK 6A00", Nak(0x6A00), 0, 0x6A00, 0x6A00},
      // More than the accumulation holds, without a frame, in place of the
      // reply: the excess is dropped inside the buffers and the reply behind
      // it never completes.
      {"flood", Once(sim::Fault::Kind::kSilent), 1500, 1, 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig->terminal().SetFault(c.fault);
    std::thread flood;
    if (c.floodBytes > 0) {
      flood = std::thread([&, commands = rig->terminal().Commands().size()] {
        if (!rig->terminal().WaitForCommands(commands + 1, 3000)) return;
        rig->terminal().SendRaw(sim::Bytes(c.floodBytes, 0x55));
        const std::string reply = "\x06" + firmware;
        rig->terminal().SendFrame(sim::Bytes(reply.begin(), reply.end()));
      });
    }
    long long elapsed = 0;
    const int result = TimedFirmwareVersion(elapsed);
    if (flood.joinable()) flood.join();
    const int expected = GetParam() == Way::kSerialSharedLibrary ? c.serialResult : c.hidResult;
    EXPECT_EQ(result, expected);
    if (result == 0) {
      EXPECT_EQ(std::string(text), firmware);
    }
    if (expected == 1 || expected == 2) {
      EXPECT_GE(elapsed, kPassesRunOutMs);
    }
    EXPECT_LE(elapsed, kBoundMs);
    rig->terminal().SetFault({});
    ExpectWorks(c.name);
  }
}

// A terminal that never stops sending a byte now and then, never a frame:
// the line is never quiet, yet the call ends within the bound.
TEST_P(FaultInjection, ATrickleThatNeverEndsIsCutAtTheBound) {
  rig->terminal().SetFault(Once(sim::Fault::Kind::kSilent));
  std::atomic<bool> callEnded{false};
  std::thread trickle([&] {
    const auto start = Clock::now();
    while (!callEnded && MsSince(start) < 15000) {
      rig->terminal().SendRaw({0x55});
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  });
  long long elapsed = 0;
  const int result = TimedFirmwareVersion(elapsed);
  callEnded = true;
  trickle.join();
  EXPECT_EQ(result, rig->partialResult());
  EXPECT_LE(elapsed, kBoundMs);
  ExpectWorks("trickle");
}

// A reply later than the timeout is still on its way when the next call
// starts: the next call waits for it and drops it before it writes, and
// gets its own reply; so does the one after. Different commands show which
// reply each call got: the late one is the NAK of a missing serial number.
// The terminal sends the late reply as late as it likes up to the timeout
// after the time-out, at every delay in that window.
TEST_P(FaultInjection, ALateReplyNeverAnswersTheNextCall) {
  const std::string serialNumber = rig->terminal().State().serialNumber;
  for (int lateMs :
       {kTimeoutSeconds * 1000 + 150, kTimeoutSeconds * 1500, kTimeoutSeconds * 2000 - 100}) {
    SCOPED_TRACE("reply " + std::to_string(lateMs) + " ms after the command");
    rig->terminal().SetSerialNumber("");
    sim::Fault late = Once(sim::Fault::Kind::kDelay);
    late.delayMs = lateMs;
    rig->terminal().SetFault(late);

    auto start = Clock::now();
    EXPECT_EQ(rig->SerialNumber(text), 2);
    EXPECT_GE(MsSince(start), kPassesRunOutMs);
    EXPECT_LE(MsSince(start), kBoundMs);
    rig->terminal().SetSerialNumber(serialNumber);

    // The wait for the late reply comes before the call's own deadline: at
    // most the timeout more.
    start = Clock::now();
    std::memset(text, 0, sizeof text);
    EXPECT_EQ(rig->FirmwareVersion(text), 0);
    EXPECT_EQ(std::string(text), rig->terminal().State().firmwareVersion);
    EXPECT_LE(MsSince(start), kBoundMs + kTimeoutSeconds * 1000);

    std::memset(text, 0, sizeof text);
    EXPECT_EQ(rig->SerialNumber(text), 0);
    EXPECT_EQ(std::string(text), serialNumber);
  }
  ExpectWorks("late reply");
}

// Half a reply, then the terminal is gone: the call ends within the bound
// (no spinning on a dead descriptor or device), later calls fail at once or
// find the session closed, and once it is back a new open works.
TEST_P(FaultInjection, HangUpMidReplyEndsTheCallAndANewOpenWorks) {
  rig->terminal().SetFault(Once(sim::Fault::Kind::kHangup));
  long long elapsed = 0;
  const int result = TimedFirmwareVersion(elapsed);
  // Over serial the half reply is lost with the failed read that follows it
  // (2), unless a quiet read delivered it before the hang-up was seen (1).
  if (GetParam() == Way::kSerialSharedLibrary) {
    EXPECT_TRUE(result == 2 || result == 1) << result;
  } else {
    EXPECT_EQ(result, 2);
  }
  EXPECT_LE(elapsed, kBoundMs);

  const auto start = Clock::now();
  EXPECT_EQ(rig->FirmwareVersion(text), rig->resultOnceGone());
  EXPECT_EQ(rig->FirmwareVersion(text), rig->resultOnceGone());
  EXPECT_LE(MsSince(start), kBoundMs);

  rig->Close();
  rig->Replug();
  ASSERT_TRUE(rig->Open());
  ExpectWorks("after the hang-up");
}

TEST_P(FaultInjection, DeviceGoneAndBack) {
  rig->Unplug();
  const auto start = Clock::now();
  EXPECT_EQ(rig->FirmwareVersion(text), 1);  // the write fails
  EXPECT_EQ(rig->FirmwareVersion(text), rig->resultOnceGone());
  EXPECT_LE(MsSince(start), kBoundMs);
  rig->Close();
  rig->Replug();
  ASSERT_TRUE(rig->Open());
  ExpectWorks("back");
}

long long ProcessCpuMs() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The listener on a link whose terminal is gone must keep to its polling
// pace, not spin on reads that fail at once.
TEST_P(FaultInjection, ListenerOnAVanishedTerminalDoesNotSpin) {
  ASSERT_EQ(rig->EnableMsr(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return rig->terminal().State().swipeListening; }, 3000));
  ASSERT_TRUE(rig->terminal().Swipe(sim::BytesFromHex("7A31323C")));
  ASSERT_TRUE(test::WaitUntil([] { return swipes.load() == 1; }, 3000));

  rig->Unplug();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long cpuBefore = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(ProcessCpuMs() - cpuBefore, 500);

  // The listener's failed read closed the link and ended the listening: the
  // session is closed, and the terminal that comes back opens at once.
  const auto start = Clock::now();
  EXPECT_EQ(rig->DisableMsr(), 3);
  EXPECT_LE(MsSince(start), kBoundMs);
  rig->Close();
  rig->Replug();
  ASSERT_TRUE(rig->Open());
  ExpectWorks("after listening");
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, FaultInjection,
                         ::testing::Values(Way::kSerialSharedLibrary, Way::kHidSession), WayName);

// A HID device that sends a continued one-byte report every 150 ms, forever.
class TricklingHidDevice final : public HidDevice {
 public:
  bool BeginEnumeration() override { return true; }
  HidNext NextInterface(HidInterface& out) override {
    if (listed_) return HidNext::kNoMore;
    listed_ = true;
    std::strcpy(out.path, "/dev/hidraw-trickle");
    return HidNext::kInterface;
  }
  void EndEnumeration() override { listed_ = false; }
  bool OpenPath(const char*) override { return true; }
  bool ReadIds(HidIds& ids) override {
    ids = {test::kTerminalVendorId, test::kTerminalProductId};
    return true;
  }
  bool ReadReportLengths(HidReportLengths& lengths) override {
    lengths = {65, 65};
    return true;
  }
  void CloseDevice() override {}
  HidTransfer WriteReport(const uint8_t*, size_t, unsigned) override { return HidTransfer::kDone; }
  HidTransfer ReadReport(uint8_t* report, size_t, unsigned waitMs, size_t& received) override {
    received = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(waitMs, kGapMs)));
    if (waitMs < kGapMs) return HidTransfer::kTimedOut;
    report[0] = 0;
    report[1] = kHidMoreFollows | 1;
    report[2] = 0x55;
    received = 3;
    return HidTransfer::kDone;
  }

 private:
  static constexpr unsigned kGapMs = 150;
  bool listed_ = false;
};

TEST(FaultInjectionTrickle, HidReportsThatNeverEndAMessageDoNotHoldTheCall) {
  TricklingHidDevice device;
  HidLink link(device);
  OpenRequest request;
  request.vendorId = test::kTerminalVendorId;
  request.productId = test::kTerminalProductId;
  ASSERT_EQ(link.Open(request), 1);
  Reply reply;
  const auto start = Clock::now();
  EXPECT_EQ(Transact(&link, kTimeoutSeconds, RealClock(), CommandText("784601"), reply), 2);
  EXPECT_LE(MsSince(start), kBoundMs);
  EXPECT_GT(reply.length, 0u);
}

// A link whose every read lasts 400 ms and brings a byte, never a frame, on
// a virtual clock: the passes stop at the time they would take on an idle
// link, not after twice that.
class SlowLink final : public Link {
 public:
  explicit SlowLink(test::VirtualClock& clock) : clock_(clock) {}
  int Open(const OpenRequest&) override { return 1; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool WriteFrame(const uint8_t*, size_t) override { return true; }
  int ReadFromTerminal(uint8_t* buffer, size_t) override {
    clock_.Advance(400);
    buffer[0] = 0x55;
    return 1;
  }
  int PartialReplyResult() const override { return 1; }

 private:
  test::VirtualClock& clock_;
};

TEST(FaultInjectionSlowLink, PassesEndAtTheirIdleDuration) {
  test::VirtualClock clock;
  SlowLink link(clock);
  Reply reply;
  constexpr int kTimeout = 3;
  EXPECT_EQ(Transact(&link, kTimeout, clock, CommandText("784601"), reply), 1);
  // 15 idle passes take 15 x 210 ms; one more slow pass may be under way.
  EXPECT_LE(clock.NowMs(), 10u + 15 * 210 + 200 + 410);
  EXPECT_GE(clock.NowMs(), 15u * 210);
}

// A reply that came in after its transaction gave up, still waiting in the
// link when the next command is written, is dropped before the write: taken
// as the start of the next reply it would pass for that command's answer.
sim::Bytes AckFrame() {
  return sim::FrameOf({0x06, 'o', 'l', 'd'});
}

TEST(FaultInjectionStaleInput, HidLinkDropsReportsWaitingBeforeTheWrite) {
  test::MemoryHidDevice device;
  device.interfaces.push_back(
      {"/dev/hidraw0", {test::kTerminalVendorId, test::kTerminalProductId}});
  HidLink link(device);
  OpenRequest request;
  request.vendorId = test::kTerminalVendorId;
  request.productId = test::kTerminalProductId;
  ASSERT_EQ(link.Open(request), 1);
  device.QueueMessage(AckFrame());
  device.QueueMessage(sim::Bytes(200, 0x41));  // four reports, more than one message read
  test::VirtualClock clock;
  Reply reply;
  EXPECT_EQ(Transact(&link, 1, clock, CommandText("784601"), reply), 2);
  EXPECT_EQ(reply.length, 0u);
  EXPECT_TRUE(device.input.empty());
  EXPECT_EQ(device.written.size(), 1u);
}

TEST(FaultInjectionStaleInput, SerialLinkDropsBytesWaitingBeforeTheWrite) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  test::ComPort com(pty.slavePath);
  ASSERT_NE(com.number(), 0);
  SerialLink link;
  ASSERT_EQ(link.Open(com.number(), 57600, 'N', 1, 8), kSerialOpened);
  const sim::Bytes stale = AckFrame();
  ASSERT_TRUE(pty.WriteMaster(stale.data(), stale.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in the slave's queue
  test::VirtualClock clock;
  Reply reply;
  EXPECT_EQ(Transact(&link, 1, clock, CommandText("784601"), reply), 2);
  EXPECT_EQ(reply.length, 0u);
  link.Close();
}

}  // namespace
}  // namespace zarqo
