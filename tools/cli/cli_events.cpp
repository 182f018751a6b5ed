/*
 * Turns what the terminal sent back into Record objects for the commands to print. The CardData
 * argument decides how much goes in: kShown adds the raw bytes as hex, while kMasked leaves
 * lengths, status words and masked text. The functions print nothing and share no state, so they
 * can be called in any order, and the event or response passed in stays the caller's to wipe.
 */
#include "cli_events.h"

#include "card_data.h"
#include "zarqo/zarqo.hpp"

namespace zarqo::cli {
namespace {

const char* SwipeKindName(int kind) {
  switch (kind) {
    case MsrEventFramed:
      return "framed";
    case MsrEventTrack1:
      return "track1";
    case MsrEventTrack2:
      return "track2";
    case MsrEventTrack3:
      return "track3";
    default:
      return "other";
  }
}

const char* PinKindName(int kind) {
  switch (kind) {
    case PinPadEventCancelKey:
      return "cancel-key";
    case PinPadEventStatus8100:
      return "status-8100";
    default:
      return "result";
  }
}

// The bytes as text, with '.' for anything that does not print.
std::string Printable(const uint8_t* data, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
  }
  return text;
}

}  // namespace

Record DescribeSwipe(const TerminalEvent& event, CardData shown) {
  Record record;
  record.Text("event", "swipe")
      .Number("kind", event.kind)
      .Text("kind_name", SwipeKindName(event.kind));
  record.Number("length", static_cast<long long>(event.message.size()));
  if (shown == CardData::kShown) {
    record.Hex("data", event.message);
    record.Text("text", Printable(event.message.data(), event.message.size()));
    return record;
  }
  // No hex in masked output: a PAN packed as BCD would read as its digits.
  std::vector<uint8_t> masked = MaskCardData(event.message.data(), event.message.size());
  record.Text("text", Printable(masked.data(), masked.size()));
  Wipe(masked);
  return record;
}

Record DescribeApduResponse(const std::vector<uint8_t>& response, CardData shown) {
  Record record;
  record.Number("length", static_cast<long long>(response.size()));
  // A response shorter than two bytes gets no status_word field, which also keeps the pointer
  // arithmetic inside the buffer. The bytes 6F 00 90 00 give "9000".
  if (response.size() >= 2) record.Hex("status_word", response.data() + response.size() - 2, 2);
  if (shown == CardData::kShown) record.Hex("response", response);
  return record;
}

Record DescribePinResult(const TerminalEvent& event, bool accountEntry, CardData shown) {
  Record record;
  record.Text("event", "pin-result")
      .Number("kind", event.kind)
      .Text("kind_name", PinKindName(event.kind));
  record.Number("length", static_cast<long long>(event.message.size()));
  ByteRange payload = FramePayload(event.message.data(), event.message.size());
  if (shown == CardData::kShown) {
    record.Hex("frame", event.message);
    record.Hex("payload", payload.data, payload.length);
  }
  // The length test comes first, so an empty payload matches neither branch and adds no further
  // fields. A payload of 06 31 32 gives data_length 2, and a lone 06 gives 0.
  if (payload.length >= 1 && payload.data[0] == 0x06) {
    const uint8_t* data = payload.data + 1;
    const size_t length = payload.length - 1;
    record.Number("data_length", static_cast<long long>(length));
    if (shown == CardData::kShown) {
      record.Hex("data", data, length);
    } else if (accountEntry) {
      std::string digits(data, data + length);
      record.Text("account", MaskPan(digits));
      // This copy holds the unmasked digits. RunEntry wipes the event's own message after
      // printing.
      Wipe(digits);
    }
  } else if (payload.length >= 3 && payload.data[0] == 0x15) {
    // The status is big-endian: 15 18 00 gives 0x18 * 256 + 0 = 6144.
    int status = payload.data[1] * 256 + payload.data[2];
    record.Number("status", status).Text("status_text", StatusText(status));
  }
  return record;
}

}  // namespace zarqo::cli
