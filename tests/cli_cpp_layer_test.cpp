// The header-only C++ layer (zarqo.hpp) over the library, against the
// simulator on a real pseudo-terminal: error codes and their texts, the one
// session per process, and std::function handlers behind the C callbacks.
#if __has_include("pty_transport.h")

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cli_com_link.h"
#include "pty_transport.h"
#include "terminal.h"
#include "zarqo/zarqo.hpp"

namespace {

using zarqo::sim::Bytes;
using namespace std::chrono_literals;

TEST(CppLayerResults, ErrorCodesCarryTheStatusText) {
  EXPECT_FALSE(zarqo::MakeResult(RET_DO_SUCCESS));
  const std::error_code timeOut = zarqo::MakeResult(RET_ERR_TIME_OUT);
  EXPECT_TRUE(timeOut);
  EXPECT_EQ(timeOut, zarqo::Errc::kTimeOut);
  EXPECT_NE(timeOut, zarqo::Errc::kNotOpen);
  EXPECT_EQ(timeOut.message(), "RET_ERR_TIME_OUT");
  EXPECT_STREQ(timeOut.category().name(), "zarqo");
  EXPECT_EQ(zarqo::MakeResult(0x6A00).message(),
            "Unsupported Command - Protocol and task ID are right, but command is invalid");
  EXPECT_EQ(zarqo::MakeResult(0x5509).message(), "Unknown");
}

TEST(CppLayerResults, FramePayloadOnlyOfFrames) {
  const uint8_t frame[] = {0x02, 0x03, 0x00, 0x15, 0x19, 0x00, 0x0C, 0x2E, 0x03};
  const zarqo::ByteRange payload = zarqo::FramePayload(frame, sizeof frame);
  ASSERT_EQ(payload.length, 3u);
  EXPECT_EQ(payload.data[0], 0x15);
  EXPECT_EQ(zarqo::FramePayload(frame, 5).length, 0u);
  const uint8_t track[] = {'z', '0', '1', '<', 'A', 0x03};
  EXPECT_EQ(zarqo::FramePayload(track, sizeof track).length, 0u);
}

// Delivered messages, handed from the listener thread.
class Deliveries {
 public:
  void Add(int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.push_back(kind);
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return kinds_.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> kinds_;
};

class CppLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transport_.Start());
    port_ = LinkFreeComPort(transport_);
    ASSERT_NE(port_, 0);
  }

  zarqo::sim::TerminalSimulator terminal_;
  zarqo::sim::PtyTransport transport_{terminal_};
  int port_ = 0;
};

TEST_F(CppLayerTest, OneSessionAtATimeClosedByItsDestructor) {
  std::error_code result;
  {
    zarqo::Session first = zarqo::Session::OpenSerial(port_, result);
    ASSERT_FALSE(result) << result.message();
    zarqo::Session second = zarqo::Session::OpenSerial(port_, result);
    EXPECT_EQ(result, std::errc::device_or_resource_busy);
    EXPECT_FALSE(second.IsOpen());

    zarqo::Session moved = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    std::string version;
    EXPECT_FALSE(moved.FirmwareVersion(version));
    EXPECT_EQ(version, terminal_.State().firmwareVersion);
  }
  std::string untouched = "before";
  EXPECT_EQ(zarqo::Session().FirmwareVersion(untouched), zarqo::Errc::kNotOpen);
  EXPECT_EQ(untouched, "before");  // outputs written only on success

  zarqo::Session again = zarqo::Session::OpenSerial(port_, result);
  EXPECT_FALSE(result) << "the destructor closed the session";
}

TEST_F(CppLayerTest, FailedOpenReportsNotOpenAndLeavesNothingOpen) {
  std::error_code result;
  zarqo::Session refused = zarqo::Session::OpenSerial(0, result);  // COM0 does not exist
  EXPECT_EQ(result, zarqo::Errc::kNotOpen);
  EXPECT_FALSE(refused.IsOpen());
  zarqo::Session opened = zarqo::Session::OpenSerial(port_, result);
  EXPECT_FALSE(result);
}

TEST_F(CppLayerTest, TerminalStatusWordsComeBackAsErrorCodes) {
  std::error_code result;
  zarqo::Session session = zarqo::Session::OpenSerial(port_, result);
  ASSERT_FALSE(result);
  std::vector<uint8_t> response = {0xAA};
  result = session.ExchangeApdu({0x00, 0xA4, 0x04, 0x00}, response);  // no card inserted
  EXPECT_EQ(result.value(), zarqo::sim::kStatusSmartCard);
  EXPECT_EQ(result.message(), "SmartCard Error");
  EXPECT_EQ(response, std::vector<uint8_t>{0xAA});
  EXPECT_EQ(session.SetSerialNumber("short"), zarqo::Errc::kInvalidParameter);
}

// A handler may be replaced while the listener delivers.
TEST_F(CppLayerTest, SwipeHandlersReplacedWhileTheListenerDelivers) {
  std::error_code result;
  zarqo::Session session = zarqo::Session::OpenSerial(port_, result);
  ASSERT_FALSE(result);
  Deliveries first, second;
  zarqo::Session::OnSwipe([&](MsrEventKind kind, const uint8_t*, size_t) { first.Add(kind); });
  ASSERT_FALSE(session.EnableSwipes());
  const Bytes track = {'z', '0', '1', '=', '4', '7'};

  ASSERT_TRUE(terminal_.Swipe(track));
  ASSERT_TRUE(first.WaitFor(1));
  zarqo::Session::OnSwipe([&](MsrEventKind kind, const uint8_t*, size_t) { second.Add(kind); });
  ASSERT_TRUE(terminal_.Swipe(track));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(first.Count(), 1u);

  EXPECT_FALSE(session.DisableSwipes());

  // Replacing the handler on another thread while swipes arrive never races
  // the listener (the thread sanitizer build checks this): each delivery runs
  // a whole, live function.
  std::atomic<int> delivered{0};
  ASSERT_FALSE(session.EnableSwipes());
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    while (!stop) {
      zarqo::Session::OnSwipe([&](MsrEventKind, const uint8_t*, size_t) { ++delivered; });
    }
  });
  for (int i = 0; i < 20; ++i) {
    terminal_.Swipe(track);
    std::this_thread::sleep_for(100ms);  // separate reads, mostly
  }
  stop = true;
  replacer.join();
  // A last, marked swipe: once it arrives the link holds nothing unread, so
  // the disable command's reply is not mixed with a swipe.
  Deliveries last;
  zarqo::Session::OnSwipe([&](MsrEventKind kind, const uint8_t* data, size_t length) {
    if (length > 0 && data[length - 1] == '!') last.Add(kind);
  });
  ASSERT_TRUE(terminal_.Swipe({'z', '0', '1', '=', '!'}));
  ASSERT_TRUE(last.WaitFor(1));
  EXPECT_FALSE(session.DisableSwipes());
  zarqo::Session::OnSwipe(nullptr);
}

}  // namespace

#endif
