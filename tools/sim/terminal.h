// A payment terminal in software: it reassembles command frames from a byte
// stream, answers them from its state, runs PIN-pad entries that a control
// command completes, and sends unsolicited messages. Transport-independent: a
// transport feeds Receive() and delivers what the sender is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "wire_peer.h"

namespace zarqo::sim {

using Bytes = std::vector<uint8_t>;

Bytes BytesFromHex(const std::string& hex);  // blanks ignored; empty on a bad digit
std::string HexOf(const Bytes& bytes);       // upper case, no blanks
Bytes FrameOf(const Bytes& payload);         // STX, length, payload, LRC, SUM, ETX

// NAK status words the simulator answers with.
constexpr uint16_t kStatusCancelCommand = 0x1800;  // entry ended by the cancel command
constexpr uint16_t kStatusCancelKey = 0x1900;      // Cancel key pressed
constexpr uint16_t kStatusBadSignature = 0x5504;   // "Validate Authentication Code Error"
constexpr uint16_t kStatusNoSerialNumber = 0x6200;
constexpr uint16_t kStatusUnknownTask = 0x6900;
constexpr uint16_t kStatusUnknownCommand = 0x6A00;
constexpr uint16_t kStatusBadParameter = 0x6B00;
constexpr uint16_t kStatusBusy = 0x7400;
constexpr uint16_t kStatusSmartCard = 0xE500;

enum class PinEntry { kNone, kEncryptedPin, kNumeric, kAmount, kAccount, kEncryptedData };
const char* PinEntryName(PinEntry entry);

// What the terminal knows and has been told.
struct TerminalState {
  std::string firmwareVersion = "ZQ-T100 FW 1.04.2";
  std::string serialNumber = "ZQ00012345";  // empty: NAK 0x6200
  std::string modelNumber = "ZQ-T100";
  Bytes dateTime = {0x26, 0x12, 0x22, 0x23, 0x59, 0x00};
  int idleTime = 300;
  std::string displayText;
  std::vector<Bytes> beeps;  // the entries of every beeper command, in order
  int sleeps = 0;
  int reboots = 0;
  int hangUps = 0;  // of the host's port (HangUpPort)
  Bytes bluetoothAddress = {0, 0, 0, 0, 0, 0};
  uint8_t msrFormat = '0';
  bool swipeListening = false;
  std::string swipeText;  // the text the enable command carried
  int pinMinimum = 4;
  int pinMaximum = 12;
  uint8_t pinPadStatus = 0x00;
  bool cardInserted = false;
  bool cardPowered = false;
  Bytes atr = {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0,
               0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00};
  PinEntry entry = PinEntry::kNone;
  int entryMinimum = 0;
  int entryMaximum = 0;
  std::string entryPrompt;  // the prompt, when the entry carried it readably
  // The last signed prompt: "verified", "not checked" (no public key set) or
  // "rejected"; empty when the last entry's prompt was not signed.
  std::string promptSignature;
};

// How the terminal misbehaves; switchable at any time.
struct Fault {
  enum class Kind { kOff, kSilent, kDelay, kSplit, kGarbage, kNak, kStale, kHangup, kDrop };
  Kind kind = Kind::kOff;
  unsigned delayMs = 0;   // kDelay: before each reply
  size_t chunkBytes = 0;  // kSplit: reply in chunks of this size
  unsigned gapMs = 0;     // kSplit: pause between chunks
  uint16_t status = 0;    // kNak: the status word
  bool once = false;      // only for the next command, then off (kDrop always)
};

const char* FaultName(Fault::Kind kind);

struct Counters {
  size_t framesReceived = 0;
  size_t bytesReceived = 0;
  size_t bytesSkipped = 0;  // garbage between frames
  size_t repliesSent = 0;
  size_t unsolicitedSent = 0;
};

enum class TraceDetail { kHeaders, kAllData };

// What the unplug and replug control commands act on: the transport that
// carries the terminal, which sets these. Each returns false, with why,
// when it cannot (already unplugged, no transport that can); a replug that
// succeeds puts the link's new path in why.
struct PlugHooks {
  std::function<bool(std::string* why)> unplug;
  // newPath: the link comes back under another name (a new pty, another
  // hidraw node), as a re-enumerated device does.
  std::function<bool(bool newPath, std::string* why)> replug;
  // The host's open port is hung up while the device stays listed (serial
  // only; empty where the transport has no line to hang up).
  std::function<bool(std::string* why)> hangUpPort;
};

class TerminalSimulator : public WirePeer {
 public:
  explicit TerminalSimulator(TerminalState initial = {});

  // Set by the transport before bytes flow. The sender must take whole byte
  // runs; calls to it never overlap.
  void SetSender(Sender sender) override;
  // Called by the hang-up fault after part of a reply went out.
  void SetHangup(std::function<void()> hangup) override;
  // Every frame both ways as one line. With kHeaders (the default) only
  // command names, headers and lengths: PIN-pad data, signatures, card
  // swipes, entry results and the bytes of APDUs and their responses are
  // masked. kAllData shows every byte, for test cards only.
  void SetTrace(std::function<void(const std::string& line)> trace,
                TraceDetail detail = TraceDetail::kHeaders);
  // The public half of the key that signs prompts (big-endian n and e). With
  // none, signed entries are accepted unchecked.
  void SetPublicKey(const Bytes& modulus, const Bytes& exponent);

  // Bytes from the host, in any pieces; garbage between frames is skipped.
  void Receive(const uint8_t* bytes, size_t count) override;

  // A card swipe while swipe listening is on: the bytes raw (a track message
  // such as "z??<...") or, with framed, as the payload of a frame. False when
  // not listening.
  bool Swipe(const Bytes& bytes, bool framed = false);
  void SendRaw(const Bytes& bytes);
  // A message the terminal was already sending when the next command came (a
  // swipe, an entry's result): it goes out just before that command's reply.
  void SendBeforeNextReply(const Bytes& bytes);
  // A message the terminal sends right behind the next reply (a swipe just
  // after an ACK).
  void SendAfterNextReply(const Bytes& bytes);
  void SendFrame(const Bytes& payload);

  // The person at the PIN pad. False (with the reason) when no entry runs or
  // the digits do not fit it.
  bool CompletePinEntry(const std::string& digits, std::string* why = nullptr);
  bool PressCancelKey();

  void InsertCard();
  void RemoveCard();

  void SetFault(const Fault& fault);
  // The line the transports pace by (paced by default).
  void SetLine(const LineModel& line);
  LineModel Line() const override;
  void SetSerialNumber(const std::string& serial);

  // The cable: pulled (the link goes away; the terminal loses its power with
  // it, so swipe listening and a running entry end) and plugged in again.
  void SetPlugHooks(PlugHooks hooks);
  bool Unplug(std::string* why);
  bool Replug(bool newPath, std::string* why);
  // A hang-up of the line: the host's open port fails, its path stays, and
  // a new open works. The terminal keeps its state (a line event, not a
  // power loss).
  bool HangUpPort(std::string* why);
  // Restarts: swipe listening and a running entry end, and the terminal
  // answers nothing for silentMs (commands are counted, then dropped).
  void Reboot(unsigned silentMs);
  bool Rebooting() const;

  TerminalState State() const;
  Fault CurrentFault() const;
  Counters GetCounters() const;
  // The payload of every command received, in order.
  std::vector<Bytes> Commands() const;
  // Waits until at least count commands have come; false at the deadline.
  bool WaitForCommands(size_t count, unsigned timeoutMs) const;
  void ClearCommands();

  // One line per field, for the status control command.
  std::string Describe() const;

 private:
  struct Outgoing {
    Bytes bytes;
    bool reply = false;
  };
  using Lock = std::unique_lock<std::mutex>;

  // terminal.cpp: the core.
  void Answer(const Bytes& command, Lock& lock);
  Bytes Dispatch(const Bytes& command);
  void Send(Bytes bytes, bool reply, Lock& lock);
  // One subsystem each: device_settings.cpp, pin_pad.cpp, smart_card.cpp, msr.cpp.
  Bytes DeviceCommand(const Bytes& c);
  Bytes PinPadCommand(const Bytes& c);
  Bytes CardCommand(const Bytes& c);
  Bytes MsrCommand(const Bytes& c);
  Bytes StartEntry(PinEntry entry, const Bytes& c, size_t firstByte, bool signedPrompt);
  bool SignatureValid(const Bytes& signature, std::string* prompt) const;
  static bool OpenSignedBlock(const Bytes& signature, const Bytes& modulus, const Bytes& exponent,
                              std::string* prompt);
  Bytes EntryResult(const std::string& digits);
  // faults.cpp
  Fault TakeFault();
  bool FaultAnswers(const Fault& fault, Lock& lock);
  static Bytes DamagedFrame(const Fault& fault, Bytes frame);
  void SendReply(const Fault& fault, const Bytes& frame, Lock& lock);
  // trace.cpp. Commands (<-), replies (->) and unsolicited frames (=>).
  void Trace(const char* direction, const Bytes& payload);
  void PowerLost();  // under mutex_
  void TraceReply(const Bytes& command, const Bytes& reply);
  // A card swipe or an unsolicited frame as it goes out (=>): masked whole
  // unless the trace shows all data.
  void TraceCardData(const Bytes& message, const char* what);

  mutable std::mutex mutex_;
  mutable std::condition_variable commandArrived_;
  std::mutex sendMutex_;  // keeps one reply or message whole on the wire
  // Apart from mutex_: the transports read it while the terminal sends.
  mutable std::mutex lineMutex_;
  LineModel line_;
  Sender sender_;
  std::function<void()> hangup_;
  PlugHooks plugHooks_;
  std::mutex plugMutex_;  // one unplug or replug at a time
  std::chrono::steady_clock::time_point silentUntil_{};
  std::atomic<unsigned> powerCycles_{0};  // counted by PowerLost
  std::function<void(const std::string&)> trace_;
  TraceDetail traceDetail_ = TraceDetail::kHeaders;
  Bytes modulus_;
  Bytes exponent_;
  TerminalState state_;
  Fault fault_;
  Counters counters_;
  std::vector<Bytes> commands_;
  Bytes pending_;  // received bytes not yet part of a frame
  Bytes beforeNextReply_;
  Bytes afterNextReply_;
  unsigned entryCounter_ = 0;
};

}  // namespace zarqo::sim
