// zarqo-sim: the terminal simulator on a pseudo-terminal, driven by control
// commands on stdin (see control.h) and, with --web, from a page in a browser
// (web/web_front_end.h). Without a terminal on stdin it runs until a signal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "com_claim.h"
#include "control.h"
#include "options.h"
#include "pty_transport.h"
#include "public_key.h"
#include "replay.h"
#include "terminal.h"
#include "zarqo_config.h"

#if ZARQO_SIM_WEB
#include "web_front_end.h"
#endif

namespace {

// SIGTERM and SIGINT end the main loop through this pipe, so that the
// simulator stops its link and releases its COM claim before it exits.
int signalPipe[2] = {-1, -1};

void NoteSignal(int) {
  const int saved = errno;
  (void)!write(signalPipe[1], "x", 1);
  errno = saved;
}

// Started with a standard descriptor closed, the pty opened later would take
// its number and be read as control input or written as output.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

enum class ControlInput {
  kTerminal,  // a person types commands; Ctrl-D or quit ends the simulator
  kPipe,      // a script writes them; when it stops, the simulator runs on
  kNone,      // unattended: only a signal ends the simulator
};

// A terminal whose foreground job we are not (`zarqo-sim ... &` in an
// interactive shell) would stop us at the first read (SIGTTIN).
ControlInput ControlInputOf(bool unattended) {
  if (unattended) return ControlInput::kNone;
  if (!isatty(STDIN_FILENO)) return ControlInput::kPipe;
  return tcgetpgrp(STDIN_FILENO) == getpgrp() ? ControlInput::kTerminal : ControlInput::kNone;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: zarqo-sim --serial [--link-com N [--com-dir DIR]] [--trace [--trace-data]]\n"
               "                 [--public-key FILE] [--replay RECORDING [--fast]]\n"
               "                 [--web [ADDRESS:]PORT] [--line SETTINGS] [--unattended]\n"
               "       zarqo-sim --help | --version\n"
               "  --link-com N: link COM port N to the pseudo-terminal, where this build's\n"
               "  library opens it (%s), or as DIR/COMN.\n"
               "  --trace: every frame on stderr, card data, PIN-pad data and APDU bytes masked;\n"
               "  --trace-data: all of it in full (test cards only).\n"
               "  FILE: a PEM public key (zarqo-keytool public), or two lines of hex, n and e.\n"
               "  SETTINGS: the line's pacing, as the control command `line` takes them:\n"
               "  on|off, serial BAUD|port, adapter MS|off, hid MS (default: on, serial port,\n"
               "  adapter off, hid 1).\n"
               "  RECORDING: a session recorded by `zarqo tap --record`, answered from in\n"
               "  order with its timing (--fast: at once).\n"
               "  --web: serve the terminal's page on PORT (0: a free one) of ADDRESS\n"
               "  (default 127.0.0.1); its address is printed once it listens.\n"
               "  --unattended: read no control commands; run until SIGTERM or SIGINT (also\n"
               "  when standard input is not a terminal and has ended, or the simulator\n"
               "  runs in the background of a shell).\n"
               "  Control commands on stdin (help lists them): swipe, pin complete,\n"
               "  pin cancel-key, card, fault, serial, unplug, replug, hangup, reboot, send,\n"
               "  frame, status, help, quit.\n",
               ZARQO_COM_DEVICE_FORMAT);
}

bool LoadPublicKey(const std::string& path, zarqo::sim::TerminalSimulator& terminal) {
  zarqo::sim::Bytes modulus;
  zarqo::sim::Bytes exponent;
  if (!zarqo::sim::LoadPublicKeyFile(path, modulus, exponent)) return false;
  terminal.SetPublicKey(modulus, exponent);
  return true;
}

std::unique_ptr<zarqo::sim::ReplayTerminal> LoadReplay(const std::string& path, bool fast) {
  std::ifstream in(path);
  std::vector<zarqo::sim::RecordedEvent> events;
  std::string error = "cannot open it";
  if (!in || !zarqo::sim::ReadRecording(in, events, &error)) {
    std::fprintf(stderr, "zarqo-sim: %s: %s\n", path.c_str(), error.c_str());
    return nullptr;
  }
  return std::make_unique<zarqo::sim::ReplayTerminal>(
      std::move(events), fast,
      [](const std::string& line) { std::fprintf(stderr, "zarqo-sim: %s\n", line.c_str()); });
}

// A replay has no person at the terminal: only quit is taken.
zarqo::sim::ControlResult ReplayControl(const std::string& line) {
  zarqo::sim::ControlResult result;
  if (line == "quit" || line == "exit") {
    result.quit = true;
  } else if (line.find_first_not_of(' ') != std::string::npos) {
    result.ok = false;
    result.message = "replaying a recording: only quit is taken";
  }
  return result;
}

// Runs control lines from stdin (while it has them) until quit, a signal, or
// the end of a person's terminal input.
void RunUntilStopped(ControlInput input, const std::function<bool(const std::string&)>& runLine) {
  bool reading = input != ControlInput::kNone;
  std::string pending;
  for (;;) {
    pollfd entries[2] = {{signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(entries, reading ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[0].revents != 0) return;
    if (!reading || entries[1].revents == 0) continue;
    char chunk[4096];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (!pending.empty() && !runLine(pending)) return;
      if (input == ControlInput::kTerminal) return;
      reading = false;  // a script's input ended: serve on until a signal
      continue;
    }
    pending.append(chunk, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!runLine(line)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  zarqo::sim::SimulatorOptions options;
  std::string usageError;
  if (!zarqo::sim::ParseSimulatorOptions(argc, argv, options, usageError)) {
    std::fprintf(stderr, "zarqo-sim: %s\nRun 'zarqo-sim --help' for the options.\n",
                 usageError.c_str());
    return 2;
  }
  if (options.help) {
    Usage(stdout);
    return 0;
  }
  if (options.version) {
    std::printf("zarqo-sim %s\n", ZARQO_VERSION);
    return 0;
  }
  const bool trace = options.trace;
  const bool traceData = options.traceData;
  const int linkCom = options.linkCom;
  const std::string& publicKey = options.publicKey;
  const std::string& web = options.web;
  const bool webRequested = options.webRequested;
  const std::string& replayPath = options.replayPath;
  const bool fast = options.fast;
  const bool unattended = options.unattended;
  const std::vector<std::string> lineWords = zarqo::sim::ControlArgumentsOf(options.line).words;
  if (webRequested && !replayPath.empty()) {
    std::fprintf(stderr, "zarqo-sim: the page shows the simulated terminal, not a replay\n");
    return 2;
  }
  if (webRequested && traceData) {
    std::fprintf(stderr,
                 "zarqo-sim: the page never shows card data; --trace-data is for stderr only, "
                 "without --web\n");
    return 2;
  }
  KeepStandardDescriptorsOpen();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);  // a read from a terminal in the background fails instead
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("zarqo-sim: pipe");
    return 1;
  }

  zarqo::sim::TerminalSimulator terminal;
  {
    zarqo::sim::LineModel line = terminal.Line();
    std::string why;
    if (!zarqo::sim::ApplyLineWords(lineWords, line, &why)) {
      std::fprintf(stderr, "zarqo-sim: --line: %s\n", why.c_str());
      return 2;
    }
    terminal.SetLine(line);
  }
  if (!publicKey.empty() && !LoadPublicKey(publicKey, terminal)) {
    std::fprintf(stderr, "zarqo-sim: cannot read the public key from %s\n", publicKey.c_str());
    return 1;
  }
#if ZARQO_SIM_WEB
  zarqo::sim::WebFrontEnd page(terminal);
  std::string webAddress;
  int webPort = 0;
  if (webRequested) {
    std::string why;
    if (!zarqo::sim::ParseWebAddress(web, webAddress, webPort)) {
      std::fprintf(stderr, "zarqo-sim: --web takes [ADDRESS:]PORT, not '%s'\n", web.c_str());
      return 2;
    }
    if (!page.Start(webAddress, webPort, &why)) {
      std::fprintf(stderr, "zarqo-sim: %s\n", why.c_str());
      return 1;
    }
  }
  zarqo::sim::WebFrontEnd* const pageShown = webRequested ? &page : nullptr;
#else
  if (webRequested) {
    std::fprintf(stderr, "zarqo-sim: built without the web page (needs cpp-httplib)\n");
    return 2;
  }
  void* const pageShown = nullptr;
#endif
  if (trace || pageShown != nullptr) {
    terminal.SetTrace(
        [trace, pageShown](const std::string& line) {
          if (trace) std::fprintf(stderr, "%s\n", line.c_str());
#if ZARQO_SIM_WEB
          if (pageShown != nullptr) pageShown->AddTraceLine(line);
#endif
        },
        traceData ? zarqo::sim::TraceDetail::kAllData : zarqo::sim::TraceDetail::kHeaders);
  }

  std::unique_ptr<zarqo::sim::ReplayTerminal> replay;
  if (!replayPath.empty()) {
    replay = LoadReplay(replayPath, fast);
    if (!replay) return 2;
  }
  zarqo::sim::PtyTransport transport(replay ? static_cast<zarqo::sim::WirePeer&>(*replay)
                                            : static_cast<zarqo::sim::WirePeer&>(terminal));
  if (!transport.Start()) {
    std::perror("zarqo-sim: openpty");
    return 1;
  }
  std::printf("%s\n", transport.SlavePath().c_str());
  if (!replay) terminal.SetPlugHooks(transport.Hooks());
  if (linkCom != 0) {
    const std::string link = zarqo::sim::ComLinkPath(options);
    std::string why;
    if (!transport.CreateSymlink(link, &why)) {
      // A missing or unwritable COM folder has a fix the user can apply.
      const std::string advice = zarqo::sim::ComFolderAdvice(link);
      std::fprintf(stderr, "zarqo-sim: cannot link %s: %s\n", link.c_str(),
                   advice.empty() ? why.c_str() : advice.c_str());
      return 1;
    }
    std::printf("COM port %d: %s\n", linkCom, link.c_str());
  }
#if ZARQO_SIM_WEB
  if (pageShown != nullptr) {
    page.SetLink(linkCom != 0 ? "COM" + std::to_string(linkCom) + " (" +
                                    zarqo::sim::ComLinkPath(options) + ")"
                              : transport.SlavePath());
  }
#endif
#if ZARQO_SIM_WEB
  if (pageShown != nullptr) std::printf("%s\n", page.Url().c_str());
#endif
  struct sigaction stop = {};
  stop.sa_handler = NoteSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  std::fflush(stdout);

  const ControlInput input = ControlInputOf(unattended);
  auto runLine = [&](const std::string& line) {
    const zarqo::sim::ControlResult result =
        replay ? ReplayControl(line) : zarqo::sim::RunControlCommand(terminal, line);
    if (!result.message.empty()) {
      std::fprintf(result.ok ? stdout : stderr, "%s%s", result.message.c_str(),
                   result.message.back() == '\n' ? "" : "\n");
    }
    std::fflush(stdout);
#if ZARQO_SIM_WEB
    if (pageShown != nullptr) pageShown->StateChanged();
#endif
    return !result.quit;
  };
  RunUntilStopped(input, runLine);
  terminal.SetTrace(nullptr);
  terminal.SetPlugHooks({});
  transport.Stop();  // removes the link, then gives the COM number up
  return 0;
}
