// The exported entry point of ZarqoDiagnose: the platform's description,
// copied into the caller's buffer no further than the size the caller gave.
#include <algorithm>
#include <cstring>
#include <string>

#include "open_failure.h"
#include "zarqo/zarqo_diagnose.h"

namespace {

constexpr int kSerialLink = 1;  // as Zarqo_Open's first argument

std::string Describe(int link, int port, double openSeconds) {
  if (link != kSerialLink) return zarqo::diagnose::WhyHidOpenFailed();
  return zarqo::diagnose::WhySerialOpenFailed(port, openSeconds);
}

// Nothing may escape into a caller of another language: a failure to
// describe is told as nothing to tell.
std::string DescribeWithoutThrowing(int link, int port, double openSeconds) noexcept {
  try {
    return Describe(link, port, openSeconds);
  } catch (...) {
    return "";
  }
}

}  // namespace

extern "C" ZARQO_DIAGNOSE_API int ZARQO_DIAGNOSE_CALL
zarqo_describe_open_failure(int link, int port, double open_seconds, char* text, int size) {
  const std::string why = DescribeWithoutThrowing(link, port, open_seconds);
  if (text != nullptr && size > 0) {
    const size_t copied = std::min(why.size(), static_cast<size_t>(size) - 1);
    std::memcpy(text, why.data(), copied);
    text[copied] = '\0';
  }
  return static_cast<int>(why.size());
}
