#include "cli_events.h"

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

Record DescribeSwipe(const TerminalEvent& event) {
  Record record;
  record.Text("event", "swipe")
      .Number("kind", event.kind)
      .Text("kind_name", SwipeKindName(event.kind));
  record.Number("length", static_cast<long long>(event.message.size()));
  record.Hex("data", event.message);
  record.Text("text", Printable(event.message.data(), event.message.size()));
  return record;
}

Record DescribePinResult(const TerminalEvent& event) {
  Record record;
  record.Text("event", "pin-result")
      .Number("kind", event.kind)
      .Text("kind_name", PinKindName(event.kind));
  record.Hex("frame", event.message);
  ByteRange payload = FramePayload(event.message.data(), event.message.size());
  record.Hex("payload", payload.data, payload.length);
  if (payload.length >= 1 && payload.data[0] == 0x06) {
    record.Hex("data", payload.data + 1, payload.length - 1);
  } else if (payload.length >= 3 && payload.data[0] == 0x15) {
    int status = payload.data[1] * 256 + payload.data[2];
    record.Number("status", status).Text("status_text", StatusText(status));
  }
  return record;
}

}  // namespace zarqo::cli
