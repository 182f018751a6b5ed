// The real shared library, loaded with dlopen, driving the terminal simulator
// over a real pseudo-terminal reached through a COM number: what an
// application with a serial terminal sees.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "link/serial_link.h"
#include "pty_transport.h"
#include "support/com_port.h"
#include "support/openssl_keys.h"
#include "support/pty_pair.h"
#include "support/shared_library.h"
#include "terminal.h"

namespace zarqo {
namespace {

using Clock = std::chrono::steady_clock;
using test::ComPort;
using test::SharedLibrary;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the listener delivered to the callbacks, in order.
struct Deliveries {
  // Guards events: the callbacks add to it on the listener's thread while the test's own thread
  // waits and reads.
  std::mutex mutex;
  std::condition_variable arrived;
  // Nothing clears this list, so it goes on growing from one test to the next within a process.
  std::vector<std::pair<int, sim::Bytes>> events;

  // The bytes are copied here, so a test can look at them after the callback has returned.
  void Add(int kind, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(mutex);
    events.emplace_back(kind, sim::Bytes(data, data + length));
    arrived.notify_all();
  }
  // The predicate is checked under the lock before any sleep, so a delivery that came before the
  // call counts too. More than count deliveries also satisfy it; false means 10 seconds went by
  // without enough.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
  }
  // Returns a copy, since a reference into the vector could dangle once another delivery makes it
  // grow. An index past the end throws, so call WaitFor first.
  std::pair<int, sim::Bytes> At(size_t index) {
    std::lock_guard<std::mutex> guard(mutex);
    return events.at(index);
  }
};
// Global because the callbacks are plain function pointers with no argument that could carry a
// test's own object.
Deliveries swipes;
Deliveries entries;
void OnSwipe(int kind, const unsigned char* data, int length) {
  swipes.Add(kind, data, length);
}
void OnEntry(int kind, const unsigned char* data, int length) {
  entries.Add(kind, data, length);
}

TEST(SharedLibraryExports, OnlyTheZarqoFunctionsAndAllOfThem) {
  SharedLibrary library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  // Pins the length of the expected list itself: a name dropped from both the list and the library
  // would otherwise go unnoticed.
  EXPECT_EQ(test::ExportedNames().size(), 40u);
  EXPECT_TRUE(library.Missing(test::ExportedNames()).empty());

  const std::vector<std::string> defined = SharedLibrary::DefinedDynamicSymbols();
  ASSERT_FALSE(defined.empty()) << "nm -D found nothing";
  // The two iterators come from two calls, so ExportedNames has to hand out the same container
  // each time.
  const std::set<std::string> expected(test::ExportedNames().begin(), test::ExportedNames().end());
  // The loop names each symbol that is exported but not expected; the comparison of the sets after
  // it also catches expected ones that are absent.
  for (const std::string& name : defined) EXPECT_EQ(expected.count(name), 1u) << name;
  EXPECT_EQ(std::set<std::string>(defined.begin(), defined.end()), expected);
}

class SerialEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body but not TearDown, which therefore asks again
    // whether the library is loaded.
    ASSERT_TRUE(library.loaded());
    ASSERT_TRUE(transport.Start());
    com = std::make_unique<ComPort>(transport.SlavePath());
    ASSERT_NE(com->number(), 0);
  }
  void TearDown() override {
    if (library.loaded()) library.Close();
  }

  int Open() { return library.Open(ZARQO_LINK_SERIAL, com->number()); }
  // Returns void because ASSERT_EQ needs that, and its failure leaves only this helper, not the
  // calling test. Clearing drops the two beeps an open sends, so commands are counted from zero
  // afterwards.
  void OpenAndForgetTheBeeps() {
    ASSERT_EQ(Open(), 1);
    terminal.ClearCommands();
  }
  // The session is closed: operations answer RET_ERR_NOT_OPEN.
  void ExpectClosed() {
    char text[1100];
    EXPECT_EQ(library.comGetFirmwareVersion(text), RET_ERR_NOT_OPEN);
  }

  SharedLibrary library;
  sim::TerminalSimulator terminal;
  // Holds a reference to terminal and so must be declared after it: members are destroyed in
  // reverse order, which ends com first, then the transport, then the simulator.
  sim::PtyTransport transport{terminal};
  std::unique_ptr<ComPort> com;
};

TEST_F(SerialEndToEnd, OpenConfiguresThePortAndBeepsTwice) {
  ASSERT_EQ(Open(), 1);
  const std::vector<sim::Bytes> commands = terminal.Commands();
  ASSERT_EQ(commands.size(), 2u);
  for (const sim::Bytes& command : commands) EXPECT_EQ(sim::HexOf(command), "78460401B80B6400");

  termios tio;
  // Line settings belong to the tty and not to a descriptor, so what the library set through its
  // own descriptor can be read through the transport's.
  ASSERT_EQ(tcgetattr(transport.SlaveFd(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B57600);
  EXPECT_EQ(cfgetispeed(&tio), B57600);
  // Of the masked bits only CS8 may be left: eight data bits, no parity, one stop bit, no hardware
  // flow control.
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  // Frames are binary. With ICRNL a 0x0D in a reply would arrive as 0x0A, and with IXON the bytes
  // 0x11 and 0x13 would be taken as flow control instead of data.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | INPCK | ICRNL), 0u);
  EXPECT_EQ(Open(), 1);  // already open: nothing more is sent
  EXPECT_EQ(terminal.Commands().size(), 2u);
}

TEST_F(SerialEndToEnd, OpenLeavesTheDefaultThreeSecondTimeout) {
  // Accepted while the session is still closed, yet the open that follows puts the default back.
  // The elapsed time tells the two apart: 15 passes of 200 ms make 3.0 s.
  ASSERT_EQ(library.SetCmdTimeOutDuration(10), 1);
  OpenAndForgetTheBeeps();
  terminal.SetFault({sim::Fault::Kind::kSilent});
  char text[1100];
  const auto start = Clock::now();
  EXPECT_EQ(library.comGetFirmwareVersion(text), RET_ERR_TIME_OUT);
  const double seconds = SecondsSince(start);
  EXPECT_GE(seconds, 2.9);  // 15 passes of at least 200 ms
  EXPECT_LT(seconds, 9.5);  // 10 s would last at least 10.5 s
}

TEST_F(SerialEndToEnd, DeviceCommandsRoundTripWithTheTerminal) {
  OpenAndForgetTheBeeps();
  const sim::TerminalState before = terminal.State();
  char text[1100];
  ASSERT_EQ(library.comGetFirmwareVersion(text), 0);
  EXPECT_EQ(text, before.firmwareVersion);
  ASSERT_EQ(library.comGetModelNumber(text), 0);
  EXPECT_EQ(text, before.modelNumber);
  ASSERT_EQ(library.comGetSerialNumber(text), 0);
  EXPECT_EQ(text, before.serialNumber);
  ASSERT_EQ(library.comSetSerialNumber("SN-0000042"), 0);
  ASSERT_EQ(library.comGetSerialNumber(text), 0);
  EXPECT_STREQ(text, "SN-0000042");

  ASSERT_EQ(library.comSetDateTime("261231235958"), 0);
  ASSERT_EQ(library.comGetDateTime(text), 0);
  EXPECT_STREQ(text, "261231235958");
  ASSERT_EQ(library.comSetDateTime(text), 0);  // what one returns, the other takes

  ASSERT_EQ(library.comSetIdleTimeForSleep(300), 0);
  ASSERT_EQ(library.comDisplayMessage("Insert card"), 0);
  // Two tones of four bytes each; the 2 passed below counts tones, not bytes.
  const unsigned char tones[] = {0xB8, 0x0B, 0x64, 0x00, 0xE8, 0x03, 0xC8, 0x00};
  ASSERT_EQ(library.comBeeperControl(tones, 2), 0);
  const unsigned char address[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ASSERT_EQ(library.comSetBluetoothAddress(address), 0);
  ASSERT_EQ(library.comEnterSleepMode(), 0);
  ASSERT_EQ(library.comRebootDevice(), 0);

  const sim::TerminalState after = terminal.State();
  EXPECT_EQ(after.serialNumber, "SN-0000042");
  // The terminal holds the twelve digits packed two to a byte: 26 12 31 23 59 58.
  EXPECT_EQ(sim::HexOf(after.dateTime), "261231235958");
  EXPECT_EQ(after.idleTime, 300);
  EXPECT_EQ(after.displayText, "Insert card");
  ASSERT_FALSE(after.beeps.empty());
  // Looks at the last beep only, since those of the open may stand before it.
  EXPECT_EQ(sim::HexOf(after.beeps.back()), "B80B6400E803C800");
  EXPECT_EQ(sim::HexOf(after.bluetoothAddress), "112233445566");
  EXPECT_EQ(after.sleeps, 1);
  EXPECT_EQ(after.reboots, 1);

  terminal.SetSerialNumber("");
  EXPECT_EQ(library.comGetSerialNumber(text), 0x6200);
}

TEST_F(SerialEndToEnd, WireFaultsReachTheCallerAsResults) {
  OpenAndForgetTheBeeps();
  char text[1100];
  // Without once the fault stays for every reply until another SetFault replaces it.
  sim::Fault split{sim::Fault::Kind::kSplit};
  split.chunkBytes = 3;
  split.gapMs = 5;  // below the 10 ms gap that ends a read
  terminal.SetFault(split);
  EXPECT_EQ(library.comGetFirmwareVersion(text), 0);
  split.gapMs = 60;  // each piece a read of its own, joined by the engine
  terminal.SetFault(split);
  EXPECT_EQ(library.comGetFirmwareVersion(text), 0);

  sim::Fault nak{sim::Fault::Kind::kNak};
  // A refusal's two status bytes come back unchanged as the call's result. With once set, the
  // second call below meets a healthy terminal again.
  nak.status = 0x7400;
  nak.once = true;
  terminal.SetFault(nak);
  EXPECT_EQ(library.comGetFirmwareVersion(text), 0x7400);
  EXPECT_EQ(library.comGetFirmwareVersion(text), 0);

  terminal.SetFault({sim::Fault::Kind::kStale});
  EXPECT_EQ(library.comGetFirmwareVersion(text), RET_ERR_CMD_FAIL);  // raw bytes, no whole reply
  terminal.SetFault({});
}

TEST_F(SerialEndToEnd, AHangUpMidReplyEndsCallsPromptly) {
  OpenAndForgetTheBeeps();
  terminal.SetFault({sim::Fault::Kind::kHangup});
  char text[1100];
  auto start = Clock::now();
  const int result = library.comGetFirmwareVersion(text);
  // Which of the two depends on timing: whether a read delivered the half reply before the hang-up
  // was seen.
  EXPECT_TRUE(result == RET_ERR_CMD_FAIL || result == RET_ERR_TIME_OUT) << result;
  // Leaves room for a call that runs to its 3 s timeout. The 2 s bound on the second call lies
  // below that timeout, so that call cannot have waited it out.
  EXPECT_LT(SecondsSince(start), 5.0);
  start = Clock::now();
  // The port that hung up closed with the call: the session says so.
  EXPECT_EQ(library.comGetFirmwareVersion(text), RET_ERR_NOT_OPEN);
  EXPECT_LT(SecondsSince(start), 2.0);
}

TEST_F(SerialEndToEnd, SwipesAndPinEntriesArriveThroughTheListener) {
  OpenAndForgetTheBeeps();
  // Registered before listening starts, so that the first swipe already finds its callback.
  ASSERT_EQ(library.msrAddCallBack_MSR(&OnSwipe), 1);
  ASSERT_EQ(library.msrEnableMSR("Swipe card"), 0);
  EXPECT_EQ(terminal.State().swipeText, "Swipe card");
  const std::string track = "z12<%B4111111111111111^TEST/CARD^2612?";
  ASSERT_TRUE(terminal.Swipe(sim::Bytes(track.begin(), track.end())));
  ASSERT_TRUE(swipes.WaitFor(1));
  EXPECT_EQ(swipes.At(0).first, 1);
  EXPECT_EQ(swipes.At(0).second, sim::Bytes(track.begin(), track.end()));
  ASSERT_TRUE(terminal.Swipe(sim::Bytes{0x06, 0x41}, true));
  ASSERT_TRUE(swipes.WaitFor(2));
  EXPECT_EQ(swipes.At(1).first, 0);
  ASSERT_EQ(library.msrDisableMSR(), 0);
  EXPECT_FALSE(terminal.State().swipeListening);

  // The library's signature checks out against OpenSSL's public half.
  const test::TestKey& key = test::SharedTestKey();
  // Has to be in place before pinGetNumeric sends its signed request. 256 modulus bytes make a
  // 2048-bit RSA key, and 01 00 01 is the exponent 65537.
  terminal.SetPublicKey(sim::Bytes(key.record.modulus, key.record.modulus + 256),
                        {0x01, 0x00, 0x01});
  ASSERT_EQ(library.pinAddCallBack_Numeric(&OnEntry), 1);
  ASSERT_EQ(library.pinGetNumeric(0, 8, 4, "Enter code", &key.record), 0);
  EXPECT_EQ(terminal.State().entry, sim::PinEntry::kNumeric);
  EXPECT_EQ(terminal.State().entryPrompt, "Enter code");
  ASSERT_TRUE(terminal.CompletePinEntry("4321"));
  ASSERT_TRUE(entries.WaitFor(1));
  // The first argument runs opposite to the swipe callback's: there 1 came with the track data,
  // here 0 comes with a completed entry and 1 with a cancelled one.
  EXPECT_EQ(entries.At(0).first, 0);
  // An entry is delivered as the whole frame around 0x06 and the digits, whereas the swipe above
  // arrived as the bare track bytes.
  EXPECT_EQ(entries.At(0).second, sim::FrameOf({0x06, '4', '3', '2', '1'}));

  ASSERT_EQ(library.pinAddCallBack_Amount(&OnEntry), 1);
  char text[1100];
  // The callback can run before the listener has let go of the session, and a new entry started
  // then would find it busy. A harmless call is repeated until it gives something other than busy,
  // with at most 100 pauses of 20 ms, about 2 s.
  for (int i = 0; i < 100 && library.comGetFirmwareVersion(text) == RET_SDK_BUZY_PINPAD; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(library.pinGetAmount(9, 1, "Amount", &key.record), 0);
  ASSERT_TRUE(terminal.PressCancelKey());
  ASSERT_TRUE(entries.WaitFor(2));
  EXPECT_EQ(entries.At(1).first, 1);

  for (int i = 0; i < 100 && library.comGetFirmwareVersion(text) == RET_SDK_BUZY_PINPAD; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(library.pinGetAccount(20, 12, "Card number"), 0);
  EXPECT_EQ(library.pinCancelPin(), 0);  // the terminal's 0x1800 counts as done
  EXPECT_EQ(terminal.State().entry, sim::PinEntry::kNone);
}

TEST_F(SerialEndToEnd, RefusedPortNumbersLeaveTheSessionClosed) {
  EXPECT_EQ(library.Open(ZARQO_LINK_SERIAL, 0), 0);
  ExpectClosed();
  EXPECT_EQ(library.Open(ZARQO_LINK_SERIAL, 101), 0);
  ExpectClosed();
  EXPECT_TRUE(terminal.Commands().empty());
}

TEST_F(SerialEndToEnd, MissingBusyOrNotATtyPortsFailTheOpen) {
  {
    // Entries under /dev/pts are named by number, so this path cannot exist and the COM link
    // dangles.
    ComPort missing("/dev/pts/zarqo-gone");
    EXPECT_EQ(library.Open(ZARQO_LINK_SERIAL, missing.number()), 0);
    ExpectClosed();
  }
  char path[] = "/tmp/zarqo-regular-XXXXXX";
  // mkstemp writes the final name into path, which is why that is an array and not a literal. The
  // file can be opened but has no terminal settings, so the open has to fail at a later step than
  // for the missing port.
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  close(file);
  {
    ComPort regular(path);
    EXPECT_EQ(library.Open(ZARQO_LINK_SERIAL, regular.number()), 0);
    ExpectClosed();
  }
  unlink(path);

  SerialLink other;
  // A second SerialLink, built into the test and separate from the library's, holds the port. It
  // must be closed before the flock below, which would not wait for it.
  ASSERT_EQ(other.Open(com->number(), 57600, 'N', 1, 8), 1);
  EXPECT_EQ(Open(), 0);
  ExpectClosed();
  other.Close();

  const int holder = open(transport.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // An flock belongs to the open file description, so it conflicts with the library's open even
  // though both are in one process.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Open(), 0);
  ExpectClosed();
  // Closing the only descriptor also releases the lock. The open that succeeds below shows that
  // the failed attempts left nothing holding the port.
  close(holder);
  EXPECT_TRUE(terminal.Commands().empty());
  EXPECT_EQ(Open(), 1);
}

// Through the exported names: a COM link another user made fails the open
// with 0, as a missing port does, and nothing reaches the terminal; errno
// says why.
TEST_F(SerialEndToEnd, ALinkAnotherUserMadeFailsTheOpen) {
  // Any owner other than the test's own user will do: root gives the link to 4242, while another
  // user tries 0, is refused by lchown and skips.
  const uid_t other = geteuid() == 0 ? 4242 : 0;
  // lchown changes the link itself; chown would follow it and change the pty. A group of -1 leaves
  // the group alone.
  if (lchown(com->linkPath().c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving the link to another user needs root: " << std::strerror(errno);
  }
  // Cleared first so that the EPERM checked below can only come from the open.
  errno = 0;
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(errno, EPERM);
  ExpectClosed();
  EXPECT_TRUE(terminal.Commands().empty());
  ASSERT_EQ(lchown(com->linkPath().c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(Open(), 1);
}

TEST_F(SerialEndToEnd, NoDescriptorLeaksAcrossOpenAndClose) {
  ASSERT_EQ(Open(), 1);  // the first open may create lasting state (the listener's)
  library.Close();
  ComPort missing("/dev/pts/zarqo-gone");  // holds its claim's lock file open
  const int before = test::OpenFdCount();
  SerialLink holder;
  for (int i = 0; i < 1000; ++i) {
    // Every round fails twice, once on the missing port and once on the busy one, so a descriptor
    // lost per failure would put the final count off by 1000.
    ASSERT_EQ(library.Open(ZARQO_LINK_SERIAL, missing.number()), 0);
    if (i % 100 == 0) {
      // The holder takes the port at i = 0, 100, up to 900 and gives it back at 99, 199, up to
      // 999, so the library finds it busy in every round and the holder is closed before the final
      // count.
      ASSERT_EQ(holder.Open(com->number(), 57600, 'N', 1, 8), 1);
    }
    ASSERT_EQ(Open(), 0);  // busy
    if (i % 100 == 99) holder.Close();
  }
  // Each successful open costs two answered beeps, each ending with a 200 ms
  // quiet read, so fewer of them.
  for (int i = 0; i < 20; ++i) {
    // At two beeps of 200 ms each, these 20 rounds already take about 8 s.
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(library.Close(), 0);
  }
  EXPECT_EQ(test::OpenFdCount(), before);
}

}  // namespace
}  // namespace zarqo

namespace zarqo {
namespace {

// /proc/self/task has one directory per thread of the process; the names that begin with a dot are
// skipped. If it cannot be opened the count is 0.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST_F(SerialEndToEnd, UnloadingAfterListeningLeavesNoThreadRunning) {
  // Taken after SetUp, so threads the simulator already runs are part of the baseline.
  const size_t before = ThreadCount();
  OpenAndForgetTheBeeps();
  ASSERT_EQ(library.msrAddCallBack_MSR(&OnSwipe), 1);
  ASSERT_EQ(library.msrEnableMSR(""), 0);
  EXPECT_GT(ThreadCount(), before);
  ASSERT_TRUE(terminal.Swipe(sim::Bytes{'z', '1', '2', '='}));
  ASSERT_TRUE(swipes.WaitFor(1));
  ASSERT_EQ(library.msrDisableMSR(), 0);
  EXPECT_EQ(library.Close(), 0);
  ASSERT_EQ(dlclose(library.handle), 0);
  // TearDown still runs after this and must not call into the unloaded library.
  library.handle = nullptr;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Polled because a thread that is ending can stay listed for a moment.
  while (ThreadCount() != before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ThreadCount(), before);
}

// Looks for the library's file name among the process's mappings, which shows whether it was
// really unmapped; the result of dlclose does not tell that. An unreadable maps file also gives
// false.
bool LibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libZarqoSDK") != std::string::npos) return true;
  }
  return false;
}

// An application that unloads the library while it listens: the listener
// holds the library loaded, so nothing runs in unmapped memory; the entry's
// result still reaches its callback, and once listening has ended the
// library leaves the process and no thread of it is left.
TEST_F(SerialEndToEnd, UnloadingWhileListeningKeepsTheLibraryUntilListeningEnds) {
  const size_t before = ThreadCount();
  OpenAndForgetTheBeeps();
  ASSERT_EQ(library.pinAddCallBack_Account(&OnEntry), 1);
  ASSERT_EQ(library.pinGetAccount(20, 12, "Card number"), 0);
  EXPECT_GT(ThreadCount(), before);
  // Succeeds although the library stays: it gives up only this handle's reference. OnEntry is part
  // of the test program, so it can still be called afterwards.
  ASSERT_EQ(dlclose(library.handle), 0);
  library.handle = nullptr;
  EXPECT_TRUE(LibraryMapped());
  EXPECT_GT(ThreadCount(), before);

  // Earlier tests in the same process may have left entries, so the wait is for one more than
  // there are now.
  const size_t delivered = entries.events.size();
  ASSERT_TRUE(terminal.CompletePinEntry("123456789012"));
  ASSERT_TRUE(entries.WaitFor(delivered + 1));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Waits for both, since the end of the thread and the unmapping need not show at the same
  // moment.
  while ((ThreadCount() != before || LibraryMapped()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_FALSE(LibraryMapped());
}

}  // namespace
}  // namespace zarqo
