// Subcommands for the device itself, direct I/O and status texts.
#include <array>
#include <cstdlib>

#include "cli_commands.h"

namespace zarqo::cli {

// Works in two stages. Parsing the command fires the callback, which only stores an action; the
// action later opens the terminal, runs body and closes the terminal again. body is copied into
// both lambdas, while context and action are held by reference and must live until the action has
// run.
void RunWithTerminal(CLI::App* command, Context& context, Action& action,
                     std::function<int(const Session&)> body) {
  command->callback([&context, &action, body] {
    action = [&context, body] {
      int exitCode = 0;
      // OpenTerminal has printed its message by now, so its exit code is passed on and body is
      // never called.
      if (!context.OpenTerminal(exitCode)) return exitCode;
      // The code is kept so that the terminal is closed before returning, whether body succeeded
      // or failed. For this reason a body returns its status and does not close the session
      // itself.
      exitCode = body(context.session());
      context.CloseTerminal();
      return exitCode;
    };
  });
}

namespace {

// Reads the four identity texts in turn; stops at the first failure.
int Info(Context& context, const Session& session) {
  // One row per text: the key in the output, the operation named in a failure, and the Session
  // method to call. A further text with the same signature needs only another row.
  struct Item {
    const char* key;
    const char* operation;
    std::error_code (Session::*read)(std::string&) const;
  };
  static const Item kItems[] = {
      {"firmware_version", "get firmware version", &Session::FirmwareVersion},
      {"serial_number", "get serial number", &Session::SerialNumber},
      {"model_number", "get model number", &Session::ModelNumber},
      {"date_time", "get date and time", &Session::DateTime},
  };
  Record record;
  for (const Item& item : kItems) {
    std::string value;
    std::error_code result = (session.*item.read)(value);
    // Values read so far are dropped, so the output is either the complete record or a single
    // failure.
    if (result) return context.reporter().Failure(item.operation, result.value());
    record.Text(item.key, value);
  }
  return context.Report("info", {}, record);
}

// Takes "A,B" with nothing before, between or after. For "3000,100" the first number stops at the
// comma and the second at the end of the text, giving {3000, 100}. "3000," fails for want of a
// second number, and "70000,1" because 70000 is above 65535. Base 0 also admits hex with 0x, and
// reads a leading 0 as octal. tone is written only on success.
bool ParseTone(const std::string& text, BeepTone& tone) {
  char* end = nullptr;
  unsigned long first = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != ',') return false;
  const char* rest = end + 1;
  unsigned long second = std::strtoul(rest, &end, 0);
  if (end == rest || *end != '\0' || first > 0xFFFF || second > 0xFFFF) return false;
  tone = {static_cast<uint16_t>(first), static_cast<uint16_t>(second)};
  return true;
}

// "11:22:33:44:55:66" or "112233445566".
bool ParseAddress(const std::string& text, std::array<uint8_t, 6>& address) {
  std::vector<uint8_t> bytes;
  // The size is compared before copying because the array holds exactly six bytes; a longer text
  // would write past its end.
  if (!ParseHex(text, bytes) || bytes.size() != address.size()) return false;
  std::copy(bytes.begin(), bytes.end(), address.begin());
  return true;
}

void AddIdentityCommands(CLI::App& app, Context& context, Action& action) {
  RunWithTerminal(
      app.add_subcommand("info", "Firmware version, serial and model number, date and time"),
      context, action, [&context](const Session& s) { return Info(context, s); });

  // Like the other option targets in these functions, static so that it is still there when the
  // action reads it after parsing.
  static std::string serial;
  auto* setSerial = app.add_subcommand("set-serial", "Store the terminal's serial number");
  setSerial->add_option("SERIAL", serial, "exactly ten characters")->required();
  RunWithTerminal(setSerial, context, action, [&context](const Session& s) {
    return context.Report("set serial number", s.SetSerialNumber(serial), {});
  });

  static std::string dateTime;
  auto* setDateTime = app.add_subcommand("set-datetime", "Set the terminal's date and time");
  setDateTime->add_option("DIGITS", dateTime, "twelve hex digits, as `info` shows them")
      ->required();
  RunWithTerminal(setDateTime, context, action, [&context](const Session& s) {
    return context.Report("set date and time", s.SetDateTime(dateTime), {});
  });

  static int idle = 0;
  auto* setIdle = app.add_subcommand("set-idle", "Set the idle time before the terminal sleeps");
  setIdle->add_option("TIME", idle, "0 to 65535, in the terminal's unit")->required();
  RunWithTerminal(setIdle, context, action, [&context](const Session& s) {
    return context.Report("set idle time for sleep", s.SetIdleTimeForSleep(idle), {});
  });

  static std::string address;
  auto* btAddress = app.add_subcommand("bt-address", "Set the terminal's Bluetooth address");
  btAddress->add_option("ADDRESS", address, "six bytes in hex, e.g. 11:22:33:44:55:66")->required();
  RunWithTerminal(btAddress, context, action, [&context](const Session& s) {
    std::array<uint8_t, 6> bytes{};
    // The address is passed to the terminal only if all six bytes were read; otherwise the command
    // ends with a usage failure.
    if (!ParseAddress(address, bytes)) {
      return context.reporter().UsageFailure("ADDRESS must be six bytes in hex");
    }
    return context.Report("set Bluetooth address", s.SetBluetoothAddress(bytes), {});
  });
}

void AddActionCommands(CLI::App& app, Context& context, Action& action) {
  // Each --tone adds one entry, so the tones are sent in the order they were typed.
  static std::vector<std::string> toneTexts;
  auto* beep = app.add_subcommand("beep", "Sound the beeper");
  beep->add_option("--tone", toneTexts,
                   "one tone as two 16-bit numbers A,B (repeatable; default 3000,100)");
  RunWithTerminal(beep, context, action, [&context](const Session& s) {
    std::vector<BeepTone> tones;
    // All tones are parsed before the beeper is called, so one bad tone among several means that
    // none sounds.
    for (const std::string& text : toneTexts) {
      BeepTone tone{};
      if (!ParseTone(text, tone)) {
        return context.reporter().UsageFailure("--tone takes two numbers 0 to 65535: A,B");
      }
      tones.push_back(tone);
    }
    // Applies only when no --tone was given, which leaves the list empty; a malformed tone has
    // already returned above.
    if (tones.empty()) tones.push_back({3000, 100});
    return context.Report("beeper control", s.Beep(tones), {});
  });

  static std::string message;
  auto* display = app.add_subcommand("display", "Show a message on the terminal's display");
  display->add_option("TEXT", message, "up to 255 bytes")->required();
  RunWithTerminal(display, context, action, [&context](const Session& s) {
    return context.Report("display message", s.DisplayMessage(message), {});
  });

  RunWithTerminal(app.add_subcommand("sleep", "Put the terminal to sleep"), context, action,
                  [&context](const Session& s) {
                    return context.Report("enter sleep mode", s.EnterSleepMode(), {});
                  });
  RunWithTerminal(
      app.add_subcommand("reboot", "Reboot the terminal"), context, action,
      [&context](const Session& s) { return context.Report("reboot device", s.Reboot(), {}); });
}

void AddRawCommand(CLI::App& app, Context& context, Action& action) {
  static std::string hex;
  auto* raw = app.add_subcommand("raw", "Send a payload as it stands and show the whole reply");
  raw->add_option("HEX", hex, "protocol byte, task id, command, parameters, e.g. 784601")
      ->required();
  RunWithTerminal(raw, context, action, [&context](const Session& s) {
    std::vector<uint8_t> payload;
    // An empty payload is refused here too, under the same message, so DirectIo gets at least one
    // byte.
    if (!ParseHex(hex, payload) || payload.empty()) {
      return context.reporter().UsageFailure("HEX must be whole bytes of hex digits");
    }
    std::vector<uint8_t> reply;
    std::error_code result = s.DirectIo(payload, reply);
    Record record;
    if (!reply.empty()) record.Hex("reply", reply);  // also an unexpected reply
    // Calls Failure directly because Report would drop the record on an error, and the bytes that
    // did come back are what the user needs to see.
    if (result) return context.reporter().Failure("direct I/O", result.value(), record);
    return context.Report("direct I/O", result, record);
  });
}

// A lookup that needs no device, so it sets its own callback instead of RunWithTerminal and works
// without a link chosen.
void AddErrorTextCommand(CLI::App& app, Context& context, Action& action) {
  static std::string codeText;
  auto* errorText = app.add_subcommand("error-text", "The status text of a result code");
  errorText->add_option("CODE", codeText, "decimal, or hex with 0x")->required();
  errorText->callback([&context, &action] {
    action = [&context] {
      char* end = nullptr;
      // Base 0 lets both "16" and "0x10" name code 16. The test below refuses text without digits
      // and text with anything after them.
      long code = std::strtol(codeText.c_str(), &end, 0);
      if (end == codeText.c_str() || *end != '\0') {
        return context.reporter().UsageFailure("CODE must be a number");
      }
      // Zeroed first, so text is an empty string if the lookup writes nothing.
      char text[128] = {};
      bool known = Zarqo_comErrorCodeScript(static_cast<int>(code), text) == 1;
      Record record;
      if (context.reporter().json()) {
        record.Number("code", code).Bool("known", known).Text("text", text);
      } else {
        record.Text(std::to_string(code), text);
      }
      context.reporter().Success(record);
      // The lookup itself succeeded even when the code is unknown, so the status is 0; JSON output
      // tells the two apart through "known".
      return 0;
    };
  });
}

}  // namespace

// The order of these calls is the order in which the commands appear in the help.
void AddDeviceCommands(CLI::App& app, Context& context, Action& action) {
  AddIdentityCommands(app, context, action);
  AddActionCommands(app, context, action);
  AddRawCommand(app, context, action);
  AddErrorTextCommand(app, context, action);
}

}  // namespace zarqo::cli
