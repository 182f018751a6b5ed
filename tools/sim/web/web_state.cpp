/*
 * Turns the terminal's state, fault and counters into one JSON text, used both for the state
 * request and for the event stream. The stream's watcher compares this text with the last one it
 * sent, so a field that changes here causes a new event.
 */
#include "web_state.h"

#include <nlohmann/json.hpp>

namespace zarqo::sim {
namespace {

using Json = nlohmann::json;

Json BeepJson(const Bytes& entries) {
  // Four bytes a tone: frequency in Hz and duration in ms, little-endian.
  Json tones = Json::array();
  // Bytes B8 0B 64 00 give 3000 Hz for 100 ms. One to three bytes left over are dropped, and an
  // empty list gives [].
  for (size_t i = 0; i + 4 <= entries.size(); i += 4) {
    tones.push_back(
        {{"hz", entries[i] | entries[i + 1] << 8}, {"ms", entries[i + 2] | entries[i + 3] << 8}});
  }
  return tones;
}

}  // namespace

std::string StateJson(const TerminalSimulator& terminal, const std::string& link) {
  const TerminalState state = terminal.State();
  const Fault fault = terminal.CurrentFault();
  const Counters counters = terminal.GetCounters();
  Json beeps = Json::array();
  // Taking the smaller count keeps the start index from going below zero: 7 beeps show indexes 2
  // to 6, 3 beeps show all. beepCount still carries the full total, so a new beep identical to the
  // last five changes the text.
  const size_t shown = std::min<size_t>(state.beeps.size(), 5);
  for (size_t i = state.beeps.size() - shown; i < state.beeps.size(); ++i) {
    beeps.push_back(BeepJson(state.beeps[i]));
  }
  Json json = {
      {"link", link},
      {"model", state.modelNumber},
      {"firmware", state.firmwareVersion},
      {"serialNumber", state.serialNumber},
      {"display", state.displayText},
      {"beepCount", state.beeps.size()},
      {"lastBeeps", beeps},
      {"sleeps", state.sleeps},
      {"reboots", state.reboots},
      {"msr",
       {{"listening", state.swipeListening},
        {"format", std::string(1, static_cast<char>(state.msrFormat))},
        {"text", state.swipeText}}},
      {"pinPad",
       {{"entry", state.entry == PinEntry::kNone ? "" : PinEntryName(state.entry)},
        {"prompt", state.entryPrompt},
        {"minimum", state.entryMinimum},
        {"maximum", state.entryMaximum},
        {"signature", state.promptSignature},
        {"pinMinimum", state.pinMinimum},
        {"pinMaximum", state.pinMaximum}}},
      {"card", {{"inserted", state.cardInserted}, {"powered", state.cardPowered}}},
      {"fault", {{"kind", FaultName(fault.kind)}, {"once", fault.once}}},
      {"counters",
       {{"framesReceived", counters.framesReceived},
        {"repliesSent", counters.repliesSent},
        {"unsolicitedSent", counters.unsolicitedSent},
        {"bytesSkipped", counters.bytesSkipped}}},
  };
  // Invalid UTF-8 is replaced, since dump would otherwise throw, and in the watcher's thread
  // nothing catches that. Indent -1 keeps the JSON on one line, as a single "data:" line of an
  // event requires.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zarqo::sim
