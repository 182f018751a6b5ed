// The C++ layer's connection watch against the simulator on a real pty,
// unplugged and plugged in again by its control commands, or its line hung
// up under the open port: each change comes
// once, within a second; a reopen brings the swipe listening back and not
// the PIN-pad entry; closing frees the terminal. And the presence rule over
// a made-up sysfs tree, since no hidraw device exists here.
#if __has_include("pty_transport.h")

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_com_link.h"
#include "pty_transport.h"
#include "terminal.h"
#include "zarqo/zarqo.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Event = zarqo::ConnectionEvent;

// Events as the watch delivers them, with when they came.
class Events {
 public:
  void Add(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    times_.push_back(Clock::now());
    changed_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  Event At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.at(i);
  }
  Clock::time_point TimeOf(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(i);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Clock::time_point> times_;
};

long long MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class CppWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transport_.Start());
    port_ = LinkFreeComPort(transport_);
    ASSERT_NE(port_, 0);
    terminal_.SetPlugHooks(transport_.Hooks());
    options_.comDeviceFormat = ZARQO_TEST_COM_DIR "COM%d";
  }
  void TearDown() override { terminal_.SetPlugHooks({}); }

  zarqo::Session Open() {
    std::error_code result;
    zarqo::Session session = zarqo::Session::OpenSerial(port_, result);
    EXPECT_FALSE(result) << result.message();
    return session;
  }
  // The cable pulled at the returned time.
  Clock::time_point Unplug() {
    const auto at = Clock::now();
    std::string why;
    EXPECT_TRUE(terminal_.Unplug(&why)) << why;
    return at;
  }
  Clock::time_point Replug(bool newPath) {
    const auto at = Clock::now();
    std::string why;
    EXPECT_TRUE(terminal_.Replug(newPath, &why)) << why;
    return at;
  }

  zarqo::sim::TerminalSimulator terminal_;
  zarqo::sim::PtyTransport transport_{terminal_};
  zarqo::WatchOptions options_;
  int port_ = 0;
};

TEST_F(CppWatchTest, GoneAndBackOnceEachAndReopenListensAgain) {
  zarqo::Session session = Open();
  ASSERT_TRUE(session);
  std::atomic<int> swipes{0};
  zarqo::Session::OnSwipe([&](MsrEventKind, const uint8_t*, size_t) { ++swipes; });
  Events events;
  ASSERT_FALSE(session.Watch([&](const Event& event) { events.Add(event); }, options_));
  ASSERT_FALSE(session.EnableSwipes("Swipe"));
  ASSERT_TRUE(terminal_.Swipe(zarqo::sim::BytesFromHex("7A31323C")));
  const std::string before = transport_.SlavePath();

  const auto unplugged = Unplug();
  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_LT(MsBetween(unplugged, events.TimeOf(0)), 1000);
  EXPECT_EQ(events.At(0).state, Event::State::kGone);
  EXPECT_EQ(events.At(0).cause, Event::Cause::kRemoved);
  EXPECT_EQ(events.At(0).where, before);
  EXPECT_TRUE(events.At(0).listeningEnded);
  EXPECT_FALSE(events.At(0).entryEnded);
  // The listener's next read closes the link and ends the listening (until
  // then calls find the session busy).
  std::string version;
  std::error_code result = session.FirmwareVersion(version);
  for (int i = 0; i < 60 && result == zarqo::Errc::kBusyMsr; ++i) {
    std::this_thread::sleep_for(50ms);
    result = session.FirmwareVersion(version);
  }
  EXPECT_EQ(result, zarqo::Errc::kNotOpen);

  const auto replugged = Replug(true);
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_LT(MsBetween(replugged, events.TimeOf(1)), 1000);
  EXPECT_EQ(events.At(1).state, Event::State::kBack);
  EXPECT_EQ(events.At(1).cause, Event::Cause::kPresent);
  EXPECT_EQ(events.At(1).where, transport_.SlavePath());
  EXPECT_NE(events.At(1).where, before);

  ASSERT_FALSE(session.Reopen(5s));
  EXPECT_TRUE(terminal_.State().swipeListening);
  EXPECT_EQ(terminal_.State().swipeText, "Swipe");
  const int swipesBefore = swipes.load();
  ASSERT_TRUE(terminal_.Swipe(zarqo::sim::BytesFromHex("7A31323C")));
  for (int i = 0; i < 100 && swipes.load() == swipesBefore; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(swipes.load(), swipesBefore + 1);
  EXPECT_FALSE(session.DisableSwipes());
  EXPECT_FALSE(session.FirmwareVersion(version));

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.Count(), 2u);  // nothing doubled, nothing more
  zarqo::Session::OnSwipe(nullptr);
}

// The line hung up under the open port while listening, the device still
// listed: the application calls nothing, yet the watch finds the link
// closed (link-closed, once), and Reopen opens the same path again
// (reopened, once).
TEST_F(CppWatchTest, AHungUpPortIsLinkClosedThenReopened) {
  zarqo::Session session = Open();
  ASSERT_TRUE(session);
  std::atomic<int> swipes{0};
  zarqo::Session::OnSwipe([&](MsrEventKind, const uint8_t*, size_t) { ++swipes; });
  Events events;
  ASSERT_FALSE(session.Watch([&](const Event& event) { events.Add(event); }, options_));
  ASSERT_FALSE(session.EnableSwipes("Swipe"));
  const std::string where = transport_.SlavePath();

  std::string why;
  if (!terminal_.HangUpPort(&why)) {
    zarqo::Session::OnSwipe(nullptr);
    if (why.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << why;
    FAIL() << why;
  }
  // Nothing is called: the watch's own look finds the link closed.
  const auto hungUp = Clock::now();
  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_LT(MsBetween(hungUp, events.TimeOf(0)), 1000);
  EXPECT_EQ(events.At(0).state, Event::State::kGone);
  EXPECT_EQ(events.At(0).cause, Event::Cause::kLinkClosed);
  EXPECT_EQ(events.At(0).where, where);
  EXPECT_TRUE(events.At(0).listeningEnded);
  EXPECT_FALSE(events.At(0).entryEnded);
  std::string version;
  EXPECT_EQ(session.FirmwareVersion(version), zarqo::Errc::kNotOpen);  // tells nothing new
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.Count(), 1u);  // listed all along: no back until the reopen

  ASSERT_FALSE(session.Reopen(5s));
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_EQ(events.At(1).state, Event::State::kBack);
  EXPECT_EQ(events.At(1).cause, Event::Cause::kReopened);
  EXPECT_EQ(events.At(1).where, where);
  EXPECT_TRUE(terminal_.State().swipeListening);
  ASSERT_TRUE(terminal_.Swipe(zarqo::sim::BytesFromHex("7A31323C")));
  for (int i = 0; i < 100 && swipes.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(swipes.load(), 1);
  EXPECT_FALSE(session.DisableSwipes());

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.Count(), 2u);
  zarqo::Session::OnSwipe(nullptr);
}

TEST_F(CppWatchTest, AnEntryEndsWithTheLinkAndIsNotRestarted) {
  zarqo::Session session = Open();
  ASSERT_TRUE(session);
  std::atomic<int> results{0};
  zarqo::Session::OnPinResult(zarqo::PinEntry::kAccount,
                              [&](PinPadEventKind, const uint8_t*, size_t) { ++results; });
  Events events;
  ASSERT_FALSE(session.Watch([&](const Event& event) { events.Add(event); }, options_));
  ASSERT_FALSE(session.GetAccount(20, 12, "Card number"));

  Unplug();
  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_TRUE(events.At(0).entryEnded);
  EXPECT_EQ(events.At(0).entry, zarqo::PinEntry::kAccount);
  EXPECT_FALSE(events.At(0).listeningEnded);

  Replug(false);
  ASSERT_TRUE(events.WaitFor(2));
  ASSERT_FALSE(session.Reopen(5s));
  EXPECT_EQ(terminal_.State().entry, zarqo::sim::PinEntry::kNone);
  EXPECT_FALSE(terminal_.State().swipeListening);
  EXPECT_EQ(results.load(), 0);
  // Nothing is left busy: a new entry runs and delivers.
  ASSERT_FALSE(session.GetAccount(20, 12, "Card number"));
  ASSERT_TRUE(terminal_.CompletePinEntry("4761739001010119"));
  for (int i = 0; i < 100 && results.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(results.load(), 1);
  zarqo::Session::OnPinResult(zarqo::PinEntry::kAccount, nullptr);
}

TEST_F(CppWatchTest, ReopenGivesUpAtItsTimeWhenTheTerminalStaysAway) {
  zarqo::Session session = Open();
  ASSERT_TRUE(session);
  ASSERT_FALSE(session.Watch(nullptr, options_));
  Unplug();
  const auto start = Clock::now();
  EXPECT_EQ(session.Reopen(700ms), zarqo::Errc::kTimeOut);
  EXPECT_GE(MsBetween(start, Clock::now()), 550);
  EXPECT_LT(MsBetween(start, Clock::now()), 3000);
  Replug(false);
  EXPECT_FALSE(session.Reopen(5s));
}

// Closing the object stops what it started on the terminal: the next client
// finds it idle.
TEST_F(CppWatchTest, ClosingStopsListeningAndCancelsTheEntry) {
  {
    zarqo::Session session = Open();
    ASSERT_TRUE(session);
    ASSERT_FALSE(session.EnableSwipes());
    ASSERT_TRUE(terminal_.State().swipeListening);
  }
  EXPECT_FALSE(terminal_.State().swipeListening);
  {
    zarqo::Session session = Open();
    ASSERT_TRUE(session);
    ASSERT_FALSE(session.GetAccount(20, 12, "Card number"));
    ASSERT_EQ(terminal_.State().entry, zarqo::sim::PinEntry::kAccount);
  }
  EXPECT_EQ(terminal_.State().entry, zarqo::sim::PinEntry::kNone);
  zarqo::Session next = Open();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next.GetAccount(20, 12, "Card number"));
  EXPECT_FALSE(next.CancelPin());
}

// A sysfs tree as the kernel lays it out for hidraw devices.
class FakeSysfs {
 public:
  FakeSysfs() {
    char pattern[] = "/tmp/zarqo-sysfs-XXXXXX";
    root_ = mkdtemp(pattern);
    mkdir((root_ + "/class").c_str(), 0700);
    mkdir((root_ + "/class/hidraw").c_str(), 0700);
  }
  ~FakeSysfs() { (void)!system(("rm -rf " + root_).c_str()); }
  void Add(int number, const std::string& hidId) {
    const std::string node = root_ + "/class/hidraw/hidraw" + std::to_string(number);
    mkdir(node.c_str(), 0700);
    mkdir((node + "/device").c_str(), 0700);
    std::ofstream(node + "/device/uevent")
        << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Terminal\n";
  }
  void Remove(int number) {
    (void)!system(("rm -rf " + root_ + "/class/hidraw/hidraw" + std::to_string(number)).c_str());
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(CppPresence, HidIsTheLowestNodeWithTheTerminalsIds) {
  FakeSysfs sysfs;
  const uint16_t vendor = 0x1D5F;
  const uint16_t product = 0x0100;
  EXPECT_EQ(zarqo::presence::HidDevice(vendor, product, sysfs.root()), "");
  sysfs.Add(2, "0003:0000046D:0000C077");  // a mouse
  EXPECT_EQ(zarqo::presence::HidDevice(vendor, product, sysfs.root()), "");
  sysfs.Add(11, "0003:00001D5F:00000100");
  sysfs.Add(7, "0003:00001D5F:00000100");
  sysfs.Add(9, "0003:00001D5F:00000101");  // the same maker, another product
  EXPECT_EQ(zarqo::presence::HidDevice(vendor, product, sysfs.root()), "/dev/hidraw7");
  sysfs.Remove(7);  // unplugged; the other one stays
  EXPECT_EQ(zarqo::presence::HidDevice(vendor, product, sysfs.root()), "/dev/hidraw11");
  EXPECT_EQ(zarqo::presence::HidDevice(vendor, product, "/nonexistent"), "");
}

TEST(CppPresence, SerialIsALinkThatLeadsToACharacterDevice) {
  char pattern[] = "/tmp/zarqo-com-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string link = folder + "/COM4";
  EXPECT_EQ(zarqo::presence::ComDevicePath(4, folder + "/COM%d"), link);
  EXPECT_EQ(zarqo::presence::SerialDevice(link), "");  // no link
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  EXPECT_EQ(zarqo::presence::SerialDevice(link), "/dev/null");
  unlink(link.c_str());
  ASSERT_EQ(symlink((folder + "/gone").c_str(), link.c_str()), 0);  // dangling
  EXPECT_EQ(zarqo::presence::SerialDevice(link), "");
  unlink(link.c_str());
  std::ofstream(link) << "not a device";
  EXPECT_EQ(zarqo::presence::SerialDevice(link), "");
  unlink(link.c_str());
  rmdir(folder.c_str());
}

}  // namespace

#endif
