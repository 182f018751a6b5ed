#include "tap_masking.h"

#include <algorithm>
#include <cstring>

#include "terminal_parts.h"
#include "wire_trace.h"

namespace zarqo::sim {
namespace {

// More unanswered commands than this are a terminal that has stopped
// answering; the oldest are then let go.
constexpr size_t kMostPending = 16;

// The commands whose replies are known to carry no card data: the device's
// identity and settings, the display, and the status and settings of the PIN
// pad, the MSR and the card reader. Not the ICC power-on (the card's ATR) nor
// the APDU exchange, and not the commands that start or stop swipes and
// entries: a frame that seems to answer those is the likeliest to be card data.
const char* const kNoCardDataCommands[] = {
    "784601",     "784602",   "784603",     "784604",     "784620",   "784671", "78467201",
    "784677",     "784681",   "78520150",   "7853015006", "75462000", "754600", "75520101",
    "7553010102", "735201E4", "735301E401", "724624",     "72464D",
};

bool HasPrefix(const std::string& hex, const char* prefix) {
  return hex.compare(0, std::strlen(prefix), prefix) == 0;
}

// A frame that is a reply code and nothing else.
bool IsBare(const Bytes& payload) {
  return (payload.size() == 1 && payload[0] == kAck) || (payload.size() == 3 && payload[0] == kNak);
}

}  // namespace

size_t TapMasking::ReplyCodeBytes(const Bytes& payload) {
  if (payload.empty()) return 0;
  if (payload[0] == kAck) return 1;
  if (payload[0] == kNak) return std::min<size_t>(payload.size(), 3);
  return 0;
}

TapMasking::Kind TapMasking::KindOf(const Bytes& command) {
  const std::string hex = HexOf(command);
  if (HasPrefix(hex, "7346E130")) return Kind::kSwipesOn;
  if (HasPrefix(hex, "7346E131")) return Kind::kSwipesOff;
  if (StartsPinEntry(command)) return Kind::kEntryStart;
  if (HasPrefix(hex, "754609")) return Kind::kEntryCancel;
  for (const char* prefix : kNoCardDataCommands) {
    if (HasPrefix(hex, prefix)) return Kind::kNoCardData;
  }
  return Kind::kOther;
}

void TapMasking::CommandSent(const Bytes& command) {
  const Kind kind = KindOf(command);
  pending_.push_back({kind, ++serial_});
  if (pending_.size() > kMostPending) pending_.pop_front();
  if (kind == Kind::kSwipesOn) Open(swipes_);
  if (kind == Kind::kEntryStart) Open(entry_);
}

void TapMasking::Open(Window& window) {
  if (window.open) return;  // the one running stays the one that counts
  window.open = true;
  window.opener = serial_;
}

size_t TapMasking::FrameFromTerminal(const Bytes& payload) {
  size_t visible = ReplyCodeBytes(payload);
  const bool noCardData = !pending_.empty() &&
                          std::all_of(pending_.begin(), pending_.end(),
                                      [](const Pending& p) { return p.kind == Kind::kNoCardData; });
  if (!CardDataPossible() && noCardData) visible = payload.size();
  Answered(payload);
  return visible;
}

// Which window this frame ends, if any. Each rule holds whatever the order
// of swipes, results and replies; where a frame may be either, the window
// stays open.
void TapMasking::Answered(const Bytes& payload) {
  const bool bare = IsBare(payload);
  const bool ack = bare && payload[0] == kAck;
  const bool nak = bare && payload[0] == kNak;
  // While listening, a frame that does not begin with a reply code is a
  // swipe: it answers no command.
  if (swipes_.open && ReplyCodeBytes(payload) == 0) return;

  const bool swipes = swipes_.open;
  const bool entry = entry_.open;
  const bool cancelFirst = FrontIs(Kind::kEntryCancel) && pending_.front().serial > entry_.opener;
  const bool stopFirst = FrontIs(Kind::kSwipesOff) && pending_.front().serial > swipes_.opener;
  // Both at once: a bare frame may belong to either, so neither ends.
  if (entry && !swipes) {
    // Nothing to answer: sent unasked, so the result. A NAK to the start:
    // refused. After a cancel: the cancel's answer or the result, either
    // the end of the entry.
    if (pending_.empty() || (FrontOpened(entry_) && nak) || cancelFirst) entry_.open = false;
  }
  if (swipes && !entry) {
    // A NAK to the start: refused. The ACK of the stop: every swipe came
    // before it.
    if ((FrontOpened(swipes_) && nak) || (stopFirst && ack)) swipes_.open = false;
  }
  if (!pending_.empty()) pending_.pop_front();
}

}  // namespace zarqo::sim
