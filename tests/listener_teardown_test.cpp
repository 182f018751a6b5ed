// An application that ends while a callback is inside the library: it
// returns from main, or unloads the library, while its swipe callback calls
// Zarqo_comGetFirmwareVersion; or the callback unloads the library itself. A
// separate process (tests/apps/) on the real shared library, its COM port
// linked to the simulator's pty here; it must exit with 0, and the
// callback's calls must have turned to 3 (or its unloading succeeded).
#if defined(ZARQO_EXIT_DURING_CALLBACK_PATH)

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_com_link.h"
#include "pty_transport.h"
#include "terminal.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);

// The program with stdout and stderr on one pipe.
class AppProcess {
 public:
  explicit AppProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(ZARQO_EXIT_DURING_CALLBACK_PATH)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~AppProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads the output until it holds text; false at the deadline or when the
  // program closed its output first.
  bool WaitForOutput(const std::string& text) {
    const auto end = Clock::now() + kDeadline;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[1024];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The wait status once the program has ended (its output read to the
  // end); killed and -1 at the deadline.
  int Wait() {
    WaitForOutput(std::string(1, '\0'));  // to the end of the output
    const auto end = Clock::now() + kDeadline;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      usleep(10000);
    }
    ended_ = true;
    return status;
  }

  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

std::string Describe(int status) {
  if (status == -1) return "did not end";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

class ListenerTeardown : public ::testing::TestWithParam<const char*> {};

// Every run: the program ends cleanly, and the callback saw 3.
TEST_P(ListenerTeardown, AnApplicationEndingDuringACallbackExitsCleanly) {
  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    sim::TerminalSimulator terminal;
    sim::PtyTransport transport(terminal);
    ASSERT_TRUE(transport.Start());
    const int port = LinkFreeComPort(transport);
    ASSERT_NE(port, 0);

    AppProcess app({ZARQO_SHARED_LIBRARY_PATH, std::to_string(port), GetParam()});
    ASSERT_TRUE(app.WaitForOutput("listening\n")) << app.Output();
    ASSERT_TRUE(terminal.Swipe(sim::Bytes{'z', '1', '2', '='}));
    const int status = app.Wait();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << Describe(status) << "; output: " << app.Output();
    const bool inCallback = std::string(GetParam()) == "dlclose-in-callback";
    EXPECT_NE(app.Output().find(inCallback ? "callback unloaded\n" : "callback saw 3\n"),
              std::string::npos)
        << app.Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ListenerTeardown,
                         ::testing::Values("return", "dlclose", "dlclose-in-callback"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string mode = info.param;
                           if (mode == "return") return std::string("ReturnFromMain");
                           return std::string(mode == "dlclose" ? "Dlclose" : "DlcloseInCallback");
                         });

}  // namespace
}  // namespace zarqo

#endif  // ZARQO_EXIT_DURING_CALLBACK_PATH
