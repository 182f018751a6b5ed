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

TEST(Codec, CompleteReplyLooksOnlyAtEnds) {
  const Bytes stream = FromHex("02 01 00 06 06 06 03");
  EXPECT_TRUE(IsCompleteReply(stream.data(), stream.size()));
  EXPECT_FALSE(IsCompleteReply(stream.data(), 6));
  const Bytes endsInsidePayload = FromHex("02 05 00 06 41 42 03");
  EXPECT_TRUE(IsCompleteReply(endsInsidePayload.data(), endsInsidePayload.size()));
  const Bytes staleFirst = FromHex("41 02 01 00 06 06 06 03");
  EXPECT_FALSE(IsCompleteReply(staleFirst.data(), staleFirst.size()));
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
