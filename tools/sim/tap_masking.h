// What the tap may show of each frame the terminal sends. Card data comes
// while the terminal listens for swipes or runs a PIN-pad entry, and its
// frames then meet the commands in any order: a card swiped just as "disable
// MSR" goes out arrives where that command's ACK was expected, Enter pressed
// just as "cancel entry" goes out puts the digits there, and an answer lost
// or late on the line makes the next command's answer look like its own.
// So what a frame shows never depends on which command it seems to answer:
// - from the moment a command that starts swipe listening or an entry is
//   sent until the terminal has certainly ended it, every frame shows its
//   reply code only (ACK, or NAK with its status word);
// - otherwise a frame is shown whole only when every command it may answer
//   is one whose reply is known to carry no card data (the device's identity
//   and settings, status queries); any other shows its reply code only;
// - whatever the above says, what looks like card data is masked
//   (card_data_shapes.h).
//
// "Certainly" is kept as a set of stories the frames so far allow: how many
// of the commands sent the terminal has dealt with (answered, or lost on the
// line), and for each kind of window whether it is closed, opened by a start
// not yet answered, or open. The terminal answers in the order it got the
// commands; any answer may be lost or come late, behind later commands. A
// frame takes every story forward by each way it may be read: as the answer
// to any command not yet dealt with whose answer it can be (by its shape: a
// simple command, a start or a stop is answered by a bare ACK or a NAK, a
// query by an ACK with data or a NAK), or, while a window is open, as sent
// unasked (a swipe is any frame but a bare reply code, an entry's result one
// that begins with a reply code). A window is closed only when it is
// closed in every story; so it ends only on an answer that can belong to
// nothing but the stop (or a NAK that refuses the start), and any command
// sent behind an unanswered stop, or answer behind a lost one, keeps it open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "terminal.h"

namespace zarqo::sim {

class TapMasking {
 public:
  TapMasking();

  // A command frame's payload the library sent.
  void CommandSent(const Bytes& command);
  // How many leading bytes of a frame's payload from the terminal may be
  // shown; the frame then takes the stories forward.
  size_t FrameFromTerminal(const Bytes& payload);
  // True while swipes or an entry's result may come: then bytes from the
  // terminal that are no frame are masked too.
  bool CardDataPossible() const;
  // True while an entry's result may come.
  bool EntryPossible() const;

  // How many leading bytes are the reply code: 1 for ACK, 3 for NAK and its
  // status word, 0 for anything else.
  static size_t ReplyCodeBytes(const Bytes& payload);

 private:
  enum class Kind {
    kOther,   // may carry anything and be answered by anything
    kQuery,   // answered with data that is no card data
    kSimple,  // answered by a bare ACK, carrying no card data
    kSwipesOn,
    kSwipesOff,
    kEntryStart,
    kEntryCancel,
  };
  enum class Window : uint8_t {
    kClosed,
    kStarting,  // opened by the latest start, which is not answered yet
    kOpen,
  };
  struct Sent {
    Kind kind;
    unsigned long serial;
  };
  // One reading of the line so far: the serial of the first command the
  // terminal may not have dealt with yet, and the two windows.
  struct Story {
    unsigned long next;
    Window swipes;
    Window entry;
    bool operator==(const Story& other) const {
      return next == other.next && swipes == other.swipes && entry == other.entry;
    }
  };

  static Kind KindOf(const Bytes& command);
  static bool CanAnswer(Kind kind, const Bytes& payload);
  // The story after the frame answered the command sent.
  Story Answer(Story story, const Sent& sent, const Bytes& payload) const;
  // Adds the stories after the frame came unasked, if it can have.
  void Unasked(const Story& story, const Bytes& payload, std::vector<Story>& stories) const;
  static bool AnyWindow(const Story& story) {
    return story.swipes != Window::kClosed || story.entry != Window::kClosed;
  }
  // Whether every command the frame may answer carries no card data.
  bool AnswersOnlyNoCardData(const Bytes& payload) const;
  static void Add(std::vector<Story>& stories, const Story& story);
  void LetGoOfTheOldest();

  // The commands some story has not dealt with yet, oldest first. Only so
  // many are kept: more unanswered commands are a terminal that has stopped
  // answering.
  std::deque<Sent> sent_;
  unsigned long serial_ = 0;
  unsigned long latestSwipesOn_ = 0;  // serial of the latest start, 0 for none
  unsigned long latestEntryStart_ = 0;
  std::vector<Story> stories_;
};

}  // namespace zarqo::sim
