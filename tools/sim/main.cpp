// zarqo-sim: the terminal simulator on a pseudo-terminal, driven by control
// commands on stdin (see control.h) and, with --web, from a page in a browser
// (web/web_front_end.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "com_claim.h"
#include "control.h"
#include "pty_transport.h"
#include "public_key.h"
#include "replay.h"
#include "terminal.h"

#if ZARQO_SIM_WEB
#include "web_front_end.h"
#endif

namespace {

// The COM symlink to remove when a signal ends the simulator (unlink and
// _exit are async-signal-safe).
char symlinkToRemove[4096];

void StopOnSignal(int) {
  if (symlinkToRemove[0] != '\0') unlink(symlinkToRemove);
  _exit(0);
}

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: zarqo-sim --serial [--link-com N --com-dir DIR] [--trace [--trace-data]]\n"
               "                 [--public-key FILE] [--replay RECORDING [--fast]]\n"
               "                 [--web [ADDRESS:]PORT]\n"
               "  --trace: every frame on stderr, card data, PIN-pad data and APDU bytes masked;\n"
               "  --trace-data: all of it in full (test cards only).\n"
               "  FILE: a PEM public key (zarqo-keytool public), or two lines of hex, n and e.\n"
               "  RECORDING: a session recorded by `zarqo tap --record`, answered from in\n"
               "  order with its timing (--fast: at once).\n"
               "  --web: serve the terminal's page on PORT (0: a free one) of ADDRESS\n"
               "  (default 127.0.0.1); its address is printed once it listens.\n"
               "  Control commands on stdin: swipe, pin complete, pin cancel-key, card,\n"
               "  fault, serial, send, frame, status, quit.\n");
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

}  // namespace

int main(int argc, char** argv) {
  bool serial = false;
  bool trace = false;
  bool traceData = false;
  int linkCom = 0;
  std::string comDir;
  std::string publicKey;
  std::string web;
  bool webRequested = false;
  std::string replayPath;
  bool fast = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "--serial") {
      serial = true;
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--trace-data") {
      traceData = true;
    } else if (arg == "--link-com" && hasValue) {
      linkCom = std::atoi(argv[++i]);
    } else if (arg == "--com-dir" && hasValue) {
      comDir = argv[++i];
    } else if (arg == "--replay" && hasValue) {
      replayPath = argv[++i];
    } else if (arg == "--fast") {
      fast = true;
    } else if (arg == "--public-key" && hasValue) {
      publicKey = argv[++i];
    } else if (arg == "--web" && hasValue) {
      web = argv[++i];
      webRequested = true;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (fast && replayPath.empty()) {
    Usage(stderr);
    return 2;
  }
  if (!serial || (linkCom != 0 && (linkCom < 1 || linkCom > 100 || comDir.empty()))) {
    Usage(stderr);
    return 2;
  }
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
  signal(SIGPIPE, SIG_IGN);

  zarqo::sim::TerminalSimulator terminal;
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
      Usage(stderr);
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
  if (linkCom != 0) {
    const std::string link = comDir + "/COM" + std::to_string(linkCom);
    if (!transport.CreateSymlink(link)) {
      const std::string advice = zarqo::sim::ComFolderAdvice(link);
      std::fprintf(stderr, "zarqo-sim: cannot create %s (%s)\n", link.c_str(),
                   advice.empty() ? "taken?" : advice.c_str());
      return 1;
    }
    std::printf("%s\n", link.c_str());
    std::snprintf(symlinkToRemove, sizeof symlinkToRemove, "%s", link.c_str());
  }
#if ZARQO_SIM_WEB
  if (pageShown != nullptr) std::printf("%s\n", page.Url().c_str());
#endif
  signal(SIGINT, StopOnSignal);
  signal(SIGTERM, StopOnSignal);
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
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
    if (result.quit) break;
  }
  // With the page open, the end of stdin does not end the simulator: the
  // page drives it until a signal (or quit) does.
  if (pageShown != nullptr && std::cin.eof()) {
    for (;;) pause();
  }
  terminal.SetTrace(nullptr);
  transport.Stop();
  return 0;
}
