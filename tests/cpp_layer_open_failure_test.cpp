// Why a serial open failed, through the C++ layer (zarqo.hpp) and the C entry
// point of ZarqoDiagnose beneath it: one row per cause of
// support/open_failure_causes.h, and the buffer contract every binding
// relies on.
#if __has_include("com_claim.h")

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/open_failure_causes.h"
#include "support/ordinary_user.h"
#include "zarqo/zarqo.hpp"
#include "zarqo/zarqo_diagnose.h"
#include "zarqo_config.h"

namespace {

struct Opened {
  std::error_code result;
  std::string cause;
};

Opened OpenSerial(int port) {
  Opened opened;
  zarqo::Session session = zarqo::Session::OpenSerial(port, opened.result, opened.cause);
  return opened;
}

// The same open in a child process of the ordinary user; its cause comes
// back through a pipe ("open" when the open succeeded).
std::string CauseAsOrdinaryUser(int port) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const uid_t user = zarqo::test::kOrdinaryUserId;
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(2);
    const Opened opened = OpenSerial(port);
    const std::string said = opened.result ? opened.cause : "open";
    const ssize_t written = write(pipeEnds[1], said.data(), said.size());
    _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return said;
}

// The folder of the COM links, which an ordinary user's open must reach.
std::string ComFolder() {
  char path[4096];
  std::snprintf(path, sizeof path, ZARQO_COM_DEVICE_FORMAT, 1);
  const std::string link = path;
  return link.substr(0, link.rfind('/'));
}

TEST(CppLayerOpenFailure, NamesEachCause) {
  const std::string rowsLeftOut = zarqo::test::CheckEachOpenFailureCause(
      ComFolder().c_str(), [&](const zarqo::test::OpenFailureCause& cause,
                               const zarqo::test::ArrangedOpenFailure& arranged) {
        SCOPED_TRACE(cause.name);
        ASSERT_GT(arranged.port(), 0);
        std::string said;
        if (cause.asOrdinaryUser && geteuid() == 0) {
          said = CauseAsOrdinaryUser(arranged.port());
        } else {
          const Opened opened = OpenSerial(arranged.port());
          EXPECT_EQ(opened.result, zarqo::Errc::kNotOpen);
          said = opened.cause;
        }
        EXPECT_NE(said.find(cause.said), std::string::npos) << said;
        if (!arranged.groupToJoin().empty()) {
          EXPECT_NE(said.find("join the group " + arranged.groupToJoin()), std::string::npos)
              << said;
        }
      });
  if (!rowsLeftOut.empty()) {
    GTEST_SKIP() << "left out (" << rowsLeftOut << "): uid " << zarqo::test::kOrdinaryUserId
                 << " cannot reach " << ComFolder() << "; build in a folder every user can enter";
  }
}

// A port that opens leaves the cause empty, and a failed open clears what the
// string held before.
TEST(CppLayerOpenFailure, CauseIsClearedOnEachOpen) {
  const auto arranged = zarqo::test::ArrangeOpenFailure("not-a-serial-port");
  ASSERT_GT(arranged->port(), 0);
  std::error_code result;
  std::string cause = "left from before";
  zarqo::Session session = zarqo::Session::OpenSerial(arranged->port(), result, cause);
  EXPECT_EQ(result, zarqo::Errc::kNotOpen);
  EXPECT_EQ(cause.find("left from before"), std::string::npos) << cause;
  EXPECT_NE(cause.find("is not a serial port"), std::string::npos) << cause;
}

// The C entry point never writes past the size it is given, always ends the
// text with a NUL, and returns the whole length so a caller can ask again.
TEST(DiagnoseEntryPoint, WritesNoMoreThanTheSizeGiven) {
  const auto arranged = zarqo::test::ArrangeOpenFailure("dangling-link");
  ASSERT_GT(arranged->port(), 0);
  const int length =
      zarqo_describe_open_failure(ZARQO_LINK_SERIAL, arranged->port(), 0.1, nullptr, 0);
  ASSERT_GT(length, 20);
  std::string whole(static_cast<size_t>(length) + 1, '#');
  EXPECT_EQ(
      zarqo_describe_open_failure(ZARQO_LINK_SERIAL, arranged->port(), 0.1, &whole[0], length + 1),
      length);
  EXPECT_EQ(whole[static_cast<size_t>(length)], '\0');
  for (int size : {1, 2, 10, length}) {
    SCOPED_TRACE(size);
    std::string buffer(static_cast<size_t>(size) + 8, '#');
    EXPECT_EQ(
        zarqo_describe_open_failure(ZARQO_LINK_SERIAL, arranged->port(), 0.1, &buffer[0], size),
        length);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(size - 1)),
              whole.substr(0, static_cast<size_t>(size - 1)));
    EXPECT_EQ(buffer[static_cast<size_t>(size - 1)], '\0');
    EXPECT_EQ(buffer.substr(static_cast<size_t>(size)), std::string(8, '#'));
  }
  char untouched = '#';
  EXPECT_EQ(zarqo_describe_open_failure(ZARQO_LINK_SERIAL, arranged->port(), 0.1, &untouched, -5),
            length);
  EXPECT_EQ(untouched, '#');
}

// No hidraw device at all (no USB here): the USB terminal is not connected,
// told with the build's ids.
TEST(DiagnoseEntryPoint, TellsAMissingUsbTerminal) {
  size_t nodes = 0;
  if (DIR* folder = opendir("/sys/class/hidraw")) {
    for (dirent* entry; (entry = readdir(folder)) != nullptr;) nodes += entry->d_name[0] != '.';
    closedir(folder);
  }
  if (nodes > 0) GTEST_SKIP() << "this machine has hidraw devices";
  char text[256];
  const int length = zarqo_describe_open_failure(ZARQO_LINK_HID, 0, 0.1, text, sizeof text);
  char expected[96];
  std::snprintf(
      expected, sizeof expected, "no USB terminal (vendor %04X, product %04X) is connected",
      static_cast<unsigned>(ZARQO_USB_VENDOR_ID), static_cast<unsigned>(ZARQO_USB_PRODUCT_ID));
  EXPECT_GT(length, 0);
  EXPECT_EQ(std::string(text).find(expected), 0u) << text;
}

}  // namespace

#endif
