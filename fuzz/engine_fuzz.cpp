// The transaction engine and every reply reader of the exported operations,
// over an in-memory link whose reads the fuzzer feeds: chunks of any size,
// silence and garbage. Outputs live in guarded buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "events/msr.h"
#include "session/session.h"

using namespace zarqo;

namespace {

class VirtualClock final : public Clock {
 public:
  void SleepMs(unsigned ms) override { now += ms; }
  uint64_t NowMs() override { return now; }
  uint64_t now = 0;
};

// Each read takes a length byte from the input (0: silence) and that many
// bytes after it.
class FuzzLink final : public Link {
 public:
  FuzzLink(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int Open(const OpenRequest&) override { return 1; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool WriteFrame(const uint8_t*, size_t) override { return true; }
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override {
    if (offset_ >= size_) return 0;
    size_t n = data_[offset_++];
    if (n == 0xFF) n = capacity;  // a full chunk now and then
    if (n > size_ - offset_) n = size_ - offset_;
    if (n > capacity) n = capacity;
    std::memcpy(buffer, data_ + offset_, n);
    offset_ += n;
    return static_cast<int>(n);
  }
  unsigned PauseAfterWriteMs() const override { return 20; }
  int PartialReplyResult() const override { return hidLike ? 2 : 1; }
  bool hidLike = true;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

struct Guarded {
  uint8_t bytes[1024 + 2 * kGuard];
  Guarded() { std::memset(bytes, kGuardByte, sizeof bytes); }
  uint8_t* data() { return bytes + kGuard; }
  void Check() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes[i] != kGuardByte || bytes[sizeof bytes - 1 - i] != kGuardByte) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VirtualClock clock;
  FuzzLink link(data + 1, size - 1);
  link.hidLike = (data[0] & 0x80) != 0;
  DeviceSession session(link, link, clock, 1, 2);
  session.SetTimeout(1);
  // The start-up beep reads from the fuzz stream too.
  session.Open(link.hidLike ? ZARQO_LINK_HID : ZARQO_LINK_SERIAL, 1);

  Guarded out;
  int length = 4;
  out.data()[0] = 0x00;
  switch (data[0] & 0x0F) {
    case 0:
      GetFirmwareVersion(session, reinterpret_cast<char*>(out.data()));
      break;
    case 1:
      GetSerialNumber(session, reinterpret_cast<char*>(out.data()));
      break;
    case 2:
      GetDateTime(session, reinterpret_cast<char*>(out.data()));
      break;
    case 3:
      GetIccReaderStatus(session, out.data());
      break;
    case 4:
      PowerOnCard(session, nullptr, 0, nullptr, 0, out.data(), &length);
      break;
    case 5:
      ExchangeApdu(session, out.data(), &length);
      break;
    case 6: {
      uint8_t format = 0;
      GetMsrDataFormat(session, &format);
      break;
    }
    case 7:
      DirectIo(session, out.data(), &length);
      break;
    default:
      RebootDevice(session);
      break;
  }
  out.Check();
  session.Close();
  return 0;
}
