// Replies read by their length, over the real links: a read boundary
// anywhere in a reply (after a 0x03 data byte in particular) changes nothing,
// bytes that follow the reply frame reach the listener, what a terminal sent
// before the command never answers it, and the call keeps to its one
// deadline. The serial link runs on a scripted port backend (and a real pty
// for a steady sender), the HID link on a scripted HID device: both answer a
// written frame with pieces that become readable one read at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "link/hid_link.h"
#include "link/serial_link.h"
#include "session/listener.h"
#include "session/session.h"
#include "support/com_port.h"
#include "support/message_link.h"
#include "support/openssl_keys.h"
#include "support/pty_pair.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;

constexpr uint16_t kVendor = 0x1D5F;
constexpr uint16_t kProduct = 0x0100;

// What the terminal has for the host: the answer to each frame written, as
// pieces that become readable one read at a time once the frame is in.
class Script {
 public:
  void Answer(std::vector<Bytes> pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(pieces));
  }
  // Readable now, without a write: bytes sent before a command.
  void Send(const Bytes& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    readable_.push_back(piece);
  }
  void FrameWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (answers_.empty()) return;
    for (auto& piece : answers_.front()) {
      if (!piece.empty()) readable_.push_back(std::move(piece));
    }
    answers_.pop_front();
  }
  bool Next(Bytes& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readable_.empty()) return false;
    piece = std::move(readable_.front());
    readable_.pop_front();
    return true;
  }
  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<Bytes>> answers_;
  std::deque<Bytes> readable_;
  int frames_ = 0;
};

// Each chunk read returns one piece (a piece larger than the chunk is read in
// parts); an empty read returns at once.
class ScriptedPort final : public SerialPortBackend {
 public:
  explicit ScriptedPort(Script& script) : script_(script) {}
  bool Open(const char*, const char*) override { return true; }
  int ReadChunk(uint8_t* buffer, size_t capacity, unsigned) override {
    if (rest_.empty() && !script_.Next(rest_)) return 0;
    const size_t n = std::min(capacity, rest_.size());
    std::memcpy(buffer, rest_.data(), n);
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }
  long Write(const uint8_t*, size_t length, unsigned) override {
    script_.FrameWritten();
    return static_cast<long>(length);
  }
  void Close() override {}

 private:
  Script& script_;
  Bytes rest_;
};

// Each piece is one HID message: reports of up to 63 bytes, every one but the
// last with the continuation bit.
class ScriptedHidDevice final : public HidDevice {
 public:
  explicit ScriptedHidDevice(Script& script) : script_(script) {}
  bool BeginEnumeration() override { return true; }
  HidNext NextInterface(HidInterface& out) override {
    if (listed_) return HidNext::kNoMore;
    listed_ = true;
    std::strcpy(out.path, "/dev/hidraw-scripted");
    out.idsListed = false;
    return HidNext::kInterface;
  }
  void EndEnumeration() override { listed_ = false; }
  bool OpenPath(const char*) override { return true; }
  bool ReadIds(HidIds& ids) override {
    ids = {kVendor, kProduct};
    return true;
  }
  bool ReadReportLengths(HidReportLengths& lengths) override {
    lengths = {65, 65};
    return true;
  }
  void CloseDevice() override {}
  HidTransfer WriteReport(const uint8_t* report, size_t, unsigned) override {
    if ((report[1] & kHidMoreFollows) == 0) script_.FrameWritten();
    return HidTransfer::kDone;
  }
  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned, size_t& received) override {
    received = 0;
    if (reports_.empty()) {
      Bytes message;
      if (!script_.Next(message)) return HidTransfer::kTimedOut;
      for (size_t i = 0; i < HidReportCount(message.size()); ++i) {
        Bytes one(kHidReportLength);
        FillHidReport(message.data(), message.size(), i, one.data());
        reports_.push_back(one);
      }
    }
    std::memcpy(report, reports_.front().data(), std::min(length, kHidReportLength));
    reports_.pop_front();
    received = kHidReportLength;
    return HidTransfer::kDone;
  }

 private:
  Script& script_;
  bool listed_ = false;
  std::deque<Bytes> reports_;
};

enum class Way { kSerial, kHid };

std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  return info.param == Way::kSerial ? "Serial" : "Hid";
}

// A session on the real link of one kind, over its scripted terminal.
class ReplyReading : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    const bool serialWay = GetParam() == Way::kSerial;
    // The start-up beep; over serial there are two.
    for (int beep = 0; beep < (serialWay ? 2 : 1); ++beep) script.Answer({test::Frame({0x06})});
    ASSERT_EQ(session.Open(serialWay ? ZARQO_LINK_SERIAL : ZARQO_LINK_HID, 1), 1);
    session.SetTimeout(1);
  }
  void TearDown() override { session.Close(); }

  Script script;
  test::VirtualClock clock;
  SerialLink serial{std::make_unique<ScriptedPort>(script)};
  ScriptedHidDevice device{script};
  HidLink hid{device};
  DeviceSession session{serial, hid, clock, kVendor, kProduct};
};

// One operation: its result and everything it wrote to its outputs.
struct Outcome {
  int result;
  std::string outputs;
  bool operator==(const Outcome& other) const {
    return result == other.result && outputs == other.outputs;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.result << " ["
             << test::ToHex(Bytes(outcome.outputs.begin(), outcome.outputs.end())) << "]";
}

struct ReadCase {
  const char* name;
  const char* payload;
  std::function<Outcome(DeviceSession&)> call;
};

std::string TextOut(const char* text) {
  return std::string(text);
}

// Every kind of reply the library reads, each with 0x03 among its data.
std::vector<ReadCase> ReadCases() {
  return {
      {"firmware", "06 56 31 2E 32 03 58",
       [](DeviceSession& s) {
         char text[1100] = {};
         const int r = GetFirmwareVersion(s, text);
         return Outcome{r, TextOut(text)};
       }},
      {"serial number", "06 53 4E 2D 30 30 03 30 30 34 32",
       [](DeviceSession& s) {
         char text[1100] = {};
         const int r = GetSerialNumber(s, text);
         return Outcome{r, TextOut(text)};
       }},
      {"date and time", "06 52 01 50 06 24 03 31 23 59 03",
       [](DeviceSession& s) {
         char text[1100] = {};
         const int r = GetDateTime(s, text);
         return Outcome{r, TextOut(text)};
       }},
      {"reader status", "06 03",
       [](DeviceSession& s) {
         uint8_t status = 0xEE;
         const int r = GetIccReaderStatus(s, &status);
         return Outcome{r, std::string(1, static_cast<char>(status))};
       }},
      {"APDU", "06 1F 03 3D 4C 5B 6A 79 88 03 03 90 00",
       [](DeviceSession& s) {
         uint8_t apdu[1100] = {0x00, 0xB0, 0x00, 0x00, 0x0A};
         int length = 5;
         const int r = ExchangeApdu(s, apdu, &length);
         return Outcome{r, std::string(reinterpret_cast<char*>(apdu), static_cast<size_t>(length))};
       }},
      {"data format", "06 52 01 E4 01 03",
       [](DeviceSession& s) {
         uint8_t format = 0xEE;
         const int r = GetMsrDataFormat(s, &format);
         return Outcome{r, std::string(1, static_cast<char>(format))};
       }},
      {"PIN length", "06 52 01 01 02 03 0C",
       [](DeviceSession& s) {
         int minimum = -1, maximum = -1;
         const int r = GetPinLength(s, &minimum, &maximum);
         return Outcome{r, std::to_string(minimum) + "/" + std::to_string(maximum)};
       }},
      {"direct I/O", "06 03 03 41",
       [](DeviceSession& s) {
         uint8_t data[1100] = {0x78, 0x46, 0x01};
         int length = 3;
         const int r = DirectIo(s, data, &length);
         return Outcome{r, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length))};
       }},
      {"simple, ACK", "06",
       [](DeviceSession& s) {
         return Outcome{RebootDevice(s), ""};
       }},
      {"simple, NAK", "15 6A 03",
       [](DeviceSession& s) {
         return Outcome{RebootDevice(s), ""};
       }},
  };
}

TEST_P(ReplyReading, AReadBoundaryAnywhereGivesTheUnsplitResult) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    const Bytes frame = test::Frame(FromHex(c.payload));
    script.Answer({frame});
    const Outcome whole = c.call(session);
    ASSERT_NE(whole.result, 1) << "the unsplit reply must be one the operation accepts";
    ASSERT_NE(whole.result, 2);
    for (size_t cut = 1; cut < frame.size(); ++cut) {
      script.Answer({Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)),
                     Bytes(frame.begin() + static_cast<long>(cut), frame.end())});
      EXPECT_EQ(c.call(session), whole) << "cut after byte " << cut;
    }
    std::vector<Bytes> byteByByte;
    for (uint8_t b : frame) byteByByte.push_back({b});
    script.Answer(byteByByte);
    EXPECT_EQ(c.call(session), whole) << "one byte per read";
  }
}

// A frame whose length field disagrees with its bytes is never a success,
// however it is cut: the call ends at its deadline with the raw bytes.
TEST_P(ReplyReading, AFrameWhoseLengthDisagreesIsNeverASuccess) {
  const char* frames[] = {
      "02 07 00 06 56 31 2E 32 03 58 03",  // says 7, carries 6 with ETX early
      "02 04 00 06 56 31 2E 32 03 58 03",  // says 4: no ETX where it puts it
  };
  for (const char* hex : frames) {
    SCOPED_TRACE(hex);
    const Bytes frame = FromHex(hex);
    for (size_t cut = 1; cut <= frame.size(); ++cut) {
      script.Answer({Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)),
                     Bytes(frame.begin() + static_cast<long>(cut), frame.end())});
      char text[1100] = {};
      EXPECT_EQ(GetFirmwareVersion(session, text), GetParam() == Way::kSerial ? 1 : 2);
      EXPECT_EQ(text[0], 0);
    }
  }
}

// What the terminal sent before the command (a late reply that came in
// full) is dropped and never answers it.
TEST_P(ReplyReading, EarlierRepliesDoNotAnswerTheCommand) {
  script.Send(test::Frame(FromHex("06 53 4E 2D 30 30 30 30 30 34 32")));
  script.Answer({test::Frame(FromHex("06 4D 2D 31"))});
  char text[1100] = {};
  EXPECT_EQ(GetModelNumber(session, text), 0);
  EXPECT_EQ(std::string(text), "M-1");
}

// Every call, read as its own rule says: an ACK gives 0 whatever follows it
// (unless the call demands an exact length); a NAK gives its status word
// (15 6A 82: 0x6A82); a NAK with one status byte (15 6A) gives 1, except for
// the smart-card reader, whose calls count the missing low byte as 0
// (0x6A00) where the reply may be that short; a bare NAK, and a status word
// that reads 0, give 1.
struct CallRow {
  const char* name;
  std::function<int(DeviceSession&)> call;
  int ackWithData, nakBare, nakOneByte, nakTwoBytes, nakZeroByte;
  bool listens;  // a start: on success it is stopped again
};

std::vector<CallRow> EveryCall() {
  static const uint8_t kTone[4] = {0xB8, 0x0B, 0x64, 0x00};
  static const uint8_t kAddress[6] = {1, 2, 3, 4, 5, 6};
  static const PromptSigningKey* key = &test::SharedTestKey(0).record;
  static char text[1100];  // the text outputs; the rows outlive this call
  constexpr int k6A82 = 0x6A82, k6A00 = 0x6A00;
  return {
      {"Zarqo_comGetFirmwareVersion", [](DeviceSession& s) { return GetFirmwareVersion(s, text); },
       0, 1, 1, k6A82, 1, false},
      {"Zarqo_comGetSerialNumber", [](DeviceSession& s) { return GetSerialNumber(s, text); }, 0, 1,
       1, k6A82, 1, false},
      {"Zarqo_comSetSerialNumber",
       [](DeviceSession& s) { return SetSerialNumber(s, "ZQ00000042"); }, 0, 1, 1, k6A82, 1, false},
      {"Zarqo_comGetModelNumber", [](DeviceSession& s) { return GetModelNumber(s, text); }, 0, 1, 1,
       k6A82, 1, false},
      {"Zarqo_comEnterSleepMode", [](DeviceSession& s) { return EnterSleepMode(s); }, 0, 1, 1,
       k6A82, 1, false},
      {"Zarqo_comSetIdleTimeForSleep", [](DeviceSession& s) { return SetIdleTimeForSleep(s, 300); },
       0, 1, 1, k6A82, 1, false},
      // Its shortest reply is eleven bytes, a NAK too.
      {"Zarqo_comGetDateTime", [](DeviceSession& s) { return GetDateTime(s, text); }, 0, 1, 1, 1, 1,
       false},
      {"Zarqo_comSetDateTime", [](DeviceSession& s) { return SetDateTime(s, "240131235959"); }, 0,
       1, 1, k6A82, 1, false},
      {"Zarqo_comDisplayMessage", [](DeviceSession& s) { return DisplayMessage(s, "Hello"); }, 0, 1,
       1, k6A82, 1, false},
      {"Zarqo_comBeeperControl", [](DeviceSession& s) { return BeeperControl(s, kTone, 1); }, 0, 1,
       1, k6A82, 1, false},
      {"Zarqo_comRebootDevice", [](DeviceSession& s) { return RebootDevice(s); }, 0, 1, 1, k6A82, 1,
       false},
      {"Zarqo_comSetBluetoothAddress",
       [](DeviceSession& s) { return SetBluetoothAddress(s, kAddress); }, 0, 1, 1, k6A82, 1, false},
      {"Zarqo_comDirectIO",
       [](DeviceSession& s) {
         uint8_t data[1100] = {0x78, 0x46, 0x01};
         int length = 3;
         return DirectIo(s, data, &length);
       },
       0, 1, 1, k6A82, 1, false},
      {"Zarqo_smartGetICCReaderStatus",
       [](DeviceSession& s) {
         uint8_t status = 0;
         return GetIccReaderStatus(s, &status);
       },
       0, 1, k6A00, k6A82, 1, false},
      {"Zarqo_smartPowerOn",
       [](DeviceSession& s) {
         uint8_t atr[1100];
         int length = 0;
         return PowerOnCard(s, nullptr, 0, nullptr, 0, atr, &length);
       },
       0, 1, k6A00, k6A82, 1, false},
      // Its shortest reply is three bytes: 15 6A is too short before it is a NAK.
      {"Zarqo_smartExchangeAPDU",
       [](DeviceSession& s) {
         uint8_t apdu[1100] = {0x00, 0xA4, 0x04, 0x00};
         int length = 4;
         return ExchangeApdu(s, apdu, &length);
       },
       0, 1, 1, k6A82, 1, false},
      {"Zarqo_smartPowerOff", [](DeviceSession& s) { return PowerOffCard(s); }, 0, 1, k6A00, k6A82,
       1, false},
      // Its ACK must be exactly six bytes.
      {"Zarqo_msrGetMSR_dataFormat",
       [](DeviceSession& s) {
         uint8_t format = 0;
         return GetMsrDataFormat(s, &format);
       },
       1, 1, 1, k6A82, 1, false},
      {"Zarqo_msrSetMSR_dataFormat", [](DeviceSession& s) { return SetMsrDataFormat(s, "1"); }, 0,
       1, 1, k6A82, 1, false},
      {"Zarqo_msrEnableMSR", [](DeviceSession& s) { return EnableMsr(s, "Swipe"); }, 0, 1, 1, k6A82,
       1, true},
      {"Zarqo_pinGetPinPadStatus",
       [](DeviceSession& s) {
         uint8_t status = 0;
         return GetPinPadStatus(s, &status);
       },
       0, 1, 1, k6A82, 1, false},
      // Its ACK must be exactly seven bytes.
      {"Zarqo_pinGetPinLength",
       [](DeviceSession& s) {
         int minimum = 0, maximum = 0;
         return GetPinLength(s, &minimum, &maximum);
       },
       1, 1, 1, k6A82, 1, false},
      {"Zarqo_pinSetPinLength", [](DeviceSession& s) { return SetPinLength(s, 4, 12); }, 0, 1, 1,
       k6A82, 1, false},
      {"Zarqo_pinGetEncryptedPin",
       [](DeviceSession& s) { return GetEncryptedPin(s, 0, "4111111111111111", "PIN"); }, 0, 1, 1,
       k6A82, 1, true},
      {"Zarqo_pinGetNumeric",
       [](DeviceSession& s) { return GetNumeric(s, 0, 8, 1, "Number", key); }, 0, 1, 1, k6A82, 1,
       true},
      {"Zarqo_pinGetAmount", [](DeviceSession& s) { return GetAmount(s, 8, 0, "Amount", key); }, 0,
       1, 1, k6A82, 1, true},
      {"Zarqo_pinGetAccount", [](DeviceSession& s) { return GetAccount(s, 20, 12, "Account"); }, 0,
       1, 1, k6A82, 1, true},
      {"Zarqo_pinGetEncryptedData",
       [](DeviceSession& s) { return GetEncryptedData(s, 0, 8, 1, "Data", key); }, 0, 1, 1, k6A82,
       1, true},
  };
}

TEST_P(ReplyReading, EveryCallReadsAckWithDataAndShortNaksByItsRule) {
  const char* kAckWithData = "06 31 32 33 34 35 36 37 38 39 3A 3B";
  for (const CallRow& row : EveryCall()) {
    SCOPED_TRACE(row.name);
    const struct {
      const char* payload;
      int expected;
    } replies[] = {
        {kAckWithData, row.ackWithData}, {"15", row.nakBare},        {"15 6A", row.nakOneByte},
        {"15 6A 82", row.nakTwoBytes},   {"15 00", row.nakZeroByte}, {"15 00 00", 1},
    };
    for (const auto& reply : replies) {
      script.Answer({test::Frame(FromHex(reply.payload))});
      EXPECT_EQ(row.call(session), reply.expected) << reply.payload;
      if (row.listens && reply.expected == 0) {
        // Stopped again, so that the next reply goes to the next call.
        script.Answer({test::Frame({0x06})});
        if (session.msrBusy) {
          EXPECT_EQ(DisableMsr(session), 0);
        } else {
          EXPECT_EQ(CancelPin(session), 0);
        }
        ASSERT_TRUE(test::WaitUntil([&] { return !session.listener().Running(); }));
      }
    }
  }
}

// The start-up beep is a simple command too: a terminal that pads its ACK
// can be opened.
TEST_P(ReplyReading, AnAckWithDataOpensTheSession) {
  session.Close();
  const bool serialWay = GetParam() == Way::kSerial;
  for (int beep = 0; beep < (serialWay ? 2 : 1); ++beep) script.Answer({test::Frame({0x06, 0x00})});
  EXPECT_EQ(session.Open(serialWay ? ZARQO_LINK_SERIAL : ZARQO_LINK_HID, 1), 1);
  script.Answer({test::Frame(FromHex("15 6A"))});
  EXPECT_EQ(session.Open(serialWay ? ZARQO_LINK_SERIAL : ZARQO_LINK_HID, 1), 1)
      << "an open session stays open";
}

std::mutex g_eventMutex;
std::vector<std::pair<int, Bytes>> g_events;

void RecordEvent(int kind, const unsigned char* data, int length) {
  std::lock_guard<std::mutex> lock(g_eventMutex);
  g_events.emplace_back(kind, Bytes(data, data + length));
}

bool EventArrived() {
  return test::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_eventMutex);
    return !g_events.empty();
  });
}

// The terminal was listening as soon as it sent the ACK: a swipe or a PIN-pad
// result in the same read as the ACK reaches its callback, and the start
// succeeds.
TEST_P(ReplyReading, AnEventInTheSameReadAsTheAckReachesItsCallback) {
  {
    std::lock_guard<std::mutex> lock(g_eventMutex);
    g_events.clear();
  }
  const Bytes swipe = FromHex("7A 31 32 3C 34 35 36");
  Bytes ackAndSwipe = test::Frame({0x06});
  ackAndSwipe.insert(ackAndSwipe.end(), swipe.begin(), swipe.end());
  ASSERT_EQ(AddMsrCallback(session, RecordEvent), 1);
  script.Answer({ackAndSwipe});
  ASSERT_EQ(EnableMsr(session, "SWIPE"), 0);
  ASSERT_TRUE(EventArrived());
  script.Answer({test::Frame({0x06})});
  EXPECT_EQ(DisableMsr(session), 0);
  {
    std::lock_guard<std::mutex> lock(g_eventMutex);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, MsrEventTrack1);
    EXPECT_EQ(g_events[0].second, swipe);
    g_events.clear();
  }

  const Bytes result = test::Frame(FromHex("06 34 31 31 31"));
  Bytes ackAndResult = test::Frame({0x06});
  ackAndResult.insert(ackAndResult.end(), result.begin(), result.end());
  ASSERT_EQ(AddPinPadCallback(session, kSlotAccount, RecordEvent), 1);
  script.Answer({ackAndResult});
  ASSERT_EQ(GetAccount(session, 20, 12, "Card"), 0);
  ASSERT_TRUE(EventArrived());
  ASSERT_TRUE(test::WaitUntil([&] { return !session.listener().Running(); }));
  std::lock_guard<std::mutex> lock(g_eventMutex);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].first, PinPadEventResult);
  EXPECT_EQ(g_events[0].second, result);
}

INSTANTIATE_TEST_SUITE_P(BothLinks, ReplyReading, ::testing::Values(Way::kSerial, Way::kHid),
                         WayName);

// A line that is never quiet once the command is in: every chunk read brings
// a byte and lasts its whole time limit, on the virtual clock.
class NeverQuietPort final : public SerialPortBackend {
 public:
  explicit NeverQuietPort(test::VirtualClock& clock) : clock_(clock) {}
  bool Open(const char*, const char*) override { return true; }
  int ReadChunk(uint8_t* buffer, size_t, unsigned totalMs) override {
    if (!written_) return 0;  // nothing before the command
    limits.push_back(totalMs);
    clock_.Advance(totalMs);
    buffer[0] = limits.size() == 1 ? 0x02 : 0x41;
    return 1;
  }
  long Write(const uint8_t*, size_t length, unsigned) override {
    written_ = true;
    return static_cast<long>(length);
  }
  void Close() override {}
  std::vector<unsigned> limits;

 private:
  test::VirtualClock& clock_;
  bool written_ = false;
};

// The call ends at its one deadline, 5 passes of 210 ms for a 1 s timeout (about 1.05 x the
// timeout): every read is given only the time left, so the trickle cannot stretch the last one.
TEST(ReplyReadingDeadline, ATrickleEndsTheCallAtItsDeadline) {
  test::VirtualClock clock;
  auto port = std::make_unique<NeverQuietPort>(clock);
  NeverQuietPort& seen = *port;
  SerialLink link(std::move(port));
  ASSERT_EQ(link.Open(1, 57600, 'N', 1, 8), kSerialOpened);
  Reply reply;
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(Transact(&link, 1, clock, CommandText("784601"), reply), 1);
  EXPECT_EQ(clock.NowMs() - start, 5u * 210);
  ASSERT_FALSE(seen.limits.empty());
  for (unsigned limit : seen.limits) EXPECT_LE(limit, kSerialChunkTotalMs);
  EXPECT_GT(reply.length, 1u);
}

// A late terminal that then sends steadily, as a UART at 57600 baud does
// (about 5.8 bytes a millisecond): the whole 602-byte APDU reply, status word
// included, though it takes longer than one chunk read to arrive.
TEST(ReplyReadingOnPty, ASteadySenderThatStartsLateGivesTheWholeReply) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  test::ComPort com(pty.slavePath);
  ASSERT_NE(com.number(), 0);
  SerialLink link;
  ASSERT_EQ(link.Open(com.number(), 57600, 'N', 1, 8), kSerialOpened);

  Bytes payload(602, 0x03);
  payload[0] = 0x06;
  payload[600] = 0x90;
  payload[601] = 0x00;
  const Bytes frame = test::Frame(payload);
  std::thread terminal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (size_t sent = 0; sent < frame.size(); sent += 29) {
      const size_t n = std::min<size_t>(29, frame.size() - sent);
      if (!pty.WriteMaster(frame.data() + sent, n)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Reply reply;
  const int result = Transact(&link, 3, RealClock(), CommandText("724641"), reply);
  terminal.join();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(Bytes(reply.bytes, reply.bytes + reply.length), payload);
  link.Close();
}

}  // namespace
}  // namespace zarqo
