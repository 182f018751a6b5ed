/*
 * Checks the lookup from result codes to texts through ErrorCodeScript, which fills a caller's
 * buffer and returns 1 for a listed code and 0 otherwise, and through StatusText, which returns
 * the text itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/status_texts.h"

namespace zarqo {
namespace {

// The buffer is filled with '#' first, so a text copied without its terminating zero would run on
// into the filler and fail the comparison.
std::string TextOf(int code, int* known = nullptr) {
  char buffer[128];
  std::memset(buffer, '#', sizeof buffer);
  const int result = ErrorCodeScript(code, buffer);
  if (known) *known = result;
  return buffer;
}

// Texts are compared exactly, odd spelling and double spaces included. Unlisted neighbours such as
// 8 and 0x5509 mark where the ranges end, and 0x16A00 shows that a code is not cut to its low 16
// bits, which would match 0x6A00.
TEST(StatusTexts, KnownAndUnknownCodes) {
  const struct {
    int code;
    const char* text;
    int known;
  } cases[] = {
      {0, "RET_DO_SUCCESS", 1},
      {6, "RET_SDK_BUZY_PINPAD", 1},
      {7, "RET_ERR_OTHER", 1},
      {8, "Unknown", 0},
      {-1, "Unknown", 0},
      {0x5501, "Admin  DUKPT Key STOP", 1},
      {0x5508, "Step Error", 1},
      {0x5509, "Unknown", 0},
      {0x550F, "Other Error (FM)", 1},
      {0xE700, "Command time out .", 1},
      {0x6A00, "Unsupported Command - Protocol and task ID are right, but command is invalid", 1},
      {0x10000 + 0x6A00, "Unknown", 0},
      {0x8100, "Unknown", 0},
  };
  for (const auto& c : cases) {
    int known = -1;
    EXPECT_EQ(TextOf(c.code, &known), c.text) << c.code;
    EXPECT_EQ(known, c.known) << c.code;
  }
}

TEST(StatusTexts, QuotedAndLongestTexts) {
  EXPECT_EQ(TextOf(0x1800),
            "Send \"Cancel Command\" after send \"Get Encrypted PIN\" & \"Get Numeric\" & \"Get "
            "Amount\"");
  EXPECT_EQ(TextOf(0x1800).size(), 83u);
  EXPECT_EQ(TextOf(0x1900).size(), 80u);
  EXPECT_EQ(TextOf(0x1900).substr(0, 16), "Press \"Cancel\" k");
  EXPECT_EQ(TextOf(0x6B00).size(), 95u);
}

TEST(StatusTexts, EveryTerminalStatusHasItsText) {
  const int codes[] = {0x0300, 0x0400, 0x0500, 0x0702, 0x0D00, 0x0E00, 0x1800, 0x1900, 0x3000,
                       0x30FF, 0x3101, 0x5500, 0x5501, 0x5502, 0x5503, 0x5504, 0x5505, 0x5506,
                       0x5507, 0x5508, 0x550F, 0x6000, 0x6200, 0x6900, 0x6A00, 0x6B00, 0x7200,
                       0x7300, 0x7400, 0xE100, 0xE200, 0xE300, 0xE400, 0xE500, 0xE600, 0xE700,
                       0xE800, 0xE900, 0xEA00, 0xEB00, 0xEF00};
  for (int code : codes) {
    ASSERT_NE(StatusText(code), nullptr) << code;
    EXPECT_LE(std::strlen(StatusText(code)), 95u);
  }
  // Code 0 is listed and normally returns 1; a null buffer makes it 0.
  EXPECT_EQ(ErrorCodeScript(0, nullptr), 0);
}

}  // namespace
}  // namespace zarqo
