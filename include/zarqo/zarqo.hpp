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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

namespace detail {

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

inline std::error_code Result(int code) {
  return MakeResult(code);
}

}  // namespace detail

/// The open terminal session; closes it when destroyed. Move-only.
class Session {
 public:
  /// A Session that is not open.
  Session() = default;
  ~Session() { Close(); }
  Session(Session&& other) noexcept : open_(other.open_) { other.open_ = false; }
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      Close();
      open_ = other.open_;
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

  /// Closes the session; also done by the destructor.
  void Close() {
    if (!open_) return;
    Zarqo_Close();
    open_ = false;
    detail::SessionLive().store(false);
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
    return detail::Result(Zarqo_msrEnableMSR(text.c_str()));
  }
  std::error_code DisableSwipes() const { return detail::Result(Zarqo_msrDisableMSR()); }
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
    return detail::Result(Zarqo_pinGetEncryptedPin(pinMode, pan.c_str(), prompt.c_str()));
  }
  std::error_code GetNumeric(int flag, int maximum, int minimum, const std::string& prompt,
                             const PromptSigningKey& key) const {
    return detail::Result(Zarqo_pinGetNumeric(flag, maximum, minimum, prompt.c_str(), &key));
  }
  std::error_code GetAmount(int maximum, int minimum, const std::string& prompt,
                            const PromptSigningKey& key) const {
    return detail::Result(Zarqo_pinGetAmount(maximum, minimum, prompt.c_str(), &key));
  }
  std::error_code GetAccount(int maximum, int minimum, const std::string& prompt) const {
    return detail::Result(Zarqo_pinGetAccount(maximum, minimum, prompt.c_str()));
  }
  std::error_code GetEncryptedData(int flag, int maximum, int minimum, const std::string& prompt,
                                   const PromptSigningKey& key) const {
    return detail::Result(Zarqo_pinGetEncryptedData(flag, maximum, minimum, prompt.c_str(), &key));
  }
  std::error_code CancelPin() const { return detail::Result(Zarqo_pinCancelPin()); }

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

  explicit Session(bool open) : open_(open) {}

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
    return Session(true);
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

  bool open_ = false;
};

}  // namespace zarqo

#endif  // ZARQO_ZARQO_HPP
