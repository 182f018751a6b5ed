// zarqo-sim as a developer runs it: a process of its own, in the background
// with no standard input, used by applications that come and go, stopped by a
// signal; and two ordinary users taking turns on the COM numbers of a shared
// folder.
#ifdef ZARQO_SIM_PATH

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "com_claim.h"
#include "support/ordinary_user.h"
#include "support/shared_library.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDeadlineMs = 30000;
// Two users with no other rights: the ordinary users of the machine when the
// test runs as root; otherwise the test's own user plays both.
constexpr uid_t kFirstUser = 65534;
constexpr uid_t kSecondUser = 65533;

bool Root() {
  return geteuid() == 0;
}

// In a child: becomes an ordinary user (when root), with no extra groups.
void BecomeUser(uid_t user) {
  if (!Root()) return;
  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(120);
}

// A folder in /tmp that every user may create links in, as /dev/zarqo is for
// its group: owned by root and sticky when root runs the test.
std::string SharedFolder(const char* name) {
  std::string folder = std::string("/tmp/zarqo-") + name + "-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return "";
  if (Root()) chmod(folder.c_str(), 01777);
  return folder;
}

void RemoveFolder(const std::string& folder) {
  const std::string command = "rm -rf '" + folder + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Reads one line from fd within the deadline; empty when none came.
std::string ReadLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The simulator started as a shell's `zarqo-sim ... <&- &` would be: its own
// process group, standard input closed, run as user.
struct Simulator {
  Simulator(uid_t user, const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      close(STDIN_FILENO);
      BecomeUser(user);
      std::vector<char*> argv{const_cast<char*>(ZARQO_SIM_PATH)};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(ZARQO_SIM_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    output = out[0];
  }
  ~Simulator() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      Wait();
    }
    if (output >= 0) close(output);
  }
  // The exit status, -1 when it did not end within the deadline.
  int Wait() {
    for (int waited = 0; status < 0 && waited < kDeadlineMs; waited += 10) {
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      usleep(10000);
    }
    return status;
  }
  bool Running() {
    int raw = 0;
    return waitpid(pid, &raw, WNOHANG) == 0;
  }

  pid_t pid = -1;
  int output = -1;
  int status = -1;
};

// Runs body in a child as user; its exit status (0 for success).
template <typename Body>
int AsUser(uid_t user, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    BecomeUser(user);
    _exit(body());
  }
  int raw = 0;
  waitpid(child, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Opens COM port with the shared library and reads the firmware version:
// 0 when both succeed, 1 when the open fails, 2 when the command does.
int OpenAndAsk(int port, bool close) {
  zarqo::test::SharedLibrary library;
  if (!library.loaded()) return 3;
  if (library.Open(1, port) != 1) return 1;
  char version[64] = {};
  const int answer = library.comGetFirmwareVersion(version);
  if (close) library.Close();
  return answer == 0 ? 0 : 2;
}

// The simulator and the applications run as ordinary users when root runs
// the tests; they must be able to reach the build.
bool UsersReachTheBuild() {
  return !Root() || (zarqo::test::UserCanExecute(kFirstUser, ZARQO_SIM_PATH) &&
                     zarqo::test::UserCanExecute(kSecondUser, ZARQO_SIM_PATH));
}

constexpr const char* kBuildOutOfReach =
    "the ordinary users cannot reach the build (build in a folder every user can enter): ";

TEST(SimulatorProcess, ServesInTheBackgroundAcrossAKilledClientUntilSigterm) {
  if (!UsersReachTheBuild()) GTEST_SKIP() << kBuildOutOfReach << ZARQO_SIM_PATH;
  const std::string folder = SharedFolder("unattended");
  ASSERT_FALSE(folder.empty());
  Simulator simulator(kFirstUser, {"--serial", "--link-com", "1", "--com-dir", folder});
  const std::string pty = ReadLine(simulator.output);
  const std::string labelled = ReadLine(simulator.output);
  ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
  EXPECT_EQ(labelled, "COM port 1: " + folder + "/COM1");
  usleep(300000);  // with its input closed, the simulator used to end here
  ASSERT_TRUE(simulator.Running());

  // The library's COM port in the build's folder leads to the simulator.
  zarqo::sim::ComClaim comLink;
  const int port = zarqo::sim::ClaimFreeComPort(
      comLink, [](int n) { return ZARQO_TEST_COM_DIR "COM" + std::to_string(n); }, pty);
  ASSERT_GT(port, 0);

  // An application that dies holding the port, without Zarqo_Close.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t application = fork();
  if (application == 0) {
    BecomeUser(kFirstUser);
    zarqo::test::SharedLibrary library;
    const char opened = library.loaded() && library.Open(1, port) == 1 ? 'y' : 'n';
    (void)!write(ready[1], &opened, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char opened = 0;
  pollfd entry{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, kDeadlineMs), 1);
  ASSERT_EQ(read(ready[0], &opened, 1), 1);
  close(ready[0]);
  EXPECT_EQ(opened, 'y');
  kill(application, SIGKILL);
  waitpid(application, nullptr, 0);

  // The same user opens it again, not held off by the dead one's exclusive
  // flag (root would pass that flag anyway), and then once more after a
  // Close.
  int again = 1;
  for (int attempt = 0; attempt < 50 && again == 1; ++attempt) {
    again = AsUser(kFirstUser, [port] { return OpenAndAsk(port, true); });
    if (again == 1) usleep(100000);  // the simulator learns of the close at once, not instantly
  }
  EXPECT_EQ(again, 0);
  EXPECT_EQ(AsUser(kFirstUser, [port] { return OpenAndAsk(port, true); }), 0);

  kill(simulator.pid, SIGTERM);
  EXPECT_EQ(simulator.Wait(), 0);
  struct stat status;
  EXPECT_NE(lstat((folder + "/COM1").c_str(), &status), 0) << "the link outlived the simulator";
  comLink.Release();
  RemoveFolder(folder);
}

TEST(SimulatorProcess, StdinOfAScriptThatEndsLeavesItServingAndSigintEndsIt) {
  int input[2], out[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(input[1]);
    execl(ZARQO_SIM_PATH, ZARQO_SIM_PATH, "--serial", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(out[1]);
  const std::string script = "card insert\nhelp\nstatus\n";
  ASSERT_EQ(write(input[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(input[1]);
  std::string seen;
  for (std::string line = ReadLine(out[0]); !line.empty(); line = ReadLine(out[0])) {
    seen += line + "\n";
    if (line.rfind("card", 0) == 0) break;  // the status report's card line
  }
  EXPECT_NE(seen.find("help"), std::string::npos) << seen;
  EXPECT_NE(seen.find("inserted"), std::string::npos) << seen;
  usleep(300000);
  int raw = 0;
  EXPECT_EQ(waitpid(pid, &raw, WNOHANG), 0) << "the simulator ended with its input";
  kill(pid, SIGINT);
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  close(out[0]);
}

// The cable, as a person at the simulator's prompt pulls it: unplug takes the
// COM link away and hangs the pty up under an application that has it open
// (its calls then find the session closed), replug --new-path brings the
// link back on another pty and says which, and the same application opens
// it again and is answered; reboot keeps it silent for a while.
TEST(SimulatorProcess, UnplugReplugAndRebootFromItsControlInput) {
  const std::string folder = SharedFolder("plug");
  ASSERT_FALSE(folder.empty());
  int input[2], out[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(input[1]);
    execl(ZARQO_SIM_PATH, ZARQO_SIM_PATH, "--serial", "--link-com", "1", "--com-dir",
          folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(out[1]);
  const auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const std::string firstPty = ReadLine(out[0]);
  ASSERT_EQ(ReadLine(out[0]), "COM port 1: " + folder + "/COM1");
  const std::string link = folder + "/COM1";
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), firstPty);

  // The simulator's COM folder is not the library's: the application opens
  // the pty through a COM link of the test's own that follows the simulator's.
  zarqo::sim::ComClaim application;
  const int port = zarqo::sim::ClaimFreeComPort(
      application, [](int n) { return ZARQO_TEST_COM_DIR "COM" + std::to_string(n); }, firstPty);
  ASSERT_NE(port, 0);
  zarqo::test::SharedLibrary library;
  ASSERT_TRUE(library.loaded());
  ASSERT_EQ(library.Open(1, port), 1);
  char version[64] = {};
  EXPECT_EQ(library.comGetFirmwareVersion(version), 0);

  send("unplug");
  send("status");
  for (std::string line = ReadLine(out[0]); !line.empty(); line = ReadLine(out[0])) {
    if (line.rfind("frames received", 0) == 0) break;
  }
  struct stat status;
  EXPECT_NE(lstat(link.c_str(), &status), 0) << "the COM link outlived the unplug";
  const int gone = library.comGetFirmwareVersion(version);
  EXPECT_TRUE(gone == 1 || gone == 3) << gone;
  EXPECT_EQ(library.comGetFirmwareVersion(version), 3);

  send("replug --new-path");
  const std::string plugged = ReadLine(out[0]);
  ASSERT_EQ(plugged.rfind("plugged in: ", 0), 0u) << plugged;
  const std::string secondPty = plugged.substr(std::strlen("plugged in: "));
  EXPECT_NE(secondPty, firstPty);
  std::memset(target, 0, sizeof target);
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), secondPty);
  ASSERT_TRUE(application.Relink(secondPty));
  library.Close();
  ASSERT_EQ(library.Open(1, port), 1);
  EXPECT_EQ(library.comGetFirmwareVersion(version), 0);

  send("reboot 1500");
  const auto rebooted = std::chrono::steady_clock::now();
  usleep(200000);
  EXPECT_EQ(library.comGetFirmwareVersion(version), 2);  // silent while it starts up
  while (std::chrono::steady_clock::now() - rebooted < 1600ms) usleep(50000);
  EXPECT_EQ(library.comGetFirmwareVersion(version), 0);
  library.Close();

  close(input[1]);
  kill(pid, SIGTERM);
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  close(out[0]);
  RemoveFolder(folder);
}

// One user's simulator on COM3 ends; another user's then takes COM3, though
// the first user's lock file is still there (0644 and theirs, made under a
// umask of 077). A link that a killed simulator left is named with its owner,
// and the next number serves.
TEST(SimulatorProcess, TwoOrdinaryUsersTakeTurnsOnTheSameComNumber) {
  if (!Root()) GTEST_SKIP() << "needs root to act as two users";
  if (!UsersReachTheBuild()) GTEST_SKIP() << kBuildOutOfReach << ZARQO_SIM_PATH;
  const std::string folder = SharedFolder("turns");
  ASSERT_FALSE(folder.empty());
  const std::vector<std::string> onCom3 = {"--serial", "--link-com", "3", "--com-dir", folder};
  for (uid_t user : {kFirstUser, kSecondUser, kFirstUser}) {
    const mode_t mask = umask(077);
    Simulator simulator(user, onCom3);
    umask(mask);
    ReadLine(simulator.output);
    EXPECT_EQ(ReadLine(simulator.output), "COM port 3: " + folder + "/COM3") << "user " << user;
    kill(simulator.pid, SIGTERM);
    EXPECT_EQ(simulator.Wait(), 0);
  }

  // The first user's simulator killed: its link stays and dangles.
  {
    Simulator killed(kFirstUser, onCom3);
    ReadLine(killed.output);
    ASSERT_EQ(ReadLine(killed.output), "COM port 3: " + folder + "/COM3");
    kill(killed.pid, SIGKILL);
    killed.Wait();
  }
  const int refused = AsUser(kSecondUser, [&folder] {
    zarqo::sim::ComClaim claim;
    std::string why;
    if (claim.Claim(folder + "/COM3", "/dev/null", &why)) return 1;
    if (why.find("nobody") == std::string::npos && why.find("65534") == std::string::npos) return 2;
    const int next = zarqo::sim::ClaimFreeComPort(
        claim, [&folder](int n) { return folder + "/COM" + std::to_string(n); }, "/dev/null");
    return next == 1 ? 0 : 3;
  });
  EXPECT_EQ(refused, 0);
  // Its owner clears it by taking the number again.
  Simulator owner(kFirstUser, onCom3);
  ReadLine(owner.output);
  EXPECT_EQ(ReadLine(owner.output), "COM port 3: " + folder + "/COM3");
  kill(owner.pid, SIGTERM);
  EXPECT_EQ(owner.Wait(), 0);
  RemoveFolder(folder);
}

// Runs the simulator to its end with stdin closed; its exit status and
// what it wrote on stderr.
struct Finished {
  int status = -1;
  std::string stderrText;
};

Finished RunToEnd(const std::vector<std::string>& arguments) {
  Finished finished;
  int err[2];
  if (pipe(err) != 0) return finished;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    close(STDIN_FILENO);
    std::vector<char*> argv{const_cast<char*>(ZARQO_SIM_PATH)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(ZARQO_SIM_PATH, argv.data());
    _exit(127);
  }
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  for (char chunk[512]; std::chrono::steady_clock::now() < deadline;) {
    pollfd entry{err[0], POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = read(err[0], chunk, sizeof chunk);
    if (got <= 0) break;
    finished.stderrText.append(chunk, static_cast<size_t>(got));
  }
  close(err[0]);
  int raw = 0;
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);
  finished.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return finished;
}

// A command line that cannot run exits 2 and says what is wrong with it,
// not only how the simulator is used.
TEST(SimulatorProcess, UsageErrorsExit2AndNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    std::string named;
  };
  const Case cases[] = {
      {{"--serial", "--bogus"}, "unknown option '--bogus'"},
      {{"--serial", "extra"}, "unexpected argument 'extra'"},
      {{"--link-com", "5"}, "--serial is required"},
      {{"--serial", "--link-com"}, "--link-com needs a COM port number"},
      {{"--serial", "--link-com", "0"},
       "--link-com takes a COM port number from 1 to 100, not '0'"},
      {{"--serial", "--link-com", "101"},
       "--link-com takes a COM port number from 1 to 100, not '101'"},
      {{"--serial", "--link-com", "5x"},
       "--link-com takes a COM port number from 1 to 100, not '5x'"},
      {{"--serial", "--com-dir"}, "--com-dir needs a folder"},
      {{"--serial", "--fast"}, "--fast applies to --replay"},
  };
  for (const Case& c : cases) {
    const Finished run = RunToEnd(c.arguments);
    std::string line;
    for (const std::string& argument : c.arguments) line += " " + argument;
    EXPECT_EQ(run.status, 2) << line;
    EXPECT_NE(run.stderrText.find("zarqo-sim: " + c.named), std::string::npos)
        << line << ": " << run.stderrText;
  }
}

// Without --com-dir the link goes where this build's library opens COM port
// n, so an installed simulator needs no folder named: an application's
// Zarqo_Open(1, n) reaches it.
TEST(SimulatorProcess, LinkComWithoutAFolderIsWhereTheLibraryLooks) {
  for (int port = 100; port >= 90; --port) {
    Simulator simulator(geteuid(), {"--serial", "--link-com", std::to_string(port)});
    ReadLine(simulator.output);
    const std::string labelled = ReadLine(simulator.output);
    if (labelled.empty()) {
      EXPECT_EQ(simulator.Wait(), 1) << "COM" << port;  // the number is in use by another test
      continue;
    }
    EXPECT_EQ(labelled, "COM port " + std::to_string(port) + ": " ZARQO_TEST_COM_DIR "COM" +
                            std::to_string(port));
    EXPECT_EQ(OpenAndAsk(port, true), 0);
    kill(simulator.pid, SIGTERM);
    EXPECT_EQ(simulator.Wait(), 0);
    return;
  }
  FAIL() << "COM ports 90 to 100 all in use";
}

}  // namespace

#endif  // ZARQO_SIM_PATH
