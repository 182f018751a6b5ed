#include "cli_context.h"

#include <cstdio>
#include <iostream>

#include "zarqo_config.h"

namespace zarqo::cli {

bool Context::OpenTerminal(int& exitCode) {
  if (options.serialPort == 0 && !options.hid) {
    exitCode = reporter_.UsageFailure("choose the link: --serial N (COM port N) or --hid");
    return false;
  }
  std::error_code result;
  std::string cause;
  session_ = options.hid ? Session::OpenHid(result, cause)
                         : Session::OpenSerial(options.serialPort, result, cause);
  if (result) {
    const std::string operation = options.hid ? "open the terminal on USB HID"
                                              : "open the terminal on COM" +
                                                    std::to_string(options.serialPort) + " (" +
                                                    SerialDevice() + ")";
    Record extra;
    if (reporter_.json() && !cause.empty()) extra.Text("cause", cause);
    exitCode = reporter_.Failure(operation, result.value(), extra);
    if (!cause.empty()) std::cerr << "zarqo: " << cause << "\n";
    return false;
  }
  if (options.timeoutSeconds != 0) {
    std::error_code set = Session::SetCommandTimeout(options.timeoutSeconds);
    if (set) {
      exitCode = reporter_.Failure("set the command timeout", set.value());
      return false;
    }
  }
  return true;
}

WatchOptions Context::ConnectionWatchOptions() const {
  WatchOptions watch;
  watch.comDeviceFormat = ZARQO_COM_DEVICE_FORMAT;
  watch.vendorId = ZARQO_USB_VENDOR_ID;
  watch.productId = ZARQO_USB_PRODUCT_ID;
  return watch;
}

std::string Context::SerialDevice() const {
  char device[4096];
  std::snprintf(device, sizeof device, ZARQO_COM_DEVICE_FORMAT, options.serialPort);
  return device;
}

int Context::Report(const std::string& operation, std::error_code result,
                    const Record& record) const {
  if (result) return reporter_.Failure(operation, result.value());
  Record shown;
  if (reporter_.json()) {
    shown.Bool("ok", true).Text("operation", operation).Append(record);
  } else {
    // A command without data still confirms itself: `icc off` shows "power off card" with "ok".
    shown = record.empty() ? Record().Text(operation, "ok") : record;
  }
  reporter_.Success(shown);
  return 0;
}

void Context::Progress(const std::string& operation, const std::string& event) const {
  if (!reporter_.json()) return;
  reporter_.Success(Record().Bool("ok", true).Text("operation", operation).Text("event", event));
}

}  // namespace zarqo::cli
