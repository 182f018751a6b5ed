#include <gtest/gtest.h>

#include <string>

#include "protocol/codec.h"
#include "protocol/command_text.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;

Bytes Built(const std::string& text) {
  uint8_t frame[kBufferSize];
  const size_t n = BuildFrame(text, frame);
  return Bytes(frame, frame + n);
}

TEST(Codec, FramesTheWorkedExample) {
  EXPECT_EQ(Built("784601"), FromHex("02 03 00 78 46 01 3F BF 03"));
  EXPECT_EQ(Built("78 46 01"), Built("784601"));
}

TEST(Codec, DecodeStatuses) {
  struct Case {
    std::string text;
    DecodeStatus status;
    size_t count;
  };
  const Case cases[] = {
      {"", DecodeStatus::kEmpty, 0},
      {"   ", DecodeStatus::kOk, 0},
      {"78460", DecodeStatus::kOddLength, 0},
      {"78\t46\t01", DecodeStatus::kBadDigit, 1},
      {"78G601", DecodeStatus::kBadDigit, 1},
      {"abcdef", DecodeStatus::kOk, 3},
      {std::string(1024, 'A'), DecodeStatus::kOk, 512},
      {std::string(1026, 'A'), DecodeStatus::kTooLong, 0},
      {std::string(1024, 'A') + "   ", DecodeStatus::kOk, 512},
  };
  for (const auto& c : cases) {
    DecodedCommand decoded;
    EXPECT_EQ(DecodeCommandText(c.text, decoded), c.status) << c.text.substr(0, 20);
    EXPECT_EQ(decoded.count, c.count) << c.text.substr(0, 20);
  }
}

TEST(Codec, FramesOnlyWholeNonEmptyTexts) {
  EXPECT_TRUE(Built("").empty());
  EXPECT_TRUE(Built("   ").empty());
  EXPECT_TRUE(Built("78\t46\t01").empty());
  EXPECT_TRUE(Built(std::string(1026, '0')).empty());
  const Bytes longest = Built(std::string(1024, '1'));
  ASSERT_EQ(longest.size(), 518u);
  EXPECT_EQ(longest[1], 0x00);
  EXPECT_EQ(longest[2], 0x02);
  EXPECT_EQ(longest.back(), kEtx);
}

TEST(Codec, CheckBytes) {
  // XOR of 11 11 is 0; the sum wraps modulo 256.
  EXPECT_EQ(Built("1111"), FromHex("02 02 00 11 11 00 22 03"));
  EXPECT_EQ(Built("FF02"), FromHex("02 02 00 FF 02 FD 01 03"));
}

// A reply is complete when the length field's count of payload bytes has come
// and ETX stands where the length puts it; the check bytes are not examined,
// a 0x03 among the data ends nothing, and bytes after the frame are not part
// of it.
TEST(Codec, CompleteReplyGoesByTheLengthField) {
  const struct {
    const char* bytes;
    size_t length;  // 0: not (yet) a complete reply
  } cases[] = {
      {"02 01 00 06 06 06 03", 7},              // check bytes not those of the payload
      {"02 01 00 06 06 06", 0},                 // ETX still to come
      {"02 05 00 06 41 42 03", 0},              // 0x03 inside the payload
      {"02 05 00 06 41 42 03 43 44 45 46", 0},  // no ETX where the length puts it
      {"02 03 00 06 03 03 06 0C 03", 9},        // 0x03 data bytes and a 0x03 check byte
      {"02 01 00 06 06 06 03 7A 31 32 3C", 7},  // a swipe behind the reply
      {"02 00 00 00 00 03", 6},                 // an empty payload
      {"41 02 01 00 06 06 06 03", 0},           // a stale byte first
      {"02 FB 03", 0},                          // 1019 bytes cannot fit a reply buffer
      {"02", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const Bytes bytes = FromHex(c.bytes);
    EXPECT_EQ(CompleteReplyLength(bytes.data(), bytes.size()), c.length) << c.bytes;
  }
  // The largest reply: 1018 payload bytes, the whole accumulation.
  Bytes largest = test::Frame(Bytes(kMaxReplyPayload, 0x03));
  ASSERT_EQ(largest.size(), kBufferSize);
  EXPECT_EQ(CompleteReplyLength(largest.data(), largest.size()), kBufferSize);
}

TEST(CommandText, AppendRules) {
  CommandText text("7846");
  text.Value(0x01).Value(0x123).Text("A1").Bytes(FromHex("E9 00").data(), 2).Bytes(nullptr, 0);
  EXPECT_EQ(text.View(),
            "784601"
            "123"
            "4131"
            "E900");
  const char high[] = {static_cast<char>(0xE9), 0};
  EXPECT_EQ(CommandText().Text(high).View(), "E9");
  EXPECT_EQ(CommandText().Value(0).View(), "00");
  EXPECT_EQ(CommandText().Raw("ab 1").View(), "ab 1");
}

TEST(CommandText, OverflowIsMarkedTooLong) {
  CommandText text;
  const std::string huge(5000, 'x');
  text.Text(huge.c_str());
  EXPECT_TRUE(text.TooLong());
  EXPECT_LE(text.View().size(), CommandText::kCapacity);
}

}  // namespace
}  // namespace zarqo
