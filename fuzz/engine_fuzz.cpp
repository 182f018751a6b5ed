// The transaction engine and every reply reader of the exported operations,
// over an in-memory link whose reads the fuzzer feeds: chunks of any size,
// silence and garbage. Outputs live in guarded buffers, and no success comes
// from bytes that do not begin with a frame whose length agrees with them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
  bool WriteFrame(const uint8_t*, size_t) override {
    sinceWrite.clear();
    return true;
  }
  int ReadFromTerminal(uint8_t* buffer, size_t capacity) override {
    if (offset_ >= size_) return 0;
    size_t n = data_[offset_++];
    if (n == 0xFF) n = capacity;  // a full chunk now and then
    if (n > size_ - offset_) n = size_ - offset_;
    if (n > capacity) n = capacity;
    std::memcpy(buffer, data_ + offset_, n);
    sinceWrite.insert(sinceWrite.end(), data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return static_cast<int>(n);
  }
  // Every byte read since the last frame was written.
  std::vector<uint8_t> sinceWrite;

  // A success needs a reply frame at the start of what came after the
  // command: STX, a length, that many payload bytes, and ETX where the
  // length puts it.
  bool BeginsWithAgreeingFrame() const {
    if (sinceWrite.size() < kFrameOverhead || sinceWrite[0] != kStx) return false;
    const size_t length =
        (sinceWrite[1] | static_cast<size_t>(sinceWrite[2]) << 8) + kFrameOverhead;
    return length <= sinceWrite.size() && sinceWrite[length - 1] == kEtx;
  }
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
  int result = -1;
  switch (data[0] & 0x0F) {
    case 0:
      result = GetFirmwareVersion(session, reinterpret_cast<char*>(out.data()));
      break;
    case 1:
      result = GetSerialNumber(session, reinterpret_cast<char*>(out.data()));
      break;
    case 2:
      result = GetDateTime(session, reinterpret_cast<char*>(out.data()));
      break;
    case 3:
      result = GetIccReaderStatus(session, out.data());
      break;
    case 4:
      result = PowerOnCard(session, nullptr, 0, nullptr, 0, out.data(), &length);
      break;
    case 5:
      result = ExchangeApdu(session, out.data(), &length);
      break;
    case 6: {
      uint8_t format = 0;
      result = GetMsrDataFormat(session, &format);
      break;
    }
    case 7:
      result = DirectIo(session, out.data(), &length);
      break;
    default:
      result = RebootDevice(session);
      break;
  }
  out.Check();
  if (result == 0 && !link.BeginsWithAgreeingFrame()) std::abort();
  session.Close();
  return 0;
}
