// An in-memory HID access for the HID link's tests: a list of interfaces
// with scripted outcomes for each step of the search, and an open device that
// records every report written and answers from a queue of reports. No time
// passes: a silent device answers every read with a time-out at once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/hid_device.h"

namespace zarqo::test {

using Bytes = std::vector<uint8_t>;

struct MemoryInterface {
  std::string path;
  HidIds ids;
  bool idsListed = true;  // false: ids known only once open, as on Windows
  bool pathUnreadable = false;
  bool opens = true;
  bool idsReadable = true;
  bool lengthsReadable = true;
  HidReportLengths lengths{65, 65};
};

class MemoryHidDevice final : public HidDevice {
 public:
  // The search.
  bool enumerationAvailable = true;
  std::vector<MemoryInterface> interfaces;
  std::vector<std::string> opened;  // every path opened, in order
  int closes = 0;
  bool enumerationOpen = false;

  // The open device.
  std::deque<Bytes> input;      // reports in arrival order, id byte first
  int writesBeforeStall = -1;   // writes that succeed before every later one times out
  bool failWrites = false;      // every write fails
  int readsBeforeFailure = -1;  // reads that succeed before every later one fails
  std::vector<Bytes> written;   // every report written
  std::vector<unsigned> writeLimits;
  std::vector<unsigned> readWaits;

  bool deviceOpen() const { return open_ >= 0; }
  // The device is unplugged: every transfer fails.
  void Disappear() { gone_ = true; }

  // A received report: id 0, the count byte, the data, zeros to 65 bytes.
  static Bytes Report(uint8_t countByte, const Bytes& data);
  // A frame as the terminal sends it, one report per 63 bytes.
  void QueueMessage(const Bytes& frame);

  bool BeginEnumeration() override;
  HidNext NextInterface(HidInterface& out) override;
  void EndEnumeration() override { enumerationOpen = false; }
  bool OpenPath(const char* path) override;
  bool ReadIds(HidIds& ids) override;
  bool ReadReportLengths(HidReportLengths& lengths) override;
  void CloseDevice() override;
  HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned limitMs) override;
  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                         size_t& received) override;

 private:
  const MemoryInterface* Current() const;
  size_t next_ = 0;
  int open_ = -1;  // index of the open interface
  bool gone_ = false;
};

}  // namespace zarqo::test
