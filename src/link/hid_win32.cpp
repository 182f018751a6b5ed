// Until the SetupAPI backend lands: HID access that lists no device, so that
// the Windows build links and the HID link's Open returns 0 there.
#include "link/hid_device.h"

namespace zarqo {
namespace {

class NoHidDevice final : public HidDevice {
 public:
  bool BeginEnumeration() override { return false; }
  HidNext NextInterface(HidInterface&) override { return HidNext::kNoMore; }
  void EndEnumeration() override {}
  bool OpenPath(const char*) override { return false; }
  bool ReadIds(HidIds&) override { return false; }
  bool ReadReportLengths(HidReportLengths&) override { return false; }
  void CloseDevice() override {}
  HidTransfer WriteReport(const uint8_t*, size_t, unsigned) override {
    return HidTransfer::kFailed;
  }
  HidTransfer ReadReport(uint8_t*, size_t, unsigned, size_t& received) override {
    received = 0;
    return HidTransfer::kFailed;
  }
};

}  // namespace

HidDevice& PlatformHidDevice() {
  static NoHidDevice device;
  return device;
}

}  // namespace zarqo
