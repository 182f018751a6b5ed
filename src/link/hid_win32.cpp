// HID access on Windows: SetupAPI lists the present HID interfaces, the HID
// library gives a device's identity and report lengths, and reports move as
// overlapped transfers on one record and one completion event.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <setupapi.h>
// mingw-w64's HID header (which brings the parsing library's declarations
// with it) declares C functions without a C++ guard.
extern "C" {
#include <hidsdi.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/hid_device.h"

namespace zarqo {
namespace {

// How long a cancelled transfer may take to come to rest. Until it has, the
// kernel may still write into the record and the report buffer, so neither
// may be reused; a device that does not settle within this is given up.
constexpr DWORD kCancelSettleMs = 1000;

class Win32HidDevice final : public HidDevice {
 public:
  // The completion event is manual-reset and starts signalled; ReadFile and
  // WriteFile reset it themselves when they start a transfer.
  Win32HidDevice() : event_(CreateEventA(nullptr, TRUE, TRUE, nullptr)) {}
  Win32HidDevice(const Win32HidDevice&) = delete;
  Win32HidDevice& operator=(const Win32HidDevice&) = delete;

  bool BeginEnumeration() override {
    EndEnumeration();
    HidD_GetHidGuid(&hidClass_);
    list_ =
        SetupDiGetClassDevsA(&hidClass_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    nextIndex_ = 0;
    return list_ != INVALID_HANDLE_VALUE;
  }

  HidNext NextInterface(HidInterface& out) override {
    if (list_ == INVALID_HANDLE_VALUE) return HidNext::kNoMore;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    if (!SetupDiEnumDeviceInterfaces(list_, nullptr, &hidClass_, nextIndex_, &entry)) {
      return HidNext::kNoMore;
    }
    ++nextIndex_;
    out.idsListed = false;  // Windows tells the ids only of an open device
    return ReadDevicePath(entry, out.path) ? HidNext::kInterface : HidNext::kPathUnreadable;
  }

  void EndEnumeration() override {
    if (list_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(list_);
    list_ = INVALID_HANDLE_VALUE;
  }

  bool OpenPath(const char* path) override {
    CloseDevice();
    device_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return device_ != INVALID_HANDLE_VALUE;
  }

  bool ReadIds(HidIds& ids) override {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (device_ == INVALID_HANDLE_VALUE || !HidD_GetAttributes(device_, &attributes)) return false;
    ids.vendorId = attributes.VendorID;
    ids.productId = attributes.ProductID;
    return true;
  }

  bool ReadReportLengths(HidReportLengths& lengths) override {
    PHIDP_PREPARSED_DATA description = nullptr;
    if (device_ == INVALID_HANDLE_VALUE || !HidD_GetPreparsedData(device_, &description)) {
      return false;
    }
    HIDP_CAPS caps{};
    const NTSTATUS status = HidP_GetCaps(description, &caps);
    HidD_FreePreparsedData(description);
    if (status != HIDP_STATUS_SUCCESS) return false;
    lengths.input = caps.InputReportByteLength;
    lengths.output = caps.OutputReportByteLength;
    return true;
  }

  void CloseDevice() override {
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    device_ = INVALID_HANDLE_VALUE;
  }

  // Windows reports carry the id byte first, as the caller's layout does.
  HidTransfer WriteReport(const uint8_t* report, size_t length, unsigned limitMs) override {
    if (device_ == INVALID_HANDLE_VALUE) return HidTransfer::kFailed;
    StartTransfer();
    if (WriteFile(device_, report, static_cast<DWORD>(length), nullptr, &transfer_)) {
      return HidTransfer::kDone;
    }
    if (GetLastError() != ERROR_IO_PENDING) return HidTransfer::kFailed;
    if (WaitForSingleObject(event_, limitMs) != WAIT_OBJECT_0) {
      DWORD written = 0;
      return AfterCancel(Cancel(written));  // the report may have gone out meanwhile
    }
    // A write that completed with an error (the device went away meanwhile)
    // is a failed write, not a delivered one.
    DWORD written = 0;
    if (!GetOverlappedResult(device_, &transfer_, &written, FALSE)) return HidTransfer::kFailed;
    ResetEvent(event_);
    return HidTransfer::kDone;
  }

  HidTransfer ReadReport(uint8_t* report, size_t length, unsigned waitMs,
                         size_t& received) override {
    return ReadReportOrWake(report, length, waitMs, kNoWakeHandle, received);
  }

  bool WaitsOnWake() const override { return true; }

  // The read's event and the wake's are waited on together; a wake cancels
  // the read as a wait that ran out does.
  HidTransfer ReadReportOrWake(uint8_t* report, size_t length, unsigned waitMs, intptr_t wakeHandle,
                               size_t& received) override {
    received = 0;
    if (device_ == INVALID_HANDLE_VALUE) return HidTransfer::kFailed;
    StartTransfer();
    DWORD count = 0;
    if (ReadFile(device_, report, static_cast<DWORD>(length), nullptr, &transfer_)) {
      if (GetOverlappedResult(device_, &transfer_, &count, FALSE)) received = count;
      return HidTransfer::kDone;
    }
    if (GetLastError() != ERROR_IO_PENDING) return HidTransfer::kFailed;
    const HANDLE waits[2] = {event_, reinterpret_cast<HANDLE>(wakeHandle)};
    const DWORD watched = wakeHandle != kNoWakeHandle ? 2 : 1;
    const DWORD outcome = WaitForMultipleObjects(watched, waits, FALSE, waitMs);
    if (outcome == WAIT_OBJECT_0) {
      if (!GetOverlappedResult(device_, &transfer_, &count, FALSE)) {
        // The read ended without a report; only a device that is gone makes
        // it a failure.
        return GetLastError() == ERROR_DEVICE_NOT_CONNECTED ? HidTransfer::kFailed
                                                            : HidTransfer::kTimedOut;
      }
      ResetEvent(event_);
      received = count;
      return HidTransfer::kDone;
    }
    // A report that came while the cancel was on its way is delivered.
    const Settled settled = Cancel(count);
    if (settled == Settled::kCompleted) received = count;
    if (settled == Settled::kFailed) ResetEvent(event_);
    if (settled == Settled::kCancelled && outcome == WAIT_OBJECT_0 + 1) return HidTransfer::kWoken;
    return AfterCancel(settled);
  }

 private:
  enum class Settled { kCancelled, kCompleted, kFailed };

  static HidTransfer AfterCancel(Settled settled) {
    switch (settled) {
      case Settled::kCancelled:
        return HidTransfer::kTimedOut;
      case Settled::kCompleted:
        return HidTransfer::kDone;
      case Settled::kFailed:
        break;
    }
    return HidTransfer::kFailed;
  }

  void StartTransfer() {
    std::memset(&transfer_, 0, sizeof transfer_);
    transfer_.hEvent = event_;
  }

  // Cancels the transfer in progress and waits until it has come to rest, so
  // that the record and the buffer are free again. A transfer that finished
  // before the cancel took hold is reported as completed with its count.
  Settled Cancel(DWORD& count) {
    count = 0;
    if (!CancelIo(device_)) return Settled::kFailed;
    if (WaitForSingleObject(event_, kCancelSettleMs) != WAIT_OBJECT_0) return Settled::kFailed;
    const bool completed = GetOverlappedResult(device_, &transfer_, &count, FALSE) != FALSE;
    ResetEvent(event_);
    return completed && count > 0 ? Settled::kCompleted : Settled::kCancelled;
  }

  // The detail record's size is asked for first, then the record is had in
  // memory of that size: the one allocation the search makes per interface,
  // released before the next.
  bool ReadDevicePath(SP_DEVICE_INTERFACE_DATA& entry, char* path) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(list_, &entry, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
    if (detail == nullptr) return false;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    bool fits = false;
    if (SetupDiGetDeviceInterfaceDetailA(list_, &entry, detail, size, nullptr, nullptr)) {
      const int written = std::snprintf(path, kHidPathCapacity, "%s", detail->DevicePath);
      fits = written >= 0 && static_cast<size_t>(written) < kHidPathCapacity;
    }
    std::free(detail);
    return fits;
  }

  GUID hidClass_{};
  HDEVINFO list_ = INVALID_HANDLE_VALUE;
  DWORD nextIndex_ = 0;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  OVERLAPPED transfer_{};
  HANDLE event_;
};

}  // namespace

HidDevice& PlatformHidDevice() {
  static Win32HidDevice device;
  return device;
}

}  // namespace zarqo
