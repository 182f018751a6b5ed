#include "cli_context.h"

namespace zarqo::cli {

bool Context::OpenTerminal(int& exitCode) {
  if (options.serialPort == 0 && !options.hid) {
    exitCode = reporter_.UsageFailure("choose the link: --serial N (COM port N) or --hid");
    return false;
  }
  std::error_code result;
  session_ =
      options.hid ? Session::OpenHid(result) : Session::OpenSerial(options.serialPort, result);
  if (result) {
    const std::string where =
        options.hid ? std::string("USB HID") : "COM" + std::to_string(options.serialPort);
    exitCode = reporter_.Failure("open the terminal on " + where, result.value());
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

int Context::Report(const std::string& operation, std::error_code result,
                    const Record& record) const {
  if (result) return reporter_.Failure(operation, result.value());
  Record shown;
  if (reporter_.json()) {
    shown.Bool("ok", true).Text("operation", operation).Append(record);
  } else {
    shown = record.empty() ? Record().Text(operation, "ok") : record;
  }
  reporter_.Success(shown);
  return 0;
}

}  // namespace zarqo::cli
