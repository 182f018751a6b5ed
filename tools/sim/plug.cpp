// The terminal's cable and power: unplugged and plugged in again through the
// transport's hooks, and restarted. A terminal powered through its cable
// forgets, like a restarted one, what it was doing.
#include "terminal.h"

namespace zarqo::sim {

void TerminalSimulator::SetPlugHooks(PlugHooks hooks) {
  std::lock_guard<std::mutex> plug(plugMutex_);
  plugHooks_ = std::move(hooks);
}

void TerminalSimulator::PowerLost() {
  state_.swipeListening = false;
  state_.entry = PinEntry::kNone;
  pending_.clear();
  ++powerCycles_;
}

// The hooks run without the terminal's lock: a transport may wait for its
// reader, which may be inside Receive.
bool TerminalSimulator::Unplug(std::string* why) {
  std::lock_guard<std::mutex> plug(plugMutex_);
  if (!plugHooks_.unplug) {
    if (why != nullptr) *why = "this transport cannot be unplugged";
    return false;
  }
  if (!plugHooks_.unplug(why)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  PowerLost();
  return true;
}

bool TerminalSimulator::Replug(bool newPath, std::string* why) {
  std::lock_guard<std::mutex> plug(plugMutex_);
  if (!plugHooks_.replug) {
    if (why != nullptr) *why = "this transport cannot be plugged in again";
    return false;
  }
  return plugHooks_.replug(newPath, why);
}

// Unlike Unplug, the terminal keeps its power: listening and a running entry
// stay on at its side, and only the host's end of the line is cut.
bool TerminalSimulator::HangUpPort(std::string* why) {
  std::lock_guard<std::mutex> plug(plugMutex_);
  if (!plugHooks_.hangUpPort) {
    if (why != nullptr) *why = "this transport has no line to hang up (over HID: unplug)";
    return false;
  }
  if (!plugHooks_.hangUpPort(why)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  ++state_.hangUps;
  return true;
}

void TerminalSimulator::Reboot(unsigned silentMs) {
  std::lock_guard<std::mutex> guard(mutex_);
  PowerLost();
  ++state_.reboots;
  silentUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(silentMs);
}

bool TerminalSimulator::Rebooting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::chrono::steady_clock::now() < silentUntil_;
}

}  // namespace zarqo::sim
