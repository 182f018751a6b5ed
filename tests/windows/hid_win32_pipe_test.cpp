// The Win32 HID backend's transfers, run on a named pipe in place of a HID
// device: the backend opens any path for overlapped transfers, and a pipe
// whose other end this test holds lets it deliver, withhold, stall and drop
// reports at will. What needs a real HID device (attributes, capabilities,
// a listing with the terminal in it) is left to the hardware.
//
// Prints one line per check and "N passed, M failed"; exit code 1 on failure.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "link/hid_device.h"
#include "platform/wake.h"

namespace {

using zarqo::HidDevice;
using zarqo::HidTransfer;

constexpr size_t kReport = 65;
constexpr char kPipeName[] = "\\\\.\\pipe\\zarqo-hid-win32-test";

int passed = 0;
int failed = 0;

void Check(bool ok, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::printf("%s ", ok ? "ok  " : "FAIL");
  std::vprintf(format, args);
  std::printf("\n");
  va_end(args);
  ok ? ++passed : ++failed;
}

const char* Name(HidTransfer result) {
  switch (result) {
    case HidTransfer::kDone:
      return "done";
    case HidTransfer::kTimedOut:
      return "timed out";
    case HidTransfer::kFailed:
      return "failed";
    case HidTransfer::kWoken:
      return "woken";
  }
  return "?";
}

void FillReport(uint8_t* report, uint8_t seed) {
  for (size_t i = 0; i < kReport; ++i) report[i] = static_cast<uint8_t>(seed + i);
}

// The device's end of the pipe: one instance, messages of one report, a
// small inbound buffer so that writes stall once the test stops reading.
HANDLE MakeDeviceEnd() {
  return CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 4096, 1,
                          0, nullptr);
}

bool DeviceSends(HANDLE pipe, uint8_t seed) {
  uint8_t report[kReport];
  FillReport(report, seed);
  DWORD written = 0;
  return WriteFile(pipe, report, kReport, &written, nullptr) && written == kReport;
}

DWORD ElapsedSince(ULONGLONG start) {
  return static_cast<DWORD>(GetTickCount64() - start);
}

void CheckEnumeration(HidDevice& device) {
  const bool begun = device.BeginEnumeration();
  int interfaces = 0;
  zarqo::HidInterface entry;
  while (begun && interfaces < 1000 && device.NextInterface(entry) == zarqo::HidNext::kInterface) {
    ++interfaces;
  }
  device.EndEnumeration();
  Check(begun, "the HID interface listing can be had (%d interfaces)", interfaces);
}

void CheckReads(HidDevice& device, HANDLE pipe) {
  uint8_t report[68];
  uint8_t expected[kReport];
  size_t received = 99;

  ULONGLONG start = GetTickCount64();
  HidTransfer result = device.ReadReport(report, kReport, 200, received);
  DWORD took = ElapsedSince(start);
  Check(result == HidTransfer::kTimedOut && received == 0 && took >= 150 && took < 5000,
        "a read with nothing to read is cancelled after its wait: %s, %u bytes, %lu ms",
        Name(result), static_cast<unsigned>(received), took);

  // The cancelled read must not have taken the next report.
  Check(DeviceSends(pipe, 0x10), "the device end sends a report");
  result = device.ReadReport(report, kReport, 2000, received);
  FillReport(expected, 0x10);
  Check(result == HidTransfer::kDone && received == kReport &&
            std::memcmp(report, expected, kReport) == 0,
        "the report after a cancelled read arrives whole: %s, %u bytes", Name(result),
        static_cast<unsigned>(received));

  // A read that is pending when the report comes.
  std::thread later([pipe] {
    Sleep(300);
    DeviceSends(pipe, 0x40);
  });
  start = GetTickCount64();
  result = device.ReadReport(report, kReport, 5000, received);
  took = ElapsedSince(start);
  later.join();
  FillReport(expected, 0x40);
  Check(result == HidTransfer::kDone && received == kReport &&
            std::memcmp(report, expected, kReport) == 0 && took < 5000,
        "a pending read completes with the report that comes: %s, %u bytes, %lu ms", Name(result),
        static_cast<unsigned>(received), took);

  // The listener's read: it waits on the wake beside the device, with no
  // limit of its own, and a raise ends it without taking a report.
  zarqo::Wake wake;
  std::thread raiser([&wake] {
    Sleep(300);
    wake.Raise();
  });
  start = GetTickCount64();
  result = device.ReadReportOrWake(report, kReport, zarqo::kWaitForever, wake.Handle(), received);
  took = ElapsedSince(start);
  raiser.join();
  Check(result == HidTransfer::kWoken && received == 0 && took >= 250 && took < 5000,
        "a read without a limit ends when the wake is raised: %s, %u bytes, %lu ms", Name(result),
        static_cast<unsigned>(received), took);
  wake.Lower();
  Check(DeviceSends(pipe, 0x50), "the device end sends a report");
  result = device.ReadReportOrWake(report, kReport, 2000, wake.Handle(), received);
  FillReport(expected, 0x50);
  Check(result == HidTransfer::kDone && received == kReport &&
            std::memcmp(report, expected, kReport) == 0,
        "the report after a woken read arrives whole: %s, %u bytes", Name(result),
        static_cast<unsigned>(received));
}

void CheckWrites(HidDevice& device, HANDLE pipe) {
  uint8_t report[kReport];
  FillReport(report, 0x70);
  uint8_t got[kReport + 8] = {};
  DWORD count = 0;
  bool read = false;
  std::thread reader([&] { read = ReadFile(pipe, got, sizeof got, &count, nullptr) != FALSE; });
  HidTransfer result = device.WriteReport(report, kReport, 5000);
  reader.join();
  Check(result == HidTransfer::kDone && read && count == kReport &&
            std::memcmp(got, report, kReport) == 0,
        "a written report reaches the device whole: %s, %lu bytes", Name(result), count);

  // Nobody reads any more: a write has to stall at some point, and then it
  // gives up after its limit.
  ULONGLONG start = 0;
  result = HidTransfer::kDone;
  int writes = 0;
  for (; writes < 2000 && result == HidTransfer::kDone; ++writes) {
    start = GetTickCount64();
    result = device.WriteReport(report, kReport, 1000);
  }
  const DWORD took = ElapsedSince(start);
  if (result == HidTransfer::kDone) {
    std::printf("skip a stalled write: 2000 reports went into the pipe without a stall\n");
    return;
  }
  Check(result == HidTransfer::kTimedOut && took >= 900 && took < 10000,
        "a write that does not complete gives up after its limit: %s after %d reports, %lu ms",
        Name(result), writes, took);
}

void CheckDeviceGone(HidDevice& device, HANDLE pipe) {
  DisconnectNamedPipe(pipe);
  uint8_t report[68];
  size_t received = 0;
  const HidTransfer read = device.ReadReport(report, kReport, 500, received);
  FillReport(report, 0);
  const HidTransfer write = device.WriteReport(report, kReport, 1000);
  Check(read == HidTransfer::kFailed && write == HidTransfer::kFailed,
        "a device that is gone fails reads and writes: %s, %s", Name(read), Name(write));
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  HidDevice& device = zarqo::PlatformHidDevice();
  CheckEnumeration(device);
  Check(!device.OpenPath("\\\\.\\pipe\\zarqo-no-such-device"), "a path without a device: no open");

  HANDLE pipe = MakeDeviceEnd();
  if (pipe == INVALID_HANDLE_VALUE) {
    Check(false, "the device end of the pipe can be made");
  } else {
    const bool opened = device.OpenPath(kPipeName);
    Check(opened, "the backend opens the pipe for overlapped transfers");
    if (opened) {
      zarqo::HidIds ids;
      zarqo::HidReportLengths lengths;
      Check(!device.ReadIds(ids) && !device.ReadReportLengths(lengths),
            "a device that is no HID device has no ids and no report lengths");
      CheckReads(device, pipe);
      CheckWrites(device, pipe);
      CheckDeviceGone(device, pipe);
      device.CloseDevice();
    }
    CloseHandle(pipe);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
