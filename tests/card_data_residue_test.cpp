// After a swipe and after a PAN entry no buffer of the library still holds
// the PAN: the shared library's static data (the session, its links), the
// stack of the thread that called it, and the listener thread's stack. The
// real library is driven through its exported names over a pty to the
// simulator, and each region is scanned for the PAN's digits, as bytes and
// as the hex text a command carries.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "cli_com_link.h"
#include "hid_transport.h"
#include "link/hid_link.h"
#include "protocol/codec.h"
#include "pty_transport.h"
#include "support/message_link.h"
#include "support/openssl_keys.h"
#include "support/sanitizers.h"
#include "support/shared_library.h"
#include "terminal.h"

namespace zarqo {
namespace {

using sim::Bytes;
using test::SharedLibrary;

// Static, so that no copy of them lives in a scanned region.
constexpr char kPan[] = "4761739001010119";
constexpr char kPanAsCommandText[] = "34373631373339303031303130313139";
constexpr char kTrack[] = "z02=;4761739001010119=25122011143804400000?";

struct Region {
  const uint8_t* start = nullptr;
  size_t size = 0;
};

// Not instrumented: the regions hold sanitizer redzones, and reading them
// is the point. Byte by byte, so that the scan copies nothing to the stack.
__attribute__((no_sanitize("address", "thread"))) bool Holds(const Region& region,
                                                             const char* pattern) {
  const size_t length = std::strlen(pattern);
  if (region.size < length) return false;
  const volatile uint8_t* bytes = region.start;
  for (size_t at = 0; at + length <= region.size; ++at) {
    size_t matched = 0;
    while (matched < length && bytes[at + matched] == static_cast<uint8_t>(pattern[matched])) {
      ++matched;
    }
    if (matched == length) return true;
  }
  return false;
}

bool HoldsThePan(const Region& region) {
  return Holds(region, kPan) || Holds(region, kPanAsCommandText);
}

// The writable segments of the loaded shared library: its static objects.
std::vector<Region> LibraryData() {
  std::vector<Region> regions;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (std::strstr(info->dlpi_name, "libZarqoSDK") == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
          static_cast<std::vector<Region>*>(out)->push_back(
              {reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr),
               segment.p_memsz});
        }
        return 0;
      },
      &regions);
  return regions;
}

bool LibraryDataHoldsThePan() {
  for (const Region& region : LibraryData()) {
    if (HoldsThePan(region)) return true;
  }
  return false;
}

// The calling thread's whole stack.
Region ThisThreadsStack() {
  pthread_attr_t attributes;
  Region stack;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return stack;
  void* start = nullptr;
  pthread_attr_getstack(&attributes, &start, &stack.size);
  pthread_attr_destroy(&attributes);
  stack.start = static_cast<const uint8_t*>(start);
  return stack;
}

// Runs calls into the library on a thread whose stack is ours, so that it
// can be scanned once the thread has ended.
class OwnStackThread {
 public:
  OwnStackThread() {
    void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) stack_ = static_cast<uint8_t*>(memory);
  }
  ~OwnStackThread() {
    if (stack_ != nullptr) munmap(stack_, kSize);
  }
  bool ok() const { return stack_ != nullptr; }

  // Runs body on the thread and waits for it to end.
  bool Run(const std::function<void()>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack_, kSize);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, Trampoline,
                                        const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attributes);
    return started && pthread_join(thread, nullptr) == 0;
  }
  Region Stack() const { return {stack_, kSize}; }
  void Clear() {
    if (stack_ != nullptr) std::memset(stack_, 0, kSize);
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  static void* Trampoline(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
  }
  uint8_t* stack_ = nullptr;
};

// What the callbacks saw, and what the scan in the last one found. The
// callbacks never copy the message: a copy would be found by the scan.
struct Observations {
  std::mutex mutex;
  std::condition_variable changed;
  int messages = 0;
  int lastLength = 0;
  bool scanned = false;
  bool listenerStackHeldPan = false;
  bool libraryDataHeldPan = false;
  std::atomic<int> enableResult{-1};

  void Count(int length) {
    std::lock_guard<std::mutex> lock(mutex);
    ++messages;
    lastLength = length;
    changed.notify_all();
  }
  void Scan() {
    const bool stack = HoldsThePan(ThisThreadsStack());
    const bool data = LibraryDataHoldsThePan();
    std::lock_guard<std::mutex> lock(mutex);
    scanned = true;
    listenerStackHeldPan = stack;
    libraryDataHeldPan = data;
    ++messages;
    changed.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return messages >= count; });
  }
};

Observations* observed = nullptr;
SharedLibrary* library = nullptr;

// The first message carries the PAN; the second, without it, comes once the
// listener is done with the first: the scan runs then, on its thread.
void OnMessage(int, const unsigned char*, int length) {
  if (observed->messages == 0) {
    observed->Count(length);
  } else {
    observed->Scan();
  }
}

// An account entry's result: the listener goes on for swipes, so that the
// scan can run on its thread after the result was handled.
void OnAccount(int, const unsigned char*, int length) {
  observed->enableResult = library->msrEnableMSR("");
  observed->Count(length);
}

class CardDataResidue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.loaded()) << dlerror();
    ASSERT_TRUE(caller_.ok());
    ASSERT_TRUE(transport_.Start());
    port_ = LinkFreeComPort(transport_);
    ASSERT_NE(port_, 0);
    library = &lib_;
    observed = &observations_;
    ASSERT_TRUE(caller_.Run([&] { opened_ = lib_.Open(1, port_); }));
    ASSERT_EQ(opened_, 1);
  }
  void TearDown() override {
    lib_.Close();
    observed = nullptr;
    library = nullptr;
  }

  // A swipe without card data: the signal for the scan.
  void SwipeWithoutCardData() { ASSERT_TRUE(terminal_.Swipe(Bytes{'z', '0', '2'})); }

  void ExpectNoPanLeft() {
    ASSERT_TRUE(observations_.WaitFor(2));
    EXPECT_TRUE(observations_.scanned);
    EXPECT_FALSE(observations_.listenerStackHeldPan) << "the listener's stack";
    EXPECT_FALSE(observations_.libraryDataHeldPan) << "the library's static data";
    EXPECT_FALSE(HoldsThePan(caller_.Stack())) << "the caller's stack";
    EXPECT_FALSE(LibraryDataHoldsThePan()) << "the library's static data at the end";
  }

  // Bound lazily, as by an application linked against it: a first call
  // through the dynamic linker saves every vector register on the stack.
  SharedLibrary lib_{RTLD_LAZY | RTLD_LOCAL};
  Observations observations_;
  OwnStackThread caller_;
  sim::TerminalSimulator terminal_;
  sim::PtyTransport transport_{terminal_};
  int port_ = 0;
  int opened_ = 0;
};

TEST_F(CardDataResidue, NoBufferHoldsThePanAfterASwipe) {
  lib_.msrAddCallBack_MSR(OnMessage);
  int result = -1;
  ASSERT_TRUE(caller_.Run([&] { result = lib_.msrEnableMSR(""); }));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(terminal_.Swipe(Bytes(kTrack, kTrack + std::strlen(kTrack))));
  ASSERT_TRUE(observations_.WaitFor(1));
  EXPECT_EQ(observations_.lastLength, static_cast<int>(std::strlen(kTrack)));
  SwipeWithoutCardData();
  ExpectNoPanLeft();
  ASSERT_TRUE(caller_.Run([&] { result = lib_.msrDisableMSR(); }));
  EXPECT_EQ(result, 0);
}

TEST_F(CardDataResidue, NoBufferHoldsThePanAfterAPanEntry) {
  // The PAN the application passes for PIN mode 0, then the PAN typed on
  // the PIN pad for an account entry.
  int result = -1;
  ASSERT_TRUE(caller_.Run([&] {
    result = lib_.pinGetEncryptedPin(0, kPan, "PIN?");
    if (result == 0) result = lib_.pinCancelPin();
  }));
  ASSERT_EQ(result, 0);
  EXPECT_FALSE(HoldsThePan(caller_.Stack())) << "the caller's stack after the PIN entry";
  EXPECT_FALSE(LibraryDataHoldsThePan()) << "the library's static data after the PIN entry";

  lib_.pinAddCallBack_Account(OnAccount);
  lib_.msrAddCallBack_MSR(OnMessage);
  ASSERT_TRUE(caller_.Run([&] { result = lib_.pinGetAccount(19, 12, "Account?"); }));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(terminal_.CompletePinEntry(kPan));
  ASSERT_TRUE(observations_.WaitFor(1));
  EXPECT_EQ(observations_.lastLength, 6 + 1 + static_cast<int>(std::strlen(kPan)));
  // Listening for swipes again (OnAccount): the scan comes with the next one.
  ASSERT_EQ(observations_.enableResult, 0);
  SwipeWithoutCardData();
  ExpectNoPanLeft();
  ASSERT_TRUE(caller_.Run([&] { result = lib_.msrDisableMSR(); }));
  EXPECT_EQ(result, 0);
}

// Every 8-byte window of the key's private fields, in the record's byte
// order and reversed (the order in which limbs of any width hold them).
std::unordered_set<uint64_t> PrivateKeyWindows(const PromptSigningKey& key) {
  std::unordered_set<uint64_t> windows;
  for (const uint8_t* field :
       {key.prime1, key.prime2, key.exponent1, key.exponent2, key.coefficient}) {
    uint8_t reversed[128];
    for (size_t k = 0; k < sizeof reversed; ++k) reversed[k] = field[sizeof reversed - 1 - k];
    for (const uint8_t* bytes : {field, static_cast<const uint8_t*>(reversed)}) {
      for (size_t k = 0; k + 8 <= sizeof reversed; ++k) {
        uint64_t window;
        std::memcpy(&window, bytes + k, 8);
        if (window != 0) windows.insert(window);
      }
    }
  }
  return windows;
}

// How many 8-byte windows of the region belong to the set.
__attribute__((no_sanitize("address", "thread"))) size_t WindowsIn(
    const Region& region, const std::unordered_set<uint64_t>& windows) {
  size_t found = 0;
  const volatile uint8_t* bytes = region.start;
  for (size_t at = 0; at + 8 <= region.size; ++at) {
    uint64_t window = 0;
    for (size_t k = 0; k < 8; ++k) window |= static_cast<uint64_t>(bytes[at + k]) << (8 * k);
    found += windows.count(window);
  }
  return found;
}

// A signed entry through the exported function: once it has returned, the
// caller's whole stack (every depth below its frame) holds no part of the
// key's private fields, whatever the calls after the signing saved there.
TEST_F(CardDataResidue, NoStackHoldsTheKeyAfterASignedEntry) {
#if defined(ZARQO_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer moves frames off the stack this test scans";
#endif
  const test::TestKey& key = test::SharedTestKey();
  const std::unordered_set<uint64_t> secrets = PrivateKeyWindows(key.record);
  // The scan finds a copy left on the stack (of its 121 windows, the
  // thread's end overwrites a part; 32 chance matches are impossible).
  ASSERT_TRUE(caller_.Run([&] {
    volatile uint8_t copy[128];
    for (size_t k = 0; k < sizeof copy; ++k) copy[k] = key.record.exponent2[k];
  }));
  ASSERT_GE(WindowsIn(caller_.Stack(), secrets), 32u) << "the scan does not see the stack";
  caller_.Clear();

  // The application keeps its key record on its stack, copied there as
  // applications do (the copy leaves the record's last bytes in the vector
  // registers); below its frame nothing of the key may be left.
  int result = -1;
  const uint8_t* frame = nullptr;
  ASSERT_TRUE(caller_.Run([&] {
    PromptSigningKey record;
    // Through the C library's memcpy, not a copy the compiler writes out.
    void* (*volatile copy)(void*, const void*, size_t) = std::memcpy;
    copy(&record, &key.record, sizeof record);
    frame = reinterpret_cast<const uint8_t*>(&record);
    result = lib_.pinGetNumeric(0, 8, 4, "Code?", &record);
    if (result == 0) result = lib_.pinCancelPin();
    SecureFill(&record, 0, sizeof record);
  }));
  ASSERT_EQ(result, 0);
  const Region stack = caller_.Stack();
  ASSERT_TRUE(frame > stack.start && frame < stack.start + stack.size);
  const Region belowFrame{stack.start, static_cast<size_t>(frame - stack.start)};
  EXPECT_EQ(WindowsIn(belowFrame, secrets), 0u) << "the caller's stack below its frame";
}

// A swipe right behind a reply is held back for the listener. Behind the
// reply of a call that started no listening, or behind the ACK of the
// disable, no listener will take it: it is cleared at the end of the call,
// and nothing of it is left after Zarqo_Close either.
TEST_F(CardDataResidue, NoSwipeBehindAReplyOutlivesTheCallWhenNobodyListens) {
  const Bytes swipe(kTrack, kTrack + std::strlen(kTrack));
  struct Case {
    const char* what;
    bool listenFirst;  // the call is the disable of running listening
  };
  const Case cases[] = {{"behind the reply of the data format's read", false},
                        {"behind the ACK of the disable", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -1;
    if (c.listenFirst) {
      ASSERT_TRUE(caller_.Run([&] { result = lib_.msrEnableMSR(""); }));
      ASSERT_EQ(result, 0);
    }
    terminal_.SendAfterNextReply(swipe);
    unsigned char format = 0;
    caller_.Clear();
    ASSERT_TRUE(caller_.Run([&] {
      result = c.listenFirst ? lib_.msrDisableMSR() : lib_.msrGetMSR_dataFormat(&format);
    }));
    EXPECT_EQ(result, 0);
    // The swipe has come whole (the terminal sends it right behind).
    ASSERT_TRUE(test::WaitUntil([&] { return terminal_.GetCounters().unsolicitedSent > 0; }));
    EXPECT_FALSE(LibraryDataHoldsThePan()) << "the library's static data after the call";
    EXPECT_FALSE(HoldsThePan(caller_.Stack())) << "the caller's stack";
  }
  lib_.Close();
  EXPECT_FALSE(LibraryDataHoldsThePan()) << "the library's static data after Close";
}

// The HID link keeps a report buffer of its own, and its reads assemble
// reports on the caller's stack: neither keeps a frame carrying a PAN or a
// swipe once the call is over.
TEST(CardDataResidueOnHid, NoReportBufferHoldsThePan) {
  sim::TerminalSimulator terminal;
  sim::HidTransport transport(0x1D5F, 0x0100, terminal);
  HidLink link(transport);
  OpenRequest request;
  request.vendorId = 0x1D5F;
  request.productId = 0x0100;
  ASSERT_EQ(link.Open(request), 1);
  OwnStackThread caller;
  ASSERT_TRUE(caller.ok());

  // An encrypted-PIN entry for PIN mode 0 carries the PAN out.
  // Command, PIN mode 0, the PAN, an empty prompt.
  const std::string text = std::string("\x75\x46\x07\x00", 4) + kPan + std::string(1, '\0');
  const Bytes entry(text.begin(), text.end());
  const Bytes frame = sim::FrameOf(entry);
  bool written = false;
  ASSERT_TRUE(caller.Run([&] { written = link.WriteFrame(frame.data(), frame.size()); }));
  ASSERT_TRUE(written);
  const Region linkObject{reinterpret_cast<const uint8_t*>(&link), sizeof link};
  EXPECT_FALSE(HoldsThePan(linkObject)) << "the link's report buffer after the write";
  ASSERT_TRUE(terminal.WaitForCommands(1, 10000));

  // A swipe carries it in (in one report: the last one read stays longest).
  std::vector<uint8_t> received(kBufferSize);
  int count = 0;
  const std::string track = kTrack;
  const auto readOne = [&] {
    count = 0;
    for (int pass = 0; pass < 50 && count <= 0; ++pass) {
      count = link.ReadChunk(received.data(), received.size());
    }
  };
  ASSERT_TRUE(caller.Run(readOne));
  ASSERT_EQ(count, 7);  // the entry's ACK
  terminal.SendRaw(Bytes(track.begin(), track.end()));
  ASSERT_TRUE(caller.Run(readOne));
  ASSERT_EQ(count, static_cast<int>(track.size()));
  std::fill(received.begin(), received.end(), 0);

  EXPECT_FALSE(HoldsThePan(linkObject)) << "the link's report buffer after the read";
  // The thread sanitizer's instrumented code keeps its own spills on the
  // stack, so the stack says nothing of the library's clearing there.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_FALSE(HoldsThePan(caller.Stack())) << "the caller's stack";
#endif
  link.Close();
}

}  // namespace
}  // namespace zarqo
