// Who may change the COM folder decides whom a COM number reaches: in a
// folder that others may write to and that is not sticky, one of them can
// swap a name between the library's checks and its open. The library, the
// simulator and the CLI's explanation all refuse such a folder; and lock
// files that another user left unusable in a shared sticky folder do not
// keep a number from everyone for good, while two users still never share
// one. Run as root (to act as other users and to give the build's COM
// folder another mode in a mount namespace of its own); skipped otherwise.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "com_claim.h"
#include "link/serial_link.h"
#include "support/pty_pair.h"

namespace zarqo {
namespace {

constexpr const char* kComDir = ZARQO_TEST_COM_DIR;  // with its trailing slash

// Runs body in a child that becomes user (when not root) after setup; its
// exit status, or -1.
int InChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool BecomeUser(uid_t user) {
  return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

constexpr int kOpened = 0;
constexpr int kRefused = 1;
constexpr int kOtherFailure = 2;
constexpr int kCannotArrange = 77;

// In a mount namespace of its own, the build's COM folder as a fresh folder
// of that mode and owner, with COM1 linked to a pseudo-terminal; then
// body(slave path).
int WithComFolder(mode_t mode, uid_t owner, const std::function<int(const std::string&)>& body) {
  return InChild([&] {
    std::string folder = kComDir;
    folder.pop_back();
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return kCannotArrange;
    }
    test::PtyPair pty;
    if (!pty.ok() || symlink(pty.slavePath.c_str(), (folder + "/COM1").c_str()) != 0 ||
        chown(folder.c_str(), owner, 0) != 0 || chmod(folder.c_str(), mode) != 0) {
      return kCannotArrange;
    }
    return body(pty.slavePath);
  });
}

bool Root() {
  return geteuid() == 0;
}

struct FolderCase {
  const char* name;
  mode_t mode;
  uid_t owner;
  bool trusted;
};

const FolderCase kFolders[] = {
    {"only its owner writes (0755)", 0755, 0, true},
    {"sticky and group-writable, as /dev/zarqo (1775)", 01775, 0, true},
    {"sticky and writable by all (1777)", 01777, 0, true},
    {"group-writable, not sticky (0775)", 0775, 0, false},
    {"writable by all, not sticky (0777)", 0777, 0, false},
    {"writable by others only (0757)", 0757, 0, false},
    {"owned by another user (0755)", 0755, 4242, false},
};

TEST(ComFolder, TheLibraryOpensComPortsOnlyInAFolderNobodyElseCanChange) {
  if (!Root()) GTEST_SKIP() << "needs root for a mount namespace";
  for (const FolderCase& c : kFolders) {
    SCOPED_TRACE(c.name);
    const int result = WithComFolder(c.mode, c.owner, [](const std::string&) {
      SerialLink link;
      errno = 0;
      if (link.Open(1, 57600, 'N', 1, 8) == kSerialOpened) return kOpened;
      return errno == EPERM ? kRefused : kOtherFailure;
    });
    if (result == kCannotArrange) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(result, c.trusted ? kOpened : kRefused);
  }
}

// `zarqo --serial 1 info` in such a folder: the cause, named.
TEST(ComFolder, TheCliSaysWhyAFolderOthersCanChangeIsRefused) {
#ifndef ZARQO_CLI_PATH
  GTEST_SKIP() << "the CLI is not built";
#else
  if (!Root()) GTEST_SKIP() << "needs root for a mount namespace";
  char errors[] = "/tmp/zarqo-com-folder-cli-XXXXXX";
  const int file = mkstemp(errors);
  ASSERT_GE(file, 0);
  const int result = WithComFolder(0775, 0, [&](const std::string&) {
    const int cli = InChild([&] {
      dup2(file, STDERR_FILENO);
      execl(ZARQO_CLI_PATH, ZARQO_CLI_PATH, "--serial", "1", "info", static_cast<char*>(nullptr));
      return 127;
    });
    return cli;
  });
  close(file);
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(errors);
  if (result == kCannotArrange) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(result, 1) << said;
  EXPECT_NE(said.find("can be written by other users and is not sticky"), std::string::npos)
      << said;
  EXPECT_NE(said.find("chmod +t"), std::string::npos) << said;
#endif
}

// A temporary folder for the simulator's claims, of the given mode.
class ClaimFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarqo-com-claims-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }
  std::string Link(int n) const { return folder_ + "/COM" + std::to_string(n); }

  std::string folder_;
};

TEST_F(ClaimFolder, TheSimulatorRefusesAFolderOthersCanChangeAndSaysSo) {
  for (const FolderCase& c : kFolders) {
    if (c.owner != 0) continue;  // a folder of another user's: refused as before
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(folder_.c_str(), c.mode), 0);
    sim::ComClaim claim;
    std::string why;
    EXPECT_EQ(claim.Claim(Link(1), "/dev/null", &why), c.trusted) << why;
    if (!c.trusted) {
      EXPECT_NE(why.find("can be written by other users and is not sticky"), std::string::npos)
          << why;
    }
  }
}

// Users of a shared sticky folder, as separate processes: one tells the
// others through a pipe when it holds its claim, and lets go when told.
TEST_F(ClaimFolder, LockFilesAnotherUserLeftUnreadableBlockNoNumberButNumbersStayOnePerUser) {
  if (!Root()) GTEST_SKIP() << "needs root to act as several users";
  constexpr uid_t kSquatter = 47002;
  constexpr uid_t kFirst = 47001;
  constexpr uid_t kSecond = 47003;
  ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
  // The squatter leaves lock files of mode 0600 for every number, and goes.
  ASSERT_EQ(InChild([&] {
              if (!BecomeUser(kSquatter)) return kCannotArrange;
              for (int n = 1; n <= 100; ++n) {
                const int fd = open((Link(n) + ".lock").c_str(),
                                    O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0) return kOtherFailure;
                close(fd);
              }
              return 0;
            }),
            0);

  // The first user takes COM1 and holds it until told.
  int held[2];
  int release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t first = fork();
  if (first == 0) {
    close(held[0]);
    close(release[1]);
    if (!BecomeUser(kFirst)) _exit(kCannotArrange);
    sim::ComClaim claim;
    std::string why;
    const char answer = claim.Claim(Link(1), "/dev/null", &why) ? 'y' : 'n';
    if (answer == 'n') std::fprintf(stderr, "first user: %s\n", why.c_str());
    (void)!write(held[1], &answer, 1);
    char ignored;
    (void)!read(release[0], &ignored, 1);
    claim.Release();
    _exit(0);
  }
  close(held[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(held[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y') << "a squatted lock file blocked the number";

  // Meanwhile neither another user nor the squatter gets COM1; the other
  // user gets the next number.
  const auto tryClaim = [&](uid_t user, int number) {
    return InChild([&] {
      if (!BecomeUser(user)) return kCannotArrange;
      sim::ComClaim claim;
      return claim.Claim(Link(number), "/dev/null") ? kOpened : kRefused;
    });
  };
  EXPECT_EQ(tryClaim(kSecond, 1), kRefused);
  EXPECT_EQ(tryClaim(kSquatter, 1), kRefused);
  EXPECT_EQ(tryClaim(kSecond, 2), kOpened);

  // Once the first user lets go, the number serves the next one.
  (void)!write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  close(held[0]);
  close(release[1]);
  EXPECT_EQ(tryClaim(kSecond, 1), kOpened);
}

}  // namespace
}  // namespace zarqo
