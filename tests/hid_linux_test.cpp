// The hidraw backend on a fake sysfs tree in a temporary folder, and its
// transfers on a SOCK_SEQPACKET socket pair standing in for a hidraw node:
// like hidraw, a seqpacket socket keeps report boundaries, polls for
// readiness and hangs up when the other end goes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/device_commands.h"
#include "link/hid_link.h"
#include "link/hid_linux.h"
#include "session/session.h"
#include "support/allocation_counter.h"
#include "support/scripted_link.h"

namespace zarqo {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

constexpr uint16_t kVendor = 0x1D5F;
constexpr uint16_t kProduct = 0x0100;

// 64-byte input and output reports without ids (the terminal), and the same
// with report id 1.
const Bytes kUnnumbered = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75,
                           0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02, 0xC0};
const Bytes kNumbered = {0x85, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02};
const Bytes kSmallReports = {0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0x91, 0x02};

// What a hidraw node would answer to the backend's ioctls.
struct NodeIdentity {
  HidIds ids;
  Bytes descriptor;
};

int AnswerHidrawControl(const NodeIdentity& node, unsigned long request, void* argument) {
  if (request == HIDIOCGRAWINFO) {
    auto* info = static_cast<hidraw_devinfo*>(argument);
    info->bustype = 3;
    info->vendor = static_cast<int16_t>(node.ids.vendorId);
    info->product = static_cast<int16_t>(node.ids.productId);
    return 0;
  }
  if (request == HIDIOCGRDESCSIZE) {
    *static_cast<int*>(argument) = static_cast<int>(node.descriptor.size());
    return 0;
  }
  if (request == HIDIOCGRDESC) {
    auto* descriptor = static_cast<hidraw_report_descriptor*>(argument);
    if (descriptor->size != node.descriptor.size()) return errno = EINVAL, -1;
    std::memcpy(descriptor->value, node.descriptor.data(), node.descriptor.size());
    return 0;
  }
  return errno = ENOTTY, -1;
}

// The backend with its two node calls answered for tests: a plain file
// stands in for a hidraw node by holding its identity (vendor, product,
// little-endian, then the descriptor); an empty file answers no hidraw
// ioctl, as a node of another kind. A path given a socket opens that socket.
class TestHidraw final : public HidrawDevice {
 public:
  using HidrawDevice::HidrawDevice;

  std::vector<std::string> opened;
  std::string socketPath;
  int socketFd = -1;
  NodeIdentity socketNode;

 protected:
  int OpenNode(const char* path) override {
    opened.push_back(fs::path(path).filename());
    if (path == socketPath) return fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    return HidrawDevice::OpenNode(path);
  }

  int Control(int fd, unsigned long request, void* argument) override {
    struct stat status {};
    if (fstat(fd, &status) != 0) return -1;
    if (S_ISSOCK(status.st_mode)) return AnswerHidrawControl(socketNode, request, argument);
    if (!S_ISREG(status.st_mode)) return HidrawDevice::Control(fd, request, argument);
    uint8_t content[4200];
    const ssize_t length = pread(fd, content, sizeof content, 0);
    if (length < 4) return errno = ENOTTY, -1;
    NodeIdentity node;
    node.ids = {static_cast<uint16_t>(content[0] | content[1] << 8),
                static_cast<uint16_t>(content[2] | content[3] << 8)};
    node.descriptor.assign(content + 4, content + length);
    return AnswerHidrawControl(node, request, argument);
  }
};

size_t OpenFdCount() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

OpenRequest Terminal() {
  OpenRequest request;
  request.vendorId = kVendor;
  request.productId = kProduct;
  return request;
}

// A temporary tree with sys/class/hidraw/hidrawN/device/uevent and dev/hidrawN.
class FakeTree {
 public:
  FakeTree() {
    char pattern[] = "/tmp/zarqo-hidraw-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "sys/class/hidraw");
    fs::create_directories(root_ / "dev");
  }
  ~FakeTree() { fs::remove_all(root_); }

  std::string sys() const { return root_ / "sys"; }
  std::string dev() const { return root_ / "dev"; }
  std::string node(int number) const { return root_ / "dev" / Name(number); }
  const fs::path& root() const { return root_; }

  // An entry whose uevent lists ids (or none when uevent is empty) and whose
  // node is a plain file that answers as a hidraw node with nodeIds.
  void Add(int number, const std::string& uevent, HidIds nodeIds,
           const Bytes& descriptor = kUnnumbered) {
    const fs::path device = root_ / "sys/class/hidraw" / Name(number) / "device";
    fs::create_directories(device);
    if (!uevent.empty()) std::ofstream(device / "uevent") << uevent;
    std::ofstream file(node(number), std::ios::binary);
    const uint8_t header[4] = {
        static_cast<uint8_t>(nodeIds.vendorId), static_cast<uint8_t>(nodeIds.vendorId >> 8),
        static_cast<uint8_t>(nodeIds.productId), static_cast<uint8_t>(nodeIds.productId >> 8)};
    file.write(reinterpret_cast<const char*>(header), 4);
    file.write(reinterpret_cast<const char*>(descriptor.data()),
               static_cast<std::streamsize>(descriptor.size()));
  }
  void AddTerminal(int number) { Add(number, Uevent(kVendor, kProduct), {kVendor, kProduct}); }

  static std::string Uevent(uint16_t vendor, uint16_t product) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\nHID_NAME=Zarqo Terminal\n", vendor,
                  product);
    return text;
  }
  static std::string Name(int number) { return "hidraw" + std::to_string(number); }

 private:
  fs::path root_;
};

// --- The search on a fake sysfs tree -------------------------------------

TEST(HidrawSearchTest, FirstMatchInNumberOrderWinsAndListedIdsFilterUnopened) {
  FakeTree tree;
  tree.AddTerminal(10);
  tree.AddTerminal(2);
  tree.Add(1, FakeTree::Uevent(kVendor, 0x0200), {kVendor, 0x0200});
  tree.Add(0, FakeTree::Uevent(0x046D, kProduct), {0x046D, kProduct});
  TestHidraw device(tree.sys().c_str(), tree.dev().c_str());
  HidLink link(device);
  EXPECT_EQ(link.Open(Terminal()), 1);
  EXPECT_EQ(device.opened, std::vector<std::string>{"hidraw2"});
}

TEST(HidrawSearchTest, UeventThatCannotBeReadLeavesTheDecisionToTheNode) {
  FakeTree tree;
  tree.Add(0, "", {kVendor, 0x0200});                        // no uevent, other product
  tree.Add(1, "DRIVER=hid-generic\n", {kVendor, kProduct});  // no HID_ID line
  tree.AddTerminal(2);
  TestHidraw device(tree.sys().c_str(), tree.dev().c_str());
  HidLink link(device);
  const size_t fdsBefore = OpenFdCount();
  EXPECT_EQ(link.Open(Terminal()), 1);
  EXPECT_EQ(device.opened, (std::vector<std::string>{"hidraw0", "hidraw1"}));
  link.Close();
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST(HidrawSearchTest, NothingToOpenGivesZeroWithoutLeakingFds) {
  struct Case {
    const char* name;
    void (*build)(FakeTree& tree);
  };
  const Case cases[] = {
      {"no match",
       [](FakeTree& t) {
         t.Add(0, FakeTree::Uevent(1, 2), {1, 2});
       }},
      {"no hidraw class", [](FakeTree& t) { fs::remove_all(t.root() / "sys/class/hidraw"); }},
      {"node vanished",
       [](FakeTree& t) {
         t.AddTerminal(0);
         fs::remove(t.node(0));
       }},
      {"node of another kind",
       [](FakeTree& t) {
         t.AddTerminal(0);
         std::ofstream(t.node(0), std::ios::trunc);
       }},
      {"64-bit reports",
       [](FakeTree& t) {
         t.Add(0, FakeTree::Uevent(kVendor, kProduct), {kVendor, kProduct}, kSmallReports);
         t.AddTerminal(1);  // not looked at: the first match decides
       }},
  };
  for (const Case& c : cases) {
    FakeTree tree;
    c.build(tree);
    TestHidraw device(tree.sys().c_str(), tree.dev().c_str());
    HidLink link(device);
    const size_t fdsBefore = OpenFdCount();
    EXPECT_EQ(link.Open(Terminal()), 0) << c.name;
    EXPECT_FALSE(link.IsOpen()) << c.name;
    EXPECT_EQ(OpenFdCount(), fdsBefore) << c.name;
  }
}

TEST(HidrawSearchTest, RealIoctlRefusesANodeThatIsNotHidraw) {
  FakeTree tree;
  tree.AddTerminal(0);  // a plain file: the real HIDIOCGRDESCSIZE fails on it
  HidrawDevice device(tree.sys().c_str(), tree.dev().c_str());
  HidLink link(device);
  EXPECT_EQ(link.Open(Terminal()), 0);
}

// open(2) of a node the user may not use fails with EACCES. Root passes any
// permission check, so the search runs in a child that drops to nobody.
TEST(HidrawSearchTest, NodeWithoutAccessIsSkipped) {
  FakeTree tree;
  tree.AddTerminal(0);
  chmod(tree.node(0).c_str(), 0);  // no access for anyone without CAP_DAC_OVERRIDE
  fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    errno = 0;
    TestHidraw device(tree.sys().c_str(), tree.dev().c_str());
    HidLink link(device);
    const int opened = link.Open(Terminal());
    _exit(opened == 0 && device.opened.size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- Transfers on a socket pair ------------------------------------------

class HidrawTransferTest : public ::testing::Test {
 protected:
  FakeTree tree;
  TestHidraw device{tree.sys().c_str(), tree.dev().c_str()};
  HidLink link{device};
  int linkEnd = -1;
  int peer = -1;

  void SetUp() override {
    // A socket whose peer is gone raises SIGPIPE on write; a hidraw node does not.
    signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    linkEnd = pair[0];
    peer = pair[1];
    tree.AddTerminal(0);
    device.socketPath = tree.node(0);
    device.socketFd = linkEnd;
    device.socketNode = {{kVendor, kProduct}, kUnnumbered};
  }
  void TearDown() override {
    close(linkEnd);
    if (peer >= 0) close(peer);
  }

  void OpenWith(const Bytes& descriptor) {
    device.socketNode.descriptor = descriptor;
    ASSERT_EQ(link.Open(Terminal()), 1);
  }
  // What the device sends: one report as the node delivers it.
  void Send(const Bytes& report) {
    ASSERT_EQ(send(peer, report.data(), report.size(), 0), static_cast<ssize_t>(report.size()));
  }
  Bytes Receive() {
    uint8_t buffer[256];
    const ssize_t length = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    return length < 0 ? Bytes() : Bytes(buffer, buffer + length);
  }
  void HangUp() {
    close(peer);
    peer = -1;
  }
};

TEST_F(HidrawTransferTest, ReportIdByteIsWrittenAlwaysAndReadBackWhenHidrawDropsIt) {
  for (bool numbered : {false, true}) {
    OpenWith(numbered ? kNumbered : kUnnumbered);
    const uint8_t frame[] = {0x02, 0x03, 0x00, 0x78, 0x46, 0x01, 0x3F, 0xBF, 0x03};
    ASSERT_TRUE(link.WriteFrame(frame, sizeof frame));
    const Bytes written = Receive();
    ASSERT_EQ(written.size(), 65u) << numbered;
    EXPECT_EQ(written[0], 0);
    EXPECT_EQ(written[1], 9);
    EXPECT_EQ(Bytes(written.begin() + 2, written.begin() + 11), Bytes(frame, frame + 9));

    // The node gives 64 bytes for unnumbered reports, 65 with the id for numbered ones.
    Bytes report(numbered ? 65 : 64, 0);
    size_t at = 0;
    if (numbered) report[at++] = 0x01;
    report[at++] = 0x83;
    report[at++] = 0xA1;
    report[at++] = 0xA2;
    report[at++] = 0xA3;
    Send(report);
    Send(Bytes(numbered ? Bytes{0x01, 0x01, 0xA4} : Bytes{0x01, 0xA4}));
    uint8_t buffer[1024];
    ASSERT_EQ(link.ReadChunk(buffer, sizeof buffer), 4) << numbered;
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    link.Close();
  }
}

TEST_F(HidrawTransferTest, ReadThatTimesOutDeliversNothingAndStaysOpen) {
  OpenWith(kUnnumbered);
  uint8_t buffer[1024];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.ReadChunk(buffer, sizeof buffer), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_TRUE(link.IsOpen());
}

// Signals interrupt poll() over and over for far longer than the wait; the
// read still ends when its own wait is up, with nothing and the link open.
TEST_F(HidrawTransferTest, InterruptedWaitGoesOnForTheTimeLeft) {
  OpenWith(kUnnumbered);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && std::chrono::steady_clock::now() < until) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uint8_t report[kHidReadReportSize];
  const auto start = std::chrono::steady_clock::now();
  const bool usable = link.ReadReport(report, 300);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(usable);
  EXPECT_EQ(report[0], 0);
  EXPECT_TRUE(link.IsOpen());
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));  // not restarted with the full wait
}

TEST_F(HidrawTransferTest, HangUpDuringReadClosesTheLink) {
  OpenWith(kUnnumbered);
  HangUp();
  uint8_t buffer[1024];
  EXPECT_EQ(link.ReadChunk(buffer, sizeof buffer), 0);
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(HidrawTransferTest, WriteThatCannotCompleteClosesTheLink) {
  OpenWith(kUnnumbered);
  const int smallest = 1;
  setsockopt(linkEnd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  const Bytes frame(1024, 0x55);
  bool written = true;
  std::chrono::steady_clock::duration lastWrite{};
  for (int i = 0; i < 10000 && written; ++i) {  // the peer reads nothing
    const auto start = std::chrono::steady_clock::now();
    written = link.WriteFrame(frame.data(), frame.size());
    lastWrite = std::chrono::steady_clock::now() - start;
  }
  EXPECT_FALSE(written);
  EXPECT_GE(lastWrite, std::chrono::milliseconds(990));
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(HidrawTransferTest, TransfersDoNotAllocate) {
  if (!test::CountingAllocations()) GTEST_SKIP() << "allocations are not counted in this build";
  OpenWith(kUnnumbered);
  const Bytes frame(100, 0x5A);
  Send(Bytes{0xBF});
  Send(Bytes{0x05});
  uint8_t buffer[1024];
  const size_t before = test::AllocationsOnThisThread();
  EXPECT_TRUE(link.WriteFrame(frame.data(), frame.size()));
  EXPECT_EQ(link.ReadChunk(buffer, sizeof buffer), 68);
  EXPECT_EQ(test::AllocationsOnThisThread() - before, 0u);
}

// A session on the HID link whose device is a socket pair; the serial link
// is never used.
class HidrawSessionTest : public HidrawTransferTest {
 protected:
  test::VirtualClock unusedClock;
  test::ScriptedLink serial{test::ScriptedLink::Kind::kSerial, unusedClock};
  DeviceSession session{serial, link, RealClock(), kVendor, kProduct};

  // Opens the session: the start-up beep's ACK is waiting in the node.
  void OpenSession() {
    device.socketNode.descriptor = kUnnumbered;
    const Bytes ack = test::Frame({0x06});
    Bytes report(64, 0);
    report[0] = static_cast<uint8_t>(ack.size());
    std::copy(ack.begin(), ack.end(), report.begin() + 1);
    Send(report);
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 0), 1);
    ASSERT_EQ(Receive().size(), 65u);  // the beep
  }
};

TEST_F(HidrawSessionTest, DeviceGoneMakesTheSessionReportNotOpen) {
  OpenSession();
  HangUp();
  char version[1024];
  EXPECT_EQ(GetFirmwareVersion(session, version), RET_ERR_CMD_FAIL);
  EXPECT_FALSE(session.IsOpen());
  EXPECT_EQ(GetFirmwareVersion(session, version), RET_ERR_NOT_OPEN);
}

TEST_F(HidrawSessionTest, SilentDeviceTakesAboutPassesTimesTheReadWait) {
  ASSERT_TRUE(session.SetTimeout(1));
  OpenSession();
  char version[1024];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetFirmwareVersion(session, version), RET_ERR_TIME_OUT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));  // 20 + 5 × (200 + 10)
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(session.IsOpen());
}

}  // namespace
}  // namespace zarqo
