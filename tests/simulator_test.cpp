/*
 * Drives the simulated terminal through its own interfaces and checks what it sends, records and
 * traces. Most tests use a fixture that feeds framed commands straight into the terminal and
 * collects the sender's calls in memory; they rely on Receive returning only after the reply has
 * been sent. Later tests replace parts of that path with real ones: control lines typed as text,
 * key files, COM links claimed on disk, and a pty opened like a serial port. The last tests check
 * the order of replies, traces and swipes between threads, and the arithmetic that paces a serial
 * line.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com_claim.h"
#include "control.h"
#include "key_record.h"
#include "pty_transport.h"
#include "public_key.h"
#include "support/com_port.h"
#include "support/openssl_keys.h"
#include "support/pty_pair.h"
#include "terminal_parts.h"

namespace zarqo::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Collects what the simulator sends, one entry per sender call.
struct Wire {
  // Guards pieces, because the sender can run on another thread than the test body, as it does in
  // the deadline test with its host thread.
  std::mutex mutex;
  std::vector<Bytes> pieces;
  int hangups = 0;

  // Joins the pieces in the order sent, so a test can compare the byte stream without caring how
  // it was cut; tests about chunking look at pieces itself.
  Bytes All() {
    std::lock_guard<std::mutex> guard(mutex);
    Bytes all;
    for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    pieces.clear();
  }
};

// Wires one fresh terminal per test to an in-memory line. State such as an inserted card, a
// running entry or an armed fault carries over from one Ask to the next within a test, so the
// order of the calls matters.
class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bytes are copied here, since the pointer is only known to be good during the call. One
    // call makes one entry in pieces, which is what the split test counts.
    terminal.SetSender([this](const uint8_t* bytes, size_t count) {
      std::lock_guard<std::mutex> guard(wire.mutex);
      wire.pieces.emplace_back(bytes, bytes + count);
    });
    // A hangup is only counted and cuts nothing off, so the same terminal can go on answering
    // after the hangup fault.
    terminal.SetHangup([this] { ++wire.hangups; });
    terminal.SetTrace([this](const std::string& line) { trace += line + "\n"; });
  }
  // Sends a command and returns the payload of the one reply frame (empty
  // when no whole frame came back).
  std::string Ask(const std::string& hex) {
    // Clearing first makes sure that the bytes read below belong to this command and not to an
    // earlier reply or swipe.
    wire.Clear();
    const Bytes frame = FrameOf(BytesFromHex(hex));
    terminal.Receive(frame.data(), frame.size());
    const Bytes reply = wire.All();
    // A frame has six bytes around its payload: 0x02, two length bytes, then two check bytes and
    // 0x03. Seven is therefore the shortest frame with a payload, and the slice from 3 to size - 3
    // is that payload. The check bytes themselves are not verified here.
    if (reply.size() < 7 || reply.front() != 0x02 || reply.back() != 0x03) return "";
    return HexOf(Bytes(reply.begin() + 3, reply.end() - 3));
  }
  // Builds a command whose prompt travels inside an RSA signature. The signed block starts with
  // the prompt's length in one byte, so "Again" becomes 05 41 67 61 69 6E before padding, and a
  // prompt must stay within 255 characters. The prefix is not covered by the signature.
  std::string Signed(const std::string& prefixHex, const std::string& prompt) {
    Bytes promptBlock(prompt.size() + 1);
    promptBlock[0] = static_cast<uint8_t>(prompt.size());
    std::copy(prompt.begin(), prompt.end(), promptBlock.begin() + 1);
    return prefixHex + HexOf(test::OpenSslPrivateRaw(test::SharedTestKey().pkey,
                                                     test::ExpectedSignatureBlock(promptBlock)));
  }
  // Gives the terminal the public half of the key that Signed uses, with exponent 65537 (01 00
  // 01). Without this call signed prompts are accepted but not verified.
  void UseTestKey() {
    const uint8_t* modulus = test::SharedTestKey().record.modulus;
    terminal.SetPublicKey(Bytes(modulus, modulus + 256), Bytes{0x01, 0x00, 0x01});
  }

  TerminalSimulator terminal;
  Wire wire;
  std::string trace;
};

TEST_F(Simulator, ReassemblesFramesFromAnyPiecesAndSkipsGarbage) {
  // Four stray bytes come before the first frame and four more between the two frames, which gives
  // the minimum of 8 skipped bytes expected below.
  Bytes stream = {0xFF, 0x03, 0x02, 0x55};  // garbage and a stray STX
  const Bytes first = FrameOf({0x78, 0x46, 0x20});
  const Bytes second = FrameOf({0x78, 0x46, 0x01});
  stream.insert(stream.end(), first.begin(), first.end());
  stream.insert(stream.end(), {0x00, 0x02, 0x07, 0x00});  // a torn frame
  stream.insert(stream.end(), second.begin(), second.end());
  // One byte per call forces the terminal to keep a partial frame between calls and to find the
  // next start by itself after garbage.
  for (uint8_t byte : stream) terminal.Receive(&byte, 1);

  const std::vector<Bytes> commands = terminal.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(HexOf(commands[0]), "784620");
  EXPECT_EQ(HexOf(commands[1]), "784601");
  EXPECT_EQ(terminal.GetCounters().framesReceived, 2u);
  EXPECT_GE(terminal.GetCounters().bytesSkipped, 8u);

  // A frame whose check bytes are wrong is not a command.
  Bytes bad = FrameOf({0x78, 0x46, 0x01});
  // size - 2 is the second check byte, just before the closing 0x03. The start, length and end
  // stay right, so only the check can reject this frame.
  bad[bad.size() - 2] ^= 0xFF;
  terminal.Receive(bad.data(), bad.size());
  EXPECT_EQ(terminal.Commands().size(), 2u);
}

TEST_F(Simulator, AnswersFromItsState) {
  struct Case {
    const char* command;
    const char* reply;
  };
  // The version is taken from the terminal's state, so a new version string does not break the
  // test.
  const std::string version = terminal.State().firmwareVersion;
  const std::string firmware = HexOf(Bytes(version.begin(), version.end()));
  // Replies starting with 06 carry data after it; those starting with 15 carry a two-byte status,
  // so 156B00 is a refusal with status 6B00. The rows share one terminal and expect it fresh, with
  // no card inserted and no entry running.
  const Case cases[] = {
      {"784620", "065A512D54313030"},          // model ZQ-T100
      {"784602", "065A513030303132333435"},    // serial ZQ00012345
      {"78520150", "0652015006261222235900"},  // ACK, 4 bytes, date-time
      {"735201E4", "065201E40130"},            // byte 5 the format
      {"75520101", "0652010102040C"},          // bytes 5, 6: min, max
      {"754600", "0600"},                      // PIN pad status
      {"724624", "0600"},                      // no card
      {"72466E", "15E500"},                    // power on without a card
      {"724641"
       "00A40400",
       "15E500"},                    // no powered card
      {"754609", "06"},              // cancel with no entry
      {"789901", "156900"},          // unknown task id
      {"7846EE", "156A00"},          // unknown command
      {"784603414243", "156B00"},    // serial number too short
      {"78460400", "156B00"},        // beeper without entries
      {"7553010102030C", "156B00"},  // PIN minimum below 4
      {"99", "156900"},
  };
  EXPECT_EQ(Ask("784601"), "06" + firmware);
  for (const Case& c : cases) EXPECT_EQ(Ask(c.command), c.reply) << c.command;
}

TEST_F(Simulator, KeepsWhatItIsTold) {
  // Ten characters are accepted as a serial number, where the three of the table above are refused
  // with 6B00.
  EXPECT_EQ(Ask("784603" + HexOf(Bytes{'7', '8', '4', '6', '0', '3', 'A', 'B', 'C', 'D'})), "06");
  EXPECT_EQ(Ask("7853015006"
                "241231235958"),
            "06");
  // The idle time is two bytes with the high one first: 012C is 300.
  EXPECT_EQ(Ask("784671012C"), "06");
  EXPECT_EQ(Ask("75462000024142"), "06");
  // 02 is the number of entries and four bytes follow for each. The state keeps one item per
  // beeper command, without that count, so two entries still leave beeps with a size of 1.
  EXPECT_EQ(Ask("78460402B80B6400E803C800"), "06");
  EXPECT_EQ(Ask("784677112233445566"), "06");
  EXPECT_EQ(Ask("78467201"), "06");
  // The reboot is counted but costs nothing here: the next command is answered at once, and the
  // settings made before it are still there when the state is read below.
  EXPECT_EQ(Ask("784681"), "06");
  EXPECT_EQ(Ask("735301E40131"), "06");
  EXPECT_EQ(Ask("7553010102060A"), "06");

  const TerminalState state = terminal.State();
  EXPECT_EQ(state.serialNumber, "784603ABCD");
  EXPECT_EQ(HexOf(state.dateTime), "241231235958");
  EXPECT_EQ(state.idleTime, 300);
  EXPECT_EQ(state.displayText, "AB");
  ASSERT_EQ(state.beeps.size(), 1u);
  EXPECT_EQ(HexOf(state.beeps[0]), "B80B6400E803C800");
  EXPECT_EQ(HexOf(state.bluetoothAddress), "112233445566");
  EXPECT_EQ(state.sleeps, 1);
  EXPECT_EQ(state.reboots, 1);
  EXPECT_EQ(state.msrFormat, '1');
  EXPECT_EQ(Ask("78520150"), "0652015006241231235958");
  EXPECT_EQ(Ask("75520101"), "0652010102060A");
  // An empty serial number is answered with status 6200 rather than with an empty acknowledgement.
  terminal.SetSerialNumber("");
  EXPECT_EQ(Ask("784602"), "156200");
}

// Walks the slot through its states in order. The status byte goes from 00 (no card) to 01
// (inserted) to 03 (powered), and APDUs are answered only in the last of these; powering off or
// removing the card brings back E500.
TEST_F(Simulator, SmartCardSlot) {
  terminal.InsertCard();
  EXPECT_EQ(Ask("724624"), "0601");
  EXPECT_EQ(Ask("72466E"), "06" + HexOf(terminal.State().atr));
  EXPECT_EQ(Ask("724624"), "0603");
  // SELECT of the 14-byte name 1PAY.SYS.DDF01. The card's own status word, here 9000, follows the
  // 06, so a card that refuses, as with 6D00 next, still gives an acknowledged reply.
  EXPECT_EQ(Ask("724641"
                "00A404000E315041592E5359532E4444463031"),
            "069000");
  EXPECT_EQ(Ask("724641"
                "80CA9F17"),
            "066D00");
  // Two bytes are less than the four-byte APDU header, so the terminal refuses the command itself
  // with 6B00 and no card status comes back.
  EXPECT_EQ(Ask("724641"
                "00A4"),
            "156B00");
  EXPECT_EQ(Ask("72464D"), "06");
  EXPECT_EQ(Ask("724641"
                "00A40400"),
            "15E500");
  terminal.RemoveCard();
  EXPECT_EQ(Ask("72466E"), "15E500");
}

TEST_F(Simulator, SwipesOnlyWhileListening) {
  // Nobody has asked for a swipe yet, so it is refused and, as the count at the end shows, not
  // counted as sent.
  EXPECT_FALSE(terminal.Swipe(Bytes{'z', '1', '2', '<'}));
  // The text to show follows as a length byte and its characters: 03 41 42 43 is "ABC".
  EXPECT_EQ(Ask("7346E130"
                "03414243"),
            "06");
  EXPECT_EQ(terminal.State().swipeText, "ABC");
  wire.Clear();
  // By default a swipe goes out raw, with no frame around it; the second argument, true further
  // down, wraps the same kind of message in a frame.
  EXPECT_TRUE(terminal.Swipe(Bytes{'z', '1', '2', '<', '9'}));
  EXPECT_EQ(HexOf(wire.All()), "7A31323C39");
  wire.Clear();
  EXPECT_TRUE(terminal.Swipe(Bytes{0x06, 0x41}, true));
  EXPECT_EQ(HexOf(wire.All()), HexOf(FrameOf({0x06, 0x41})));
  EXPECT_EQ(Ask("7346E131"), "06");
  EXPECT_FALSE(terminal.Swipe(Bytes{'z'}));
  EXPECT_EQ(terminal.GetCounters().unsolicitedSent, 2u);
}

TEST_F(Simulator, SignedEntriesNeedAValidSignature) {
  UseTestKey();
  EXPECT_EQ(Ask(Signed("754622"
                       "011001",
                       "Enter amount")),
            "06");
  EXPECT_EQ(terminal.State().entry, PinEntry::kNumeric);
  EXPECT_EQ(terminal.State().entryPrompt, "Enter amount");
  EXPECT_EQ(terminal.State().promptSignature, "verified");
  EXPECT_EQ(Ask(Signed("754622"
                       "011001",
                       "Again")),
            "157400");  // one entry at a time
  // Cancelling a running entry answers 1800, whereas the same command with no entry running
  // answers a plain 06.
  EXPECT_EQ(Ask("754609"), "151800");
  EXPECT_EQ(terminal.State().entry, PinEntry::kNone);

  std::string tampered = Signed(
      "75462300"
      "0F00",
      "Amount");
  // Changing the last hex digit alters the signature by a few bits at most. That must be enough to
  // refuse the prompt with 5504 and to start no entry.
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(Ask(tampered), "155504");
  EXPECT_EQ(terminal.State().promptSignature, "rejected");
  EXPECT_EQ(Ask("75462300"
                "0F00" +
                std::string(512, '0')),
            "155504");
  EXPECT_EQ(Ask("754625"
                "011001"
                "00"),
            "156B00");  // no signature at all
  EXPECT_EQ(terminal.State().entry, PinEntry::kNone);
  // insert(6, ...) puts three parameter bytes between the three-byte command and the signature.
  // The signature covers only the prompt, so it stays valid whatever the parameters are.
  EXPECT_EQ(Ask(Signed("754625", "x").insert(6, "000401")), "06");
  EXPECT_EQ(terminal.State().promptSignature, "verified");
}

#ifdef ZARQO_KEYTOOL_TEST_PEM
// Without a public key, a prompt signed with the published test key (the
// demo's and the CLI's) is still read and shown, marked as not checked.
TEST_F(Simulator, ReadsAPromptSignedWithTheTestKeyWithoutAPublicKey) {
  // The prompt is signed with the private key from this file, not with the fixture's key, and no
  // public key is set on the terminal.
  const keyrecord::EvpPkeyPtr key = keyrecord::LoadPrivateKeyFile(ZARQO_KEYTOOL_TEST_PEM);
  ASSERT_TRUE(key);
  const std::string prompt = "Quantity?";
  Bytes promptBlock(prompt.size() + 1);
  promptBlock[0] = static_cast<uint8_t>(prompt.size());
  std::copy(prompt.begin(), prompt.end(), promptBlock.begin() + 1);
  const Bytes signature =
      test::OpenSslPrivateRaw(key.get(), test::ExpectedSignatureBlock(promptBlock));
  EXPECT_EQ(Ask("754622011001" + HexOf(signature)), "06");
  EXPECT_EQ(terminal.State().entryPrompt, prompt);
  EXPECT_EQ(terminal.State().promptSignature, "not checked (read with the test key)");
  // The entry has to be cancelled before the next one, which would otherwise be refused with 7400.
  EXPECT_EQ(Ask("754609"), "151800");
  // Another key's prompt stays unreadable.
  EXPECT_EQ(Ask(Signed("754622011001", prompt)), "06");
  // The command is still accepted; only the text is missing, because the signature of a different
  // key does not open to a readable block.
  EXPECT_EQ(terminal.State().entryPrompt, "");
  EXPECT_EQ(terminal.State().promptSignature, "not checked");
}
#endif

TEST_F(Simulator, PromptSignatureStateSaysWhatWasChecked) {
  // No public key: signed prompts are taken unchecked, and the state says so.
  EXPECT_EQ(Ask("754622"
                "011001" +
                std::string(512, '0')),
            "06");
  EXPECT_EQ(terminal.State().promptSignature, "not checked");
  EXPECT_EQ(Ask("754609"), "151800");
  EXPECT_EQ(Ask("75462400"
                "140C"
                "0450414E3A"),
            "06");  // account: its prompt is never signed
  // The value is empty again, not the "not checked" left by the entry before it: this prompt came
  // in clear, as 04 and "PAN:", so there was nothing to check.
  EXPECT_EQ(terminal.State().promptSignature, "");
}

TEST_F(Simulator, EntriesEndByThePersonOrTheCancelKey) {
  EXPECT_EQ(Ask("75462400"
                "140C"
                "0450414E3A"),
            "06");  // account, unsigned prompt
  EXPECT_EQ(terminal.State().entryPrompt, "PAN:");
  std::string why;
  // A refused completion leaves the entry running, which is why the 16-digit one below can still
  // succeed.
  EXPECT_FALSE(terminal.CompletePinEntry("12345", &why));  // fewer than 12 digits
  EXPECT_FALSE(why.empty());
  wire.Clear();
  ASSERT_TRUE(terminal.CompletePinEntry("4111111111111111"));
  EXPECT_EQ(
      HexOf(wire.All()),
      HexOf(FrameOf(BytesFromHex("06" + HexOf(Bytes{'4', '1', '1', '1', '1', '1', '1', '1', '1',
                                                    '1', '1', '1', '1', '1', '1', '1'})))));
  EXPECT_FALSE(terminal.CompletePinEntry("1234"));  // nothing runs any more

  EXPECT_EQ(Ask("754607"
                "10"
                "05"
                "50494E3A20"),
            "06");  // encrypted PIN, mode 16
  wire.Clear();
  // The terminal sends this message on its own, not as a reply to a command. It is six frame bytes
  // around 15 19 00, so nine in all, and status 1900 tells the person's cancel from the host's,
  // which gives 1800.
  EXPECT_TRUE(terminal.PressCancelKey());
  const Bytes cancel = wire.All();
  ASSERT_EQ(cancel.size(), 9u);
  EXPECT_EQ(HexOf(Bytes(cancel.begin() + 3, cancel.begin() + 6)), "151900");
  EXPECT_FALSE(terminal.PressCancelKey());
  EXPECT_EQ(Ask("754607"
                "03"
                "00"),
            "156B00");  // PIN mode 3
}

TEST_F(Simulator, EncryptedResultsAndTheTraceNeverShowDigitsOrSignatures) {
  UseTestKey();
  const std::string numeric = Signed(
      "754625"
      "011001",
      "Secret");
  EXPECT_EQ(Ask(numeric), "06");
  wire.Clear();
  ASSERT_TRUE(terminal.CompletePinEntry("9876"));
  const std::string first = HexOf(wire.All());
  EXPECT_EQ(Ask("754607"
                "01" +
                HexOf(Bytes(16, '4')) + "00"),
            "06");
  wire.Clear();
  ASSERT_TRUE(terminal.CompletePinEntry("9876"));
  const std::string second = HexOf(wire.All());
  for (const std::string& sent : {first, second}) {
    EXPECT_EQ(sent.find("39383736"), std::string::npos);  // "9876"
    // Hex digits of a whole frame: six bytes of framing, the 06, and 26 bytes of result, so 33
    // bytes or 66 digits. The length is the same for both kinds of entry and does not depend on
    // the clear digits.
    EXPECT_EQ(sent.size(), 2u * (6 + 1 + 10 + 16));
  }
  EXPECT_NE(first, second);  // a fresh block every time

  EXPECT_EQ(trace.find("39383736"), std::string::npos);
  // Skips the command and its parameters, six bytes or 12 hex digits, and looks for the first 32
  // bytes of the signature.
  EXPECT_EQ(trace.find(numeric.substr(12, 64)), std::string::npos);
  EXPECT_EQ(trace.find("34343434"), std::string::npos);  // the PAN
  EXPECT_NE(trace.find("masked"), std::string::npos);
  EXPECT_NE(trace.find("[get encrypted data]"), std::string::npos);
}

// By default the trace shows names, APDU headers and lengths: never the
// bytes of an APDU (a VERIFY carries a clear PIN), of its response, of a
// swipe or of an entry result. kAllData shows them, for test cards.
TEST_F(Simulator, TraceShowsHeadersAndLengthsUnlessAskedForAllData) {
  // Thirteen bytes: a four-byte header that may appear in the trace, then nine bytes that may not,
  // which gives "<9 bytes masked>" below.
  const std::string verify = "0020008008241234FFFFFFFFFF";  // VERIFY, plaintext PIN 1234
  const std::string track = "z02=;4761739001010119=25122011143804400000?";
  const std::string trackHex = HexOf(Bytes(track.begin(), track.end()));
  // A command the terminal does not know. Its parameters must be masked too, since nothing tells
  // whether they are harmless.
  const std::string unknown = "7A4601" + HexOf(Bytes(16, '4'));
  for (TraceDetail detail : {TraceDetail::kHeaders, TraceDetail::kAllData}) {
    // The second pass uses the same terminal, so leftovers of the first would show up as leaks or
    // hide a missing line.
    trace.clear();
    terminal.SetTrace([this](const std::string& line) { trace += line + "\n"; }, detail);
    terminal.InsertCard();
    ASSERT_EQ(Ask("72466E").substr(0, 2), "06");
    const std::string response = Ask("724641" + verify);
    ASSERT_EQ(response.substr(0, 2), "06");
    ASSERT_EQ(Ask("7346E13000"), "06");
    ASSERT_TRUE(terminal.Swipe(Bytes(track.begin(), track.end())));
    ASSERT_EQ(Ask("7346E131"), "06");
    Ask(unknown);
    ASSERT_EQ(Ask("75462400"
                  "140C"
                  "00"),
              "06");  // account entry, empty prompt
    ASSERT_TRUE(terminal.CompletePinEntry("4761739001010119"));

    const bool all = detail == TraceDetail::kAllData;
    EXPECT_NE(trace.find("724641"
                         "00200080"),
              std::string::npos)
        << trace;  // the header
    // Each string is searched for in both passes: it must be absent with kHeaders and present with
    // kAllData. substr(8) drops the APDU header and substr(2) the 06, which are allowed to show;
    // 34373631373339 is "4761739", the start of the card number.
    for (const std::string& secret : {verify.substr(8), response.substr(2), trackHex,
                                      std::string("34373631373339"), unknown.substr(6)}) {
      EXPECT_EQ(trace.find(secret) != std::string::npos, all) << secret << " in\n" << trace;
    }
    if (!all) {
      EXPECT_NE(trace.find("<" + std::to_string(verify.size() / 2 - 4) + " bytes masked>"),
                std::string::npos)
          << trace;
      EXPECT_NE(trace.find("=> <raw message masked>"), std::string::npos) << trace;
    }
  }
}

TEST_F(Simulator, FaultModes) {
  const Bytes firmware = FrameOf(BytesFromHex("784601"));
  // Sends the same command each time and returns what came back, so every fault can be compared
  // with the normal reply taken first. Delays and gaps between chunks happen inside Receive.
  const auto send = [&] {
    wire.Clear();
    terminal.Receive(firmware.data(), firmware.size());
    return wire.All();
  };
  const Bytes normal = send();

  // Silence stays until another fault is set, hence the two calls; kDrop clears itself after one
  // reply.
  terminal.SetFault({Fault::Kind::kSilent});
  EXPECT_TRUE(send().empty());
  EXPECT_TRUE(send().empty());
  terminal.SetFault({Fault::Kind::kDrop});
  EXPECT_TRUE(send().empty());
  EXPECT_EQ(send(), normal);  // drop is once

  Fault nak{Fault::Kind::kNak};
  nak.status = 0x7200;
  terminal.SetFault(nak);
  EXPECT_EQ(HexOf(send()), HexOf(FrameOf({0x15, 0x72, 0x00})));
  EXPECT_EQ(HexOf(send()), HexOf(FrameOf({0x15, 0x72, 0x00})));
  // Without once the refusal repeats for every command; with it, the second command is answered
  // normally.
  nak.once = true;
  terminal.SetFault(nak);
  EXPECT_EQ(HexOf(send()), HexOf(FrameOf({0x15, 0x72, 0x00})));
  EXPECT_EQ(send(), normal);

  Fault split{Fault::Kind::kSplit};
  split.chunkBytes = 4;
  split.gapMs = 5;
  terminal.SetFault(split);
  EXPECT_EQ(send(), normal);
  // The length divided by 4 and rounded up: a reply of 18 bytes would go out as 4, 4, 4, 4 and 2,
  // since (18 + 3) / 4 is 5.
  EXPECT_EQ(wire.pieces.size(), (normal.size() + 3) / 4);

  terminal.SetFault({Fault::Kind::kStale});
  const Bytes stale = send();
  ASSERT_GT(stale.size(), normal.size());
  EXPECT_NE(stale[0], 0x02);
  // The stale bytes come in front and the true reply follows whole, so a reader that skips to the
  // right frame still gets its answer.
  EXPECT_EQ(Bytes(stale.end() - normal.size(), stale.end()), normal);

  terminal.SetFault({Fault::Kind::kGarbage});
  const Bytes garbage = send();
  EXPECT_FALSE(garbage.empty());
  EXPECT_NE(garbage[0], 0x02);

  Fault delay{Fault::Kind::kDelay};
  delay.delayMs = 120;
  terminal.SetFault(delay);
  const auto start = Clock::now();
  EXPECT_EQ(send(), normal);
  // Slightly below the 120 ms asked for, so that rounding in the timers does not fail the test.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(115));

  terminal.SetFault({Fault::Kind::kHangup});
  // Only the first half of the reply goes out before the line is hung up.
  EXPECT_EQ(send(), Bytes(normal.begin(), normal.begin() + normal.size() / 2));
  EXPECT_EQ(wire.hangups, 1);

  terminal.SetFault({});
  EXPECT_EQ(send(), normal);
}

TEST_F(Simulator, WaitingForCommandsHasADeadline) {
  // No command has been received yet, so the wait must give up after its 50 ms and return false.
  EXPECT_FALSE(terminal.WaitForCommands(1, 50));
  // The command arrives from a second thread while this one is already waiting, so the wait has to
  // be woken by it. The join below comes before anything else touches the terminal.
  std::thread host([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Ask("784601");
  });
  EXPECT_TRUE(terminal.WaitForCommands(1, 5000));
  host.join();
  terminal.ClearCommands();
  EXPECT_TRUE(terminal.Commands().empty());
}

TEST_F(Simulator, ControlCommandsDriveTheSameMethods) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"status", true},
      {"", true},
      {"fault silent", true},
      {"fault delay 10", true},
      {"fault split 3 2", true},
      {"fault split 0 2", false},
      {"fault nak 6A00", true},
      {"fault nak-once 1900", true},
      {"fault nak 6A", false},
      {"fault stale", true},
      {"fault garbage", true},
      {"fault hangup", true},
      {"fault drop", true},
      {"fault wobble", false},
      {"fault off", true},
      {"swipe z12<", false},  // not listening
      {"pin complete 1234", false},
      {"pin cancel-key", false},
      {"card insert", true},
      {"card shake", false},
      {"serial ZQ99999999", true},
      {"send 0203", true},
      {"frame 06", true},
      {"send zz", false},
      {"swipe --card 1", false},  // not listening
      {"launch", false},
  };
  // Rows run in order on one terminal. The fault rows only arm a fault, as no command is sent in
  // between, and "fault off" clears the last one so that the Ask calls after the loop are
  // answered.
  for (const Case& c : cases) EXPECT_EQ(RunControlCommand(terminal, c.line).ok, c.ok) << c.line;
  EXPECT_TRUE(RunControlCommand(terminal, "quit").quit);
  EXPECT_TRUE(terminal.State().cardInserted);
  EXPECT_EQ(terminal.State().serialNumber, "ZQ99999999");
  EXPECT_NE(RunControlCommand(terminal, "status").message.find("ZQ99999999"), std::string::npos);

  Ask("7346E13000");
  wire.Clear();
  // Pairs of hex digits are sent as bytes; the next line is not hex, so its characters are sent as
  // they stand.
  EXPECT_TRUE(RunControlCommand(terminal, "swipe 7A 31 32 3C").ok);
  EXPECT_TRUE(RunControlCommand(terminal, "swipe z%B4111^X<").ok);
  EXPECT_EQ(HexOf(wire.All()),
            "7A31323C" + HexOf(Bytes{'z', '%', 'B', '4', '1', '1', '1', '^', 'X', '<'}));
  // The built-in test cards, numbered from 1.
  for (size_t n = 1; n <= TestCards().size(); ++n) {
    wire.Clear();
    EXPECT_TRUE(RunControlCommand(terminal, "swipe --card " + std::to_string(n)).ok);
    const std::string message = TestCards()[n - 1].message;
    EXPECT_EQ(wire.All(), Bytes(message.begin(), message.end()));
  }
  for (const char* line :
       {"swipe --card 0", "swipe --card 4", "swipe --card x", "swipe --card", "swipe --card 1 2"}) {
    EXPECT_FALSE(RunControlCommand(terminal, line).ok) << line;
  }
  Ask("7346E131");
  Ask("754607"
      "10"
      "00");
  EXPECT_TRUE(RunControlCommand(terminal, "pin complete 1234").ok);
}

TEST(SimulatorPublicKey, ReadsAPemKeyOrTwoHexLines) {
  const test::TestKey& key = test::SharedTestKey();
  const Bytes modulus(key.record.modulus, key.record.modulus + 256);
  char pem[] = "/tmp/zarqo-sim-key-XXXXXX";
  const int fd = mkstemp(pem);
  ASSERT_GE(fd, 0);
  // The stream takes over the descriptor, so fclose closes both, and the key is flushed to disk
  // before it is loaded.
  FILE* file = fdopen(fd, "w");
  ASSERT_EQ(PEM_write_PUBKEY(file, key.pkey), 1);
  std::fclose(file);
  Bytes n;
  Bytes e;
  EXPECT_TRUE(LoadPublicKeyFile(pem, n, e));
  EXPECT_EQ(n, modulus);
  EXPECT_EQ(HexOf(e), "010001");

  // Opening with "w" empties the file, so the second load sees only the hex lines. The exponent is
  // 3 this time, which shows that e was read anew and not left from the PEM key.
  FILE* hex = std::fopen(pem, "w");
  std::fprintf(hex, "%s\n03\n", HexOf(modulus).c_str());
  std::fclose(hex);
  EXPECT_TRUE(LoadPublicKeyFile(pem, n, e));
  EXPECT_EQ(n, modulus);
  EXPECT_EQ(HexOf(e), "03");
  unlink(pem);
  EXPECT_FALSE(LoadPublicKeyFile(pem, n, e));
}

// Returns an empty string when the path is not a link or is missing. readlink adds no terminator,
// so the string is built from the length it returns.
std::string LinkTarget(const std::string& link) {
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// A missing port is a link to nothing: while its claim lasts no other
// process may take it for its own pty, or that process's port would be
// opened by a test that expects a failure.
TEST(ComClaim, AHeldNameIsNeverTakenEvenWhenItsTargetIsMissing) {
  // The process number keeps test runs in parallel apart. Nothing here creates this folder, so the
  // claim has to.
  const std::string folder = test::ComDirectory() + "/claim-" + std::to_string(getpid());
  const auto pathOf = [&](int port) { return folder + "/COM" + std::to_string(port); };
  ComClaim missing;
  ASSERT_EQ(ClaimFreeComPort(missing, pathOf, "/dev/pts/zarqo-gone"), 1);
  ComClaim other;
  // Both claims live in the same process, so the hold must work between two objects and not only
  // between processes. A refused claim also leaves the existing link as it was.
  EXPECT_FALSE(other.Claim(pathOf(1), "/dev/null"));
  EXPECT_EQ(LinkTarget(pathOf(1)), "/dev/pts/zarqo-gone");
  EXPECT_EQ(ClaimFreeComPort(other, pathOf, "/dev/null"), 2);

  missing.Release();
  struct stat status;
  EXPECT_NE(lstat(pathOf(1).c_str(), &status), 0);
  EXPECT_TRUE(missing.Claim(pathOf(1), "/dev/zero"));
  EXPECT_EQ(LinkTarget(pathOf(1)), "/dev/zero");
}

TEST(ComClaim, ANameLeftByAnEndedProcessIsTakenOverUnlessItsTargetIsThere) {
  const std::string folder = test::ComDirectory() + "/ended-" + std::to_string(getpid());
  const std::string left = folder + "/COM1";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ComClaim claim;
    // _exit skips the destructors, so the child leaves its link behind as a killed simulator
    // would, and it also keeps the child from running the rest of the tests.
    _exit(claim.Claim(left, "/dev/pts/zarqo-gone") ? 0 : 1);  // never released
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(LinkTarget(left), "/dev/pts/zarqo-gone");
  ComClaim claim;
  // Two things make the name free: the process that held it has ended, and the link's target does
  // not exist.
  EXPECT_TRUE(claim.Claim(left, "/dev/null"));
  EXPECT_EQ(LinkTarget(left), "/dev/null");
  claim.Release();

  const std::string byHand = folder + "/COM2";  // a real port linked by hand
  ASSERT_EQ(symlink("/dev/null", byHand.c_str()), 0);
  // No claim was ever made on this name, but its target exists, so it counts as a port somebody
  // uses and is left alone.
  EXPECT_FALSE(claim.Claim(byHand, "/dev/zero"));
  EXPECT_EQ(LinkTarget(byHand), "/dev/null");
  unlink(byHand.c_str());
}

// A planted lock-file symlink must not make the claim create or lock a file
// elsewhere; a folder that another user owns is refused whole.
TEST(ComClaim, RefusesASymlinkedLockFileAndAFolderOfAnotherUser) {
  const std::string folder = test::ComDirectory() + "/planted-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string elsewhere = folder + "/elsewhere";
  ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/COM1.lock").c_str()), 0);
  ComClaim claim;
  EXPECT_FALSE(claim.Claim(folder + "/COM1", "/dev/null"));
  struct stat status;
  // lstat does not follow links, so it reports on this very path: it must still not exist after
  // the claim tried the lock file that points to it.
  EXPECT_NE(lstat(elsewhere.c_str(), &status), 0) << "the claim created the symlink's target";
  EXPECT_NE(lstat((folder + "/COM1").c_str(), &status), 0);
  EXPECT_TRUE(claim.Claim(folder + "/COM2", "/dev/null"));  // the folder itself is fine
  claim.Release();

  const std::string foreign = folder + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
  // Giving a folder away normally needs root. An ordinary user's chown fails, and the rest of the
  // test is then skipped.
  const uid_t someoneElse = geteuid() == 0 ? 65534 : geteuid() + 1;
  if (chown(foreign.c_str(), someoneElse, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  EXPECT_FALSE(claim.Claim(foreign + "/COM1", "/dev/null"));
  EXPECT_NE(lstat((foreign + "/COM1.lock").c_str(), &status), 0);
  EXPECT_NE(lstat((foreign + "/COM1").c_str(), &status), 0);
  // The empty name is the folder itself and comes last, because remove deletes a directory only
  // once it is empty.
  for (const char* name : {"/foreign", "/COM1.lock", "/COM2.lock", ""}) {
    remove((folder + name).c_str());
  }
}

TEST(PtyTransport, CarriesCommandsAndRepliesAndCleansUp) {
  // Compared after the inner block, when both transports have been destroyed, so a descriptor left
  // open by either of them shows up as a difference.
  const int before = test::OpenFdCount();
  {
    TerminalSimulator terminal;
    PtyTransport transport(terminal);
    ASSERT_TRUE(transport.Start());
    const std::string link = test::ComDirectory() + "/sim-" + std::to_string(getpid());
    ASSERT_TRUE(transport.CreateSymlink(link));
    TerminalSimulator otherTerminal;
    PtyTransport other(otherTerminal);
    ASSERT_TRUE(other.Start());
    EXPECT_FALSE(other.CreateSymlink(link));  // held by the first transport

    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    const int port = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 0);
    const Bytes frame = FrameOf({0x78, 0x46, 0x20});
    ASSERT_EQ(write(port, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(terminal.WaitForCommands(1, 5000));
    Bytes reply;
    const Bytes expected = FrameOf(BytesFromHex("065A512D54313030"));
    // A read may return only part of the reply, so bytes are gathered until the expected 14 are
    // there: 8 of payload and 6 of framing. A timeout or a closed line ends the loop, and the
    // comparison below then fails.
    while (reply.size() < expected.size()) {
      pollfd entry{port, POLLIN, 0};
      if (poll(&entry, 1, 5000) <= 0) break;
      uint8_t buffer[256];
      const ssize_t n = read(port, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.insert(reply.end(), buffer, buffer + n);
    }
    EXPECT_EQ(HexOf(reply), HexOf(expected));
    close(port);
    transport.Stop();
    struct stat status;
    EXPECT_NE(lstat(link.c_str(), &status), 0);  // the symlink is gone
  }
  EXPECT_EQ(test::OpenFdCount(), before);
}

TEST(PtyTransport, HangUpClosesTheMasterMidReply) {
  TerminalSimulator terminal;
  PtyTransport transport(terminal);
  ASSERT_TRUE(transport.Start());
  const int port = open(transport.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(port, 0);
  terminal.SetFault({Fault::Kind::kHangup});
  const Bytes frame = FrameOf({0x78, 0x46, 0x01});
  ASSERT_EQ(write(port, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(terminal.WaitForCommands(1, 5000));
  // The command is recorded before the hangup is complete, so the flag is polled, for 5 s at most
  // (500 times 10 ms).
  for (int i = 0; i < 500 && !transport.HungUp(); ++i) usleep(10000);
  EXPECT_TRUE(transport.HungUp());
  pollfd entry{port, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 5000), 1);
  // poll reports POLLHUP without being asked for it. POLLIN may be set as well if the half reply
  // is still unread, so only this bit is tested.
  EXPECT_NE(entry.revents & POLLHUP, 0);
  close(port);
}

}  // namespace
}  // namespace zarqo::sim

namespace zarqo::sim {
namespace {

// A reply's trace line says it went out only once the bytes are on the wire,
// and what the terminal is told to send on seeing that line (a swipe) goes
// out behind the reply, however slow the line.
TEST(SimulatorOrder, TheTraceFollowsTheWriteAndASwipeOnItFollowsTheReply) {
  TerminalSimulator terminal;
  std::mutex mutex;
  std::vector<Bytes> wire;
  size_t piecesAtTrace = 0;
  std::atomic<bool> sawAck{false};
  terminal.SetSender([&](const uint8_t* bytes, size_t count) {
    // The pause comes before the bytes are recorded, so a trace line written too early would find
    // no piece and leave piecesAtTrace at 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a slow line
    std::lock_guard<std::mutex> guard(mutex);
    wire.emplace_back(bytes, bytes + count);
  });
  terminal.SetTrace([&](const std::string& line) {
    if (line.rfind("-> 06", 0) != 0) return;
    {
      std::lock_guard<std::mutex> guard(mutex);
      piecesAtTrace = wire.size();
    }
    // Set after piecesAtTrace is stored and the mutex released, because the swiper thread sends
    // its message as soon as it sees this flag.
    sawAck = true;
  });
  std::thread swiper([&] {
    while (!sawAck) std::this_thread::yield();
    terminal.Swipe(Bytes{'z', '1', '2', '='});
  });
  // Starts listening for a swipe with an empty text; a swipe would be refused without it.
  const Bytes enable = FrameOf({0x73, 0x46, 0xE1, 0x30, 0x00});
  terminal.Receive(enable.data(), enable.size());
  swiper.join();

  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(piecesAtTrace, 1u) << "the trace line came before the reply was written";
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], FrameOf(Ack()));
  EXPECT_EQ(wire[1], (Bytes{'z', '1', '2', '='}));
}

// What a message already on its way does: it goes out just before the next
// reply (or right behind it), once.
TEST(SimulatorOrder, MessagesBeforeAndAfterTheNextReplyGoOutOnce) {
  TerminalSimulator terminal;
  std::vector<Bytes> wire;
  terminal.SetSender(
      [&](const uint8_t* bytes, size_t count) { wire.emplace_back(bytes, bytes + count); });
  terminal.SendBeforeNextReply({0x7A, 0x31});
  terminal.SendAfterNextReply({0x7A, 0x32});
  const Bytes beep = FrameOf({0x78, 0x46, 0x04, 0x01, 0xB8, 0x0B, 0x64, 0x00});
  // The first reply takes both waiting messages with it; the second command gets its plain
  // acknowledgement, which makes four pieces and not six.
  terminal.Receive(beep.data(), beep.size());
  terminal.Receive(beep.data(), beep.size());
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[0], (Bytes{0x7A, 0x31}));
  EXPECT_EQ(wire[1], FrameOf(Ack()));
  EXPECT_EQ(wire[2], (Bytes{0x7A, 0x32}));
  EXPECT_EQ(wire[3], FrameOf(Ack()));
}

// The line's schedule: at 57600 baud a byte every 173.6 us; through an
// adapter in chunks of 62 bytes or what came within the latency timer.
TEST(SimulatorLine, SerialScheduleAtTheBaudRateAndThroughAnAdapter) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // A byte takes ten bits on the line, start and stop bit included, so 10 / 57600 s is 173.6 us. A
  // latency of 0 means no adapter, and every byte gets a step of its own. bytesBy is the running
  // total at that time, not the size of the step.
  const auto uart = SerialSchedule(236, 57600, 0);
  ASSERT_EQ(uart.size(), 236u);
  EXPECT_EQ(duration_cast<microseconds>(uart[0].at).count(), 173);
  EXPECT_EQ(duration_cast<microseconds>(uart.back().at).count(), 40972);  // 236 x 173.6 us
  EXPECT_EQ(uart.back().bytesBy, 236u);

  const auto adapter = SerialSchedule(236, 57600, 16);
  // Full chunks of 62 (10.8 ms each at this rate, before the 16 ms timer),
  // then the tail of 50 when the timer runs out after its first byte.
  ASSERT_EQ(adapter.size(), 4u);
  EXPECT_EQ(adapter[0].bytesBy, 62u);
  EXPECT_EQ(adapter[1].bytesBy, 124u);
  EXPECT_EQ(adapter[2].bytesBy, 186u);
  EXPECT_EQ(adapter[3].bytesBy, 236u);
  EXPECT_EQ(duration_cast<microseconds>(adapter[0].at).count(), 10763);
  // Byte 187 is the first of the tail and arrives at 32465 us; the timer adds 16000. The last byte
  // is there at 40972 us but still waits for the timer, as 50 bytes do not fill a chunk.
  EXPECT_EQ(duration_cast<microseconds>(adapter[3].at).count(), 48465);  // byte 187 + 16 ms

  // A slow line: at 1200 baud the timer ends every chunk (a byte per 8.3 ms).
  const auto slow = SerialSchedule(5, 1200, 16);
  ASSERT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow[0].bytesBy, 2u);
  EXPECT_EQ(slow[2].bytesBy, 5u);
}

TEST(SimulatorLine, TheLineCommandSetsAndShowsThePacing) {
  TerminalSimulator terminal;
  EXPECT_EQ(DescribeLine(terminal.Line()), "on, serial port, adapter off, hid 1");
  // One line may set several values, in an order of its own; the description lists them in a fixed
  // order.
  ControlResult result = RunControlCommand(terminal, "line adapter 16 hid 8 serial 9600");
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_EQ(DescribeLine(terminal.Line()), "on, serial 9600, adapter 16, hid 8");
  // Turning the pacing off keeps the rates, so they are still there when it is turned on again.
  result = RunControlCommand(terminal, "line off");
  EXPECT_EQ(result.message, "line: off, serial 9600, adapter 16, hid 8");
  EXPECT_FALSE(terminal.Line().paced);
  // A value that is not a number is refused and leaves the earlier settings untouched.
  result = RunControlCommand(terminal, "line adapter soon");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(DescribeLine(terminal.Line()), "off, serial 9600, adapter 16, hid 8");
}

}  // namespace
}  // namespace zarqo::sim
