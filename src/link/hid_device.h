// The platform's HID access as the HID link needs it: list the present HID
// interfaces in order, open one by path, learn its identity and report
// lengths, and move one report at a time with a time limit. One backend per
// platform implements it (hid_linux.cpp, hid_win32.cpp); tests use an
// in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wake.h"

namespace zarqo {

// The longest a read waits on a device that cannot wait on the wake.
constexpr unsigned kHidWakeLessWaitMs = 200;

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
  kWoken,     // ReadReportOrWake only: the wake was raised first; nothing was read
};

// The HID link runs the search as: Begin; for each Next: skip listed ids
// that differ, OpenPath (false: next), ReadIds (false or other ids: close,
// next); at the first match ReadReportLengths decides (false: close) and
// the search ends; End. A platform fits its own calls to these steps:
// Windows lists with SetupDiGetClassDevsA / SetupDiEnumDeviceInterfaces /
// SetupDiGetDeviceInterfaceDetailA (detail failure: kPathUnreadable), opens
// with CreateFileA (overlapped), reads ids with HidD_GetAttributes and
// lengths with HidD_GetPreparsedData / HidP_GetCaps; Linux lists sysfs and
// reads ids with HIDIOCGRAWINFO and lengths from the report descriptor.
class HidDevice {
 public:
  virtual ~HidDevice() = default;

  // Enumeration, in the platform's order. Begin returns false when no list
  // can be had; End, called after a successful Begin, releases it.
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

  // One transfer at a time. report is in the platform-neutral layout: byte 0
  // the report id, then the report's data. WriteReport sends length bytes
  // within limitMs (kTimedOut is a failed write to the caller).
  virtual HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned limitMs) = 0;
  // Reads one report of at most length bytes within waitMs; received is the
  // number of bytes of the layout above that were filled (0 unless kDone).
  // A wait that runs out cancels the read (Windows: CancelIo; a cancel that
  // fails is kFailed) and is kTimedOut.
  virtual HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                                 size_t& received) = 0;
  // The same, and while wakeHandle (see platform/wake.h) is raised the wait
  // ends at once with kWoken; waitMs may be kWaitForever. A device that
  // cannot wait on the wake says so (WaitsOnWake) and reads as ReadReport
  // does, its wait cut to a report's.
  virtual HidTransfer ReadReportOrWake(uint8_t* report, size_t length, unsigned waitMs,
                                       intptr_t wakeHandle, size_t& received) {
    (void)wakeHandle;
    return ReadReport(report, length, waitMs < kHidWakeLessWaitMs ? waitMs : kHidWakeLessWaitMs,
                      received);
  }
  virtual bool WaitsOnWake() const { return false; }
};

// The process's HID access on this platform.
HidDevice& PlatformHidDevice();

}  // namespace zarqo
