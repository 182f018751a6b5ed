// What every subcommand of the zarqo tool shares: the global options, the
// printer and the terminal session, opened on the link the options name.
#pragma once

#include <string>

#include "cli_events.h"
#include "cli_output.h"
#include "zarqo/zarqo.hpp"

namespace zarqo::cli {

struct GlobalOptions {
  int serialPort = 0;  // COM port number; 0 when --serial was not given
  bool hid = false;
  int timeoutSeconds = 0;  // 0 keeps the library's default
  bool json = false;
  bool showCardData = false;  // swipes and PIN-pad results in full: test cards only
};

class Context {
 public:
  GlobalOptions options;

  const Reporter& reporter() const { return reporter_; }
  CardData cardData() const { return options.showCardData ? CardData::kShown : CardData::kMasked; }
  void UseJson(bool json) { reporter_ = Reporter(json); }

  // Opens the terminal on the chosen link. False, with exitCode set and the
  // failure printed, when no link was chosen or it cannot be opened.
  bool OpenTerminal(int& exitCode);
  const Session& session() const { return session_; }
  Session& session() { return session_; }
  // What the connection watch of the long waits looks at: this build's COM
  // folder and USB ids.
  WatchOptions ConnectionWatchOptions() const;
  // The device path COM port --serial N maps to.
  std::string SerialDevice() const;
  void CloseTerminal() { session_.Close(); }

  // Prints a result: the record on success, the code and its text otherwise.
  // Returns the exit status.
  int Report(const std::string& operation, std::error_code result, const Record& record) const;
  // With --json, one line for a call that succeeded while a wait goes on
  // (an entry started, listening switched off), so that a script knows
  // when the terminal is ready for the person. Nothing in text mode.
  void Progress(const std::string& operation, const std::string& event) const;

 private:
  Reporter reporter_{false};
  Session session_;
};

}  // namespace zarqo::cli
