#include "wire_scanner.h"

#include "protocol/codec.h"

namespace zarqo::sim {
namespace {

constexpr size_t kLargestPayload = zarqo::kBufferSize - zarqo::kFrameOverhead;
constexpr size_t kPendingLimit = 4 * zarqo::kBufferSize;
constexpr uint8_t kMessageStart = 0x7A;  // 'z': the terminal's unframed swipe message
// How long a quiet line lets bytes wait before they are given up on: a
// frame that has begun may still be finishing (a terminal that sends it in
// pieces); anything else came in one go.
constexpr double kFrameQuietSeconds = 1.0;
constexpr double kOtherQuietSeconds = 0.05;

// True when bytes beginning with STX may still grow into a frame.
bool MayBecomeFrame(const Bytes& bytes) {
  if (bytes.empty() || bytes[0] != zarqo::kStx) return false;
  if (bytes.size() < 3) return true;
  const size_t length = bytes[1] | (bytes[2] << 8);
  return length != 0 && length <= kLargestPayload && bytes.size() < length + zarqo::kFrameOverhead;
}

}  // namespace

size_t WholeFrameAt(const Bytes& bytes, size_t start) {
  if (bytes[start] != zarqo::kStx || start + 3 > bytes.size()) return 0;
  const size_t length = bytes[start + 1] | (bytes[start + 2] << 8);
  if (length == 0 || length > kLargestPayload) return 0;
  const size_t frameLength = length + zarqo::kFrameOverhead;
  if (start + frameLength > bytes.size()) return 0;
  if (bytes[start + frameLength - 1] != zarqo::kEtx) return 0;
  uint8_t lrc = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    lrc ^= bytes[start + 3 + i];
    sum = static_cast<uint8_t>(sum + bytes[start + 3 + i]);
  }
  if (bytes[start + 3 + length] != lrc || bytes[start + 4 + length] != sum) return 0;
  return frameLength;
}

std::vector<WirePiece> WireScanner::Add(const uint8_t* bytes, size_t count, double seconds) {
  std::vector<WirePiece> done;
  if (count == 0) return done;
  arrivals_.insert(arrivals_.end(), count, seconds);
  pending_.insert(pending_.end(), bytes, bytes + count);
  for (;;) {
    size_t start = 0;
    size_t frameLength = 0;
    for (; start < pending_.size() && frameLength == 0; ++start) {
      frameLength = WholeFrameAt(pending_, start);
    }
    if (frameLength == 0) break;
    --start;
    if (start > 0) {
      const bool message = pending_[0] == kMessageStart;
      done.push_back(Take(start, message ? WirePiece::Kind::kMessage : WirePiece::Kind::kNoise));
    }
    WirePiece frame = Take(frameLength, WirePiece::Kind::kFrame);
    frame.bytes = Bytes(frame.bytes.begin() + 3, frame.bytes.end() - 3);
    done.push_back(std::move(frame));
  }
  // A stream that never makes a frame is shown in bounded pieces.
  if (pending_.size() > kPendingLimit)
    done.push_back(Take(pending_.size(), WirePiece::Kind::kNoise));
  return done;
}

std::vector<WirePiece> WireScanner::Flush(double seconds, bool everything) {
  std::vector<WirePiece> done;
  if (pending_.empty()) return done;
  const double quiet = seconds - arrivals_.back();
  const double needed = MayBecomeFrame(pending_) ? kFrameQuietSeconds : kOtherQuietSeconds;
  if (!everything && quiet < needed) return done;
  const bool message = pending_[0] == kMessageStart;
  done.push_back(
      Take(pending_.size(), message ? WirePiece::Kind::kMessage : WirePiece::Kind::kNoise));
  return done;
}

std::vector<WirePiece> WireScanner::FlushUnframed() {
  if (pending_.empty() || MayBecomeFrame(pending_)) return {};
  return Flush(arrivals_.back(), true);
}

WirePiece WireScanner::Take(size_t count, WirePiece::Kind kind) {
  WirePiece piece;
  piece.kind = kind;
  piece.bytes.assign(pending_.begin(), pending_.begin() + count);
  piece.firstSeconds = arrivals_[0];
  piece.lastSeconds = arrivals_[count - 1];
  // Bytes of one read share its time, so each change of time is a new read.
  for (size_t i = 1; i < count; ++i) piece.pieces += arrivals_[i] != arrivals_[i - 1];
  pending_.erase(pending_.begin(), pending_.begin() + count);
  arrivals_.erase(arrivals_.begin(), arrivals_.begin() + count);
  return piece;
}

}  // namespace zarqo::sim
