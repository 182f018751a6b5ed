// Until the serial backend lands: a serial link that never opens.
#include "link/platform_links.h"

namespace zarqo {
namespace {
class ClosedLink final : public Link {
 public:
  int Open(const OpenRequest&) override { return 0; }
  void Close() override {}
  bool IsOpen() const override { return false; }
  bool WriteFrame(const uint8_t*, size_t) override { return false; }
  int ReadChunk(uint8_t*, size_t) override { return 0; }
  unsigned PauseAfterWriteMs() const override { return 10; }
  int PartialReplyResult() const override { return 1; }
};
}  // namespace

Link& PlatformSerialLink() {
  static ClosedLink link;
  return link;
}
}  // namespace zarqo
