// What the tap may show of each frame the terminal sends. Card data comes
// while the terminal listens for swipes or runs a PIN-pad entry, and its
// frames then meet the commands in any order: a card swiped just as "disable
// MSR" goes out arrives where that command's ACK was expected, Enter pressed
// just as "cancel entry" goes out puts the digits there. So what a frame shows
// never depends on which command it seems to answer:
// - from the moment a command that starts swipe listening or an entry is
//   sent until the terminal has certainly ended it, every frame shows its
//   reply code only (ACK, or NAK with its status word);
// - otherwise a frame is shown whole only when every command it may answer
//   is one whose reply is known to carry no card data (the device's identity
//   and settings, status queries); any other shows its reply code only.
// The terminal is taken to answer commands in the order it got them, a reply
// perhaps late or missing; a missing one only keeps more masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "terminal.h"

namespace zarqo::sim {

class TapMasking {
 public:
  // A command frame's payload the library sent.
  void CommandSent(const Bytes& command);
  // How many leading bytes of a frame's payload from the terminal may be
  // shown; the frame then counts as the answer it may be.
  size_t FrameFromTerminal(const Bytes& payload);
  // True while swipes or an entry's result may come: then bytes from the
  // terminal that are no frame are masked too.
  bool CardDataPossible() const { return swipes_.open || entry_.open; }
  // True while an entry's result may come.
  bool EntryPossible() const { return entry_.open; }

  // How many leading bytes are the reply code: 1 for ACK, 3 for NAK and its
  // status word, 0 for anything else.
  static size_t ReplyCodeBytes(const Bytes& payload);

 private:
  enum class Kind { kOther, kNoCardData, kSwipesOn, kSwipesOff, kEntryStart, kEntryCancel };
  struct Pending {
    Kind kind;
    unsigned long serial;  // which command it was, to tell the one that opened a window
  };
  struct Window {
    bool open = false;
    unsigned long opener = 0;  // the serial of the command that opened it
  };
  static Kind KindOf(const Bytes& command);
  bool FrontIs(Kind kind) const { return !pending_.empty() && pending_.front().kind == kind; }
  bool FrontOpened(const Window& window) const {
    return !pending_.empty() && pending_.front().serial == window.opener;
  }
  void Open(Window& window);
  void Answered(const Bytes& payload);

  // Commands that may still be answered, oldest first. A reply that never
  // comes leaves its command here; only so many are kept.
  std::deque<Pending> pending_;
  unsigned long serial_ = 0;
  Window swipes_;
  Window entry_;
};

}  // namespace zarqo::sim
