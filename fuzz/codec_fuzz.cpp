// Command-text decode and frame build on any text: never outside a buffer,
// and every frame built parses back to the text's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/command_text.h"

using namespace zarqo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodedCommand decoded;
  const DecodeStatus status = DecodeCommandText(text, decoded);
  uint8_t frame[kBufferSize];
  const size_t length = BuildFrame(text, frame);
  if (length != 0) {
    if (status != DecodeStatus::kOk) std::abort();
    if (length != decoded.count + kFrameOverhead || CompleteReplyLength(frame, length) != length)
      std::abort();
    if (std::memcmp(frame + 3, decoded.bytes, decoded.count) != 0) std::abort();
  }
  if (CompleteReplyLength(data, size) > size) std::abort();

  // The builder refuses to grow past its buffer, whatever it is fed.
  std::string copy(text);
  CommandText built("7846");
  built.Text(copy.c_str()).Value(static_cast<uint32_t>(size)).Raw(copy.c_str());
  if (built.View().size() > CommandText::kCapacity) std::abort();
  return 0;
}
