// The simulator's recording parser on any text: it refuses a bad line by its
// number, or gives events that hold what the replay relies on; each event
// written again reads back the same, and its times give delays the clock can
// hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "recording.h"
#include "replay.h"

using namespace zarqo::sim;

namespace {

bool SameEvent(const RecordedEvent& a, const RecordedEvent& b) {
  return a.toTerminal == b.toTerminal && a.type == b.type && a.bytes == b.bytes &&
         a.length == b.length && a.masked == b.masked && a.pieces == b.pieces && a.name == b.name &&
         a.answer == b.answer;
}

void CheckDelay(double from, double to) {
  const auto delay = RecordedDelay(from, to);
  if (delay < std::chrono::steady_clock::duration::zero() || delay > std::chrono::hours(24))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<RecordedEvent> events;
  std::string error;
  if (!ReadRecording(in, events, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const RecordedEvent& event = events[i];
    if (event.length < event.bytes.size() || event.length > 4096) std::abort();
    if (!event.masked && event.length != event.bytes.size()) std::abort();
    if (ReplayBytes(event).size() != event.length) std::abort();
    if (i > 0) CheckDelay(events[i - 1].seconds, event.seconds);
    CheckDelay(0, event.seconds);

    const std::string line = RecordLine(event);
    std::istringstream again(line + "\n");
    std::vector<RecordedEvent> back;
    if (!ReadRecording(again, back, &error) || back.size() != 1) std::abort();
    if (!SameEvent(back[0], event)) std::abort();
    // The time is rounded once, then stays.
    if (RecordLine(back[0]) != line) std::abort();
  }
  return 0;
}
