// The example of docs/cpp.md, built from the page as it stands (its port from
// the command line), run as a program against the simulator on a pty: a
// person at the terminal swipes once listening is on and types 42 once the
// signed entry has started, each once the terminal's ACK has gone out. Then
// the same program on a port nothing is linked as says why it failed.
#if defined(ZARQO_CPP_DOCS_EXAMPLE_PATH) && __has_include("pty_transport.h")

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cli_com_link.h"
#include "pty_transport.h"
#include "support/open_failure_causes.h"
#include "terminal.h"

namespace {

using zarqo::sim::Bytes;
using namespace std::chrono_literals;

struct ExampleRun {
  int status = -1;
  std::string out;
};

// The example with port, in folder (where it reads prompt_key.bin); stdout
// and stderr together.
ExampleRun RunExample(int port, const std::string& folder) {
  ExampleRun run;
  const std::string command =
      "cd '" + folder + "' && '" ZARQO_CPP_DOCS_EXAMPLE_PATH "' " + std::to_string(port) + " 2>&1";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return run;
  char buffer[512];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, output)) > 0;)
    run.out.append(buffer, got);
  const int raw = pclose(output);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Waits until ready(state) holds and the reply to every command has gone out.
template <typename Ready>
bool AwaitAnswered(const zarqo::sim::TerminalSimulator& terminal, Ready ready,
                   const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    const zarqo::sim::Counters counters = terminal.GetCounters();
    if (ready(terminal.State()) && counters.repliesSent >= counters.framesReceived) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::string TestFolder() {
  char folder[] = "/tmp/zarqo-cpp-docs-XXXXXX";
  return mkdtemp(folder) != nullptr ? folder : "";
}

TEST(CppDocsExample, OpensShowsReadsASwipeAndASignedEntry) {
  std::ifstream keyFile(ZARQO_TEST_KEY_PATH, std::ios::binary);
  const Bytes record((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  ASSERT_EQ(record.size(), 1410u);
  const std::string folder = TestFolder();
  ASSERT_FALSE(folder.empty());
  std::ofstream(folder + "/prompt_key.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(record.data()),
             static_cast<std::streamsize>(record.size()));

  zarqo::sim::TerminalSimulator terminal;
  // The record keeps n at offset 2 and the public exponent after it.
  terminal.SetPublicKey(Bytes(record.begin() + 2, record.begin() + 258),
                        Bytes(record.begin() + 258, record.begin() + 514));
  zarqo::sim::PtyTransport transport(terminal);
  ASSERT_TRUE(transport.Start());
  const int port = LinkFreeComPort(transport);
  ASSERT_GT(port, 0);

  std::atomic<bool> stop{false};
  std::string person;
  std::thread personAtTheTerminal([&] {
    const std::string track = "z01=4761739001010119=2512";
    if (!AwaitAnswered(
            terminal, [](const auto& state) { return state.swipeListening; }, stop))
      return;
    if (terminal.Swipe(Bytes(track.begin(), track.end()))) person += "swiped;";
    if (!AwaitAnswered(
            terminal,
            [](const auto& state) { return state.entry == zarqo::sim::PinEntry::kNumeric; },
            stop)) {
      return;
    }
    if (terminal.CompletePinEntry("42")) person += "typed 42;";
  });
  const ExampleRun run = RunExample(port, folder);
  stop = true;
  personAtTheTerminal.join();

  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, terminal.State().firmwareVersion + "\n25 bytes\n2 digits\n");
  EXPECT_EQ(person, "swiped;typed 42;");
  EXPECT_EQ(terminal.State().displayText, "Swipe your card");
  EXPECT_EQ(terminal.State().promptSignature, "verified");

  const auto unlinked = zarqo::test::ArrangeOpenFailure("no-link");
  ASSERT_GT(unlinked->port(), 0);
  const ExampleRun failed = RunExample(unlinked->port(), folder);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("RET_ERR_NOT_OPEN: there is no "), std::string::npos) << failed.out;
  std::remove((folder + "/prompt_key.bin").c_str());
  rmdir(folder.c_str());
}

}  // namespace

#endif
