/*
 * Drives HidLink against an in-memory HID device and checks both what the caller gets back and
 * what reached the device. The fixture pairs one device with one link; tests first fill the
 * device's interface list, then open, then queue input or send frames, and finally read the
 * device's logs of opens, closes, writes and waits. Two tests that loop over ways to fail build a
 * new device and link per round, because a failure leaves state behind. The byte layout the tests
 * rely on is a report id, a count byte whose top bit means more reports follow, and up to 63 data
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "link/hid_link.h"
#include "support/memory_hid_device.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::MemoryHidDevice;
using test::MemoryInterface;

constexpr uint16_t kVendor = 0x1D5F;
constexpr uint16_t kProduct = 0x0100;

OpenRequest Terminal() {
  OpenRequest request;
  request.vendorId = kVendor;
  request.productId = kProduct;
  return request;
}

// The default ids are those Terminal() asks for, so an entry made from a path alone matches, and a
// test changes just the property it is about.
MemoryInterface Interface(const std::string& path, uint16_t vendor = kVendor,
                          uint16_t product = kProduct) {
  MemoryInterface entry;
  entry.path = path;
  entry.ids = {vendor, product};
  return entry;
}

// Counting bytes make a lost, repeated or swapped piece visible in a comparison. Values wrap at
// 256: from first = 1, index 254 holds 255 and index 255 holds 0.
Bytes Sequence(size_t length, uint8_t first = 1) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// The link is built on the device, so the device has to be declared first: members are constructed
// in declaration order and destroyed in reverse.
class HidLinkTest : public ::testing::Test {
 protected:
  MemoryHidDevice device;
  HidLink link{device};

  // A failed ASSERT here leaves this helper but not the calling test, which then carries on with a
  // closed link.
  void OpenOne() {
    device.interfaces = {Interface("hid0")};
    ASSERT_EQ(link.Open(Terminal()), 1);
  }
};

// --- Open -----------------------------------------------------------------

TEST_F(HidLinkTest, FirstMatchingDeviceWins) {
  device.interfaces = {Interface("other", 0x1234, kProduct), Interface("first"),
                       Interface("second")};
  EXPECT_EQ(link.Open(Terminal()), 1);
  EXPECT_TRUE(link.IsOpen());
  EXPECT_EQ(device.opened, std::vector<std::string>{"first"});  // listed ids filter unopened
  EXPECT_FALSE(device.enumerationOpen);
}

// With no listed ids the link has to open an interface before it can judge it. Both rejected
// interfaces must be closed again, hence two closes while the third stays open.
TEST_F(HidLinkTest, DeviceWithOtherProductIsClosedAndSkippedWhenIdsComeFromTheDevice) {
  MemoryInterface wrongProduct = Interface("wrong", kVendor, 0x0200);
  MemoryInterface unreadableIds = Interface("noids");
  MemoryInterface right = Interface("right");
  // The loop goes through pointers so that the named objects change, and it has to run before they
  // are copied into the device's list.
  for (MemoryInterface* entry : {&wrongProduct, &unreadableIds, &right}) entry->idsListed = false;
  unreadableIds.idsReadable = false;
  device.interfaces = {wrongProduct, unreadableIds, right};
  EXPECT_EQ(link.Open(Terminal()), 1);
  EXPECT_EQ(device.opened, (std::vector<std::string>{"wrong", "noids", "right"}));
  EXPECT_EQ(device.closes, 2);
  EXPECT_TRUE(device.deviceOpen());
}

TEST_F(HidLinkTest, DeviceThatCannotBeOpenedIsSkipped) {
  device.interfaces = {Interface("busy"), Interface("free")};
  device.interfaces[0].opens = false;
  EXPECT_EQ(link.Open(Terminal()), 1);
  EXPECT_EQ(device.opened, (std::vector<std::string>{"busy", "free"}));
}

// Unlike a busy or mismatched device, a matching one that opens badly or has the wrong report
// lengths ends the search: Open gives 0 although a good second interface is listed. Both lengths
// must be 65, so 64, 0 and 129 are all refused.
TEST_F(HidLinkTest, SearchEndsWithFailure) {
  struct Case {
    const char* name;
    void (*spoil)(MemoryInterface& first);
  };
  const Case cases[] = {
      {"path unreadable", [](MemoryInterface& e) { e.pathUnreadable = true; }},
      {"capabilities unreadable", [](MemoryInterface& e) { e.lengthsReadable = false; }},
      {"64-byte input",
       [](MemoryInterface& e) {
         e.lengths = {64, 65};
       }},
      {"no output report",
       [](MemoryInterface& e) {
         e.lengths = {65, 0};
       }},
      {"larger reports",
       [](MemoryInterface& e) {
         e.lengths = {129, 129};
       }},
  };
  for (const Case& c : cases) {
    MemoryHidDevice fresh;
    HidLink freshLink(fresh);
    fresh.interfaces = {Interface("first"), Interface("second")};
    c.spoil(fresh.interfaces[0]);
    EXPECT_EQ(freshLink.Open(Terminal()), 0) << c.name;
    EXPECT_FALSE(freshLink.IsOpen()) << c.name;
    EXPECT_FALSE(fresh.deviceOpen()) << c.name;
    EXPECT_EQ(std::count(fresh.opened.begin(), fresh.opened.end(), "second"), 0) << c.name;
    EXPECT_FALSE(fresh.enumerationOpen) << c.name;
  }
}

TEST_F(HidLinkTest, NoMatchOrNoEnumerationGivesZero) {
  device.interfaces = {Interface("a", 0x1111, 0x2222)};
  EXPECT_EQ(link.Open(Terminal()), 0);
  device.enumerationAvailable = false;
  // This interface would match, so the zero can come only from the enumeration being unavailable.
  device.interfaces = {Interface("b")};
  EXPECT_EQ(link.Open(Terminal()), 0);
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(HidLinkTest, OpenClosesTheHeldDeviceAndSearchesAgain) {
  OpenOne();
  // Changing the ids while the device is held shows that a second Open neither keeps nor reuses
  // the old handle: it closes it, searches again and finds nothing.
  device.interfaces[0].ids = {0x1111, 0x2222};
  EXPECT_EQ(link.Open(Terminal()), 0);
  EXPECT_EQ(device.closes, 1);
  EXPECT_FALSE(link.IsOpen());
}

// --- Write ----------------------------------------------------------------

TEST_F(HidLinkTest, FramesAreCutInto65ByteReports) {
  struct Case {
    size_t length;
    Bytes countBytes;
  };
  const Case cases[] = {{1, {0x01}},        {6, {0x06}},         {63, {0x3F}},
                        {64, {0xBF, 0x01}}, {126, {0xBF, 0x3F}}, {127, {0xBF, 0xBF, 0x01}}};
  OpenOne();
  for (const Case& c : cases) {
    device.written.clear();
    const Bytes frame = Sequence(c.length);
    ASSERT_TRUE(link.WriteFrame(frame.data(), frame.size())) << c.length;
    ASSERT_EQ(device.written.size(), c.countBytes.size()) << c.length;
    Bytes carried;
    for (size_t i = 0; i < device.written.size(); ++i) {
      const Bytes& report = device.written[i];
      ASSERT_EQ(report.size(), kHidReportLength);
      EXPECT_EQ(report[0], 0) << c.length;
      EXPECT_EQ(report[1], c.countBytes[i]) << c.length << " report " << i;
      // Masking off the continuation bit leaves the data length, so 0xBF gives 63. What lies
      // behind the data must be zero padding.
      const size_t data = c.countBytes[i] & 0x7F;
      carried.insert(carried.end(), report.begin() + 2, report.begin() + 2 + data);
      EXPECT_TRUE(
          std::all_of(report.begin() + 2 + data, report.end(), [](uint8_t b) { return b == 0; }))
          << c.length << " report " << i;
    }
    EXPECT_EQ(carried, frame);
  }
  EXPECT_TRUE(std::all_of(device.writeLimits.begin(), device.writeLimits.end(),
                          [](unsigned ms) { return ms == 1000; }));
}

// The 127-byte frame needs three reports. A stall after one leaves one written and two attempted;
// a vanished device leaves none written and one attempted. Either way the link closes itself.
TEST_F(HidLinkTest, WriteThatStallsOrFailsClosesAndSendsNoMore) {
  for (bool stall : {true, false}) {
    MemoryHidDevice fresh;
    HidLink freshLink(fresh);
    fresh.interfaces = {Interface("hid0")};
    ASSERT_EQ(freshLink.Open(Terminal()), 1);
    if (stall) {
      fresh.writesBeforeStall = 1;
    } else {
      fresh.Disappear();
    }
    const Bytes frame = Sequence(127);
    EXPECT_FALSE(freshLink.WriteFrame(frame.data(), frame.size()));
    EXPECT_EQ(fresh.written.size(), stall ? 1u : 0u);
    EXPECT_EQ(fresh.writeLimits.size(), stall ? 2u : 1u);  // the rest of the frame is not tried
    EXPECT_FALSE(freshLink.IsOpen());
    EXPECT_FALSE(fresh.deviceOpen());
  }
}

// --- Read -----------------------------------------------------------------

TEST_F(HidLinkTest, ContinuationBitJoinsReportsWhateverTheirCount) {
  OpenOne();
  device.input.push_back(MemoryHidDevice::Report(0x85, {1, 2, 3, 4, 5}));
  // A count of zero adds nothing, so the three 9s are dropped, but the top bit still keeps the
  // message going. The total is 5 + 0 + 2 = 7.
  device.input.push_back(MemoryHidDevice::Report(0x80, {9, 9, 9}));
  device.input.push_back(MemoryHidDevice::Report(0x02, {6, 7}));
  device.input.push_back(MemoryHidDevice::Report(0x01, {0xEE}));  // the next message
  uint8_t buffer[1024] = {};
  EXPECT_EQ(link.ReadChunk(buffer, sizeof buffer), 7);
  EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(device.readWaits, (std::vector<unsigned>{200, 200, 200}));
  EXPECT_EQ(device.input.size(), 1u);
}

TEST_F(HidLinkTest, MissingSecondReportEndsMessageWithFirstReportsBytes) {
  OpenOne();
  const Bytes frame = Sequence(70);
  device.QueueMessage(frame);
  // The 70 bytes were queued as 63 + 7; removing the second report leaves a continuation bit with
  // nothing behind it.
  device.input.pop_back();
  uint8_t buffer[1024] = {};
  EXPECT_EQ(link.ReadMessage(buffer, sizeof buffer, 200), 63u);
  EXPECT_EQ(Bytes(buffer, buffer + 63), Bytes(frame.begin(), frame.begin() + 63));
  EXPECT_TRUE(link.IsOpen());
  EXPECT_EQ(link.ReadMessage(buffer, sizeof buffer, 200), 0u);  // silence is no failure
  EXPECT_TRUE(link.IsOpen());
}

// The count field can claim 127, but a report carries 63 bytes, so the count is capped there: two
// reports give 126, and the second one's data starts at offset 63.
TEST_F(HidLinkTest, CountAbove63ReadsAsTheReportsDataOnly) {
  OpenOne();
  device.input.push_back(MemoryHidDevice::Report(0xFF, Sequence(63)));  // 127, more follows
  device.input.push_back(MemoryHidDevice::Report(0x7F, Sequence(63, 100)));
  uint8_t buffer[1024 + 64];
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(link.ReadMessage(buffer, 1024, 200), 126u);
  EXPECT_EQ(Bytes(buffer + 63, buffer + 126), Sequence(63, 100));
  // The filler byte just behind the message shows that nothing was copied past the capped count.
  EXPECT_EQ(buffer[126], 0xAA);
}

TEST_F(HidLinkTest, OverlongMessageStaysWithinCapacityAndIsReadToItsEnd) {
  OpenOne();
  // Twenty full reports exceed the buffer by 236 bytes. These must still be taken from the device,
  // or they would be read as a new message.
  const Bytes frame = Sequence(20 * 63);  // 1260 bytes for a 1024-byte buffer
  device.QueueMessage(frame);
  device.QueueMessage({0x02, 0x03});
  constexpr size_t kGuard = 128;
  uint8_t buffer[1024 + kGuard];
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(link.ReadMessage(buffer, 1024, 200), 1024u);
  EXPECT_EQ(Bytes(buffer, buffer + 1024), Bytes(frame.begin(), frame.begin() + 1024));
  EXPECT_TRUE(
      std::all_of(buffer + 1024, buffer + sizeof buffer, [](uint8_t b) { return b == 0xAA; }));
  // The dropped tail does not become the start of the next message.
  EXPECT_EQ(link.ReadMessage(buffer, 1024, 200), 2u);
  EXPECT_EQ(buffer[0], 0x02);
}

// Empty reports that all announce a successor add no bytes, so a full buffer can't end the loop.
// Reports left in the queue prove that the read gave up by itself.
TEST_F(HidLinkTest, EndlessContinuationDoesNotHoldTheReaderForever) {
  OpenOne();
  for (int i = 0; i < 1000; ++i) device.input.push_back(MemoryHidDevice::Report(0x80, {}));
  uint8_t buffer[1024];
  EXPECT_EQ(link.ReadMessage(buffer, sizeof buffer, 200), 0u);
  EXPECT_GT(device.input.size(), 0u);
}

TEST_F(HidLinkTest, ShortReportReadsAsZerosPastItsEnd) {
  OpenOne();
  // A full report comes first so that its bytes would show up if the second, short read left old
  // data in the caller's buffer.
  device.input.push_back(MemoryHidDevice::Report(0x3F, Sequence(63)));
  device.input.push_back(Bytes{0x00, 0x3F, 0x42});  // 3 bytes that claim 63
  uint8_t report[kHidReadReportSize];
  ASSERT_TRUE(link.ReadReport(report, 200));
  ASSERT_TRUE(link.ReadReport(report, 200));
  // The leading id byte is stripped, so the count byte lands at index 0 and the data begins at
  // index 1.
  EXPECT_EQ(report[0], 0x3F);
  EXPECT_EQ(report[1], 0x42);
  EXPECT_TRUE(std::all_of(report + 2, report + sizeof report, [](uint8_t b) { return b == 0; }));
}

// Bytes received before the failure are still returned, so a caller can see a nonzero length
// together with a closed link and has to check IsOpen() as well.
TEST_F(HidLinkTest, ReadFailureClosesAndKeepsWhatCame) {
  OpenOne();
  device.input.push_back(MemoryHidDevice::Report(0x83, {1, 2, 3}));
  device.input.push_back(MemoryHidDevice::Report(0x03, {4, 5, 6}));
  device.readsBeforeFailure = 1;  // unplugged after the first report
  uint8_t buffer[1024];
  EXPECT_EQ(link.ReadMessage(buffer, sizeof buffer, 200), 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(device.deviceOpen());
  uint8_t report[kHidReadReportSize];
  EXPECT_FALSE(link.ReadReport(report, 200));
  EXPECT_EQ(report[0], 0);
}

TEST_F(HidLinkTest, ClosedLinkFailsAtOnce) {
  uint8_t buffer[1024];
  uint8_t report[kHidReadReportSize];
  // A nonzero start value proves that a failed ReadReport clears the count byte, so a caller that
  // ignores the result sees an empty report.
  report[0] = 0x55;
  const uint8_t frame[] = {0x02, 0x03};
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.WriteFrame(frame, sizeof frame));
  EXPECT_FALSE(link.ReadReport(report, 200));
  EXPECT_EQ(report[0], 0);
  EXPECT_EQ(link.ReadChunk(buffer, sizeof buffer), 0);
  // Empty logs show that the calls returned without touching the device.
  EXPECT_TRUE(device.writeLimits.empty());
  EXPECT_TRUE(device.readWaits.empty());

  OpenOne();
  link.Close();
  // A second Close does nothing: the device sees a single close.
  link.Close();
  EXPECT_EQ(device.closes, 1);
  EXPECT_FALSE(link.WriteFrame(frame, sizeof frame));
}

TEST_F(HidLinkTest, EmptyFrameIsRefusedWithoutClosing) {
  OpenOne();
  // C++ has no zero-length arrays, so one unused byte provides a valid pointer for the length of
  // 0.
  const uint8_t frame[] = {0};
  EXPECT_FALSE(link.WriteFrame(frame, 0));
  EXPECT_TRUE(device.written.empty());
  EXPECT_TRUE(link.IsOpen());
}

}  // namespace
}  // namespace zarqo
