// The platform's HID access as the HID link needs it: list the present HID
// interfaces in order, open one by path, learn its identity and report
// lengths, and move one report at a time with a time limit. One backend per
// platform implements it (hid_linux.cpp, hid_win32.cpp); tests use an
// in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarqo {

// Room for a device path, with its NUL.
constexpr size_t kHidPathCapacity = 512;

struct HidIds {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

// One interface as the enumeration lists it. Some platforms learn the ids
// from the listing (Linux: sysfs uevent), others only from the open device
// (Windows: HidD_GetAttributes); idsListed tells which. Listed ids are a
// cheap filter only: the link still asks the open device.
struct HidInterface {
  char path[kHidPathCapacity] = {};
  bool idsListed = false;
  HidIds ids;
};

enum class HidNext {
  kInterface,       // out holds the next interface
  kNoMore,          // the enumeration is through
  kPathUnreadable,  // the next interface's path cannot be had: the search ends with failure
};

// Report lengths as the platform counts them: the report id byte included,
// also for devices that declare no report ids.
struct HidReportLengths {
  uint16_t input = 0;
  uint16_t output = 0;
};

enum class HidTransfer {
  kDone,      // the report went out, or one came in
  kTimedOut,  // nothing moved within the limit; a read was cancelled and delivered nothing
  kFailed,    // error or device gone: the caller closes the device
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;

  // Enumeration, in the platform's order. Begin returns false when no list
  // can be had; End releases it (also after a failed Begin is harmless).
  virtual bool BeginEnumeration() = 0;
  virtual HidNext NextInterface(HidInterface& out) = 0;
  virtual void EndEnumeration() = 0;

  // At most one device is open at a time. OpenPath false: this interface
  // cannot be opened (busy, no access, gone).
  virtual bool OpenPath(const char* path) = 0;
  // Of the open device; false when they cannot be read.
  virtual bool ReadIds(HidIds& ids) = 0;
  virtual bool ReadReportLengths(HidReportLengths& lengths) = 0;
  virtual void CloseDevice() = 0;

  // report is in the platform-neutral layout: byte 0 the report id, then the
  // report's data. WriteReport sends length bytes within limitMs.
  virtual HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned limitMs) = 0;
  // Reads one report of at most length bytes within waitMs; received is the
  // number of bytes of the layout above that were filled (0 unless kDone).
  virtual HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                                 size_t& received) = 0;
};

// The process's HID access on this platform.
HidDevice& PlatformHidDevice();

}  // namespace zarqo
