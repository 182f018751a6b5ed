#include <gtest/gtest.h>

#include <vector>

#include "link/hid_report_descriptor.h"

namespace zarqo {
namespace {

using Bytes = std::vector<uint8_t>;

// A vendor-defined interface with one 64-byte input and one 64-byte output
// report and no report ids, as the terminal declares it.
const Bytes kTerminal = {
    0x06, 0x00, 0xFF,                                      // usage page (vendor defined)
    0x09, 0x01,                                            // usage
    0xA1, 0x01,                                            // collection (application)
    0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  // report size 8
    0x95, 0x40,                                            // report count 64
    0x81, 0x02,                                            // input
    0x09, 0x03, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,        // output
    0xC0,                                                  // end collection
};

TEST(HidReportDescriptorTest, TerminalDescriptorGives65ByteReportsWithoutIds) {
  HidReportLayout layout;
  ASSERT_TRUE(ParseHidReportDescriptor(kTerminal.data(), kTerminal.size(), layout));
  EXPECT_FALSE(layout.numbered);
  EXPECT_EQ(layout.inputBytes, 64u);
  EXPECT_EQ(layout.outputBytes, 64u);
  const HidReportLengths lengths = ReportLengthsOf(layout);
  EXPECT_EQ(lengths.input, 65);
  EXPECT_EQ(lengths.output, 65);
}

TEST(HidReportDescriptorTest, NumberedReportsCountPerIdAndTakeTheLargest) {
  const Bytes descriptor = {
      0x85, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02,  // id 1: 16 input bytes
      0x75, 0x01, 0x95, 0x04, 0x81, 0x02,              // id 1: 4 more bits
      0x85, 0x02, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,  // id 2: 8 input bytes
      0x95, 0x20, 0x91, 0x02,                          // id 2: 32 output bytes
      0x95, 0x30, 0xB1, 0x02,                          // feature: not counted
  };
  HidReportLayout layout;
  ASSERT_TRUE(ParseHidReportDescriptor(descriptor.data(), descriptor.size(), layout));
  EXPECT_TRUE(layout.numbered);
  EXPECT_EQ(layout.inputBytes, 17u);  // 16 bytes and 4 bits
  EXPECT_EQ(layout.outputBytes, 32u);
  EXPECT_EQ(ReportLengthsOf(layout).output, 33);
}

TEST(HidReportDescriptorTest, PushPopLongItemsAndWideValues) {
  const Bytes descriptor = {
      0x75, 0x08, 0x97, 0x00, 0x01, 0x00, 0x00,  // report size 8, count 256 (4-byte item)
      0xA4,                                      // push
      0x95, 0x01,                                // count 1
      0xFE, 0x02, 0x10, 0xAA, 0xBB,              // a long item, skipped
      0x91, 0x02,                                // output: 1 byte
      0xB4,                                      // pop: count 256 again
      0x81, 0x02,                                // input: 256 bytes
  };
  HidReportLayout layout;
  ASSERT_TRUE(ParseHidReportDescriptor(descriptor.data(), descriptor.size(), layout));
  EXPECT_EQ(layout.inputBytes, 256u);
  EXPECT_EQ(layout.outputBytes, 1u);
  EXPECT_EQ(ReportLengthsOf(layout).input, 257);
}

TEST(HidReportDescriptorTest, MalformedDescriptorsAreRefused) {
  const Bytes cases[] = {
      {0x75},                    // item data past the end
      {0x97, 0x01, 0x00},        // 4-byte item cut short
      {0xFE, 0x05, 0x10, 0x01},  // long item past the end
      {0xB4},                    // pop without push
      Bytes(9, 0xA4),            // pushes beyond the stack
  };
  for (const Bytes& descriptor : cases) {
    HidReportLayout layout;
    EXPECT_FALSE(ParseHidReportDescriptor(descriptor.data(), descriptor.size(), layout))
        << descriptor.size();
  }
}

TEST(HidReportDescriptorTest, NoReportsGiveZeroLengths) {
  HidReportLayout layout;
  ASSERT_TRUE(ParseHidReportDescriptor(nullptr, 0, layout));
  EXPECT_EQ(ReportLengthsOf(layout).input, 0);
  EXPECT_EQ(ReportLengthsOf(layout).output, 0);
}

TEST(HidReportDescriptorTest, HugeCountsDoNotWrapToSmallSizes) {
  // Report size and count 2^32 - 1, three inputs: the sum passes 2^64.
  const Bytes descriptor = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF,
                            0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02};
  HidReportLayout layout;
  ASSERT_TRUE(ParseHidReportDescriptor(descriptor.data(), descriptor.size(), layout));
  EXPECT_EQ(ReportLengthsOf(layout).input, 0xFFFF);
}

}  // namespace
}  // namespace zarqo
