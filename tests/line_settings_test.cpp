#include "link/line_settings.h"

#include <gtest/gtest.h>

namespace zarqo {
namespace {

TEST(LineSettings, ReadsTheSessionSettingsAndEachAlternative) {
  struct Case {
    const char* text;
    LineSettings expected;
  };
  const Case cases[] = {
      {"baud=57600 parity=N stop=1 data=8", {57600, 'N', 1, 8}},
      {"baud=1200 parity=E stop=2 data=7", {1200, 'E', 2, 7}},
      {"BAUD=115200 Parity=O", {115200, 'O', 0, 0}},
      {"  data=8   stop=1 ", {0, 0, 1, 8}},
      {"", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    LineSettings got;
    ASSERT_TRUE(ParseLineSettings(c.text, got)) << c.text;
    EXPECT_EQ(got.baud, c.expected.baud) << c.text;
    EXPECT_EQ(got.parity, c.expected.parity) << c.text;
    EXPECT_EQ(got.stopBits, c.expected.stopBits) << c.text;
    EXPECT_EQ(got.dataBits, c.expected.dataBits) << c.text;
  }
}

TEST(LineSettings, RefusesWhatTheLinkCannotSet) {
  const char* refused[] = {
      "baud=300", "baud=57601",       "baud=",      "baud=5760O", "parity=n",
      "parity=M", "parity=NE",        "stop=0",     "stop=3",     "stop=1.5",
      "data=6",   "data=9",           "speed=9600", "baud57600",  "baud=9600 baud=9600",
      "xon=on",   "baud=99999999999",
  };
  for (const char* text : refused) {
    LineSettings got;
    EXPECT_FALSE(ParseLineSettings(text, got)) << text;
  }
}

TEST(LineSettings, EveryListedRateIsSupported) {
  for (int rate : kSerialBaudRates) EXPECT_TRUE(IsSupportedBaudRate(rate)) << rate;
  for (int rate : {0, 300, 600, 14401, 230400, -57600})
    EXPECT_FALSE(IsSupportedBaudRate(rate)) << rate;
}

}  // namespace
}  // namespace zarqo
