/*
 * Plays a HID device from memory: tests describe interfaces and queue input reports, and the calls
 * enumerate, open, read and write against them. A negative open_ means no interface is open, and
 * transfers then fail. Paths, time limits and written reports are recorded for the tests to
 * inspect.
 */
#include "support/memory_hid_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/hid_link.h"

namespace zarqo::test {

// The count byte is taken as given, not worked out from data, so a report can claim a length it
// does not have. Byte 0 stays 0 and data beyond kHidReportData is cut.
Bytes MemoryHidDevice::Report(uint8_t countByte, const Bytes& data) {
  Bytes report(kHidReportLength, 0);
  report[1] = countByte;
  std::copy(data.begin(), data.begin() + std::min(data.size(), kHidReportData), report.begin() + 2);
  return report;
}

void MemoryHidDevice::QueueMessage(const Bytes& frame) {
  for (size_t i = 0; i < HidReportCount(frame.size()); ++i) {
    Bytes report(kHidReportLength);
    FillHidReport(frame.data(), frame.size(), i, report.data());
    input.push_back(report);
  }
}

bool MemoryHidDevice::BeginEnumeration() {
  next_ = 0;
  enumerationOpen = enumerationAvailable;
  return enumerationAvailable;
}

HidNext MemoryHidDevice::NextInterface(HidInterface& out) {
  if (next_ >= interfaces.size()) return HidNext::kNoMore;
  // The index moves on before the entry is examined, so an unreadable path does not stall the
  // enumeration.
  const MemoryInterface& entry = interfaces[next_++];
  if (entry.pathUnreadable) return HidNext::kPathUnreadable;
  std::snprintf(out.path, sizeof out.path, "%s", entry.path.c_str());
  out.idsListed = entry.idsListed;
  out.ids = entry.idsListed ? entry.ids : HidIds{};
  return HidNext::kInterface;
}

bool MemoryHidDevice::OpenPath(const char* path) {
  // Recorded before the search, so failed attempts are listed too.
  opened.push_back(path);
  for (size_t i = 0; i < interfaces.size(); ++i) {
    if (interfaces[i].path == path && interfaces[i].opens) {
      open_ = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

const MemoryInterface* MemoryHidDevice::Current() const {
  return open_ < 0 ? nullptr : &interfaces[open_];
}

bool MemoryHidDevice::ReadIds(HidIds& ids) {
  const MemoryInterface* entry = Current();
  if (entry == nullptr || !entry->idsReadable) return false;
  ids = entry->ids;
  return true;
}

bool MemoryHidDevice::ReadReportLengths(HidReportLengths& lengths) {
  const MemoryInterface* entry = Current();
  if (entry == nullptr || !entry->lengthsReadable) return false;
  lengths = entry->lengths;
  return true;
}

void MemoryHidDevice::CloseDevice() {
  // Closing with nothing open is not counted.
  if (open_ >= 0) ++closes;
  open_ = -1;
}

HidTransfer MemoryHidDevice::WriteReport(const uint8_t* report, size_t length, unsigned limitMs) {
  writeLimits.push_back(limitMs);
  if (open_ < 0 || gone_ || failWrites) return HidTransfer::kFailed;
  // A value of 2 lets two writes through and then times out each later one; a negative value never
  // stalls.
  if (writesBeforeStall == 0) return HidTransfer::kTimedOut;
  if (writesBeforeStall > 0) --writesBeforeStall;
  written.emplace_back(report, report + length);
  return HidTransfer::kDone;
}

HidTransfer MemoryHidDevice::ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                                        size_t& received) {
  readWaits.push_back(waitMs);
  received = 0;
  if (open_ < 0 || gone_ || readsBeforeFailure == 0) return HidTransfer::kFailed;
  // Reads that find no input use up this allowance too, since it drops before the queue is
  // checked.
  if (readsBeforeFailure > 0) --readsBeforeFailure;
  if (input.empty()) return HidTransfer::kTimedOut;
  const Bytes next = input.front();
  input.pop_front();
  // A report longer than the caller's buffer is cut, and the rest is lost because the report has
  // already left the queue.
  received = std::min(next.size(), length);
  std::memcpy(report, next.data(), received);
  return HidTransfer::kDone;
}

}  // namespace zarqo::test
