// Why `zarqo` could not open a COM port, one row per cause it can tell: the
// tool runs as users run it, and each failure keeps exit status 1 and result
// 3 while naming its cause on stderr (and in the JSON record).
#if defined(ZARQO_CLI_PATH) && defined(ZARQO_TESTS_HAVE_JSON)

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "com_claim.h"
#include "pty_transport.h"
#include "support/ordinary_user.h"
#include "terminal.h"

namespace {

using zarqo::sim::ComClaim;
using zarqo::sim::Fault;
using zarqo::sim::PtyTransport;
using zarqo::sim::TerminalSimulator;

constexpr uid_t kOrdinaryUser = 65534;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `zarqo --json --serial PORT info`, as user when given (and root runs us).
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
    if (asOrdinaryUser && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kOrdinaryUser) != 0 || setuid(kOrdinaryUser) != 0)) {
      _exit(120);
    }
    const std::string portText = std::to_string(port);
    execl(ZARQO_CLI_PATH, ZARQO_CLI_PATH, "--json", "--serial", portText.c_str(), "info",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd entries[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(entries, 2, 100) <= 0) continue;
    for (pollfd& entry : entries) {
      if (entry.fd < 0 || entry.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(entry.fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(entry.fd);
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
  if (open > 0) kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// A COM number of the build's folder held for the test, linked to target.
int ClaimPort(ComClaim& claim, const std::string& target) {
  return zarqo::sim::ClaimFreeComPort(
      claim, [](int n) { return ZARQO_TEST_COM_DIR "COM" + std::to_string(n); }, target);
}

// One way an open fails: set up while the returned object lives.
struct Cause {
  const char* name;
  const char* said;  // what the tool's explanation must contain
  bool asOrdinaryUser;
  // Makes COM port `port` fail this way; holds what it needs in keep.
  std::function<int(ComClaim& claim, std::shared_ptr<void>& keep)> arrange;
};

// A simulator on a pty, as zarqo-sim serves one.
struct ServedPty {
  TerminalSimulator terminal;
  PtyTransport transport{terminal};
};

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

TEST(CliOpenFailure, NamesEachCauseItCanTellAndKeepsExitStatusOne) {
  const std::string gone = "/tmp/zarqo-gone-" + std::to_string(getpid());
  const gid_t dialout = getgrnam("dialout") != nullptr ? getgrnam("dialout")->gr_gid : 0;
  const Cause causes[] = {
      {"no link", "there is no", false,
       [](ComClaim& claim, std::shared_ptr<void>&) {
         const int port = ClaimPort(claim, "/dev/null");
         unlink(claim.linkPath().c_str());  // the number stays ours, with nothing linked
         return port;
       }},
      {"dangling link", "which is not there", false,
       [&gone](ComClaim& claim, std::shared_ptr<void>&) { return ClaimPort(claim, gone); }},
      {"permission", "no permission to open", true,
       [dialout](ComClaim& claim, std::shared_ptr<void>& keep) {
         auto served = std::make_shared<ServedPty>();
         keep = served;
         if (!served->transport.Start()) return 0;
         const std::string pty = served->transport.SlavePath();
         // An adapter as udev leaves it: root's, read-write for its group.
         if (geteuid() == 0) {
           if (chown(pty.c_str(), 0, dialout) != 0 || chmod(pty.c_str(), 0660) != 0) return 0;
         } else if (chmod(pty.c_str(), 0) != 0) {
           return 0;
         }
         return ClaimPort(claim, pty);
       }},
      {"held by another process", "is held by another process", false,
       [](ComClaim& claim, std::shared_ptr<void>& keep) {
         auto served = std::make_shared<ServedPty>();
         keep = served;
         if (!served->transport.Start()) return 0;
         const int holder = open(served->transport.SlavePath().c_str(), O_RDWR | O_NOCTTY);
         if (holder < 0 || flock(holder, LOCK_EX | LOCK_NB) != 0) return 0;
         keep = std::shared_ptr<void>(served.get(), [served, holder](void*) { close(holder); });
         return ClaimPort(claim, served->transport.SlavePath());
       }},
      {"no answer", "no answer from the terminal", false,
       [](ComClaim& claim, std::shared_ptr<void>& keep) {
         auto served = std::make_shared<ServedPty>();
         keep = served;
         if (!served->transport.Start()) return 0;
         served->terminal.SetFault({Fault::Kind::kSilent});
         return ClaimPort(claim, served->transport.SlavePath());
       }},
  };
  const bool userReachesTheBuild =
      geteuid() != 0 || zarqo::test::UserCanExecute(kOrdinaryUser, ZARQO_CLI_PATH);
  std::string rowsLeftOut;
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    if (cause.asOrdinaryUser && !userReachesTheBuild) {
      rowsLeftOut += std::string(rowsLeftOut.empty() ? "" : ", ") + cause.name;
      continue;
    }
    ComClaim claim;
    std::shared_ptr<void> keep;
    const int port = cause.arrange(claim, keep);
    ASSERT_GT(port, 0);
    const ToolRun run = RunInfo(port, cause.asOrdinaryUser);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("result 3 "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(cause.said), std::string::npos) << run.err;
    const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << run.out;
    EXPECT_EQ(record.value("code", 0), 3);
    EXPECT_NE(record.value("cause", "").find(cause.said), std::string::npos) << run.out;
    if (std::string(cause.name) == "permission" && geteuid() == 0) {
      EXPECT_NE(run.err.find("join the group " + GroupName(dialout)), std::string::npos) << run.err;
    }
  }
  if (!rowsLeftOut.empty()) {
    GTEST_SKIP() << "left out (" << rowsLeftOut << "): uid " << kOrdinaryUser << " cannot reach "
                 << ZARQO_CLI_PATH << "; build in a folder every user can enter";
  }
}

}  // namespace

#endif
