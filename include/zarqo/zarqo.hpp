/**
 * @file zarqo.hpp
 * @brief Header-only C++17 layer over the C interface of zarqo.h.
 *
 * - zarqo::Session: the terminal session as an RAII object. It is opened by a
 *   factory that reports failure through a std::error_code and closed by its
 *   destructor. The library holds one session per process, so at most one
 *   Session is open at a time; opening a second one fails with
 *   std::errc::device_or_resource_busy.
 * - Every operation returns a std::error_code in zarqo::ResultCategory(): its
 *   value is the library's result code (0 success, 1 to 7 the library's own
 *   failures, anything else a status word of the terminal) and its message()
 *   is the status text of Zarqo_comErrorCodeScript. zarqo::Errc names the
 *   library's own codes for comparisons (ec == zarqo::Errc::kTimeOut).
 * - Callbacks are std::function objects. The C callbacks carry no user data,
 *   so the layer keeps one function per callback slot in static storage and
 *   registers a trampoline for it with the library.
 * - A failed open says why through Session::OpenSerial(port, ec, cause),
 *   Session::OpenHid(ec, cause) and
 *   DescribeOpenFailure(), from the companion library ZarqoDiagnose
 *   (zarqo_diagnose.h): link it too (the CMake package's ZarqoSDK::ZarqoSDK
 *   and zarqo.pc do). The rest of the layer needs ZarqoSDK only.
 * - Nothing here throws except what std::string and std::vector throw when
 *   memory runs out.
 *
 * Threading. Call the Session's operations from one thread at a time, as the
 * C functions require. Callbacks run on the library's listener thread; the
 * data they receive is valid only during the call. A callback may be replaced
 * or cleared at any time from any thread: the trampoline takes its own
 * reference to the function it calls, so a function is never destroyed while
 * it runs. A callback may call Session operations (for example
 * DisableSwipes() from the swipe callback) but must not destroy the Session.
 */
#ifndef ZARQO_ZARQO_HPP
#define ZARQO_ZARQO_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include "zarqo/zarqo.h"
#include "zarqo/zarqo_diagnose.h"

namespace zarqo {

/// The library's own result codes; any other value is a terminal status word.
enum class Errc : int {
  kSuccess = RET_DO_SUCCESS,
  kCommandFailed = RET_ERR_CMD_FAIL,
  kTimeOut = RET_ERR_TIME_OUT,
  kNotOpen = RET_ERR_NOT_OPEN,
  kInvalidParameter = RET_ERR_INVALID_PARAMETER,
  kBusyMsr = RET_SDK_BUZY_MSR,
  kBusyPinPad = RET_SDK_BUZY_PINPAD,
  kOther = RET_ERR_OTHER,
};

/// Status text of a result code or terminal status word ("Unknown" for others).
inline std::string StatusText(int code) {
  char text[128] = {};
  Zarqo_comErrorCodeScript(code, text);
  return text;
}

/// Why Zarqo_Open(link, port) failed after openSeconds, for a person; empty
/// when nothing stands out. Call it right after the failed open (it needs
/// ZarqoDiagnose; see zarqo_diagnose.h for the causes it tells).
inline std::string DescribeOpenFailure(int link, int port, double openSeconds) {
  std::string text(256, '\0');
  int length =
      zarqo_describe_open_failure(link, port, openSeconds, &text[0], static_cast<int>(text.size()));
  if (length >= static_cast<int>(text.size())) {  // longer than the first guess
    text.assign(static_cast<size_t>(length) + 1, '\0');
    length = zarqo_describe_open_failure(link, port, openSeconds, &text[0],
                                         static_cast<int>(text.size()));
  }
  text.resize(std::min(static_cast<size_t>(std::max(length, 0)), text.size() - 1));
  return text;
}

/// The error category of the library's result codes.
class ResultCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zarqo"; }
  std::string message(int code) const override { return StatusText(code); }
};

inline const std::error_category& ResultCategory() noexcept {
  static const ResultCategoryImpl category;
  return category;
}

/// A result code of the library as a std::error_code (0 is no error).
inline std::error_code MakeResult(int code) noexcept {
  return std::error_code(code, ResultCategory());
}

inline std::error_code make_error_code(Errc code) noexcept {
  return MakeResult(static_cast<int>(code));
}

}  // namespace zarqo

namespace std {
template <>
struct is_error_code_enum<zarqo::Errc> : true_type {};
}  // namespace std

namespace zarqo {

/// One beeper tone: two 16-bit numbers sent little-endian (3000, 100 is the start-up beep).
struct BeepTone {
  uint16_t first;
  uint16_t second;
};

/// The PIN-pad entries, each with its own callback slot.
enum class PinEntry { kEncryptedPin, kNumeric, kAmount, kAccount, kEncryptedData };

/// A card-swipe message: kind, the message bytes as read from the link, their count.
using SwipeHandler = std::function<void(MsrEventKind kind, const uint8_t* data, size_t length)>;
/// A PIN-pad entry's result: kind, the whole frame as read from the link, its length.
using PinHandler = std::function<void(PinPadEventKind kind, const uint8_t* data, size_t length)>;

/// The payload of a terminal frame (STX, 2 length bytes, payload, 2 check bytes, ETX),
/// or an empty range when the message is not shaped like a frame.
struct ByteRange {
  const uint8_t* data;
  size_t length;
};
inline ByteRange FramePayload(const uint8_t* message, size_t length) {
  if (length < 6 || message[0] != 0x02 || message[length - 1] != 0x03) return {message, 0};
  return {message + 3, length - 6};
}

// --- Presence: is the terminal there, as the operating system sees it ---------
//
// The one rule every binding's connection watch follows (docs/disconnects.md):
// - serial: the COM port's device path (the format of the library's build
//   with the port number, /dev/zarqo/COM3) resolves to a character device;
//   where it is: the path it resolves to (/dev/ttyUSB0, /dev/pts/4);
// - HID: some <sysfs>/class/hidraw/hidrawN/device/uevent names the
//   terminal's vendor and product id (HID_ID=bus:vendor:product, in hex);
//   where it is: /dev/hidrawN.
// Nothing is opened, so looking never disturbs the library's link. On
// Windows the operating system is not asked: the terminal counts as present
// and the watch learns of a loss from the calls alone.
namespace presence {

#ifdef ZARQO_COM_DEVICE_FORMAT
inline const char* const kComDeviceFormat = ZARQO_COM_DEVICE_FORMAT;
#else
inline const char* const kComDeviceFormat = "/dev/zarqo/COM%d";
#endif
#ifdef ZARQO_USB_VENDOR_ID
constexpr uint16_t kVendorId = ZARQO_USB_VENDOR_ID;
constexpr uint16_t kProductId = ZARQO_USB_PRODUCT_ID;
#else
constexpr uint16_t kVendorId = 0x1D5F;
constexpr uint16_t kProductId = 0x0100;
#endif

/// The device path of COM port comPort under format (one %d).
inline std::string ComDevicePath(int comPort, const std::string& format = kComDeviceFormat) {
  char path[512];
  const int length = std::snprintf(path, sizeof path, format.c_str(), comPort);
  return length > 0 && static_cast<size_t>(length) < sizeof path ? path : "";
}

/// Where the COM port's path leads when that is a character device; empty
/// when it is not there.
inline std::string SerialDevice(const std::string& comPath) {
#if defined(_WIN32)
  return comPath;
#else
  struct stat device;
  if (comPath.empty() || stat(comPath.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) {
    return "";
  }
  char* resolved = realpath(comPath.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string where = resolved;
  free(resolved);
  return where;
#endif
}

/// The node of the first hidraw device with these ids; empty when none is
/// there.
inline std::string HidDevice(uint16_t vendorId = kVendorId, uint16_t productId = kProductId,
                             const std::string& sysfsRoot = "/sys") {
#if defined(_WIN32)
  (void)vendorId;
  (void)productId;
  (void)sysfsRoot;
  return "USB HID";
#else
  const std::string classDir = sysfsRoot + "/class/hidraw";
  DIR* directory = opendir(classDir.c_str());
  if (directory == nullptr) return "";
  std::string found;
  long foundNumber = -1;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.compare(0, 6, "hidraw") != 0 || name.size() == 6) continue;
    char* end = nullptr;
    const long number = std::strtol(name.c_str() + 6, &end, 10);
    if (*end != '\0' || (foundNumber >= 0 && number > foundNumber)) continue;
    FILE* uevent = std::fopen((classDir + "/" + name + "/device/uevent").c_str(), "r");
    if (uevent == nullptr) continue;
    char line[256];
    bool matches = false;
    while (!matches && std::fgets(line, sizeof line, uevent) != nullptr) {
      unsigned bus = 0, vendor = 0, product = 0;
      matches = std::sscanf(line, "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3 &&
                vendor == vendorId && product == productId;
    }
    std::fclose(uevent);
    if (matches) {
      found = "/dev/" + name;
      foundNumber = number;
    }
  }
  closedir(directory);
  return found;
#endif
}

}  // namespace presence

/// What the connection watch reports: the terminal went away or is back.
struct ConnectionEvent {
  enum class State { kGone, kBack };
  enum class Cause {
    kRemoved,     ///< gone: the operating system no longer lists the device
    kLinkClosed,  ///< gone: the library closed the link (hang-up, I/O failure; calls give 3)
    kPresent,     ///< back: the operating system lists the device again
    kReopened,    ///< back: Reopen() opened it again after kLinkClosed
  };
  State state;
  Cause cause;
  /// Gone: where it was; back: where it is now (a tty, a hidraw node).
  std::string where;
  /// Gone: swipe listening was on and ended with the link; Reopen() turns it on again.
  bool listeningEnded = false;
  /// Gone: a PIN-pad entry was awaited and ended without a result; it is not restarted.
  bool entryEnded = false;
  PinEntry entry = PinEntry::kEncryptedPin;  ///< which, when entryEnded
};
using ConnectionHandler = std::function<void(const ConnectionEvent& event)>;

/// How the watch looks; the defaults are the library's build.
struct WatchOptions {
  std::string comDeviceFormat = presence::kComDeviceFormat;
  uint16_t vendorId = presence::kVendorId;
  uint16_t productId = presence::kProductId;
  std::string sysfsRoot = "/sys";
  std::chrono::milliseconds interval{100};
};

namespace detail {

// The PIN-pad entry awaited (a PinEntry value), -1 for none.
inline std::atomic<int>& EntryAwaited() {
  static std::atomic<int> entry{-1};
  return entry;
}

// One static function per callback slot; Slot numbers 0 (MSR) and 1 to 5 (PIN entries).
template <typename Handler, int Slot>
struct CallbackSlot {
  // Never destroyed: a listener thread may still call in while the process exits.
  static std::shared_ptr<const Handler>& Storage() {
    static auto* handler = new std::shared_ptr<const Handler>();
    return *handler;
  }
  static void Set(Handler handler) {
    std::shared_ptr<const Handler> next;
    if (handler) next = std::make_shared<const Handler>(std::move(handler));
    std::atomic_store(&Storage(), std::move(next));
  }
  template <typename Kind>
  static void ZARQO_CALL Trampoline(int kind, const unsigned char* data, int length) {
    if (Slot != 0) EntryAwaited().store(-1);  // the entry has its result
    std::shared_ptr<const Handler> handler = std::atomic_load(&Storage());
    if (handler && length >= 0) (*handler)(static_cast<Kind>(kind), data, size_t(length));
  }
};

using MsrSlot = CallbackSlot<SwipeHandler, 0>;
template <int Slot>
using PinSlot = CallbackSlot<PinHandler, Slot>;

inline std::atomic<bool>& SessionLive() {
  static std::atomic<bool> live{false};
  return live;
}

// The connection watch of the process's one session: a thread that polls
// the terminal's presence and reports each change once, in order, to the
// handler; the Session's operations tell it when a call found the link
// closed. Process-wide, as the session is.
class Watcher {
 public:
  static Watcher& Instance() {
    static auto* watcher = new Watcher();  // never destroyed: its thread may still run at exit
    return *watcher;
  }

  void Chosen(int linkKind, int comPort) {
    std::lock_guard<std::mutex> lock(mutex_);
    linkKind_ = linkKind;
    comPort_ = comPort;
  }

  // Where the chosen terminal is now; empty when it is not there.
  std::string Where() {
    std::lock_guard<std::mutex> lock(mutex_);
    return WhereLocked();
  }

  void Start(ConnectionHandler handler, const WatchOptions& options) {
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::make_shared<ConnectionHandler>(std::move(handler));
    options_ = options;
    up_ = true;
    opened_ = true;
    linkClosed_ = false;
    where_ = WhereLocked();
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  // Ends the watch; from its own handler it ends after the handler returns.
  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    changed_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    std::thread thread = std::move(thread_);
    lock.unlock();
    thread.join();
  }

  // A call gave 3 while the session was open: the library closed the link.
  // Once the terminal was reported gone, calls give 3 until it is opened
  // again, which tells nothing new.
  void NoteNotOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!up_ || !opened_ || linkClosed_) return;
    linkClosed_ = true;
    changed_.notify_all();
  }
  // A reopen closes and opens the session: meanwhile the watch's own look
  // would find it closed. Ended by NoteReopened, or by EndReopen on failure.
  void BeginReopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    reopening_ = true;
  }
  void EndReopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    reopening_ = false;
  }
  // A reopen succeeded.
  void NoteReopened() {
    std::lock_guard<std::mutex> lock(mutex_);
    linkClosed_ = false;
    opened_ = true;
    reopening_ = false;
    changed_.notify_all();
  }
  std::chrono::milliseconds Interval() {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.interval;
  }

  std::atomic<bool> swipesWanted{false};
  std::string swipeText;  // written by the application's thread only

 private:
  Watcher() = default;

  std::string WhereLocked() const {
    if (linkKind_ == ZARQO_LINK_SERIAL) {
      return presence::SerialDevice(presence::ComDevicePath(comPort_, options_.comDeviceFormat));
    }
    return presence::HidDevice(options_.vendorId, options_.productId, options_.sysfsRoot);
  }

  // Whether the library closed the link (a hang-up, an I/O failure) while
  // the application calls nothing, as while it only listens for swipes: a
  // call refused by its argument check, which the library makes after its
  // guards and before anything is sent. It gives 3 only when the link is
  // closed (else 4, or 5 or 6 while listening or in an entry); it reads the
  // session's flags alone, so it may run beside the application's calls.
  static bool LinkFoundClosed() { return Zarqo_comGetModelNumber(nullptr) == RET_ERR_NOT_OPEN; }

  // Up -> gone: the device is no longer listed, or a call or the watch's own
  // look found the link closed. Gone -> back: listed again after it was
  // missing, or, when it never was, once a reopen succeeded.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool missingSinceGone = false;
    while (!stopping_) {
      // The link first, then the listing: a device whose listing went before
      // the read that saw it go is then reported removed, not link-closed.
      if (up_ && opened_ && !linkClosed_ && !reopening_ && LinkFoundClosed()) linkClosed_ = true;
      const std::string where = WhereLocked();
      ConnectionEvent event{ConnectionEvent::State::kGone, ConnectionEvent::Cause::kRemoved, {}};
      bool report = false;
      if (up_ && (where.empty() || linkClosed_)) {
        event.cause =
            where.empty() ? ConnectionEvent::Cause::kRemoved : ConnectionEvent::Cause::kLinkClosed;
        event.where = where_;
        event.listeningEnded = swipesWanted.load();
        const int entry = EntryAwaited().exchange(-1);
        event.entryEnded = entry >= 0;
        if (entry >= 0) event.entry = static_cast<PinEntry>(entry);
        up_ = false;
        opened_ = false;
        missingSinceGone = where.empty();
        report = true;
      } else if (!up_ && where.empty()) {
        missingSinceGone = true;
      } else if (!up_ && (missingSinceGone || !linkClosed_)) {
        event.state = ConnectionEvent::State::kBack;
        event.cause =
            missingSinceGone ? ConnectionEvent::Cause::kPresent : ConnectionEvent::Cause::kReopened;
        event.where = where;
        where_ = where;
        up_ = true;
        linkClosed_ = false;
        report = true;
      }
      if (report) {
        std::shared_ptr<ConnectionHandler> handler = handler_;
        lock.unlock();
        if (handler && *handler) (*handler)(event);
        lock.lock();
        continue;
      }
      changed_.wait_for(lock, options_.interval);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::shared_ptr<ConnectionHandler> handler_;
  WatchOptions options_;
  int linkKind_ = ZARQO_LINK_HID;
  int comPort_ = 0;
  bool up_ = true;
  bool opened_ = true;  // opened since the last gone: a 3 from a call means something
  bool linkClosed_ = false;
  bool reopening_ = false;  // Reopen between its close and its open
  bool stopping_ = false;
  std::string where_;
};

inline std::error_code Result(int code) {
  if (code == RET_ERR_NOT_OPEN && SessionLive().load()) Watcher::Instance().NoteNotOpen();
  return MakeResult(code);
}

}  // namespace detail

/// The open terminal session; closes it when destroyed. Move-only.
class Session {
 public:
  /// A Session that is not open.
  Session() = default;
  ~Session() { Close(); }
  Session(Session&& other) noexcept
      : open_(other.open_), linkKind_(other.linkKind_), comPort_(other.comPort_) {
    other.open_ = false;
  }
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      Close();
      open_ = other.open_;
      linkKind_ = other.linkKind_;
      comPort_ = other.comPort_;
      other.open_ = false;
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Opens COM port comPort (1 to 100). On failure ec is Errc::kNotOpen
  /// and the returned Session is not open; the overload below says why.
  static Session OpenSerial(int comPort, std::error_code& ec) {
    return OpenLink(ZARQO_LINK_SERIAL, comPort, ec, nullptr);
  }
  /// The same, and on failure cause says why, as DescribeOpenFailure() tells
  /// it (empty when nothing stands out); cleared on success. Needs
  /// ZarqoDiagnose.
  static Session OpenSerial(int comPort, std::error_code& ec, std::string& cause) {
    return OpenLink(ZARQO_LINK_SERIAL, comPort, ec, &cause);
  }
  /// Opens the terminal on USB HID.
  static Session OpenHid(std::error_code& ec) { return OpenLink(ZARQO_LINK_HID, 0, ec, nullptr); }
  /// The same, and on failure cause says why (no USB terminal connected, no
  /// permission to open it); cleared on success. Needs ZarqoDiagnose.
  static Session OpenHid(std::error_code& ec, std::string& cause) {
    return OpenLink(ZARQO_LINK_HID, 0, ec, &cause);
  }

  bool IsOpen() const { return open_; }
  explicit operator bool() const { return open_; }

  /// Closes the session; also done by the destructor. The watch ends first,
  /// then swipe listening this layer started is stopped and a PIN-pad entry
  /// still awaited is cancelled, so that the terminal is free for whoever
  /// opens it next.
  void Close() {
    if (!open_) return;
    detail::Watcher& watcher = detail::Watcher::Instance();
    watcher.Stop();
    if (watcher.swipesWanted.exchange(false)) Zarqo_msrDisableMSR();
    if (detail::EntryAwaited().exchange(-1) >= 0) Zarqo_pinCancelPin();
    Zarqo_Close();
    open_ = false;
    detail::SessionLive().store(false);
  }

  // --- Connection watch ----------------------------------------------------------
  /// Watches the terminal's presence (see zarqo::presence) from a thread of
  /// its own, which calls handler once for each change: gone (the device is
  /// no longer listed, or a call found the link closed), then back. The
  /// handler may call Reopen(). One watch at a time; a new one replaces it.
  /// Errc::kNotOpen when the session is not open.
  std::error_code Watch(ConnectionHandler handler, const WatchOptions& options = {}) {
    if (!open_) return Errc::kNotOpen;
    detail::Watcher::Instance().Start(std::move(handler), options);
    return {};
  }
  /// Ends the watch (also done by Close()).
  void StopWatching() { detail::Watcher::Instance().Stop(); }
  /// Where the terminal is now, as the watch sees it; empty when it is gone.
  static std::string Where() { return detail::Watcher::Instance().Where(); }

  /// Opens the terminal again on the link it was opened on, waiting up to
  /// timeout for it to be there, and turns swipe listening on again when
  /// this layer had turned it on (with the same text). A PIN-pad entry that
  /// was awaited is not restarted: the gone event said that it ended.
  /// Errc::kTimeOut when the terminal did not come back or would not open
  /// in time; the result of EnableSwipes when listening could not restart.
  std::error_code Reopen(std::chrono::milliseconds timeout) {
    if (!open_) return Errc::kNotOpen;
    detail::Watcher& watcher = detail::Watcher::Instance();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto interval = watcher.Interval();
    watcher.BeginReopen();
    for (;;) {
      if (!watcher.Where().empty()) {
        Zarqo_Close();
        if (Zarqo_Open(linkKind_, comPort_) == 1) break;
      }
      if (std::chrono::steady_clock::now() + interval > deadline) {
        Zarqo_Close();  // a failed start-up beep leaves the link open
        watcher.EndReopen();
        return Errc::kTimeOut;
      }
      std::this_thread::sleep_for(interval);
    }
    detail::EntryAwaited().store(-1);
    watcher.NoteReopened();
    if (watcher.swipesWanted.load()) {
      const int code = Zarqo_msrEnableMSR(watcher.swipeText.c_str());
      if (code != RET_DO_SUCCESS) watcher.swipesWanted = false;
      return detail::Result(code);
    }
    return {};
  }

  /// The command timeout in seconds for the next commands; refused below 1.
  /// Opening a serial session sets it back to 3.
  static std::error_code SetCommandTimeout(int seconds) {
    return detail::Result(Zarqo_SetCmdTimeOutDuration(seconds) == 1 ? RET_DO_SUCCESS
                                                                    : RET_ERR_INVALID_PARAMETER);
  }

  // --- Device information and settings -----------------------------------
  std::error_code FirmwareVersion(std::string& version) const {
    return ReadText(Zarqo_comGetFirmwareVersion, version);
  }
  std::error_code SerialNumber(std::string& serial) const {
    return ReadText(Zarqo_comGetSerialNumber, serial);
  }
  std::error_code ModelNumber(std::string& model) const {
    return ReadText(Zarqo_comGetModelNumber, model);
  }
  /// Twelve hex digits in the terminal's own encoding.
  std::error_code DateTime(std::string& dateTime) const {
    return ReadText(Zarqo_comGetDateTime, dateTime);
  }
  /// Exactly ten characters from 0x20 to 0x7F.
  std::error_code SetSerialNumber(const std::string& serial) const {
    return detail::Result(Zarqo_comSetSerialNumber(serial.c_str()));
  }
  /// Twelve hex digits, as DateTime() returns them.
  std::error_code SetDateTime(const std::string& dateTime) const {
    return detail::Result(Zarqo_comSetDateTime(dateTime.c_str()));
  }
  /// 0 to 65535, in the terminal's unit.
  std::error_code SetIdleTimeForSleep(int idleTime) const {
    return detail::Result(Zarqo_comSetIdleTimeForSleep(idleTime));
  }
  /// Up to 255 bytes of text.
  std::error_code DisplayMessage(const std::string& message) const {
    return detail::Result(Zarqo_comDisplayMessage(message.c_str()));
  }
  /// 1 to 127 tones.
  std::error_code Beep(const std::vector<BeepTone>& tones) const {
    std::vector<unsigned char> entries;
    entries.reserve(tones.size() * 4);
    for (const BeepTone& tone : tones) {
      for (uint16_t value : {tone.first, tone.second}) {
        entries.push_back(static_cast<unsigned char>(value & 0xFF));
        entries.push_back(static_cast<unsigned char>(value >> 8));
      }
    }
    return detail::Result(Zarqo_comBeeperControl(entries.empty() ? nullptr : entries.data(),
                                                 static_cast<int>(tones.size())));
  }
  std::error_code EnterSleepMode() const { return detail::Result(Zarqo_comEnterSleepMode()); }
  std::error_code Reboot() const { return detail::Result(Zarqo_comRebootDevice()); }
  std::error_code SetBluetoothAddress(const std::array<uint8_t, 6>& address) const {
    return detail::Result(Zarqo_comSetBluetoothAddress(address.data()));
  }

  // --- Smart-card reader ----------------------------------------------------
  std::error_code IccReaderStatus(uint8_t& status) const {
    return detail::Result(Zarqo_smartGetICCReaderStatus(&status));
  }
  /// Powers the card; answerToReset receives its answer to reset. The two
  /// parameter blocks are optional and sent as they stand.
  std::error_code PowerOnCard(std::vector<uint8_t>& answerToReset,
                              const std::vector<uint8_t>& block1 = {},
                              const std::vector<uint8_t>& block2 = {}) const {
    unsigned char atr[kReplyCapacity];
    int length = 0;
    const unsigned char* first = block1.empty() && block2.empty() ? nullptr : block1.data();
    static const unsigned char kNone = 0;
    if (first == nullptr && !block2.empty()) first = &kNone;  // length 0: sends nothing
    int code = Zarqo_smartPowerOn(first, static_cast<int>(block1.size()),
                                  block2.empty() ? nullptr : block2.data(),
                                  static_cast<int>(block2.size()), atr, &length);
    if (code == RET_DO_SUCCESS) answerToReset.assign(atr, atr + length);
    return detail::Result(code);
  }
  std::error_code PowerOffCard() const { return detail::Result(Zarqo_smartPowerOff()); }
  /// Sends one command APDU (at least 4 bytes) and returns the card's response.
  std::error_code ExchangeApdu(const std::vector<uint8_t>& command,
                               std::vector<uint8_t>& response) const {
    unsigned char buffer[kReplyCapacity];
    if (command.size() > sizeof buffer) return detail::Result(RET_ERR_INVALID_PARAMETER);
    std::copy(command.begin(), command.end(), buffer);
    int length = static_cast<int>(command.size());
    int code = Zarqo_smartExchangeAPDU(buffer, &length);
    if (code == RET_DO_SUCCESS) response.assign(buffer, buffer + length);
    return detail::Result(code);
  }

  // --- Magnetic-stripe reader ------------------------------------------------
  /// Handler for card swipes; an empty function drops swipes.
  static void OnSwipe(SwipeHandler handler) {
    detail::MsrSlot::Set(std::move(handler));
    Zarqo_msrAddCallBack_MSR(&detail::MsrSlot::Trampoline<MsrEventKind>);
  }
  /// Starts listening for swipes; each one reaches the OnSwipe handler.
  std::error_code EnableSwipes(const std::string& text = "") const {
    const int code = Zarqo_msrEnableMSR(text.c_str());
    if (code == RET_DO_SUCCESS) {
      detail::Watcher::Instance().swipeText = text;
      detail::Watcher::Instance().swipesWanted = true;
    }
    return detail::Result(code);
  }
  std::error_code DisableSwipes() const {
    detail::Watcher::Instance().swipesWanted = false;
    return detail::Result(Zarqo_msrDisableMSR());
  }
  std::error_code MsrDataFormat(uint8_t& format) const {
    return detail::Result(Zarqo_msrGetMSR_dataFormat(&format));
  }
  /// '0' or '1'.
  std::error_code SetMsrDataFormat(char format) const {
    const char text[2] = {format, 0};
    return detail::Result(Zarqo_msrSetMSR_dataFormat(text));
  }

  // --- PIN pad ------------------------------------------------------------------
  /// Handler for one PIN-pad entry's result; an empty function drops results
  /// (the library still counts the entry as finished).
  static void OnPinResult(PinEntry entry, PinHandler handler) {
    switch (entry) {
      case PinEntry::kEncryptedPin:
        return RegisterPin<1>(Zarqo_pinAddCallBack_EncryptedPin, std::move(handler));
      case PinEntry::kNumeric:
        return RegisterPin<2>(Zarqo_pinAddCallBack_Numeric, std::move(handler));
      case PinEntry::kAmount:
        return RegisterPin<3>(Zarqo_pinAddCallBack_Amount, std::move(handler));
      case PinEntry::kAccount:
        return RegisterPin<4>(Zarqo_pinAddCallBack_Account, std::move(handler));
      case PinEntry::kEncryptedData:
        return RegisterPin<5>(Zarqo_pinAddCallBack_EncryptedData, std::move(handler));
    }
  }
  std::error_code PinPadStatus(uint8_t& status) const {
    return detail::Result(Zarqo_pinGetPinPadStatus(&status));
  }
  std::error_code PinLength(int& minimum, int& maximum) const {
    return detail::Result(Zarqo_pinGetPinLength(&minimum, &maximum));
  }
  std::error_code SetPinLength(int minimum, int maximum) const {
    return detail::Result(Zarqo_pinSetPinLength(minimum, maximum));
  }
  /// PIN mode 0, 1 or 2 needs the 16-character PAN; 16 and 17 ignore it.
  std::error_code GetEncryptedPin(int pinMode, const std::string& pan,
                                  const std::string& prompt) const {
    return StartEntry<static_cast<int>(PinEntry::kEncryptedPin)>(
        [&] { return Zarqo_pinGetEncryptedPin(pinMode, pan.c_str(), prompt.c_str()); });
  }
  std::error_code GetNumeric(int flag, int maximum, int minimum, const std::string& prompt,
                             const PromptSigningKey& key) const {
    return StartEntry<static_cast<int>(PinEntry::kNumeric)>(
        [&] { return Zarqo_pinGetNumeric(flag, maximum, minimum, prompt.c_str(), &key); });
  }
  std::error_code GetAmount(int maximum, int minimum, const std::string& prompt,
                            const PromptSigningKey& key) const {
    return StartEntry<static_cast<int>(PinEntry::kAmount)>(
        [&] { return Zarqo_pinGetAmount(maximum, minimum, prompt.c_str(), &key); });
  }
  std::error_code GetAccount(int maximum, int minimum, const std::string& prompt) const {
    return StartEntry<static_cast<int>(PinEntry::kAccount)>(
        [&] { return Zarqo_pinGetAccount(maximum, minimum, prompt.c_str()); });
  }
  std::error_code GetEncryptedData(int flag, int maximum, int minimum, const std::string& prompt,
                                   const PromptSigningKey& key) const {
    return StartEntry<static_cast<int>(PinEntry::kEncryptedData)>(
        [&] { return Zarqo_pinGetEncryptedData(flag, maximum, minimum, prompt.c_str(), &key); });
  }
  std::error_code CancelPin() const {
    detail::EntryAwaited().store(-1);
    return detail::Result(Zarqo_pinCancelPin());
  }

  // --- Direct I/O ---------------------------------------------------------------
  /// Sends the payload as it stands; reply receives the terminal's whole
  /// reply payload (ACK byte included) on success and on Errc::kCommandFailed.
  std::error_code DirectIo(const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) const {
    unsigned char buffer[kReplyCapacity];
    if (payload.size() > sizeof buffer) return detail::Result(RET_ERR_INVALID_PARAMETER);
    std::copy(payload.begin(), payload.end(), buffer);
    int length = static_cast<int>(payload.size());
    int code = Zarqo_comDirectIO(buffer, &length);
    if (code == RET_DO_SUCCESS || (code == RET_ERR_CMD_FAIL && length > 0)) {
      reply.assign(buffer, buffer + length);
    }
    return detail::Result(code);
  }

 private:
  // A reply payload is at most 1018 bytes; 1024 covers it and every command.
  static constexpr size_t kReplyCapacity = 1024;

  Session(int linkKind, int comPort) : open_(true), linkKind_(linkKind), comPort_(comPort) {}

  // cause, when given, receives the description of a failed open.
  static Session OpenLink(int linkKind, int comPort, std::error_code& ec, std::string* cause) {
    if (cause != nullptr) cause->clear();
    if (detail::SessionLive().exchange(true)) {
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return Session();
    }
    const auto started = std::chrono::steady_clock::now();
    if (Zarqo_Open(linkKind, comPort) != 1) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      Zarqo_Close();  // a failed start-up beep leaves the link open
      if (cause != nullptr) *cause = DescribeOpenFailure(linkKind, comPort, took.count());
      detail::SessionLive().store(false);
      ec = Errc::kNotOpen;
      return Session();
    }
    ec.clear();
    detail::Watcher::Instance().Chosen(linkKind, comPort);
    detail::EntryAwaited().store(-1);
    detail::Watcher::Instance().swipesWanted = false;
    return Session(linkKind, comPort);
  }

  template <typename Read>
  static std::error_code ReadText(Read read, std::string& out) {
    char text[kReplyCapacity] = {};
    int code = read(text);
    if (code == RET_DO_SUCCESS) out = text;
    return detail::Result(code);
  }

  template <int Slot>
  static void RegisterPin(int(ZARQO_CALL* add)(PinPadCallback), PinHandler handler) {
    detail::PinSlot<Slot>::Set(std::move(handler));
    add(&detail::PinSlot<Slot>::template Trampoline<PinPadEventKind>);
  }

  // The entry counts as awaited from before its command: its result may
  // come (and the trampoline clear the mark) before the call returns. A
  // start that is refused (another entry runs: 6) leaves the mark as it was.
  template <int Entry, typename Start>
  static std::error_code StartEntry(Start start) {
    const int before = detail::EntryAwaited().exchange(Entry);
    const int code = start();
    int mark = Entry;
    if (code != RET_DO_SUCCESS) detail::EntryAwaited().compare_exchange_strong(mark, before);
    return detail::Result(code);
  }

  bool open_ = false;
  int linkKind_ = ZARQO_LINK_HID;
  int comPort_ = 0;
};

}  // namespace zarqo

#endif  // ZARQO_ZARQO_HPP
