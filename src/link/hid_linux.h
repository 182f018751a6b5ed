// HID access through the Linux hidraw interface. Interfaces are the entries
// of <sysfs>/class/hidraw, in the order of their numbers; the node of entry
// hidrawN is <dev>/hidrawN.
#pragma once

#include "link/hid_device.h"

namespace zarqo {

class HidrawDevice : public HidDevice {
 public:
  // The roots are kept as given (at most 255 bytes each); the process's
  // backend uses "/sys" and "/dev".
  HidrawDevice(const char* sysfsRoot, const char* devRoot);
  ~HidrawDevice() override;
  HidrawDevice(const HidrawDevice&) = delete;
  HidrawDevice& operator=(const HidrawDevice&) = delete;

  bool BeginEnumeration() override;
  HidNext NextInterface(HidInterface& out) override;
  void EndEnumeration() override;
  bool OpenPath(const char* path) override;
  bool ReadIds(HidIds& ids) override;
  bool ReadReportLengths(HidReportLengths& lengths) override;
  void CloseDevice() override;
  HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned limitMs) override;
  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                         size_t& received) override;
  HidTransfer ReadReportOrWake(uint8_t* report, size_t length, unsigned waitMs, intptr_t wakeHandle,
                               size_t& received) override;
  bool WaitsOnWake() const override { return true; }

 protected:
  // The only two calls that need a real hidraw node, so that tests can stand
  // a socket or a plain file in for one. OpenNode is open(2) with the
  // backend's flags; Control is ioctl(2). Both follow the system's
  // convention: -1 with errno set on failure.
  virtual int OpenNode(const char* path);
  virtual int Control(int fd, unsigned long request, void* argument);

 private:
  static constexpr int kMaxEntries = 256;

  char sysfsRoot_[256] = {};
  char devRoot_[256] = {};
  int entries_[kMaxEntries] = {};  // hidraw numbers of the listing, sorted
  int entryCount_ = 0;
  int nextEntry_ = 0;
  int fd_ = -1;
  bool numbered_ = false;  // reports carry an id byte on reads
};

}  // namespace zarqo
