#include "line_model.h"

namespace zarqo::sim {
namespace {

bool ParseMs(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 6) return false;
  unsigned result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<unsigned>(c - '0');
  }
  value = result;
  return true;
}

}  // namespace

std::string DescribeLine(const LineModel& line) {
  std::string text = line.paced ? "on" : "off";
  text += ", serial " + (line.baud == 0 ? std::string("port") : std::to_string(line.baud));
  text += ", adapter " +
          (line.latencyTimerMs == 0 ? std::string("off") : std::to_string(line.latencyTimerMs));
  text += ", hid " + std::to_string(line.hidIntervalMs);
  return text;
}

bool ApplyLineWords(const std::vector<std::string>& words, LineModel& line, std::string* why) {
  LineModel changed = line;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool hasValue = i + 1 < words.size();
    unsigned value = 0;
    if (word == "on" || word == "off") {
      changed.paced = word == "on";
    } else if (word == "serial" && hasValue && words[i + 1] == "port") {
      changed.baud = 0;
      ++i;
    } else if (word == "serial" && hasValue && ParseMs(words[i + 1], value) && value >= 300) {
      changed.baud = value;
      ++i;
    } else if (word == "adapter" && hasValue && words[i + 1] == "off") {
      changed.latencyTimerMs = 0;
      ++i;
    } else if (word == "adapter" && hasValue && ParseMs(words[i + 1], value) && value <= 1000) {
      changed.latencyTimerMs = value;
      ++i;
    } else if (word == "hid" && hasValue && ParseMs(words[i + 1], value) && value <= 1000) {
      changed.hidIntervalMs = value;
      ++i;
    } else {
      if (why) *why = std::string("usage: line ") + kLineUsage;
      return false;
    }
  }
  line = changed;
  return true;
}

std::vector<SerialDelivery> SerialSchedule(size_t count, unsigned baud, unsigned latencyTimerMs) {
  std::vector<SerialDelivery> schedule;
  if (count == 0) return schedule;
  if (baud == 0) baud = kDefaultBaud;
  const auto byteTime = std::chrono::nanoseconds(1000000000LL * kBitsPerByte / baud);
  // Byte i (from 0) is in once its stop bit has gone: (i + 1) byte times.
  const auto arrival = [&](size_t i) { return byteTime * static_cast<long long>(i + 1); };
  if (latencyTimerMs == 0) {
    for (size_t i = 0; i < count; ++i) schedule.push_back({arrival(i), i + 1});
    return schedule;
  }
  const auto timer = std::chrono::milliseconds(latencyTimerMs);
  for (size_t first = 0; first < count;) {
    // The chunk leaves when it is full or when the timer, started by its
    // first byte, runs out; the bytes in by then go with it.
    const auto timeout = arrival(first) + timer;
    auto at = timeout;
    if (first + kAdapterPacketBytes <= count) {
      const auto full = arrival(first + kAdapterPacketBytes - 1);
      if (full < at) at = full;
    }
    size_t last = first;
    while (last + 1 < count && last + 1 < first + kAdapterPacketBytes && arrival(last + 1) <= at)
      ++last;
    schedule.push_back({at, last + 1});
    first = last + 1;
  }
  return schedule;
}

}  // namespace zarqo::sim
