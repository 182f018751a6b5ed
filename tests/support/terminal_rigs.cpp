/*
 * Joins a simulated terminal to a pty behind a COM link or to a HID transport, and undoes this in
 * the destructors. On the HID side a callback queues the host's bytes under mutex_ and a feeder
 * thread passes them to the terminal in order, while replies leave through the sender.
 */
#include "support/terminal_rigs.h"

#include <dirent.h>

namespace zarqo::test {

// The COM link is the test's own claim, not the transport's: the hooks
// move it with the pty, as the simulator's own link moves.
PtyTerminal::PtyTerminal() {
  if (!transport_.Start()) return;
  com_ = std::make_unique<ComPort>(transport_.SlavePath());
  terminal.SetPlugHooks({[this](std::string* why) {
                           com_->Unlink();
                           return transport_.Unplug(why);
                         },
                         [this](bool newPath, std::string* why) {
                           // The path is asked for after the replug, as the pty may have a new one
                           // by then.
                           return transport_.Replug(newPath, why) &&
                                  com_->Relink(transport_.SlavePath());
                         },
                         [this](std::string* why) { return transport_.HangUpPort(why); }});
}

PtyTerminal::~PtyTerminal() {
  // The hooks use com_ and transport_, so they go first.
  terminal.SetPlugHooks({});
  com_.reset();
  transport_.Stop();
}

HidTerminal::HidTerminal()
    : transport_(kTerminalVendorId, kTerminalProductId,
                 [this](const uint8_t* bytes, size_t length) {
                   {
                     std::lock_guard<std::mutex> lock(mutex_);
                     fromHost_.emplace_back(bytes, bytes + length);
                   }
                   arrived_.notify_one();
                 }) {
  terminal.SetSender([this](const uint8_t* bytes, size_t count) { transport_.Send(bytes, count); });
  terminal.SetHangup([this] { transport_.SetPresent(false); });
  terminal.SetPlugHooks(transport_.Hooks());
  transport_.SetPacedBy(&terminal);
  // Started last, when replies already have a sender to go out through.
  feeder_ = std::thread([this] { Feed(); });
}

HidTerminal::~HidTerminal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the feeder cannot miss the wake-up between its test and its wait.
    stopping_ = true;
  }
  arrived_.notify_one();
  // Joined before the sender is cleared, since Receive may still be running on the feeder.
  feeder_.join();
  terminal.SetSender(nullptr);
  terminal.SetHangup(nullptr);
  terminal.SetPlugHooks({});
}

void HidTerminal::Feed() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    arrived_.wait(lock, [this] { return stopping_ || !fromHost_.empty(); });
    // Stopping wins over queued bytes, which are then dropped.
    if (stopping_) return;
    const sim::Bytes bytes = std::move(fromHost_.front());
    fromHost_.pop_front();
    // Unlocked during Receive, so the callback can queue more bytes meanwhile.
    lock.unlock();
    terminal.Receive(bytes.data(), bytes.size());
    lock.lock();
  }
}

int ThreadCount() {
  int count = 0;
  DIR* directory = opendir("/proc/self/task");
  if (directory == nullptr) return -1;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count;
}

}  // namespace zarqo::test
