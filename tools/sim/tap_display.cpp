// What the tap shows and records of each piece the scanners cut: frames
// named and masked (tap_masking.h, card_data_shapes.h), other bytes with
// their count and timing.
#include <algorithm>
#include <cstring>

#include "card_data_shapes.h"
#include "tap.h"
#include "terminal_parts.h"
#include "wire_trace.h"

namespace zarqo::sim {
namespace {

constexpr size_t kNoiseVisibleBytes = 4;

std::string Milliseconds(double seconds) {
  return std::to_string(static_cast<long long>(seconds * 1000 + 0.5)) + " ms";
}

// A frame from the terminal with all but its first `visible` bytes masked,
// named by its reply code.
std::string MaskedLine(const char* direction, const Bytes& payload, size_t visible) {
  if (visible >= payload.size()) return TraceLine(direction, payload);
  if (visible == 0) return TraceLine(direction, Bytes{});
  std::string code = "ACK";
  if (payload[0] == kNak) {
    char status[16];
    std::snprintf(status, sizeof status, "NAK %02X%02X", payload[1], payload[2]);
    code = status;
  }
  return std::string(direction) + " " + MaskedHex(payload, visible) + " [" + code + "]";
}

// A reply as the simulator's trace shows it where the masking lets it.
std::string ReplyLine(const Bytes& command, const Bytes& reply, size_t visible) {
  if (visible >= reply.size() || visible == ReplyVisibleBytes(command, reply)) {
    return ReplyTraceLine(command, reply);
  }
  return MaskedLine("->", reply, visible);
}

}  // namespace

// The scanners and the decoding state are shared by the two forwarding
// threads; one lock keeps them and the printed lines in order.
void Tap::Scan(bool toTerminal, const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(showMutex_);
  // The library writing again means the terminal's unframed bytes before it
  // (a swipe) are whole: they are shown first, in the order they passed.
  if (toTerminal) Show(false, fromTerminal_.FlushUnframed());
  WireScanner& scanner = toTerminal ? fromHost_ : fromTerminal_;
  Show(toTerminal, scanner.Add(bytes, count, Now()));
}

void Tap::Flush(double now, bool everything) {
  std::lock_guard<std::mutex> guard(showMutex_);
  Show(true, fromHost_.Flush(now, everything));
  Show(false, fromTerminal_.Flush(now, everything));
}

void Tap::Show(bool toTerminal, const std::vector<WirePiece>& pieces) {
  for (const WirePiece& piece : pieces) {
    if (piece.kind == WirePiece::Kind::kFrame) {
      ShowFrame(toTerminal, piece);
    } else {
      ShowOther(toTerminal, piece);
    }
  }
}

void Tap::ShowFrame(bool toTerminal, const WirePiece& piece) {
  const Bytes& payload = piece.bytes;
  RecordedEvent event;
  event.toTerminal = toTerminal;
  event.bytes = payload;
  std::string line;
  size_t visible = payload.size();
  if (toTerminal) {
    event.type = RecordedEvent::Type::kCommand;
    const char* name = CommandNameOf(payload);
    event.name = name ? name : "";
    line = TraceLine("<-", payload);
    visible = TraceVisibleBytes(payload);
    awaitingReply_ = true;
    lastCommand_ = payload;
    masking_.CommandSent(payload);
  } else {
    const bool entryResult = masking_.EntryPossible() && payload[0] == kAck;
    visible = masking_.FrameFromTerminal(payload);
    // Whatever the masking above took the line's state to be, what looks
    // like card data does not show.
    visible = std::min(visible, CardDataStart(payload, TapMasking::ReplyCodeBytes(payload)));
    if (awaitingReply_) {
      event.type = RecordedEvent::Type::kReply;
      line = ReplyLine(lastCommand_, payload, visible);
      awaitingReply_ = false;
    } else {
      event.type = RecordedEvent::Type::kMessage;
      line = entryResult ? EntryResultTraceLine(payload) : MaskedLine("=>", payload, visible);
    }
    event.answer = AnswerOf(payload);
  }
  if (piece.pieces > 1) {
    line += " (in " + std::to_string(piece.pieces) + " reads over " +
            Milliseconds(piece.lastSeconds - piece.firstSeconds) + ")";
  }
  if (visible < payload.size() && !options_.unmaskedForTestCards) {
    event.bytes.resize(visible);
    event.masked = true;
  }
  Emit(piece, line, std::move(event));
}

void Tap::ShowOther(bool toTerminal, const WirePiece& piece) {
  RecordedEvent event;
  event.toTerminal = toTerminal;
  event.bytes = piece.bytes;
  std::string line;
  size_t visible = piece.bytes.size();
  if (piece.kind == WirePiece::Kind::kMessage && !toTerminal) {
    event.type = RecordedEvent::Type::kRaw;
    line = TraceLine("=>", Bytes{});
    visible = 0;
  } else {
    event.type = RecordedEvent::Type::kNoise;
    // While card data may come, a swipe that is not quite a message is
    // still a swipe: nothing of it shows.
    const bool cardData = !toTerminal && masking_.CardDataPossible();
    visible = cardData ? 0 : std::min(piece.bytes.size(), kNoiseVisibleBytes);
    if (!toTerminal) visible = std::min(visible, CardDataStart(piece.bytes));
    line = std::string(toTerminal ? "<- " : "-> ") + "?? " + std::to_string(piece.bytes.size()) +
           " bytes that are no frame" +
           (cardData ? std::string(" <masked>")
                     : ": " + HexOf(Bytes(piece.bytes.begin(), piece.bytes.begin() + visible)) +
                           (visible < piece.bytes.size() ? "..." : ""));
  }
  if (piece.pieces > 1) {
    line += " (in " + std::to_string(piece.pieces) + " reads over " +
            Milliseconds(piece.lastSeconds - piece.firstSeconds) + ")";
  }
  if (visible < piece.bytes.size() && !options_.unmaskedForTestCards) {
    event.bytes.resize(visible);
    event.masked = true;
  }
  Emit(piece, line, std::move(event));
}

void Tap::Emit(const WirePiece& piece, const std::string& line, RecordedEvent event) {
  event.seconds = piece.lastSeconds;
  event.length = piece.bytes.size();
  event.pieces = piece.pieces;
  char time[32];
  std::snprintf(time, sizeof time, "%9.3f ", piece.lastSeconds);
  if (print_) print_(time + line);
  if (record_ != nullptr) {
    std::fprintf(record_, "%s\n", RecordLine(event).c_str());
    std::fflush(record_);
  }
}

}  // namespace zarqo::sim
