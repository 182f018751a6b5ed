/*
 * Checks the PIN pad commands in two ways. The first tests script the answers of the HID link and
 * compare result codes and exact command bytes; an entry that starts also starts a listener, which
 * has to be stopped before the next one. The later tests run entries on real threads: the entry
 * sends its command, the listener reads the result from an in-memory link and hands it to the
 * callback, and the session goes idle again. Globals carry what the callback saw, so the fixture
 * clears the stored results first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "events/msr.h"
#include "events/pin_pad.h"
#include "session/listener.h"
#include "support/message_link.h"
#include "support/openssl_keys.h"
#include "support/session_fixture.h"

namespace zarqo {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

const PromptSigningKey& Key() {
  return test::SharedTestKey(0).record;
}

// The signature block a prompt must be signed as: 00 00 00 L FF.. 00, then
// the prompt block (length byte and characters).
Bytes ExpectedBlock(const std::string& prompt) {
  // For the prompt p, length is 2: block[3] is 2, FF runs up to index 252, block[253] is 0,
  // block[254] is the count 1 and block[255] the character. An empty prompt has length 1 and ends
  // in two zero bytes. The prompt must be short enough for the zero at 255 - length to lie past
  // block[3].
  Bytes block(256, 0xFF);
  const size_t length = prompt.size() + 1;
  block[0] = block[1] = block[2] = 0;
  block[3] = static_cast<uint8_t>(length);
  block[255 - length] = 0;
  block[256 - length] = static_cast<uint8_t>(prompt.size());
  std::memcpy(block.data() + 257 - length, prompt.data(), prompt.size());
  return block;
}

class PinPadCommandsTest : public test::SessionFixture {
 protected:
  void SetUp() override { OpenOverHid(); }
  void TearDown() override {
    // Entries that started leave a listener; end it before the links go.
    session.listener().Stop(session.pinPadBusy);
  }
  // Runs one entry against an ACK and, when it started, ends it again.
  int Run(const std::function<int()>& entry) {
    // An entry that started leaves pinPadBusy set, and the next would be answered 6; the Stop lets
    // a table run its rows one after another.
    hid.AnswerFrame({0x06});
    const int result = entry();
    session.listener().Stop(session.pinPadBusy);
    return result;
  }
  // The signature at the end of the last command, opened with the public key.
  Bytes OpenedSignature() {
    const Bytes signature = FromHex(LastCommand().substr(LastCommand().size() - 512));
    return test::OpenSslPublicRaw(test::SharedTestKey(0).pkey, signature);
  }
};

TEST_F(PinPadCommandsTest, PinLengthLimits) {
  // Both limits lie between 4 and 12, and the minimum may not exceed the maximum. 260 has the low
  // byte 4 but is refused, so the whole number is checked here.
  const struct {
    int minimum, maximum, result;
  } cases[] = {{4, 12, 0}, {12, 12, 0}, {3, 12, 4},   {6, 5, 4},
               {4, 13, 4}, {-1, 4, 4},  {260, 260, 4}};
  for (const auto& c : cases) {
    if (c.result == 0) hid.AnswerFrame({0x06});
    EXPECT_EQ(SetPinLength(session, c.minimum, c.maximum), c.result)
        << c.minimum << "," << c.maximum;
  }
  EXPECT_EQ(Commands(), (std::vector<std::string>{"7553010102040C", "75530101020C0C"}));

  // The reply must be exactly seven bytes with the limits in the last two; an eighth byte makes
  // the result 1. The start value -1 shows that a failed call leaves minimum alone.
  int minimum = -1, maximum = -1;
  hid.AnswerFrame(FromHex("06 00 00 00 00 04 0C 00"));
  EXPECT_EQ(GetPinLength(session, &minimum, &maximum), 1);
  hid.AnswerFrame(FromHex("15 55 04"));
  EXPECT_EQ(GetPinLength(session, &minimum, &maximum), 0x5504);
  EXPECT_EQ(minimum, -1);
  // FC arrives as 252: the byte is read as unsigned and not held to the 12 that SetPinLength
  // enforces.
  hid.AnswerFrame(FromHex("06 00 00 00 00 04 FC"));
  EXPECT_EQ(GetPinLength(session, &minimum, &maximum), 0);
  EXPECT_EQ(LastCommand(), "75520101");
  EXPECT_EQ(minimum, 4);
  EXPECT_EQ(maximum, 252);
  EXPECT_EQ(GetPinLength(session, nullptr, &maximum), 4);
}

TEST_F(PinPadCommandsTest, PadStatus) {
  // The status is the byte after the ACK. An ACK alone gives 1, and a further byte such as 08 is
  // ignored.
  uint8_t status = 0xEE;
  hid.AnswerFrame(FromHex("06"));
  EXPECT_EQ(GetPinPadStatus(session, &status), 1);
  hid.AnswerFrame(FromHex("06 07 08"));
  EXPECT_EQ(GetPinPadStatus(session, &status), 0);
  EXPECT_EQ(status, 0x07);
  EXPECT_EQ(LastCommand(), "754600");
  EXPECT_EQ(GetPinPadStatus(session, nullptr), 4);
}

TEST_F(PinPadCommandsTest, EncryptedPinParameters) {
  // A character above 7F is negative where char is signed; it must still go out as the single byte
  // E9 and count as one in the length.
  const char highPrompt[] = {'P', static_cast<char>(0xE9), 0};
  // Modes 0 and 2 send the 16 characters of pan ahead of the prompt; 16 and 17 send none. The mode
  // counts by its low byte, so 0x111 goes out as 11. A pan of 15 characters, or none where one is
  // needed, gives 4, as do modes 3 and 18 and a null prompt.
  const struct {
    int mode;
    const char* pan;
    const char* prompt;
    int result;
    const char* sent;
  } cases[] = {
      {16, nullptr, "PIN", 0,
       "754607"
       "10"
       "03"
       "50494E"},
      {0x111, nullptr, "", 0,
       "754607"
       "11"
       "00"},
      {0, "1234567890123456", "P", 0,
       "754607"
       "00"
       "31323334353637383930313233343536"
       "01"
       "50"},
      {2, "1234567890123456", highPrompt, 0,
       "754607"
       "02"
       "31323334353637383930313233343536"
       "02"
       "50E9"},
      {3, "1234567890123456", "P", 4, nullptr},
      {18, nullptr, "P", 4, nullptr},
      {0, "123456789012345", "P", 4, nullptr},
      {1, nullptr, "P", 4, nullptr},
      {16, nullptr, nullptr, 4, nullptr},
  };
  for (const auto& c : cases) {
    const size_t before = Commands().size();
    EXPECT_EQ(Run([&] { return GetEncryptedPin(session, c.mode, c.pan, c.prompt); }), c.result)
        << c.mode;
    if (c.sent) {
      EXPECT_EQ(LastCommand(), c.sent);
    } else {
      EXPECT_EQ(Commands().size(), before);
    }
  }
  const std::string longest(255, 'p');
  EXPECT_EQ(Run([&] { return GetEncryptedPin(session, 16, nullptr, longest.c_str()); }), 0);
  const std::string tooLong(256, 'p');
  const size_t before = Commands().size();
  EXPECT_EQ(Run([&] { return GetEncryptedPin(session, 16, nullptr, tooLong.c_str()); }), 5);
  EXPECT_EQ(Commands().size(), before);
}

TEST_F(PinPadCommandsTest, SignedEntriesCarryAVerifiableSignature) {
  // The head is the command code and three parameter bytes. For numeric these are flag 1, maximum
  // 16 (10) and minimum 1; amount takes no flag and sends 00 in its place. Encrypted data shows
  // that the low bytes are sent: 0x100, 0x110 and 0x101 go out as 00, 10 and 01.
  const struct {
    const char* name;
    std::function<int(const char*)> entry;
    const char* head;
  } cases[] = {
      {"numeric", [&](const char* p) { return GetNumeric(session, 1, 16, 1, p, &Key()); },
       "754622011001"},
      {"amount", [&](const char* p) { return GetAmount(session, 15, 0, p, &Key()); },
       "754623000F00"},
      {"encrypted data",
       [&](const char* p) { return GetEncryptedData(session, 0x100, 0x110, 0x101, p, &Key()); },
       "754625001001"},
  };
  // 244 characters are the most that can be signed: with the count byte the prompt block is 245
  // long, which leaves six FF bytes between block[3] and the zero.
  const std::string longest(244, 'q');
  const char highPrompt[] = {'A', static_cast<char>(0xC4), 0};
  for (const auto& c : cases) {
    for (const std::string& prompt :
         {std::string("Enter amount"), std::string(), longest, std::string(highPrompt)}) {
      ASSERT_EQ(Run([&] { return c.entry(prompt.c_str()); }), 0) << c.name;
      const std::string sent = LastCommand();
      EXPECT_EQ(sent.size(), std::string(c.head).size() + 512) << c.name;
      EXPECT_EQ(sent.substr(0, std::string(c.head).size()), c.head) << c.name;
      EXPECT_EQ(OpenedSignature(), ExpectedBlock(prompt)) << c.name << " " << prompt.size();
    }
    // 245 characters make a block SignPrompt refuses: 4, nothing sent.
    const size_t before = Commands().size();
    EXPECT_EQ(Run([&] { return c.entry(std::string(245, 'q').c_str()); }), 4) << c.name;
    // Even 5000 characters give 4 here, whereas the unsigned entries answer 5 to a prompt that is
    // too long.
    EXPECT_EQ(Run([&] { return c.entry(std::string(5000, 'q').c_str()); }), 4) << c.name;
    EXPECT_EQ(Run([&] { return c.entry(nullptr); }), 4) << c.name;
    EXPECT_EQ(Commands().size(), before);
  }
}

TEST_F(PinPadCommandsTest, SignedEntryBounds) {
  // The low byte of an argument is what is checked: flag 0x102 counts as 2 and maximum 0x111 as
  // 17, both refused, while maximum 0x110 counts as 16 and passes. Numeric needs a minimum of at
  // least 1 and a maximum up to 16; amount accepts a minimum of 0 and a maximum up to 15.
  const struct {
    const char* name;
    std::function<int()> entry;
    int result;
  } cases[] = {
      {"numeric min 0", [&] { return GetNumeric(session, 0, 16, 0, "p", &Key()); }, 4},
      {"numeric flag 2", [&] { return GetNumeric(session, 2, 16, 1, "p", &Key()); }, 4},
      {"numeric max 17", [&] { return GetNumeric(session, 0, 17, 1, "p", &Key()); }, 4},
      {"numeric min > max", [&] { return GetNumeric(session, 0, 4, 5, "p", &Key()); }, 4},
      {"numeric no key", [&] { return GetNumeric(session, 0, 16, 1, "p", nullptr); }, 4},
      {"amount max 16", [&] { return GetAmount(session, 16, 0, "p", &Key()); }, 4},
      {"amount min > max", [&] { return GetAmount(session, 5, 6, "p", &Key()); }, 4},
      {"amount no key", [&] { return GetAmount(session, 5, 0, "p", nullptr); }, 4},
      {"data flag 0x102", [&] { return GetEncryptedData(session, 0x102, 16, 1, "p", &Key()); }, 4},
      {"data max 0x111", [&] { return GetEncryptedData(session, 0, 0x111, 1, "p", &Key()); }, 4},
      {"amount 15/0", [&] { return GetAmount(session, 15, 0, "p", &Key()); }, 0},
      {"numeric 0x110 max", [&] { return GetNumeric(session, 0, 0x110, 1, "p", &Key()); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry), c.result) << c.name;
  EXPECT_EQ(Commands().size(), 2u);
}

TEST_F(PinPadCommandsTest, KeysThatDoNotFitAreRefused) {
  // The variants are altered copies, since the record behind Key() is shared with other tests.
  PromptSigningKey wide = Key();
  wide.bits = 2056;  // its signature would not fit any buffer
  PromptSigningKey zero = Key();
  std::memset(zero.modulus, 0, sizeof zero.modulus);
  // A flipped bit in a CRT value: the signature would not verify (and would
  // give the key away), so it is never sent.
  PromptSigningKey faulty = Key();
  faulty.exponent2[40] ^= 0x01;
  EXPECT_EQ(Run([&] { return GetNumeric(session, 0, 16, 1, "p", &wide); }), 4);
  EXPECT_EQ(Run([&] { return GetAmount(session, 5, 0, "p", &zero); }), 4);
  EXPECT_EQ(Run([&] { return GetNumeric(session, 0, 16, 1, "p", &faulty); }), 4);
  EXPECT_EQ(Run([&] { return GetAmount(session, 5, 0, "p", &faulty); }), 4);
  EXPECT_EQ(Run([&] { return GetEncryptedData(session, 0, 16, 1, "p", &faulty); }), 4);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(session.pinPadBusy.load(), 0);
  EXPECT_FALSE(session.listener().Running());

  // The same key with its primes the other way round signs as before.
  const PromptSigningKey swapped = test::WithPrimesSwapped(Key());
  EXPECT_EQ(Run([&] { return GetNumeric(session, 0, 16, 1, "p", &swapped); }), 0);
  EXPECT_EQ(OpenedSignature(), ExpectedBlock("p"));
}

TEST_F(PinPadCommandsTest, AccountEntry) {
  // The maximum comes first, unlike in SetPinLength. It may be at most 20, the minimum at least 12
  // and not above the maximum. 0x114 and 0x10C count by their low bytes, 20 and 12, and go out as
  // 14 and 0C.
  const struct {
    int maximum, minimum, result;
  } bounds[] = {{20, 12, 0}, {21, 12, 4}, {19, 11, 4}, {12, 13, 4}, {0x114, 0x10C, 0}};
  for (const auto& b : bounds) {
    EXPECT_EQ(Run([&] { return GetAccount(session, b.maximum, b.minimum, "Card"); }), b.result)
        << b.maximum << "/" << b.minimum;
  }
  EXPECT_EQ(LastCommand(),
            "75462400"
            "14"
            "0C"
            "04"
            "43617264");
  EXPECT_EQ(Run([&] { return GetAccount(session, 20, 12, ""); }), 0);
  EXPECT_EQ(LastCommand(), "75462400140C00");

  // Seven bytes come before the text, so 505 characters fill a payload of 512 bytes, or 1024 hex
  // digits. One more character gives 5.
  const std::string longest(505, 'a');
  EXPECT_EQ(Run([&] { return GetAccount(session, 20, 12, longest.c_str()); }), 0);
  EXPECT_EQ(LastCommand().size(), 1024u);
  EXPECT_EQ(LastCommand().substr(12, 2), "F9");  // 505 counts by its low 8 bits
  const size_t before = Commands().size();
  for (size_t length : {506, 511, 512, 4000}) {
    const std::string tooLong(length, 'a');
    EXPECT_EQ(Run([&] { return GetAccount(session, 20, 12, tooLong.c_str()); }), 5) << length;
  }
  EXPECT_EQ(Run([&] { return GetAccount(session, 20, 12, nullptr); }), 4);
  EXPECT_EQ(Commands().size(), before);
}

TEST_F(PinPadCommandsTest, RefusedEntryStartsNothing) {
  // The entries are called without Run, whose Stop could hide a listener or busy flag left behind.
  // The NAK becomes 0x7400, an empty answer 2.
  hid.AnswerFrame(FromHex("15 74 00"));
  EXPECT_EQ(GetAccount(session, 20, 12, "Card"), 0x7400);
  hid.Answer({});
  EXPECT_EQ(GetAccount(session, 20, 12, "Card"), 2);
  EXPECT_EQ(session.pinPadBusy.load(), 0);
  EXPECT_EQ(session.listenerMode.load(), ModeIdle);
  EXPECT_FALSE(session.listener().Running());
}

TEST_F(PinPadCommandsTest, CancelWithoutAnEntry) {
  // With no entry running there is nothing to cancel, so the result is 0 and no command goes out.
  // Swipe listening gives 5 and a closed link 3.
  EXPECT_EQ(CancelPin(session), 0);
  session.listenerMode = ModeMsr;
  EXPECT_EQ(CancelPin(session), 5);
  session.listenerMode = ModeIdle;
  EXPECT_TRUE(Commands().empty());
  session.Close();
  EXPECT_EQ(CancelPin(session), 3);
}

// Entries end to end on real threads: the listener, the callbacks, cancel.
std::mutex g_mutex;
std::vector<std::pair<int, Bytes>> g_results;
std::atomic<int> g_busyDuringCallback{-1};
std::atomic<int> g_modeDuringCallback{-1};
DeviceSession* g_session = nullptr;

void OnResult(int kind, const unsigned char* data, int length) {
  // Busy and mode are sampled before the result is stored: a test waits on ResultCount, and once
  // that has grown both samples are in place.
  g_busyDuringCallback = g_session->pinPadBusy.load();
  g_modeDuringCallback = g_session->listenerMode.load();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_results.emplace_back(kind, Bytes(data, data + length));
}
size_t ResultCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_results.size();
}

class PinPadEntryTest : public ::testing::Test {
 protected:
  // The session works on both links, so they are declared before it and destroyed after it.
  test::MessageLink serial;
  test::MessageLink hid;
  DeviceSession session{serial, hid, RealClock(), 1, 2};

  void SetUp() override {
    g_session = &session;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_results.clear();
    }
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);
  }
  void TearDown() override { EXPECT_EQ(hid.overlappingReads(), 0); }
};

TEST_F(PinPadEntryTest, EachEntryDeliversExactlyOneResult) {
  // Each entry has its own callback slot and mode. OnResult serves all of them, so the running
  // count shows a missing result as well as a doubled one.
  const struct {
    PinSlot slot;
    int mode;
    std::function<int()> entry;
  } entries[] = {
      {kSlotEncryptedPin, ModeEncryptedPin,
       [&] { return GetEncryptedPin(session, 16, nullptr, "PIN"); }},
      {kSlotNumeric, ModeNumeric, [&] { return GetNumeric(session, 0, 8, 1, "Qty", &Key()); }},
      {kSlotAmount, ModeAmount, [&] { return GetAmount(session, 8, 1, "Amount", &Key()); }},
      {kSlotAccount, ModeAccount, [&] { return GetAccount(session, 19, 12, "Card"); }},
      {kSlotEncryptedData, ModeEncryptedData,
       [&] { return GetEncryptedData(session, 1, 8, 1, "Zip", &Key()); }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.mode);
    ASSERT_EQ(AddPinPadCallback(session, e.slot, OnResult), 1);
    const size_t before = ResultCount();
    ASSERT_EQ(e.entry(), 0);
    EXPECT_EQ(session.listenerMode.load(), e.mode);
    EXPECT_EQ(session.pinPadBusy.load(), 1);
    uint8_t status;
    EXPECT_EQ(GetPinPadStatus(session, &status), 6);
    EXPECT_EQ(EnableMsr(session, "x"), 6);
    EXPECT_EQ(GetAccount(session, 20, 12, "again"), 6);

    const Bytes result = test::Frame(FromHex("06 11 22 33 44"));
    hid.Inject(result);
    ASSERT_TRUE(test::WaitUntil([&] { return ResultCount() == before + 1; }));
    // Inside the callback the mode is still the entry's, although pinPadBusy is already 0. Waiting
    // for idle lets this entry finish before the next one starts.
    EXPECT_TRUE(test::WaitUntil([&] { return session.listenerMode.load() == ModeIdle; }));
    EXPECT_EQ(g_busyDuringCallback.load(), 0);
    EXPECT_EQ(g_modeDuringCallback.load(), e.mode);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_results.back(), std::make_pair(0, result));
  }
  EXPECT_EQ(ResultCount(), 5u);
}

TEST_F(PinPadEntryTest, CancelKeyAndCancelCommand) {
  ASSERT_EQ(AddPinPadCallback(session, kSlotNumeric, OnResult), 1);
  ASSERT_EQ(GetNumeric(session, 0, 8, 1, "Qty", &Key()), 0);
  // Framed, 15 19 00 makes the nine-byte message that ClassifyPinPadMessage reports as kind 1.
  hid.Inject(test::Frame(FromHex("15 19 00")));
  ASSERT_TRUE(test::WaitUntil([&] { return ResultCount() == 1; }));
  EXPECT_EQ(g_results[0].first, 1);

  // A running entry ended by the cancel command: NAK 0x1800 reads as 0.
  ASSERT_TRUE(test::WaitUntil([&] { return session.listenerMode.load() == ModeIdle; }));
  ASSERT_EQ(GetNumeric(session, 0, 8, 1, "Qty", &Key()), 0);
  hid.SetResponder([](const Bytes& payload) {
    return test::Frame(ToHex(payload) == "754609" ? FromHex("15 18 00") : FromHex("06"));
  });
  EXPECT_EQ(CancelPin(session), 0);
  EXPECT_EQ(hid.Commands().back(), "754609");
  EXPECT_TRUE(test::WaitUntil([&] { return !session.listener().Running(); }));
  EXPECT_EQ(session.listenerMode.load(), ModeIdle);
  // Still the one result from the cancel key: the entry ended by CancelPin reports nothing to its
  // callback.
  EXPECT_EQ(ResultCount(), 1u);
}

TEST_F(PinPadEntryTest, EmptySlotKeepsTheSessionBusyUntilCancelled) {
  // No callback is registered for this slot, so the result that arrives does not end the entry:
  // pinPadBusy stays 1 and other calls get 6 until CancelPin sends its command and clears it.
  ASSERT_EQ(GetAccount(session, 20, 12, "Card"), 0);
  hid.Inject(test::Frame(FromHex("06 31 32")));
  ASSERT_TRUE(test::WaitUntil([&] { return hid.reads() > 3; }));
  EXPECT_EQ(session.pinPadBusy.load(), 1);
  // A null pointer gives 4 on an idle session; 6 shows that busy is checked first.
  EXPECT_EQ(GetPinPadStatus(session, nullptr), 6);
  EXPECT_EQ(EnableMsr(session, "x"), 6);
  EXPECT_EQ(CancelPin(session), 0);
  EXPECT_EQ(hid.Commands().back(), "754609");
  EXPECT_EQ(session.pinPadBusy.load(), 0);
  EXPECT_EQ(ResultCount(), 0u);
}

TEST_F(PinPadEntryTest, EntriesRefusedWhileSwipeListening) {
  // Swipe listening answers 5 to entries and to a cancel, where a running entry answers 6 to
  // EnableMsr.
  ASSERT_EQ(EnableMsr(session, "x"), 0);
  EXPECT_EQ(GetAccount(session, 20, 12, "Card"), 5);
  EXPECT_EQ(GetEncryptedPin(session, 16, nullptr, "PIN"), 5);
  EXPECT_EQ(CancelPin(session), 5);
  EXPECT_EQ(DisableMsr(session), 0);
}

}  // namespace
}  // namespace zarqo
