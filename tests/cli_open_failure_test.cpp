// Why `zarqo` could not open a COM port, one row per cause it can tell: the
// tool runs as users run it, and each failure keeps exit status 1 and result
// 3 while naming its cause on stderr (and in the JSON record).
#if defined(ZARQO_CLI_PATH) && defined(ZARQO_TESTS_HAVE_JSON)

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/open_failure_causes.h"
#include "support/ordinary_user.h"

namespace {

// Runs the tool as a child process and judges it by its exit status, its stderr text and the JSON
// record on its stdout. RunInfo forks, drains both pipes until they close or a minute passes, and
// returns a ToolRun to either test. The first test checks serial ports in a callback that gets a
// cause and its arranged port; the second passes port 0 to take the USB path.
constexpr uid_t kOrdinaryUser = zarqo::test::kOrdinaryUserId;

// A status of -1 means that the pipes could not be made or that the tool did not exit by itself,
// for example when a signal killed it.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `zarqo --json --serial PORT info` (`--hid` for port 0), as user when
// given (and root runs us).
ToolRun RunInfo(int port, bool asOrdinaryUser) {
  int out[2], err[2];
  ToolRun run;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    // The groups go first: after setuid the process is no longer root and could not change them.
    if (asOrdinaryUser && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kOrdinaryUser) != 0 || setuid(kOrdinaryUser) != 0)) {
      _exit(120);
    }
    const std::string portText = std::to_string(port);
    if (port == 0) {
      execl(ZARQO_CLI_PATH, ZARQO_CLI_PATH, "--json", "--hid", "info", static_cast<char*>(nullptr));
    } else {
      execl(ZARQO_CLI_PATH, ZARQO_CLI_PATH, "--json", "--serial", portText.c_str(), "info",
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and the loop would run
  // to its deadline.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd entries[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The short timeout brings the loop back to check the deadline even when the tool stays
    // silent.
    if (poll(entries, 2, 100) <= 0) continue;
    for (pollfd& entry : entries) {
      if (entry.fd < 0 || entry.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(entry.fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(entry.fd);
        // poll skips negative descriptors, so a closed stream is not polled again or closed twice.
        entry.fd = -1;
        --open;
      } else {
        (entry.fd == out[0] ? run.out : run.err).append(buffer, static_cast<size_t>(got));
      }
    }
  }
  for (pollfd& entry : entries) {
    if (entry.fd >= 0) close(entry.fd);
  }
  int raw = 0;
  // A stream still open here means the deadline passed; without the kill, waitpid could block for
  // ever.
  if (open > 0) kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(CliOpenFailure, NamesEachCauseItCanTellAndKeepsExitStatusOne) {
  const std::string rowsLeftOut = zarqo::test::CheckEachOpenFailureCause(
      ZARQO_CLI_PATH, [&](const zarqo::test::OpenFailureCause& cause,
                          const zarqo::test::ArrangedOpenFailure& arranged) {
        SCOPED_TRACE(cause.name);
        // A failed ASSERT returns from this lambda only, so it ends the row, not the whole test.
        ASSERT_GT(arranged.port(), 0);
        const ToolRun run = RunInfo(arranged.port(), cause.asOrdinaryUser);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("result 3 "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(cause.said), std::string::npos) << run.err;
        // With exceptions off, bad JSON gives a discarded value, which the next check reports
        // along with the output.
        const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(record.is_object()) << run.out;
        EXPECT_EQ(record.value("code", 0), 3);
        EXPECT_NE(record.value("cause", "").find(cause.said), std::string::npos) << run.out;
        if (!arranged.groupToJoin().empty()) {
          EXPECT_NE(run.err.find("join the group " + arranged.groupToJoin()), std::string::npos)
              << run.err;
        }
      });
  if (!rowsLeftOut.empty()) {
    GTEST_SKIP() << "left out (" << rowsLeftOut << "): uid " << kOrdinaryUser << " cannot reach "
                 << ZARQO_CLI_PATH << "; build in a folder every user can enter";
  }
}

// No hidraw device at all (no USB here): the tool says the USB terminal is
// not connected, with the build's ids.
TEST(CliOpenFailure, NamesAMissingUsbTerminal) {
  size_t nodes = 0;
  if (DIR* folder = opendir("/sys/class/hidraw")) {
    // Names starting with a dot are not counted, which leaves out "." and ".."; a missing folder
    // leaves the count at 0.
    for (dirent* entry; (entry = readdir(folder)) != nullptr;) nodes += entry->d_name[0] != '.';
    closedir(folder);
  }
  if (nodes > 0) GTEST_SKIP() << "this machine has hidraw devices";
  const ToolRun run = RunInfo(0, false);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("result 3 "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zarqo: no USB terminal (vendor "), std::string::npos) << run.err;
  const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << run.out;
  // Position 0 means the cause starts with this text, without the "zarqo: " prefix that stderr
  // carries.
  EXPECT_EQ(record.value("cause", "").find("no USB terminal (vendor "), 0u) << run.out;
}

}  // namespace

#endif
