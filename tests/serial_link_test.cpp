#include "link/serial_link.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "link/line_settings.h"
#include "link/platform_links.h"
#include "protocol/clock.h"
#include "protocol/transaction.h"
#include "support/com_port.h"
#include "support/pty_pair.h"

namespace zarqo {
namespace {

using test::ComPort;
using test::OpenFdCount;
using test::PtyPair;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A port that records what it is asked to open and hands out scripted chunks.
class RecordingPort final : public SerialPortBackend {
 public:
  struct Record {
    std::vector<std::string> opened;  // "device|settings"
    std::deque<std::vector<uint8_t>> chunks;
    bool failWhenEmpty = false;  // the port fails once the chunks are read
    std::vector<unsigned> chunkLimits;
    bool openResult = true;
  };
  explicit RecordingPort(Record& record) : record_(record) {}
  bool Open(const char* deviceName, const char* settingsText) override {
    record_.opened.push_back(std::string(deviceName) + "|" + settingsText);
    return record_.openResult;
  }
  int ReadChunk(uint8_t* buffer, size_t capacity, unsigned totalMs) override {
    record_.chunkLimits.push_back(totalMs);
    if (record_.chunks.empty()) return record_.failWhenEmpty ? -1 : 0;
    std::vector<uint8_t> chunk = record_.chunks.front();
    record_.chunks.pop_front();
    EXPECT_LE(chunk.size(), capacity);
    std::memcpy(buffer, chunk.data(), chunk.size());
    return static_cast<int>(chunk.size());
  }
  long Write(const uint8_t*, size_t length, unsigned) override { return static_cast<long>(length); }
  void Close() override {}

 private:
  Record& record_;
};

struct RecordedLink {
  RecordingPort::Record record;
  SerialLink link{std::make_unique<RecordingPort>(record)};
};

TEST(SerialLinkOpen, RefusesArgumentsInOrderWithoutTouchingTheDevice) {
  struct Case {
    int port, baud;
    char parity;
    int stop, data;
  };
  const Case refused[] = {
      {0, 57600, 'N', 1, 8}, {101, 57600, 'N', 1, 8}, {-1, 57600, 'N', 1, 8}, {5, 300, 'N', 1, 8},
      {5, 57601, 'N', 1, 8}, {5, 57600, 'n', 1, 8},   {5, 57600, 'X', 1, 8},  {5, 57600, 'N', 1, 6},
      {5, 57600, 'N', 0, 8}, {5, 57600, 'N', 3, 8},   {0, 300, 'n', 0, 6},
  };
  for (const Case& c : refused) {
    RecordedLink r;
    EXPECT_EQ(r.link.Open(c.port, c.baud, c.parity, c.stop, c.data), kSerialBadArgument)
        << c.port << " " << c.baud << " " << c.parity << " " << c.stop << " " << c.data;
    EXPECT_TRUE(r.record.opened.empty());
    EXPECT_FALSE(r.link.IsOpen());
  }
}

TEST(SerialLinkOpen, BuildsTheModeTextFromTheArguments) {
  struct Case {
    int port, baud;
    char parity;
    int stop, data;
    const char* opened;
  };
  const Case cases[] = {
      {1, 57600, 'N', 1, 8, "\\\\.\\COM1|baud=57600 parity=N stop=1 data=8"},
      {100, 1200, 'E', 2, 7, "\\\\.\\COM100|baud=1200 parity=E stop=2 data=7"},
      {42, 115200, 'O', 1, 8, "\\\\.\\COM42|baud=115200 parity=O stop=1 data=8"},
  };
  for (const Case& c : cases) {
    RecordedLink r;
    EXPECT_EQ(r.link.Open(c.port, c.baud, c.parity, c.stop, c.data), kSerialOpened);
    ASSERT_EQ(r.record.opened.size(), 1u);
    EXPECT_EQ(r.record.opened[0], c.opened);
    EXPECT_TRUE(r.link.IsOpen());
  }
  for (int rate : kSerialBaudRates) {
    RecordedLink r;
    EXPECT_EQ(r.link.Open(7, rate, 'N', 1, 8), kSerialOpened) << rate;
  }
}

TEST(SerialLinkOpen, SessionRequestOpensAt57600EightNoneOne) {
  RecordedLink r;
  OpenRequest request;
  request.comPort = 5;
  EXPECT_EQ(static_cast<Link&>(r.link).Open(request), kSerialOpened);
  ASSERT_EQ(r.record.opened.size(), 1u);
  EXPECT_EQ(r.record.opened[0], "\\\\.\\COM5|baud=57600 parity=N stop=1 data=8");
  EXPECT_STREQ(r.link.LineSettingsText(), "baud=57600 parity=N stop=1 data=8");
  request.comPort = 0;
  RecordedLink refused;
  EXPECT_EQ(static_cast<Link&>(refused.link).Open(request), kSerialBadArgument);
  EXPECT_EQ(r.link.PartialReplyResult(), 1);
}

TEST(SerialLinkModeText, LengthBoundsAndAlreadyOpen) {
  RecordedLink r;
  EXPECT_EQ(r.link.OpenFromModeText(nullptr), kSerialOpenFailed);
  EXPECT_EQ(r.link.OpenFromModeText("\\\\.\\COM1/"), kSerialOpenFailed);  // 9 characters
  EXPECT_TRUE(r.record.opened.empty());
  EXPECT_EQ(r.link.OpenFromModeText(std::string(257, 'x').c_str()), kSerialOpenFailed);
  EXPECT_TRUE(r.record.opened.empty());

  EXPECT_EQ(r.link.OpenFromModeText("\\\\.\\COM1/b"), kSerialOpened);  // 10 characters
  ASSERT_EQ(r.record.opened.size(), 1u);
  EXPECT_EQ(r.record.opened[0], "\\\\.\\COM1|b");
  EXPECT_EQ(r.link.OpenFromModeText("\\\\.\\COM1/b"), kSerialOpenFailed);  // already open
  EXPECT_EQ(r.record.opened.size(), 1u);

  RecordedLink longest;
  EXPECT_EQ(longest.link.OpenFromModeText(std::string(256, 'x').c_str()), kSerialOpened);

  RecordedLink failing;
  failing.record.openResult = false;
  EXPECT_EQ(failing.link.OpenFromModeText("\\\\.\\COM1/baud=9600"), kSerialOpenFailed);
  EXPECT_FALSE(failing.link.IsOpen());
}

TEST(SerialLinkModeText, BlanksAndTabsAreDroppedBeforeTheSplit) {
  const char* texts[] = {
      "\\\\.\\COM5/baud=57600/parity=N/stop=1/data=8",
      " \\\\.\\COM5 / baud=57600\t/parity=N /\tstop=1/ data=8 ",
      "\\\\.\\ COM5/baud = 57600/parity=N/stop=1/data=8\t\t",
  };
  for (const char* text : texts) {
    char device[kLongestModeText + 1];
    char settings[kLongestModeText + 1];
    SplitModeText(text, device, settings);
    EXPECT_STREQ(device, "\\\\.\\COM5") << text;
    EXPECT_STREQ(settings, "baud=57600 parity=N stop=1 data=8") << text;
  }
  char device[kLongestModeText + 1];
  char settings[kLongestModeText + 1];
  SplitModeText("\\\\.\\COM5 baud=1", device, settings);  // a blank separates nothing
  EXPECT_STREQ(device, "\\\\.\\COM5baud=1");
  EXPECT_STREQ(settings, "");
}

TEST(SerialLinkRead, AChunkThatWouldOverflowIsDroppedAndTheTotalReturned) {
  RecordedLink r;
  ASSERT_EQ(r.link.OpenFromModeText("\\\\.\\COM1/baud=9600"), kSerialOpened);
  r.record.chunks = {std::vector<uint8_t>(600, 0xAA), std::vector<uint8_t>(424, 0xBB),
                     std::vector<uint8_t>(1, 0xCC), std::vector<uint8_t>(5, 0xDD)};
  uint8_t buffer[1024 + 16];
  std::memset(buffer, 0x11, sizeof buffer);
  EXPECT_EQ(r.link.Read(buffer, 1024), 1024);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(buffer[1023], 0xBB);
  EXPECT_EQ(buffer[1024], 0x11);          // nothing past the capacity
  EXPECT_EQ(r.record.chunks.size(), 1u);  // the 1-byte chunk was read and dropped

  r.record.chunks = {std::vector<uint8_t>(3, 1), std::vector<uint8_t>(10, 2)};
  EXPECT_EQ(r.link.Read(buffer, 8), 3);
}

// A swipe followed by a hang-up: the read that fails after the swipe's chunks
// still delivers them; a failure before any byte is -1.
TEST(SerialLinkRead, AFailureAfterSomeBytesGivesThoseBytes) {
  RecordedLink r;
  ASSERT_EQ(r.link.OpenFromModeText("\\\\.\\COM1/baud=9600"), kSerialOpened);
  r.record.failWhenEmpty = true;
  r.record.chunks = {{0x7A, 0x31, 0x32}, {0x3C, 0x34}};
  uint8_t buffer[1024];
  ASSERT_EQ(r.link.Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5),
            (std::vector<uint8_t>{0x7A, 0x31, 0x32, 0x3C, 0x34}));
  EXPECT_EQ(r.link.Read(buffer, sizeof buffer), -1);
  // The listener's read through the link gives the same.
  r.record.chunks = {{0x7A, 0x31}};
  EXPECT_EQ(r.link.ReadChunk(buffer, sizeof buffer), 2);
}

TEST(SerialLinkWrite, ZeroBytesWriteNothing) {
  RecordedLink r;
  ASSERT_EQ(r.link.OpenFromModeText("\\\\.\\COM1/baud=9600"), kSerialOpened);
  const uint8_t byte = 0x02;
  EXPECT_EQ(r.link.Write(&byte, 0), 0);
  EXPECT_FALSE(r.link.WriteFrame(&byte, 0));
  EXPECT_EQ(r.link.Write(&byte, 1), 1);
}

TEST(SerialLinkClose, IsAlwaysSafe) {
  SerialLink link;
  link.Close();
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(&PlatformSerialLink(), &PlatformSerialLink());
}

// Zarqo_Close closes the link under the session's link lock while a callback
// asks whether it is open without it: the flag is read and written from two
// threads (the thread sanitizer's builds report it if it is not atomic).
TEST(SerialLinkClose, IsOpenWhileAnotherThreadOpensAndCloses) {
  RecordedLink r;
  std::atomic<bool> done{false};
  std::atomic<int> timesOpen{0};
  std::thread reader([&] {
    while (!done) timesOpen += r.link.IsOpen() ? 1 : 0;
  });
  int opened = 0;
  for (int round = 0; round < 200; ++round) {
    opened += r.link.OpenFromModeText("\\\\.\\COM1/baud=9600") == kSerialOpened ? 1 : 0;
    r.link.Close();
  }
  done = true;
  reader.join();
  EXPECT_EQ(opened, 200);
  EXPECT_FALSE(r.link.IsOpen());
}

// A SerialLink on a real pseudo-terminal reached through a COM number.
class SerialLinkOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_NE(com.number(), 0);
  }
  int OpenLink(SerialLink& target) { return target.Open(com.number(), 57600, 'N', 1, 8); }

  PtyPair pty;
  ComPort com{pty.slavePath};
  SerialLink link;
};

TEST_F(SerialLinkOnPty, OpensRawWithoutFlowControlOrParityChecking) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  termios tio;
  ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B57600);
  EXPECT_EQ(cfgetispeed(&tio), B57600);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR | ISTRIP | ICRNL | INLCR |
                           IGNCR | BRKINT),
            0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  link.Close();

  // Parity is generated on output but never checked on input. A Linux pty
  // keeps CS8 and drops PARENB whatever is asked; PARODD and CSTOPB stay.
  ASSERT_EQ(link.Open(com.number(), 1200, 'O', 2, 7), kSerialOpened);
  ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B1200);
  EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), static_cast<tcflag_t>(PARODD | CSTOPB));
  EXPECT_EQ(tio.c_iflag & (INPCK | PARMRK | IGNPAR | ISTRIP), 0u);
}

TEST_F(SerialLinkOnPty, EveryListedRateOpens) {
  for (int rate : kSerialBaudRates) {
    EXPECT_EQ(link.Open(com.number(), rate, 'E', 1, 8), kSerialOpened) << rate;
    link.Close();
  }
}

TEST_F(SerialLinkOnPty, ASecondOpenerIsRefused) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  SerialLink second;
  EXPECT_EQ(OpenLink(second), kSerialOpenFailed);
  EXPECT_FALSE(second.IsOpen());
  link.Close();
  EXPECT_EQ(OpenLink(second), kSerialOpened);
  second.Close();

  // Another program holding the device locked keeps the link out too.
  const int holder = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(OpenLink(link), kSerialOpenFailed);
  close(holder);
  EXPECT_EQ(OpenLink(link), kSerialOpened);
}

TEST_F(SerialLinkOnPty, IdleReadReturnsNothingAfterAbout200Ms) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  uint8_t buffer[1024];
  const auto start = Clock::now();
  EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 190);
  EXPECT_LT(elapsed, 2000);
}

TEST_F(SerialLinkOnPty, BytesWaitingBeforeTheOpenArePurged) {
  ASSERT_TRUE(pty.WriteMaster("stale", 5));
  usleep(20000);
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  uint8_t buffer[1024];
  EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
}

TEST_F(SerialLinkOnPty, WritesReachTheTerminalAndRepliesComeBackWhole) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  const uint8_t frame[] = {0x02, 0x03, 0x00, 0x78, 0x46, 0x01, 0x3F, 0xBF, 0x03};
  EXPECT_TRUE(link.WriteFrame(frame, sizeof frame));
  EXPECT_EQ(pty.ReadMaster(sizeof frame, 2000),
            std::string(reinterpret_cast<const char*>(frame), sizeof frame));

  // A reply in two pieces with a short gap is one read; \r and \n stay as sent.
  ASSERT_TRUE(pty.WriteMaster("\x02\r\n\x11", 4));
  ASSERT_TRUE(pty.WriteMaster("\x13\x03", 2));
  uint8_t buffer[1024];
  int got = link.Read(buffer, sizeof buffer);
  while (got > 0 && got < 6) {
    const int more = link.Read(buffer + got, sizeof buffer - got);
    if (more <= 0) break;
    got += more;
  }
  ASSERT_EQ(got, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6),
            std::string("\x02\r\n\x11\x13\x03", 6));
}

TEST_F(SerialLinkOnPty, ABurstLongerThanTheCapacityGivesOnlyWholeChunks) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  std::string burst(1500, '\0');
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(pty.WriteMaster(burst.data(), burst.size()));
  uint8_t buffer[1024 + 1];
  buffer[1024] = 0x5A;
  const int got = link.Read(buffer, 1024);
  ASSERT_GT(got, 0);
  ASSERT_LE(got, 1024);
  EXPECT_EQ(buffer[1024], 0x5A);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), burst.substr(0, got));
}

TEST_F(SerialLinkOnPty, AHungUpPortFailsAtOnceInsteadOfSpinning) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  pty.CloseMaster();
  uint8_t buffer[1024];
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_LE(link.Read(buffer, sizeof buffer), 0);
  // Twenty reads of a live idle port would take four seconds.
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(link.Read(buffer, sizeof buffer), -1);
  const uint8_t byte = 0x02;
  EXPECT_FALSE(link.WriteFrame(&byte, 1));
  // The device is gone, not slow: the link closed at the first failed read,
  // and opens again (here on the same name) only through Open.
  EXPECT_FALSE(link.IsOpen());
  link.Close();
  EXPECT_FALSE(link.IsOpen());
}

// A terminal that stops reading (a wedged adapter, a line held by flow
// control): the write gives up at its limit, the command fails with 1 within
// its timeout, the link stays open and serves the next command once the line
// moves again.
TEST_F(SerialLinkOnPty, AWriteTheLineStopsTakingEndsAtItsLimit) {
  ASSERT_EQ(OpenLink(link), kSerialOpened);
  ASSERT_TRUE(pty.StopReading());
  const uint8_t frame[] = {0x02, 0x03, 0x00, 0x78, 0x46, 0x01, 0x3F, 0xBF, 0x03};

  link.SetWriteTimeLimit(400);
  auto start = Clock::now();
  EXPECT_FALSE(link.WriteFrame(frame, sizeof frame));
  EXPECT_GE(MsSince(start), 380);
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_TRUE(link.IsOpen());

  // Through the engine: the limit is the command timeout. (The cut write
  // dropped what was queued, so the line is filled again first.)
  ASSERT_TRUE(pty.StopReading());
  Reply reply;
  start = Clock::now();
  EXPECT_EQ(Transact(&link, 1, RealClock(), CommandText("784601"), reply), kEngineWriteFailed);
  EXPECT_GE(MsSince(start), 950);
  EXPECT_LT(MsSince(start), 1050 + 2000);
  EXPECT_EQ(reply.length, 0u);
  EXPECT_TRUE(link.IsOpen());

  pty.DrainMaster();
  EXPECT_TRUE(link.WriteFrame(frame, sizeof frame));
  EXPECT_EQ(pty.ReadMaster(sizeof frame, 2000),
            std::string(reinterpret_cast<const char*>(frame), sizeof frame));
}

TEST(SerialLinkDevices, MissingOrNotATtyFailsTheOpen) {
  SerialLink link;
  char path[] = "/tmp/zarqo-not-a-tty-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  close(file);
  {
    ComPort regular(path);
    ASSERT_NE(regular.number(), 0);
    EXPECT_EQ(link.Open(regular.number(), 57600, 'N', 1, 8), kSerialOpenFailed);
    EXPECT_FALSE(link.IsOpen());
  }
  unlink(path);
  {
    ComPort dangling("/dev/pts/zarqo-missing");
    ASSERT_NE(dangling.number(), 0);
    EXPECT_EQ(link.Open(dangling.number(), 57600, 'N', 1, 8), kSerialOpenFailed);
  }
  EXPECT_EQ(link.OpenFromModeText("/dev/null/baud=9600"), kSerialOpenFailed);  // no COM name
}

// A COM name made by another user, as a member of the COM folder's group
// could plant one for a number the application opens later, is refused: the
// terminal it leads to is neither opened nor set to raw mode. The same name
// made by this user opens.
TEST_F(SerialLinkOnPty, ANameAnotherUserMadeIsRefusedWithoutTouchingItsTerminal) {
  termios cooked;
  ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);
  const uid_t other = geteuid() == 0 ? 4242 : 0;
  if (lchown(com.linkPath().c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving the link to another user needs root: " << std::strerror(errno);
  }
  errno = 0;
  EXPECT_EQ(OpenLink(link), kSerialOpenFailed);
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(link.IsOpen());
  termios after;
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  const int holder = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // nobody holds the device
  close(holder);

  ASSERT_EQ(lchown(com.linkPath().c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(OpenLink(link), kSerialOpened);
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag & ICANON, 0u);
}

// Only a terminal is opened. A file or a FIFO is refused before the open
// (opening either has effects of its own); a device that is no terminal is
// closed again at once. None is held afterwards.
TEST(SerialLinkDevices, ANameThatLeadsToNoTerminalIsRefused) {
  char folder[] = "/tmp/zarqo-no-terminal-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/file";
  const std::string fifo = std::string(folder) + "/fifo";
  const int made = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder, IN_OPEN), 0);

  const int before = OpenFdCount();
  for (const std::string& target : {file, fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(target);
    ComPort port(target);
    ASSERT_NE(port.number(), 0);
    SerialLink link;
    errno = 0;
    EXPECT_EQ(link.Open(port.number(), 57600, 'N', 1, 8), kSerialOpenFailed);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(link.IsOpen());
  }
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof events), 0) << "the file or the FIFO was opened";
  EXPECT_EQ(OpenFdCount(), before);
  close(watch);
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(folder);
}

TEST_F(SerialLinkOnPty, NoDescriptorLeaksAcrossOpenAndClose) {
  const int before = OpenFdCount();
  SerialLink busy;
  ASSERT_EQ(OpenLink(busy), kSerialOpened);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(OpenLink(link), kSerialOpenFailed);  // refused by the lock
    ASSERT_EQ(link.Open(com.number(), 14400, 'N', 1, 8), kSerialOpenFailed);
  }
  busy.Close();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(OpenLink(link), kSerialOpened);
    link.Close();
  }
  EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace zarqo
