#include "options.h"

#include <cstdio>
#include <cstdlib>

#include "zarqo_config.h"

namespace zarqo::sim {
namespace {

// A COM port number, 1 to 100, and nothing after it.
bool ParseComNumber(const std::string& text, int& number) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  number = std::atoi(text.c_str());
  return number >= 1 && number <= 100;
}

}  // namespace

bool ParseSimulatorOptions(int argc, const char* const* argv, SimulatorOptions& options,
                           std::string& error) {
  struct Flag {
    const char* name;
    bool SimulatorOptions::*field;
  };
  static const Flag kFlags[] = {
      {"--help", &SimulatorOptions::help},
      {"--version", &SimulatorOptions::version},
      {"--unattended", &SimulatorOptions::unattended},
      {"--serial", &SimulatorOptions::serial},
      {"--trace", &SimulatorOptions::trace},
      {"--trace-data", &SimulatorOptions::traceData},
      {"--fast", &SimulatorOptions::fast},
  };
  struct Valued {
    const char* name;
    std::string SimulatorOptions::*field;
    const char* what;
  };
  static const Valued kValued[] = {
      {"--com-dir", &SimulatorOptions::comDir, "a folder"},
      {"--replay", &SimulatorOptions::replayPath, "a recording's file"},
      {"--public-key", &SimulatorOptions::publicKey, "a key file"},
      {"--web", &SimulatorOptions::web, "[ADDRESS:]PORT"},
      {"--line", &SimulatorOptions::line, "the line's settings (as the line command takes them)"},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool known = false;
    for (const Flag& flag : kFlags) {
      if (arg != flag.name) continue;
      options.*flag.field = true;
      known = true;
    }
    if (known) continue;
    const bool linkCom = arg == "--link-com";
    const Valued* valued = nullptr;
    for (const Valued& candidate : kValued) {
      if (arg == candidate.name) valued = &candidate;
    }
    if (!linkCom && valued == nullptr) {
      error = arg.rfind("-", 0) == 0 ? "unknown option '" + arg + "'"
                                     : "unexpected argument '" + arg + "'";
      return false;
    }
    if (i + 1 >= argc) {
      error = arg + " needs " + (linkCom ? "a COM port number (1 to 100)" : valued->what);
      return false;
    }
    const std::string value = argv[++i];
    if (linkCom) {
      if (!ParseComNumber(value, options.linkCom)) {
        error = "--link-com takes a COM port number from 1 to 100, not '" + value + "'";
        return false;
      }
    } else {
      std::string& field = options.*valued->field;
      // --line may be given more than once; its words add up.
      field = valued->field == &SimulatorOptions::line && !field.empty() ? field + " " + value : value;
      if (valued->field == &SimulatorOptions::web) options.webRequested = true;
    }
  }
  if (options.help || options.version) return true;
  if (!options.serial) {
    error = "--serial is required (the terminal is served on a pseudo-terminal)";
    return false;
  }
  if (options.fast && options.replayPath.empty()) {
    error = "--fast applies to --replay RECORDING only";
    return false;
  }
  return true;
}

std::string ComLinkPath(const SimulatorOptions& options) {
  if (!options.comDir.empty()) return options.comDir + "/COM" + std::to_string(options.linkCom);
  char path[4096];
  std::snprintf(path, sizeof path, ZARQO_COM_DEVICE_FORMAT, options.linkCom);
  return path;
}

}  // namespace zarqo::sim
