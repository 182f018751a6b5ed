// The PIN pad: PIN length, display, the entries, their prompt signatures,
// and the person who types the digits or presses Cancel.
#include <openssl/bn.h>
#include <openssl/sha.h>

#include "public_key.h"
#include "terminal.h"
#include "terminal_parts.h"
#include "wire_trace.h"

namespace zarqo::sim {
namespace {

// OpenSignedBlock's offsets 255 and 256 are written for this size, so they must change together
// with it.
constexpr size_t kSignatureBytes = 256;

// Empty text passes; CompletePinEntry checks the digit count separately.
bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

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

// Reads c[1] before any length check, so the caller must pass at least two bytes. The entry
// commands only open an entry here; its result is sent later by CompletePinEntry or
// PressCancelKey.
Bytes TerminalSimulator::PinPadCommand(const Bytes& c) {
  const size_t n = c.size();
  if (c[1] == 0x52 || c[1] == 0x53) {
    if (n < 4 || c[2] != 0x01) return Nak(kStatusUnknownCommand);
    if (c[3] != 0x01) return Nak(kStatusBadParameter);
    if (c[1] == 0x52 && n == 4) {
      return Ack(Bytes{0x52, 0x01, 0x01, 0x02, static_cast<uint8_t>(state_.pinMinimum),
                       static_cast<uint8_t>(state_.pinMaximum)});
    }
    // Together the three comparisons keep both limits within 4 to 12: 4 and 12 are taken, 6 and 5
    // are refused because the minimum exceeds the maximum.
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
      // With no entry running there is nothing to cancel and the answer is a plain ACK. Otherwise
      // the entry is dropped and this reply is the NAK that reports the cancel.
      if (state_.entry == PinEntry::kNone) return Ack();
      state_.entry = PinEntry::kNone;
      return Nak(kStatusCancelCommand);
    default:
      return Nak(kStatusUnknownCommand);
  }
}

// Parses the command from index at onwards and opens the entry. Limits, prompt and entry are
// stored only after every check has passed, so a refused command leaves them as they were; a bad
// signature changes promptSignature alone.
Bytes TerminalSimulator::StartEntry(PinEntry entry, const Bytes& c, size_t at, bool signedPrompt) {
  // One entry at a time, and none while a swipe is awaited.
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
    // The first test keeps c[at] inside the command. With mode 0 and at = 3, the mode byte and 16
    // more bytes move at to 20; a prompt length of 5 there needs n = 26.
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
      // After the three parameter bytes at is 6, so a signed command is exactly 262 bytes long.
      if (n != at + kSignatureBytes) return Nak(kStatusBadParameter);
      if (!SignatureValid(Bytes(c.begin() + at, c.end()), &prompt)) {
        state_.promptSignature = "rejected";
        return Nak(kStatusBadSignature);
      }
    } else {
      if (n < at + 1) return Nak(kStatusBadParameter);
      prompt.assign(c.begin() + at + 1, c.end());
    }
  }
  state_.entry = entry;
  state_.entryMinimum = minimum;
  state_.entryMaximum = maximum;
  // A signed prompt that reaches this line has passed SignatureValid, which also accepts
  // everything when no key is loaded; hence the separate text for an empty modulus.
  state_.promptSignature = !signedPrompt ? "" : modulus_.empty() ? "not checked" : "verified";
  // Without a public key the prompt is still shown when the published test
  // key opens it (what the demo and the CLI's test key sign with).
  if (signedPrompt && modulus_.empty() &&
      OpenSignedBlock(Bytes(c.begin() + at, c.end()), TestKeyModulus(), TestKeyExponent(),
                      &prompt)) {
    // If the test key does not open the block either, the entry still starts, with an empty prompt
    // and the status "not checked".
    state_.promptSignature = "not checked (read with the test key)";
  }
  state_.entryPrompt = prompt;
  return Ack();
}

// The signature raised to e mod n must read 00 00 00 L, FF..., 00, then the
// L-byte prompt block (its length byte and the prompt's characters).
bool TerminalSimulator::SignatureValid(const Bytes& signature, std::string* prompt) const {
  // Without a key this returns true and leaves prompt untouched, which StartEntry relies on for
  // its fallback to the test key.
  return modulus_.empty() || OpenSignedBlock(signature, modulus_, exponent_, prompt);
}

// Recovers the signed block with the public key and checks its whole layout. prompt is written
// only on success.
bool TerminalSimulator::OpenSignedBlock(const Bytes& signature, const Bytes& modulus,
                                        const Bytes& exponent, std::string* prompt) {
  BN_CTX* context = BN_CTX_new();
  BIGNUM* s = BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr);
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  BIGNUM* m = BN_new();
  Bytes block(kSignatureBytes);
  // The chain stops at the first failed allocation or step. s must be below n to be a valid RSA
  // input, and BN_bn2binpad pads with leading zeros to the full 256 bytes, without which the fixed
  // offsets below would shift.
  bool ok = context && s && n && e && m && BN_cmp(s, n) < 0 &&
            BN_mod_exp(m, s, e, n, context) == 1 &&
            BN_bn2binpad(m, block.data(), static_cast<int>(block.size())) ==
                static_cast<int>(block.size());
  // These calls accept null, so one cleanup serves both success and every failure above.
  BN_free(m);
  BN_free(e);
  BN_free(n);
  BN_free(s);
  BN_CTX_free(context);
  if (!ok) return false;

  // L counts the prompt's length byte too. For L = 11 the FF filler fills bytes 4 to 243, byte 244
  // is 00, byte 245 holds 10 and the ten characters fill 246 to 255. The limit of 245 leaves at
  // least six filler bytes.
  const size_t length = block[3];
  if (block[0] != 0 || block[1] != 0 || block[2] != 0 || length < 1 || length > 245) return false;
  for (size_t i = 4; i < 255 - length; ++i) {
    if (block[i] != 0xFF) return false;
  }
  if (block[255 - length] != 0x00) return false;
  const size_t promptAt = 256 - length;
  // L = 1 means a length byte of 0 and an empty prompt.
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
  // The counter's low 16 bits end the serial number and enter the digest, so the same digits typed
  // twice in a row give different blocks. A count of 258 is stored as 01 02.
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
  // Ten serial number bytes and the first 16 of the 32 digest bytes make 26 bytes of data.
  data.insert(data.end(), digest, digest + 16);
  return Ack(data);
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
  Send(FrameOf(result), false, lock);
  if (trace_) {
    trace_(traceDetail_ == TraceDetail::kAllData ? "=> " + HexOf(result) + " [entry result]"
                                                 : EntryResultTraceLine(result));
  }
  return true;
}

bool TerminalSimulator::PressCancelKey() {
  Lock lock(mutex_);
  if (state_.entry == PinEntry::kNone) return false;
  state_.entry = PinEntry::kNone;
  const Bytes message = Nak(kStatusCancelKey);
  Send(FrameOf(message), false, lock);
  Trace("=>", message);
  return true;
}

}  // namespace zarqo::sim
