// The listener's classification and dispatch of any message in any mode:
// the callback gets the message as read, and the flags change as they must.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "session/listener.h"
#include "session/session.h"

using namespace zarqo;

namespace {

class NoLink final : public Link {
 public:
  int Open(const OpenRequest&) override { return 0; }
  void Close() override {}
  bool IsOpen() const override { return false; }
  bool WriteFrame(const uint8_t*, size_t) override { return false; }
  int ReadFromTerminal(uint8_t*, size_t) override { return 0; }
  int PartialReplyResult() const override { return 2; }
};

// Globals, because the callbacks have no context argument. The pointer itself is compared, so even
// an identical copy of the message would abort.
const uint8_t* g_expected = nullptr;
int g_expectedLength = 0;
int g_calls = 0;

void Check(int kind, const unsigned char* data, int length, int maxKind) {
  if (kind < 0 || kind > maxKind || data != g_expected || length != g_expectedLength) std::abort();
  ++g_calls;
}
void OnSwipe(int kind, const unsigned char* data, int length) {
  Check(kind, data, length, 4);
}
void OnPin(int kind, const unsigned char* data, int length) {
  Check(kind, data, length, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte picks the case, leaving a message of 1 to 1024 bytes, the lengths a callback may get.
  if (size < 2 || size > 1025) return 0;
  static NoLink link;
  static DeviceSession session(link, link, RealClock(), 1, 2);
  // The top bit also counts in the remainder: 0x81 is 129, 129 % 9 = 3, so mode 1002 with
  // callbacks set.
  const int mode = 999 + data[0] % 9;  // 999..1007: both ends outside the modes
  const bool withCallback = (data[0] & 0x80) != 0;
  const uint8_t* message = data + 1;
  const int length = static_cast<int>(size - 1);

  session.listenerMode = mode;
  session.msrSlot = withCallback ? OnSwipe : nullptr;
  for (auto& slot : session.pinSlots) slot = withCallback ? OnPin : nullptr;
  // Starts busy so that a wrongly kept or wrongly cleared flag shows afterwards.
  session.pinPadBusy = 1;
  g_expected = message;
  g_expectedLength = length;
  g_calls = 0;

  ClassifyMsrMessage(message, length);
  ClassifyPinPadMessage(message, length);
  DispatchMessage(session, message, length);

  const bool pinMode = mode >= ModeEncryptedPin && mode <= ModeEncryptedData;
  const bool delivered = withCallback && (pinMode || mode == ModeMsr);
  if (g_calls != (delivered ? 1 : 0)) std::abort();
  // A PIN-pad result without a callback is dropped and leaves the session busy; a card swipe never
  // clears the flag.
  if (session.pinPadBusy.load() != ((pinMode && withCallback) ? 0 : 1)) std::abort();
  session.pinPadBusy = 0;
  session.listenerMode = ModeIdle;
  return 0;
}
