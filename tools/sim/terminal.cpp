#include "terminal.h"

#include <openssl/bn.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "protocol/codec.h"

namespace zarqo::sim {
namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr size_t kSignatureBytes = 256;
constexpr size_t kLargestPayload = zarqo::kBufferSize - zarqo::kFrameOverhead;
constexpr size_t kPendingLimit = 4 * zarqo::kBufferSize;

Bytes Ack(const Bytes& data = {}) {
  Bytes payload{kAck};
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}
Bytes Ack(const std::string& text) {
  return Ack(Bytes(text.begin(), text.end()));
}
Bytes Nak(uint16_t status) {
  return {kNak, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status & 0xFF)};
}

// The frame whose STX is at offset start, if it is whole and its checks hold.
size_t WholeFrameAt(const Bytes& bytes, size_t start) {
  if (bytes[start] != zarqo::kStx || start + 3 > bytes.size()) return 0;
  const size_t length = bytes[start + 1] | (bytes[start + 2] << 8);
  if (length == 0 || length > kLargestPayload) return 0;
  const size_t frameLength = length + zarqo::kFrameOverhead;
  if (start + frameLength > bytes.size()) return 0;
  if (bytes[start + frameLength - 1] != zarqo::kEtx) return 0;
  uint8_t lrc = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    lrc ^= bytes[start + 3 + i];
    sum = static_cast<uint8_t>(sum + bytes[start + 3 + i]);
  }
  if (bytes[start + 3 + length] != lrc || bytes[start + 4 + length] != sum) return 0;
  return frameLength;
}

struct CommandName {
  const char* prefix;
  const char* name;
  size_t visibleBytes;  // bytes of the payload a trace may show; 0: all
};

// Longest prefix first where prefixes nest.
const CommandName kCommandNames[] = {
    {"784601", "get firmware version", 0},
    {"784602", "get serial number", 0},
    {"784603", "set serial number", 0},
    {"784604", "beeper", 0},
    {"784620", "get model number", 0},
    {"784671", "set idle time", 0},
    {"78467201", "enter sleep mode", 0},
    {"784677", "set Bluetooth address", 0},
    {"784681", "reboot", 0},
    {"78520150", "get date and time", 0},
    {"7853015006", "set date and time", 0},
    {"75462000", "display message", 0},
    {"754600", "get PIN pad status", 0},
    {"75520101", "get PIN length", 0},
    {"7553010102", "set PIN length", 0},
    {"754607", "get encrypted PIN", 4},
    {"754622", "get numeric", 6},
    {"75462300", "get amount", 6},
    {"75462400", "get account", 6},
    {"754625", "get encrypted data", 6},
    {"754609", "cancel PIN entry", 0},
    {"735201E4", "get MSR data format", 0},
    {"735301E401", "set MSR data format", 0},
    {"7346E130", "enable MSR", 0},
    {"7346E131", "disable MSR", 0},
    {"724624", "get ICC reader status", 0},
    {"72466E", "ICC power on", 0},
    {"724641", "ICC exchange APDU", 0},
    {"72464D", "ICC power off", 0},
};

const CommandName* NameOf(const Bytes& payload) {
  const std::string hex = HexOf(payload);
  for (const CommandName& entry : kCommandNames) {
    if (hex.compare(0, std::strlen(entry.prefix), entry.prefix) == 0) return &entry;
  }
  return nullptr;
}

std::string MaskedHex(const Bytes& payload, size_t visibleBytes) {
  if (visibleBytes == 0 || payload.size() <= visibleBytes) return HexOf(payload);
  return HexOf(Bytes(payload.begin(), payload.begin() + visibleBytes)) + " <" +
         std::to_string(payload.size() - visibleBytes) + " bytes masked>";
}

bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const char* FaultName(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::kOff:
      return "off";
    case Fault::Kind::kSilent:
      return "silent";
    case Fault::Kind::kDelay:
      return "delay";
    case Fault::Kind::kSplit:
      return "split";
    case Fault::Kind::kGarbage:
      return "garbage";
    case Fault::Kind::kNak:
      return "nak";
    case Fault::Kind::kStale:
      return "stale";
    case Fault::Kind::kHangup:
      return "hangup";
    case Fault::Kind::kDrop:
      return "drop";
  }
  return "?";
}

void SleepMs(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

Bytes BytesFromHex(const std::string& hex) {
  Bytes bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int value = zarqo::HexValue(c);
    if (value < 0) return {};
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  return high < 0 ? bytes : Bytes{};
}

std::string HexOf(const Bytes& bytes) {
  std::string hex;
  for (uint8_t b : bytes) {
    hex += zarqo::HexDigit(b >> 4);
    hex += zarqo::HexDigit(b);
  }
  return hex;
}

Bytes FrameOf(const Bytes& payload) {
  Bytes frame(payload.size() + zarqo::kFrameOverhead);
  const size_t length =
      zarqo::FramePayload(payload.data(), payload.size(), frame.data(), frame.size());
  frame.resize(length);
  return frame;
}

const char* PinEntryName(PinEntry entry) {
  switch (entry) {
    case PinEntry::kNone:
      return "none";
    case PinEntry::kEncryptedPin:
      return "encrypted PIN";
    case PinEntry::kNumeric:
      return "numeric";
    case PinEntry::kAmount:
      return "amount";
    case PinEntry::kAccount:
      return "account";
    case PinEntry::kEncryptedData:
      return "encrypted data";
  }
  return "?";
}

TerminalSimulator::TerminalSimulator(TerminalState initial) : state_(std::move(initial)) {}

void TerminalSimulator::SetSender(Sender sender) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  sender_ = std::move(sender);
}

void TerminalSimulator::SetHangup(std::function<void()> hangup) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  hangup_ = std::move(hangup);
}

void TerminalSimulator::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = std::move(trace);
}

void TerminalSimulator::SetPublicKey(const Bytes& modulus, const Bytes& exponent) {
  std::lock_guard<std::mutex> guard(mutex_);
  modulus_ = modulus;
  exponent_ = exponent;
}

void TerminalSimulator::Receive(const uint8_t* bytes, size_t count) {
  Lock lock(mutex_);
  counters_.bytesReceived += count;
  pending_.insert(pending_.end(), bytes, bytes + count);
  for (;;) {
    size_t start = 0;
    size_t frameLength = 0;
    for (; start < pending_.size(); ++start) {
      frameLength = WholeFrameAt(pending_, start);
      if (frameLength != 0) break;
    }
    if (frameLength == 0) {
      // Keep what may still become a frame: from the first STX on, bounded.
      size_t keepFrom = 0;
      while (keepFrom < pending_.size() && pending_[keepFrom] != zarqo::kStx) ++keepFrom;
      if (pending_.size() - keepFrom > kPendingLimit) keepFrom = pending_.size() - kPendingLimit;
      counters_.bytesSkipped += keepFrom;
      pending_.erase(pending_.begin(), pending_.begin() + keepFrom);
      return;
    }
    counters_.bytesSkipped += start;
    const Bytes payload(pending_.begin() + start + 3, pending_.begin() + start + frameLength - 3);
    pending_.erase(pending_.begin(), pending_.begin() + start + frameLength);
    Answer(payload, lock);
  }
}

void TerminalSimulator::Answer(const Bytes& command, Lock& lock) {
  ++counters_.framesReceived;
  commands_.push_back(command);
  commandArrived_.notify_all();
  Trace("<-", command);

  const Fault fault = fault_;
  if (fault.once || fault.kind == Fault::Kind::kDrop) fault_ = Fault{};
  switch (fault.kind) {
    case Fault::Kind::kSilent:
    case Fault::Kind::kDrop:
      return;
    case Fault::Kind::kNak: {
      const Bytes reply = Nak(fault.status);
      Trace("->", reply);
      Send(FrameOf(reply), true, lock);
      return;
    }
    default:
      break;
  }

  const Bytes reply = Dispatch(command);
  Trace("->", reply);
  Bytes frame = FrameOf(reply);
  switch (fault.kind) {
    case Fault::Kind::kGarbage:
      frame = {0xA5, 0x5A, 0xFF, 0x00, 0x13, 0x37, 0x7E, 0x81, 0x42};
      break;
    case Fault::Kind::kStale: {
      static const Bytes kStale = {0x15, 0x6A, 0x00, 0x7F, 0x95, 0x03};  // tail of an old reply
      frame.insert(frame.begin(), kStale.begin(), kStale.end());
      break;
    }
    default:
      break;
  }

  lock.unlock();
  {
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (fault.kind == Fault::Kind::kDelay) SleepMs(fault.delayMs);
    if (fault.kind == Fault::Kind::kSplit && fault.chunkBytes > 0) {
      for (size_t at = 0; at < frame.size(); at += fault.chunkBytes) {
        if (at > 0) SleepMs(fault.gapMs);
        const size_t n = std::min(fault.chunkBytes, frame.size() - at);
        if (sender_) sender_(frame.data() + at, n);
      }
    } else if (fault.kind == Fault::Kind::kHangup) {
      if (sender_) sender_(frame.data(), frame.size() / 2);
      if (hangup_) hangup_();
    } else if (sender_) {
      sender_(frame.data(), frame.size());
    }
  }
  lock.lock();
  ++counters_.repliesSent;
}

void TerminalSimulator::Send(Bytes bytes, bool reply, Lock& lock) {
  lock.unlock();
  {
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (sender_) sender_(bytes.data(), bytes.size());
  }
  lock.lock();
  if (reply) {
    ++counters_.repliesSent;
  } else {
    ++counters_.unsolicitedSent;
  }
}

Bytes TerminalSimulator::Dispatch(const Bytes& c) {
  if (c.size() < 2) return Nak(kStatusUnknownTask);
  switch (c[0]) {
    case 0x78:
      return DeviceCommand(c);
    case 0x75:
      return PinPadCommand(c);
    case 0x72:
      return CardCommand(c);
    case 0x73:
      return MsrCommand(c);
    default:
      return Nak(kStatusUnknownTask);
  }
}

Bytes TerminalSimulator::DeviceCommand(const Bytes& c) {
  const size_t n = c.size();
  if (c[1] == 0x52 || c[1] == 0x53) {
    if (n < 3 || c[2] != 0x01) return Nak(kStatusUnknownCommand);
    if (c[1] == 0x52 && n == 4 && c[3] == 0x50) {
      Bytes data = {0x52, 0x01, 0x50, 0x06};
      data.insert(data.end(), state_.dateTime.begin(), state_.dateTime.end());
      return Ack(data);
    }
    if (c[1] == 0x53 && n == 11 && c[3] == 0x50 && c[4] == 0x06) {
      state_.dateTime.assign(c.begin() + 5, c.end());
      return Ack();
    }
    return Nak(kStatusBadParameter);
  }
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (n < 3) return Nak(kStatusUnknownCommand);
  switch (c[2]) {
    case 0x01:
      return Ack(state_.firmwareVersion);
    case 0x02:
      if (state_.serialNumber.empty()) return Nak(kStatusNoSerialNumber);
      return Ack(state_.serialNumber);
    case 0x03:
      if (n != 13) return Nak(kStatusBadParameter);
      state_.serialNumber.assign(c.begin() + 3, c.end());
      return Ack();
    case 0x04:
      if (n < 4 || c[3] == 0 || n != 4 + 4 * static_cast<size_t>(c[3]))
        return Nak(kStatusBadParameter);
      state_.beeps.emplace_back(c.begin() + 4, c.end());
      return Ack();
    case 0x20:
      return Ack(state_.modelNumber);
    case 0x71:
      if (n != 5) return Nak(kStatusBadParameter);
      state_.idleTime = c[3] * 256 + c[4];
      return Ack();
    case 0x72:
      if (n != 4 || c[3] != 0x01) return Nak(kStatusBadParameter);
      ++state_.sleeps;
      return Ack();
    case 0x77:
      if (n != 9) return Nak(kStatusBadParameter);
      state_.bluetoothAddress.assign(c.begin() + 3, c.end());
      return Ack();
    case 0x81:
      ++state_.reboots;
      state_.swipeListening = false;
      state_.entry = PinEntry::kNone;
      state_.cardPowered = false;
      return Ack();
    default:
      return Nak(kStatusUnknownCommand);
  }
}

Bytes TerminalSimulator::MsrCommand(const Bytes& c) {
  const size_t n = c.size();
  if (c[1] == 0x52 || c[1] == 0x53) {
    if (n < 4 || c[2] != 0x01) return Nak(kStatusUnknownCommand);
    if (c[3] != 0xE4) return Nak(kStatusBadParameter);
    if (c[1] == 0x52 && n == 4) return Ack(Bytes{0x52, 0x01, 0xE4, 0x01, state_.msrFormat});
    if (c[1] == 0x53 && n == 6 && c[4] == 0x01 && (c[5] == '0' || c[5] == '1')) {
      state_.msrFormat = c[5];
      return Ack();
    }
    return Nak(kStatusBadParameter);
  }
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (n < 4 || c[2] != 0xE1) return Nak(kStatusUnknownCommand);
  if (c[3] == 0x30) {
    if (n < 5 || n != 5 + static_cast<size_t>(c[4])) return Nak(kStatusBadParameter);
    state_.swipeListening = true;
    state_.swipeText.assign(c.begin() + 5, c.end());
    return Ack();
  }
  if (c[3] == 0x31 && n == 4) {
    state_.swipeListening = false;
    return Ack();
  }
  return Nak(kStatusBadParameter);
}

Bytes TerminalSimulator::CardCommand(const Bytes& c) {
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (c.size() < 3) return Nak(kStatusUnknownCommand);
  switch (c[2]) {
    case 0x24: {
      // Bit 0: a card is in the slot; bit 1: it is powered.
      const uint8_t status =
          (state_.cardInserted ? 0x01 : 0x00) | (state_.cardPowered ? 0x02 : 0x00);
      return Ack(Bytes{status});
    }
    case 0x6E:
      if (!state_.cardInserted) return Nak(kStatusSmartCard);
      state_.cardPowered = true;
      return Ack(state_.atr);
    case 0x41: {
      if (!state_.cardPowered) return Nak(kStatusSmartCard);
      const Bytes apdu(c.begin() + 3, c.end());
      if (apdu.size() < 4) return Nak(kStatusBadParameter);
      if (apdu[0] == 0x00 && apdu[1] == 0xA4 && apdu[2] == 0x04) return Ack(Bytes{0x90, 0x00});
      if (apdu[0] == 0x00 && apdu[1] == 0x84) {
        return Ack(Bytes{0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A, 0x79, 0x88, 0x90, 0x00});
      }
      return Ack(Bytes{0x6D, 0x00});
    }
    case 0x4D:
      state_.cardPowered = false;
      return Ack();
    default:
      return Nak(kStatusUnknownCommand);
  }
}

Bytes TerminalSimulator::PinPadCommand(const Bytes& c) {
  const size_t n = c.size();
  if (c[1] == 0x52 || c[1] == 0x53) {
    if (n < 4 || c[2] != 0x01) return Nak(kStatusUnknownCommand);
    if (c[3] != 0x01) return Nak(kStatusBadParameter);
    if (c[1] == 0x52 && n == 4) {
      return Ack(Bytes{0x52, 0x01, 0x01, 0x02, static_cast<uint8_t>(state_.pinMinimum),
                       static_cast<uint8_t>(state_.pinMaximum)});
    }
    if (c[1] == 0x53 && n == 7 && c[4] == 0x02 && c[5] >= 4 && c[6] <= 12 && c[5] <= c[6]) {
      state_.pinMinimum = c[5];
      state_.pinMaximum = c[6];
      return Ack();
    }
    return Nak(kStatusBadParameter);
  }
  if (c[1] != 0x46) return Nak(kStatusUnknownTask);
  if (n < 3) return Nak(kStatusUnknownCommand);
  switch (c[2]) {
    case 0x00:
      return Ack(Bytes{state_.pinPadStatus});
    case 0x20:
      if (n < 5 || c[3] != 0x00 || n != 5 + static_cast<size_t>(c[4]))
        return Nak(kStatusBadParameter);
      state_.displayText.assign(c.begin() + 5, c.end());
      return Ack();
    case 0x07:
      return StartEntry(PinEntry::kEncryptedPin, c, 3, false);
    case 0x22:
      return StartEntry(PinEntry::kNumeric, c, 3, true);
    case 0x23:
      return StartEntry(PinEntry::kAmount, c, 3, true);
    case 0x24:
      return StartEntry(PinEntry::kAccount, c, 3, false);
    case 0x25:
      return StartEntry(PinEntry::kEncryptedData, c, 3, true);
    case 0x09:
      if (state_.entry == PinEntry::kNone) return Ack();
      state_.entry = PinEntry::kNone;
      return Nak(kStatusCancelCommand);
    default:
      return Nak(kStatusUnknownCommand);
  }
}

Bytes TerminalSimulator::StartEntry(PinEntry entry, const Bytes& c, size_t at, bool signedPrompt) {
  if (state_.entry != PinEntry::kNone || state_.swipeListening) return Nak(kStatusBusy);
  const size_t n = c.size();
  int minimum = state_.pinMinimum;
  int maximum = state_.pinMaximum;
  std::string prompt;
  if (entry == PinEntry::kEncryptedPin) {
    if (n <= at) return Nak(kStatusBadParameter);
    const uint8_t mode = c[at++];
    if (mode > 2 && mode != 16 && mode != 17) return Nak(kStatusBadParameter);
    if (mode <= 2) at += 16;  // the PAN
    if (n <= at || n != at + 1 + static_cast<size_t>(c[at])) return Nak(kStatusBadParameter);
    prompt.assign(c.begin() + at + 1, c.end());
  } else {
    // numeric and encrypted data: flag, maximum, minimum; amount and
    // account: 00, maximum, minimum.
    if (n < at + 3) return Nak(kStatusBadParameter);
    const uint8_t flag = c[at];
    maximum = c[at + 1];
    minimum = c[at + 2];
    at += 3;
    if (flag > 1 || minimum > maximum) return Nak(kStatusBadParameter);
    if (signedPrompt) {
      if (n != at + kSignatureBytes) return Nak(kStatusBadParameter);
      if (!SignatureValid(Bytes(c.begin() + at, c.end()), &prompt)) return Nak(kStatusBadSignature);
    } else {
      if (n < at + 1) return Nak(kStatusBadParameter);
      prompt.assign(c.begin() + at + 1, c.end());
    }
  }
  state_.entry = entry;
  state_.entryMinimum = minimum;
  state_.entryMaximum = maximum;
  state_.entryPrompt = prompt;
  return Ack();
}

// The signature raised to e mod n must read 00 00 00 L, FF..., 00, then the
// L-byte prompt block (its length byte and the prompt's characters).
bool TerminalSimulator::SignatureValid(const Bytes& signature, std::string* prompt) const {
  if (modulus_.empty()) return true;
  BN_CTX* context = BN_CTX_new();
  BIGNUM* s = BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr);
  BIGNUM* n = BN_bin2bn(modulus_.data(), static_cast<int>(modulus_.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent_.data(), static_cast<int>(exponent_.size()), nullptr);
  BIGNUM* m = BN_new();
  Bytes block(kSignatureBytes);
  bool ok = context && s && n && e && m && BN_cmp(s, n) < 0 &&
            BN_mod_exp(m, s, e, n, context) == 1 &&
            BN_bn2binpad(m, block.data(), static_cast<int>(block.size())) ==
                static_cast<int>(block.size());
  BN_free(m);
  BN_free(e);
  BN_free(n);
  BN_free(s);
  BN_CTX_free(context);
  if (!ok) return false;

  const size_t length = block[3];
  if (block[0] != 0 || block[1] != 0 || block[2] != 0 || length < 1 || length > 245) return false;
  for (size_t i = 4; i < 255 - length; ++i) {
    if (block[i] != 0xFF) return false;
  }
  if (block[255 - length] != 0x00) return false;
  const size_t promptAt = 256 - length;
  if (block[promptAt] != length - 1) return false;
  prompt->assign(block.begin() + promptAt + 1, block.end());
  return true;
}

// Numbers come back as their digits; the encrypted entries give an opaque
// block (a key serial number and a digest of the digits under a secret), so
// the digits never travel in clear.
Bytes TerminalSimulator::EntryResult(const std::string& digits) {
  const PinEntry entry = state_.entry;
  if (entry != PinEntry::kEncryptedPin && entry != PinEntry::kEncryptedData) return Ack(digits);
  ++entryCounter_;
  Bytes ksn = {0xFF,
               0xFF,
               0x98,
               0x76,
               0x54,
               0x32,
               0x10,
               0xE0,
               static_cast<uint8_t>(entryCounter_ >> 8),
               static_cast<uint8_t>(entryCounter_)};
  static const char kSecret[] = "zarqo-sim device key";
  std::string material = kSecret + digits;
  material.append(ksn.begin(), ksn.end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
  Bytes data = ksn;
  data.insert(data.end(), digest, digest + 16);
  return Ack(data);
}

bool TerminalSimulator::Swipe(const Bytes& bytes, bool framed) {
  Lock lock(mutex_);
  if (!state_.swipeListening || bytes.empty()) return false;
  Bytes wire = framed ? FrameOf(bytes) : bytes;
  Trace("=>", Bytes{});  // card data stays out of the trace
  Send(std::move(wire), false, lock);
  return true;
}

void TerminalSimulator::SendRaw(const Bytes& bytes) {
  Lock lock(mutex_);
  Send(bytes, false, lock);
}

void TerminalSimulator::SendFrame(const Bytes& payload) {
  Lock lock(mutex_);
  Trace("=>", payload);
  Send(FrameOf(payload), false, lock);
}

bool TerminalSimulator::CompletePinEntry(const std::string& digits, std::string* why) {
  Lock lock(mutex_);
  const auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (state_.entry == PinEntry::kNone) return refuse("no PIN-pad entry is running");
  if (!AllDigits(digits)) return refuse("only digits can be typed");
  const int count = static_cast<int>(digits.size());
  if (count < state_.entryMinimum || count > state_.entryMaximum)
    return refuse("digit count out of range");
  const Bytes result = EntryResult(digits);
  state_.entry = PinEntry::kNone;
  if (trace_) trace_("=> " + MaskedHex(result, 1) + " [entry result]");
  Send(FrameOf(result), false, lock);
  return true;
}

bool TerminalSimulator::PressCancelKey() {
  Lock lock(mutex_);
  if (state_.entry == PinEntry::kNone) return false;
  state_.entry = PinEntry::kNone;
  const Bytes message = Nak(kStatusCancelKey);
  Trace("=>", message);
  Send(FrameOf(message), false, lock);
  return true;
}

void TerminalSimulator::InsertCard() {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.cardInserted = true;
}

void TerminalSimulator::RemoveCard() {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.cardInserted = false;
  state_.cardPowered = false;
}

void TerminalSimulator::SetFault(const Fault& fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  fault_ = fault;
}

void TerminalSimulator::SetSerialNumber(const std::string& serial) {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.serialNumber = serial;
}

TerminalState TerminalSimulator::State() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

Counters TerminalSimulator::GetCounters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counters_;
}

std::vector<Bytes> TerminalSimulator::Commands() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return commands_;
}

bool TerminalSimulator::WaitForCommands(size_t count, unsigned timeoutMs) const {
  Lock lock(mutex_);
  return commandArrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return commands_.size() >= count; });
}

void TerminalSimulator::ClearCommands() {
  std::lock_guard<std::mutex> guard(mutex_);
  commands_.clear();
}

std::string TerminalSimulator::Describe() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  out << "serial number: " << state_.serialNumber << "\n"
      << "date and time: " << HexOf(state_.dateTime) << "\n"
      << "idle time: " << state_.idleTime << "\n"
      << "display: " << state_.displayText << "\n"
      << "beeps: " << state_.beeps.size() << ", sleeps: " << state_.sleeps
      << ", reboots: " << state_.reboots << "\n"
      << "Bluetooth address: " << HexOf(state_.bluetoothAddress) << "\n"
      << "MSR format: " << static_cast<char>(state_.msrFormat)
      << ", swipe listening: " << (state_.swipeListening ? "on" : "off") << "\n"
      << "PIN length: " << state_.pinMinimum << ".." << state_.pinMaximum
      << ", entry: " << PinEntryName(state_.entry) << "\n"
      << "card: " << (state_.cardInserted ? "inserted" : "none")
      << (state_.cardPowered ? ", powered" : "") << "\n"
      << "fault: " << FaultName(fault_.kind) << (fault_.once ? " (next command)" : "") << "\n"
      << "frames received: " << counters_.framesReceived << ", replies: " << counters_.repliesSent
      << ", unsolicited: " << counters_.unsolicitedSent
      << ", bytes skipped: " << counters_.bytesSkipped << "\n";
  return out.str();
}

void TerminalSimulator::Trace(const char* direction, const Bytes& payload) {
  if (!trace_) return;
  std::string line = std::string(direction) + " ";
  if (payload.empty()) {
    line += "<raw message masked>";
  } else if (direction[0] == '<') {
    const CommandName* name = NameOf(payload);
    line += MaskedHex(payload, name ? name->visibleBytes : 0);
    line += name ? std::string(" [") + name->name + "]" : " [unknown command]";
  } else if (payload[0] == kNak && payload.size() >= 3) {
    char code[32];
    std::snprintf(code, sizeof code, " [NAK %02X%02X]", payload[1], payload[2]);
    line += HexOf(payload) + code;
  } else {
    line += HexOf(payload) + (payload[0] == kAck ? " [ACK]" : " [?]");
  }
  trace_(line);
}

}  // namespace zarqo::sim
