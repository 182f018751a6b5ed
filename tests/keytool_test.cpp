// zarqo-keytool as users run it: key files come out 0600 whatever was at the
// target (a file of another mode, a planted symlink), and bad input gives a
// clear error without leaving a file behind.
#if defined(ZARQO_KEYTOOL_PATH)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "key_record.h"
#include "zarqo/zarqo.h"

namespace {

namespace fs = std::filesystem;
namespace keyrecord = zarqo::keyrecord;

struct ToolRun {
  int status = -1;  // the exit status, -1 when the tool did not exit normally
  std::string errors;
};

ToolRun RunKeytool(const std::vector<std::string>& args) {
  int err[2];
  if (pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(ZARQO_KEYTOOL_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(ZARQO_KEYTOOL_PATH, argv.data());
    _exit(127);
  }
  close(err[1]);
  ToolRun run;
  char buffer[512];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) run.errors.append(buffer, n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class KeytoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarqo_keytool_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  static void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
  }
  // The names in the folder: no temporary file may stay behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

// Every command that writes key material, over a file of mode 0644 and over
// a symlink to a file of someone else's: the target becomes a new file of
// mode 0600, and the file the symlink named is left as it was.
TEST_F(KeytoolTest, WrittenFilesAreOwnerOnlyAndNeverWrittenThroughALink) {
  struct Case {
    std::vector<std::string> args;  // the target is appended
    size_t size;                    // of the result; 0 for a PEM of any size
  };
  const Case cases[] = {
      {{"record", ZARQO_KEYTOOL_TEST_PEM}, sizeof(PromptSigningKey)},
      {{"public", ZARQO_KEYTOOL_TEST_PEM}, 0},
      {{"generate"}, 0},
  };
  for (const Case& c : cases) {
    const std::string target = Path("key-" + c.args[0]);
    const std::string victim = Path("victim-" + c.args[0]);
    for (bool planted : {false, true}) {
      fs::remove(target);
      WriteFile(victim, "someone else's file\n", 0644);
      if (planted) {
        ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
      } else {
        WriteFile(target, "an older file\n", 0644);
      }
      std::vector<std::string> args = c.args;
      args.push_back(target);
      const ToolRun run = RunKeytool(args);
      ASSERT_EQ(run.status, 0) << c.args[0] << ": " << run.errors;
      EXPECT_TRUE(S_ISREG(ModeOf(target))) << c.args[0] << (planted ? " over a symlink" : "");
      EXPECT_EQ(ModeOf(target) & 07777, 0600u) << c.args[0];
      const std::string written = ReadFile(target);
      if (c.size != 0) {
        EXPECT_EQ(written.size(), c.size) << c.args[0];
      } else {
        EXPECT_EQ(written.rfind("-----BEGIN ", 0), 0u) << c.args[0];
      }
      EXPECT_EQ(ReadFile(victim), "someone else's file\n") << c.args[0];
    }
  }
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"key-generate", "key-public", "key-record", "victim-generate",
                                      "victim-public", "victim-record"}));
}

// Folders, missing, hostile and unfit keys: exit 1 with the reason, no crash,
// and nothing written.
TEST_F(KeytoolTest, BadInputGivesAClearErrorAndWritesNothing) {
  fs::create_directory(Path("folder"));
  WriteFile(Path("short.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
            0600);
  WriteFile(Path("huge.pem"), std::string(200 * 1024, 'A'), 0600);
  const std::string small = Path("small.pem");
  {
    const ToolRun generate = RunKeytool({"generate", Path("key.pem")});
    ASSERT_EQ(generate.status, 0) << generate.errors;
  }
  // A 1024-bit key does not fit the record.
  ASSERT_TRUE(keyrecord::WritePrivateKeyPem(keyrecord::GenerateRsaKey(1024).get(), small));
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"record", Path("folder"), Path("out.bin")}, "is a folder, not a key file"},
      {{"record", Path("key.pem"), Path("folder")}, "is a folder, not a file"},
      {{"record", Path("key.pem"), Path("folder") + "/"}, "not a file name"},
      {{"record", Path("missing.pem"), Path("out.bin")}, "No such file"},
      {{"record", Path("short.pem"), Path("out.bin")}, "not a PEM or DER private key"},
      {{"record", Path("huge.pem"), Path("out.bin")}, "too large to be a key file"},
      {{"record", small, Path("out.bin")}, "1024-bit key"},
      {{"public", "/dev/zero", Path("out.bin")}, "not a regular file"},
      {{"generate", Path("folder")}, "is a folder, not a file"},
      {{"record", Path("key.pem"), Path("no-such-folder/out.bin")}, "cannot create a file in"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunKeytool(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.args[1] << ": " << run.errors;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
  }
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"folder", "huge.pem", "key.pem", "short.pem", "small.pem"}));
  EXPECT_TRUE(fs::is_empty(Path("folder")));
}

}  // namespace

#endif
