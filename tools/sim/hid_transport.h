// The simulator's USB HID side: an in-memory HID device that the library's
// HidLink can open. Reports the host writes are unframed into bytes for the
// terminal; bytes the terminal sends are cut into reports for the host, in the
// link's own 65-byte format.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/hid_device.h"
#include "terminal.h"

namespace zarqo::sim {

class HidTransport final : public HidDevice {
 public:
  // Host→terminal bytes, as they come out of each report written.
  using Receiver = std::function<void(const uint8_t* bytes, size_t length)>;

  HidTransport(uint16_t vendorId, uint16_t productId, Receiver toTerminal);
  // Serves terminal: its replies and messages go out as reports, and its
  // hang-up fault unplugs the device. The transport detaches itself again
  // when it goes.
  HidTransport(uint16_t vendorId, uint16_t productId, TerminalSimulator& terminal);
  ~HidTransport() override;
  HidTransport(const HidTransport&) = delete;
  HidTransport& operator=(const HidTransport&) = delete;

  // Terminal→host: one message, cut into reports that the host then reads,
  // at most one per report interval of the terminal's line (line_model.h).
  // Safe to call from any thread, also from inside the receiver.
  void Send(const uint8_t* bytes, size_t length);
  // The terminal is unplugged (every transfer fails, the device opened
  // before stays dead, and the reports not yet read are lost) or plugged in
  // again.
  void SetPresent(bool present);
  // Plugged in again; with newPath under another device path, as a device
  // that re-enumerates gets another hidraw node.
  void Replug(bool newPath);
  // Unplug and Replug, for TerminalSimulator::SetPlugHooks; the terminal
  // the transport serves gets them from the constructor.
  PlugHooks Hooks();
  // The path the enumeration lists now.
  std::string Path() const;
  // Paces the reports by peer's line (set by the constructor that serves a
  // terminal); without one they go back to back.
  void SetPacedBy(const WirePeer* peer);
  size_t ReportsWritten() const;

  bool BeginEnumeration() override;
  HidNext NextInterface(HidInterface& out) override;
  void EndEnumeration() override {}
  bool OpenPath(const char* path) override;
  bool ReadIds(HidIds& ids) override;
  bool ReadReportLengths(HidReportLengths& lengths) override;
  void CloseDevice() override;
  HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned limitMs) override;
  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                         size_t& received) override;

 private:
  using Report = std::vector<uint8_t>;
  std::string PathLocked() const;  // under mutex_
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Queued {
    Report report;
    TimePoint readyAt;  // when the device has it for the host
  };

  const HidIds ids_;
  Receiver toTerminal_;
  TerminalSimulator* terminal_ = nullptr;
  std::atomic<const WirePeer*> pacer_{nullptr};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Queued> toHost_;
  TimePoint lastReady_{};
  bool present_ = true;
  bool open_ = false;
  bool listed_ = false;
  size_t reportsWritten_ = 0;
  unsigned pathGeneration_ = 0;
};

}  // namespace zarqo::sim
