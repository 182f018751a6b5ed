#include "protocol/late_reply.h"

#include "protocol/codec.h"

namespace zarqo {

bool FrameScan::Feed(const uint8_t* bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const uint8_t byte = bytes[k];
    switch (stage_) {
      case Stage::kSeekStx:
        if (byte == kStx) stage_ = Stage::kLengthLow;
        break;
      case Stage::kLengthLow:
        lengthLow_ = byte;
        stage_ = Stage::kLengthHigh;
        break;
      case Stage::kLengthHigh: {
        const size_t payload = lengthLow_ | static_cast<size_t>(byte) << 8;
        // A length no reply can have: that STX began no frame.
        if (payload > kMaxReplyPayload) {
          stage_ = Stage::kSeekStx;
          break;
        }
        remaining_ = payload + kFrameOverhead - 3;
        stage_ = Stage::kBody;
        break;
      }
      case Stage::kBody:
        if (--remaining_ == 0) {
          stage_ = Stage::kSeekStx;
          return true;
        }
        break;
    }
  }
  return false;
}

}  // namespace zarqo
