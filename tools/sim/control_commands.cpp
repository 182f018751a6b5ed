/*
 * Turns a typed control line into calls on a TerminalSimulator. ControlArgumentsOf splits the
 * line, FindControlCommand finds the entry for a name in a static table, and that entry's handler
 * checks its words, calls the simulator and returns a ControlResult. The handlers keep no state:
 * what they change lives in the simulator, and the tables are built on first use and then only
 * read. They take the command name to be the first word, so arguments start at index 1 and a line
 * without words must not reach them. Returning {} means success with nothing to print, as ok
 * defaults to true.
 */
#include "control_commands.h"

#include <sstream>

namespace zarqo::sim {
namespace {

ControlResult Fail(const std::string& message) {
  return {false, false, message};
}

// Takes the whole text or nothing: "12x" makes stoul stop after 2 of 3 characters, so the result
// is false. By then value already holds 12, so callers must not use it after a failure.
bool ParseNumber(const std::string& text, unsigned long& value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    // stoul throws both when there are no digits and when the number does not fit; either becomes
    // a plain refusal.
    value = std::stoul(text, &used, 10);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

// Hex when the text is an even number of hex digits (blanks allowed),
// otherwise the text's own bytes.
Bytes HexOrText(const std::string& text) {
  // An empty result is how BytesFromHex says the text is not hex. Text that happens to be hex is
  // sent as bytes: "3132" gives two bytes, not four characters.
  Bytes bytes = BytesFromHex(text);
  return bytes.empty() ? Bytes(text.begin(), text.end()) : bytes;
}

// Cuts the given number of words off the front and keeps the blanks inside what remains, which
// joining the split words again would lose. With words = 2, "swipe --frame 7A 30" moves at to 5,
// then 13, and returns "7A 30" from offset 14. Empty when nothing follows.
std::string RestAfter(const std::string& line, size_t words) {
  size_t at = 0;
  for (size_t i = 0; i < words; ++i) {
    at = line.find_first_not_of(' ', at);
    at = line.find(' ', at);
    if (at == std::string::npos) return "";
  }
  at = line.find_first_not_of(' ', at);
  return at == std::string::npos ? "" : line.substr(at);
}

ControlResult FaultCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string>& w = arguments.words;
  Fault fault;
  const std::string kind = w.size() > 1 ? w[1] : "";
  unsigned long a = 0;
  unsigned long b = 0;
  // Nothing to fill in: the default Fault is also what TakeFault puts back once a one-shot fault
  // is spent.
  if (kind == "off") {
  } else if (kind == "silent") {
    fault.kind = Fault::Kind::kSilent;
  } else if (kind == "delay" && w.size() == 3 && ParseNumber(w[2], a)) {
    fault.kind = Fault::Kind::kDelay;
    fault.delayMs = static_cast<unsigned>(a);
  } else if (kind == "split" && w.size() == 4 && ParseNumber(w[2], a) && a > 0 &&
             ParseNumber(w[3], b)) {
    fault.kind = Fault::Kind::kSplit;
    // At least 1 here, because SendReply steps through the frame by this count and treats 0 as no
    // split at all.
    fault.chunkBytes = a;
    fault.gapMs = static_cast<unsigned>(b);
  } else if (kind == "garbage") {
    fault.kind = Fault::Kind::kGarbage;
  } else if ((kind == "nak" || kind == "nak-once") && w.size() == 3 && w[2].size() == 4 &&
             BytesFromHex(w[2]).size() == 2) {
    const Bytes status = BytesFromHex(w[2]);
    fault.kind = Fault::Kind::kNak;
    // High byte first, as typed: "1A2B" gives 0x1A and 0x2B, hence 0x1A2B.
    fault.status = static_cast<uint16_t>(status[0] << 8 | status[1]);
    // TakeFault clears a fault marked once after one command; a plain nak stays until another
    // fault command replaces it.
    fault.once = kind == "nak-once";
  } else if (kind == "stale") {
    fault.kind = Fault::Kind::kStale;
  } else if (kind == "hangup") {
    fault.kind = Fault::Kind::kHangup;
  } else if (kind == "drop") {
    fault.kind = Fault::Kind::kDrop;
  } else {
    return Fail(
        "usage: fault silent|delay N|split N GAPMS|garbage|nak XXXX|nak-once "
        "XXXX|stale|hangup|drop|off");
  }
  terminal.SetFault(fault);
  return {};
}

// Also the answer of handlers whose arguments do not fit, so it shows the whole line and not just
// the name.
ControlResult Unknown(const ControlArguments& arguments) {
  return Fail("unknown command: " + arguments.line);
}

ControlResult Quit(TerminalSimulator&, const ControlArguments&) {
  return {true, true, ""};
}

ControlResult Status(TerminalSimulator& terminal, const ControlArguments&) {
  return {true, false, terminal.Describe()};
}

constexpr const char* kSwipeUsage = "usage: swipe [--frame] <hex|track text> | swipe --card N";

// The message of test card number text (from 1); empty for none.
Bytes TestCardMessage(const std::string& text) {
  unsigned long number = 0;
  // Zero has to be refused before the subtraction below, where it would wrap to a huge index. The
  // empty result means "no such card" to SwipeCommand, so a card's message must not be empty.
  if (!ParseNumber(text, number) || number < 1 || number > TestCards().size()) return {};
  const std::string message = TestCards()[number - 1].message;
  return Bytes(message.begin(), message.end());
}

ControlResult SwipeCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string>& w = arguments.words;
  Bytes bytes;
  bool framed = false;
  if (w.size() > 1 && w[1] == "--card") {
    if (w.size() != 3) return Fail(kSwipeUsage);
    bytes = TestCardMessage(w[2]);
    if (bytes.empty()) return Fail("no test card " + w[2]);
  } else {
    framed = w.size() > 1 && w[1] == "--frame";
    // Taken from the line and not from the words, since track text may hold blanks of its own.
    const std::string data = RestAfter(arguments.line, framed ? 2 : 1);
    if (data.empty()) return Fail(kSwipeUsage);
    bytes = HexOrText(data);
  }
  if (!terminal.Swipe(bytes, framed)) return Fail("swipe listening is off");
  return {};
}

ControlResult PinCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string>& w = arguments.words;
  if (w.size() == 3 && w[1] == "complete") {
    std::string why;
    if (!terminal.CompletePinEntry(w[2], &why)) return Fail(why);
    return {};
  }
  if (w.size() == 2 && w[1] == "cancel-key") {
    if (!terminal.PressCancelKey()) return Fail("no PIN-pad entry is running");
    return {};
  }
  return Unknown(arguments);
}

ControlResult CardCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string>& w = arguments.words;
  if (w.size() != 2 || (w[1] != "insert" && w[1] != "remove")) return Unknown(arguments);
  if (w[1] == "insert") {
    terminal.InsertCard();
  } else {
    terminal.RemoveCard();
  }
  return {};
}

ControlResult SerialCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  if (arguments.words.size() != 2) return Unknown(arguments);
  terminal.SetSerialNumber(arguments.words[1]);
  return {};
}

// send (raw bytes) and frame (a payload, framed).
template <bool kFramed>
ControlResult SendCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  if (arguments.words.size() < 2) return Unknown(arguments);
  const Bytes bytes = BytesFromHex(RestAfter(arguments.line, 1));
  if (bytes.empty()) return Fail("expected hex bytes");
  // A template parameter, not an argument, so that both variants fit the plain function pointer in
  // ControlCommand.
  if (kFramed) {
    terminal.SendFrame(bytes);
  } else {
    terminal.SendRaw(bytes);
  }
  return {};
}

ControlResult UnplugCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  if (arguments.words.size() != 1) return Fail("usage: unplug");
  std::string why;
  if (!terminal.Unplug(&why)) return Fail(why);
  return {};
}

ControlResult ReplugCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string>& w = arguments.words;
  if (w.size() > 2 || (w.size() == 2 && w[1] != "--new-path")) {
    return Fail("usage: replug [--new-path]");
  }
  std::string why;
  if (!terminal.Replug(w.size() == 2, &why)) return Fail(why);
  // After a success, why may still hold a remark from Replug, which is shown as information and
  // not as an error.
  return {true, false, why.empty() ? "" : "plugged in: " + why};
}

// Acts at once, unlike `fault hangup`, which waits for a reply and sends half of its frame before
// the line drops.
ControlResult HangUpCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  if (arguments.words.size() != 1) return Fail("usage: hangup");
  std::string why;
  if (!terminal.HangUpPort(&why)) return Fail(why);
  return {};
}

// The summary of reboot in the command table repeats this number; change both together.
constexpr unsigned kDefaultRebootMs = 3000;

ControlResult RebootCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string>& w = arguments.words;
  unsigned long silentMs = kDefaultRebootMs;
  if (w.size() > 2 || (w.size() == 2 && !ParseNumber(w[1], silentMs))) {
    return Fail("usage: reboot [MS]");
  }
  terminal.Reboot(static_cast<unsigned>(silentMs));
  return {};
}

// line: shows the line's pacing; with words, changes it.
ControlResult LineCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const std::vector<std::string> words(arguments.words.begin() + 1, arguments.words.end());
  // The words are applied to a copy, and SetLine is reached only when they were accepted, so a bad
  // word leaves the terminal's pacing as it was.
  LineModel line = terminal.Line();
  std::string why;
  if (!ApplyLineWords(words, line, &why)) return Fail(why);
  terminal.SetLine(line);
  return {true, false, "line: " + DescribeLine(line)};
}

// before-reply: raw bytes the terminal sends just before its next reply.
ControlResult BeforeReplyCommand(TerminalSimulator& terminal, const ControlArguments& arguments) {
  const Bytes bytes = BytesFromHex(RestAfter(arguments.line, 1));
  if (bytes.empty()) return Fail("expected hex bytes");
  terminal.SendBeforeNextReply(bytes);
  return {};
}

ControlResult Help(TerminalSimulator&, const ControlArguments&) {
  std::string text;
  for (const ControlCommand& command : ControlCommands()) {
    std::string usage = command.name;
    if (command.arguments[0] != '\0') usage += std::string(" ") + command.arguments;
    // Summaries start at column 34: two blanks, then the usage padded to 32. "quit" gets 28
    // blanks. A usage over 30 characters would leave less than two blanks, and over 32 the
    // unsigned subtraction would wrap, so its summary goes on the next line.
    if (usage.size() > 30) {
      text += "  " + usage + "\n" + std::string(34, ' ') + command.summary + "\n";
    } else {
      text += "  " + usage + std::string(32 - usage.size(), ' ') + command.summary + "\n";
    }
  }
  return {true, false, text};
}

}  // namespace

// Runs of whitespace count as one separator, so "fault  delay 50" gives three words. A blank line
// gives none; check for that before reading the first word.
ControlArguments ControlArgumentsOf(const std::string& line) {
  ControlArguments arguments{line, {}};
  std::istringstream words(line);
  for (std::string word; words >> word;) arguments.words.push_back(word);
  return arguments;
}

// The order is the numbering of `swipe --card N`, and the summary of swipe names the range 1-3, so
// a new card goes at the end and changes that text too.
const std::vector<TestCard>& TestCards() {
  // Public test card numbers; the track layouts the reader's messages use.
  static const std::vector<TestCard> kCards = {
      {"Visa, track 2", "z02=;4761739001010119=25122011143804400000?"},
      {"Mastercard, track 1", "z01<%B5413330089010434^TEST/CARD^25122011000000000000?"},
      {"Amex, track 2", "z02=;371449635398431=251220115041234500000?"},
  };
  return kCards;
}

const std::vector<ControlCommand>& ControlCommands() {
  static const std::vector<ControlCommand> kCommands = {
      {"swipe", "[--frame] <hex|track text> | --card N",
       "a card swipe while the application listens (--card 1-3: a built-in test card)",
       SwipeCommand},
      {"pin", "complete <digits> | cancel-key",
       "the person types digits and Enter on the running entry, or presses Cancel", PinCommand},
      {"card", "insert|remove", "puts the smart card in the reader or takes it out", CardCommand},
      {"serial", "<10 characters>", "sets the terminal's serial number", SerialCommand},
      {"fault", "silent|delay N|split N GAPMS|garbage|nak XXXX|nak-once XXXX|stale|hangup|drop|off",
       "how the terminal misbehaves from the next command on (off: it behaves)", FaultCommand},
      {"unplug", "", "the cable is pulled: the link goes away (and the terminal's power)",
       UnplugCommand},
      {"replug", "[--new-path]",
       "the cable is back: the link comes again (--new-path: under another name)", ReplugCommand},
      {"hangup", "",
       "serial: the line hangs up under the application's open port; the port stays listed and "
       "opens again, the terminal keeps its state (HID: not offered)",
       HangUpCommand},
      {"reboot", "[MS]", "the terminal restarts: silent for MS ms (3000), then it answers",
       RebootCommand},
      {"send", "<hex>", "raw bytes to the application, unasked", SendCommand<false>},
      {"frame", "<hex>", "a payload, framed, to the application, unasked", SendCommand<true>},
      {"before-reply", "<hex>",
       "raw bytes sent just before the next reply (a message already on its way)",
       BeforeReplyCommand},
      {"line", kLineUsage,
       "how the line paces what the terminal sends (on by default: serial at the port's rate, "
       "HID a report per ms); no words: show it",
       LineCommand},
      {"status", "", "the terminal's state, one line per field", Status},
      {"help", "", "this list", Help},
      {"quit", "", "ends the simulator (standard input only)", Quit},
      {"exit", "", "the same as quit", Quit},
  };
  return kCommands;
}

// Matches the exact name, case included. The pointer leads into the static table, so it stays
// valid after the call and is not the caller's to free.
const ControlCommand* FindControlCommand(const std::string& name) {
  for (const ControlCommand& command : ControlCommands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace zarqo::sim
