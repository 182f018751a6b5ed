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
// The queries answer with data; the others, like every simple command, with a
// bare ACK only.
const char* const kQueries[] = {
    "784601", "784602", "784620", "78520150", "754600", "75520101", "735201E4", "724624",
};
const char* const kSimpleCommands[] = {
    "784603",     "784604",   "784671",     "78467201",   "784677", "784681",
    "7853015006", "75462000", "7553010102", "735301E401", "72464D",
};

bool HasPrefix(const std::string& hex, const char* prefix) {
  return hex.compare(0, std::strlen(prefix), prefix) == 0;
}

template <size_t N>
bool AnyPrefix(const std::string& hex, const char* const (&prefixes)[N]) {
  return std::any_of(prefixes, prefixes + N, [&](const char* p) { return HasPrefix(hex, p); });
}

bool IsBareAck(const Bytes& payload) {
  return payload.size() == 1 && payload[0] == kAck;
}

bool IsNak(const Bytes& payload) {
  return !payload.empty() && payload[0] == kNak;
}

bool IsNakOf(const Bytes& payload, uint16_t status) {
  return payload.size() >= 3 && payload[0] == kNak && payload[1] == (status >> 8) &&
         payload[2] == (status & 0xFF);
}

}  // namespace

TapMasking::TapMasking() : stories_{{1, Window::kClosed, Window::kClosed}} {}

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
  if (AnyPrefix(hex, kQueries)) return Kind::kQuery;
  if (AnyPrefix(hex, kSimpleCommands)) return Kind::kSimple;
  return Kind::kOther;
}

// Every answer begins with its reply code; a NAK may answer anything, a
// bare ACK a command that returns no data, an ACK with data one that does.
bool TapMasking::CanAnswer(Kind kind, const Bytes& payload) {
  if (ReplyCodeBytes(payload) == 0) return false;
  if (kind == Kind::kOther || IsNak(payload)) return true;
  return IsBareAck(payload) != (kind == Kind::kQuery);
}

bool TapMasking::CardDataPossible() const {
  return std::any_of(stories_.begin(), stories_.end(), AnyWindow);
}

bool TapMasking::EntryPossible() const {
  return std::any_of(stories_.begin(), stories_.end(),
                     [](const Story& s) { return s.entry != Window::kClosed; });
}

void TapMasking::CommandSent(const Bytes& command) {
  const Kind kind = KindOf(command);
  sent_.push_back({kind, ++serial_});
  // A start opens its window, or, when one may be open already, makes itself
  // the start that counts: a stop sent before it ends nothing.
  const auto start = [](Window& window) {
    window = window == Window::kClosed ? Window::kStarting : Window::kOpen;
  };
  if (kind == Kind::kSwipesOn) latestSwipesOn_ = serial_;
  if (kind == Kind::kEntryStart) latestEntryStart_ = serial_;
  for (Story& story : stories_) {
    if (kind == Kind::kSwipesOn) start(story.swipes);
    if (kind == Kind::kEntryStart) start(story.entry);
  }
  if (sent_.size() > kMostPending) LetGoOfTheOldest();
}

void TapMasking::LetGoOfTheOldest() {
  sent_.pop_front();
  std::vector<Story> kept;
  for (Story story : stories_) {
    story.next = std::max(story.next, sent_.front().serial);
    Add(kept, story);
  }
  stories_ = std::move(kept);
}

TapMasking::Story TapMasking::Answer(Story story, const Sent& sent, const Bytes& payload) const {
  story.next = sent.serial + 1;
  const bool nak = IsNak(payload);
  // The answer to the latest start: accepted, or refused, which closes a
  // window only that start had opened.
  const auto answerToStart = [nak](Window& window) {
    if (window == Window::kStarting) window = nak ? Window::kClosed : Window::kOpen;
  };
  switch (sent.kind) {
    case Kind::kSwipesOn:
      if (sent.serial == latestSwipesOn_) answerToStart(story.swipes);
      break;
    case Kind::kEntryStart:
      if (sent.serial == latestEntryStart_) answerToStart(story.entry);
      break;
    case Kind::kSwipesOff:
      // Every swipe came before the stop's ACK, unless a start went out after it.
      if (IsBareAck(payload) && latestSwipesOn_ < sent.serial) story.swipes = Window::kClosed;
      break;
    case Kind::kEntryCancel:
      // No entry was running, or the cancel ended it.
      if ((IsBareAck(payload) || IsNakOf(payload, kStatusCancelCommand)) &&
          latestEntryStart_ < sent.serial) {
        story.entry = Window::kClosed;
      }
      break;
    default:
      break;
  }
  return story;
}

void TapMasking::Unasked(const Story& story, const Bytes& payload,
                         std::vector<Story>& stories) const {
  // A swipe may be any frame but a bare reply code.
  const bool bare = IsBareAck(payload) || (IsNak(payload) && payload.size() == 3);
  if (story.swipes != Window::kClosed && !bare) Add(stories, story);
  // An entry's result (digits, or the Cancel key) begins with a reply code
  // and ends the entry.
  if (story.entry != Window::kClosed && ReplyCodeBytes(payload) != 0) {
    Story ended = story;
    ended.entry = Window::kClosed;
    Add(stories, ended);
  }
}

bool TapMasking::AnswersOnlyNoCardData(const Bytes& payload) const {
  bool any = false;
  for (const Story& story : stories_) {
    for (const Sent& sent : sent_) {
      if (sent.serial < story.next || !CanAnswer(sent.kind, payload)) continue;
      if (sent.kind != Kind::kQuery && sent.kind != Kind::kSimple) return false;
      any = true;
    }
  }
  return any;
}

void TapMasking::Add(std::vector<Story>& stories, const Story& story) {
  if (std::find(stories.begin(), stories.end(), story) == stories.end()) stories.push_back(story);
}

size_t TapMasking::FrameFromTerminal(const Bytes& payload) {
  size_t visible = ReplyCodeBytes(payload);
  if (!CardDataPossible() && AnswersOnlyNoCardData(payload)) visible = payload.size();

  std::vector<Story> next;
  for (const Story& story : stories_) {
    for (const Sent& sent : sent_) {
      if (sent.serial >= story.next && CanAnswer(sent.kind, payload)) {
        Add(next, Answer(story, sent, payload));
      }
    }
    Unasked(story, payload, next);
  }
  // A frame no story explains (no command sent, no window open) changes
  // nothing: what was possible stays so.
  if (!next.empty()) stories_ = std::move(next);
  unsigned long oldest = serial_ + 1;
  for (const Story& story : stories_) oldest = std::min(oldest, story.next);
  while (!sent_.empty() && sent_.front().serial < oldest) sent_.pop_front();
  return visible;
}

}  // namespace zarqo::sim
