/*
 * Carries out the terminal's device commands, such as reading its version and numbers, setting its
 * clock, showing text, beeping and rebooting. Each command is a constant row of hex text, and each
 * function hands Execute that row with three steps: a check of the arguments, a writer that
 * appends parameters, and a reader that copies the reply out. The writers and most readers use
 * pointers without testing them again, so they depend on the check having passed first. No state
 * is kept here between calls.
 */
#include "commands/device_commands.h"

#include <cstring>

#include "session/command_frame.h"

namespace zarqo {
namespace {

// Text replies carry the text after the ACK byte; two bytes or fewer fail.
constexpr uint32_t kTextReplyMinimum = 2;
// The date and time are payload bytes 5 to 10.
constexpr uint32_t kDateTimeReplyMinimum = 10;
// Offsets count from the ACK byte at 0. Reading six bytes from 5 ends at index 10, so the reply
// needs at least 11 bytes, which is why 10 or fewer must fail.
constexpr size_t kDateTimeOffset = 5;
constexpr size_t kDateTimeBytes = 6;

constexpr CommandRow kFirmwareVersion = DataCommand("784601", kTextReplyMinimum);
constexpr CommandRow kSerialNumberGet = DataCommand("784602", kTextReplyMinimum);
constexpr CommandRow kSerialNumberSet = SimpleCommand("784603");
constexpr CommandRow kBeeper = SimpleCommand("784604");
constexpr CommandRow kModelNumber = DataCommand("784620", kTextReplyMinimum);
constexpr CommandRow kIdleTime = SimpleCommand("784671");
constexpr CommandRow kSleep = SimpleCommand("78467201");
constexpr CommandRow kBluetoothAddress = SimpleCommand("784677");
constexpr CommandRow kReboot = SimpleCommand("784681");
constexpr CommandRow kDateTimeGet = DataCommand("78520150", kDateTimeReplyMinimum);
// The row already ends with the length, 06, so the parameters must always be exactly six bytes.
constexpr CommandRow kDateTimeSet = SimpleCommand("7853015006");
constexpr CommandRow kDisplay = SimpleCommand("75462000");

constexpr size_t kSerialNumberLength = 10;
constexpr size_t kDateTimeDigits = 12;
constexpr int kLargestIdleTime = 65535;

// Payload bytes 1..n-1 and a NUL after them.
auto CopyTextTo(char* out) {
  // The pointer is captured by value because the lambda is used after CopyTextTo has returned; a
  // reference to the parameter would dangle.
  return [out](const Reply& reply) {
    // Only GetFirmwareVersion can get here with null, as it has no check. The command still runs
    // and its result code is returned.
    if (out == nullptr) return;
    // A 5-byte reply puts four characters in out[0] to out[3] and the NUL in out[4], so out needs
    // as many bytes as the whole reply. The row's minimum keeps length - 1 from wrapping below
    // zero.
    std::memcpy(out, reply.bytes + 1, reply.length - 1);
    out[reply.length - 1] = '\0';
  };
}

// The caller must rule out null first, because strlen runs at once; IsDateTimeText tests for null
// itself.
bool IsPrintableSerialNumber(const char* text) {
  if (std::strlen(text) != kSerialNumberLength) return false;
  for (size_t i = 0; i < kSerialNumberLength; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x20 || byte > 0x7F) return false;
  }
  return true;
}

// Exactly twelve hex digits: the six bytes the length field announces. A
// blank or any other character would be skipped or refused by the codec and
// leave the frame shorter than its length field says. Hex rather than decimal
// digits, so that whatever GetDateTime returned is accepted back.
bool IsDateTimeText(const char* text) {
  if (text == nullptr || std::strlen(text) != kDateTimeDigits) return false;
  for (size_t i = 0; i < kDateTimeDigits; ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

int RunWithoutParameters(DeviceSession& session, const CommandRow& row) {
  return Execute(session, row, NoCheck, NoParameters, NoOutput);
}

}  // namespace

int GetFirmwareVersion(DeviceSession& session, char* version) {
  return Execute(session, kFirmwareVersion, NoCheck, NoParameters, CopyTextTo(version));
}

int GetSerialNumber(DeviceSession& session, char* serialNumber) {
  return Execute(
      session, kSerialNumberGet, [&] { return serialNumber != nullptr; }, NoParameters,
      CopyTextTo(serialNumber));
}

int SetSerialNumber(DeviceSession& session, const char* serialNumber) {
  return Execute(
      session, kSerialNumberSet,
      [&] { return serialNumber != nullptr && IsPrintableSerialNumber(serialNumber); },
      [&](CommandText& text) { text.Text(serialNumber); }, NoOutput);
}

int GetModelNumber(DeviceSession& session, char* modelNumber) {
  return Execute(
      session, kModelNumber, [&] { return modelNumber != nullptr; }, NoParameters,
      CopyTextTo(modelNumber));
}

int EnterSleepMode(DeviceSession& session) {
  return RunWithoutParameters(session, kSleep);
}

int SetIdleTimeForSleep(DeviceSession& session, int idleTime) {
  return Execute(
      session, kIdleTime, [&] { return idleTime >= 0 && idleTime <= kLargestIdleTime; },
      [&](CommandText& text) {
        // The high byte goes first: 300 is sent as 1 and then 44. The check's limit of 65535 keeps
        // both values within a byte.
        text.Value(static_cast<uint32_t>(idleTime) / 256)
            .Value(static_cast<uint32_t>(idleTime) % 256);
      },
      NoOutput);
}

int GetDateTime(DeviceSession& session, char* dateTime) {
  return Execute(
      session, kDateTimeGet, [&] { return dateTime != nullptr; }, NoParameters,
      [&](const Reply& reply) {
        // Each byte becomes two characters, high digit first: 0x25 gives '2' and '5'. The second
        // call passes the whole byte, so HexDigit has to look at the low four bits only. With the
        // NUL, the caller's buffer needs 13 bytes.
        for (size_t i = 0; i < kDateTimeBytes; ++i) {
          const uint8_t byte = reply.bytes[kDateTimeOffset + i];
          dateTime[2 * i] = HexDigit(byte >> 4);
          dateTime[2 * i + 1] = HexDigit(byte);
        }
        dateTime[kDateTimeDigits] = '\0';
      });
}

int SetDateTime(DeviceSession& session, const char* dateTime) {
  // Raw is used because the text already consists of hex digits, whereas a serial number goes
  // through Text as characters.
  return Execute(
      session, kDateTimeSet, [&] { return IsDateTimeText(dateTime); },
      [&](CommandText& text) { text.Raw(dateTime); }, NoOutput);
}

int DisplayMessage(DeviceSession& session, const char* message) {
  return Execute(
      session, kDisplay, [&] { return message != nullptr; },
      [&](CommandText& text) {
        // The length precedes the text. An empty message passes the check and is sent with length
        // 0.
        text.Value(static_cast<uint32_t>(std::strlen(message))).Text(message);
      },
      NoOutput);
}

int BeeperControl(DeviceSession& session, const uint8_t* entries, int entryCount) {
  return Execute(
      session, kBeeper, [&] { return entries != nullptr && entryCount >= 1; },
      [&](CommandText& text) {
        text.Value(static_cast<uint32_t>(entryCount));
        // Past 255 entries the text is too long to frame anyway; stop there
        // rather than read that many bytes of the caller's array.
        const int counted = entryCount < 256 ? entryCount : 256;
        // Three tones read 12 bytes; a count of 300 reads 1024 and not 1200.
        text.Bytes(entries, counted * 4);
      },
      NoOutput);
}

int BeepCommand(DeviceSession& session, const uint8_t* entries, int entryCount) {
  return BeeperControl(session, entries, entryCount);
}

int RebootDevice(DeviceSession& session) {
  return RunWithoutParameters(session, kReboot);
}

int SetBluetoothAddress(DeviceSession& session, const uint8_t* address) {
  // Six bytes are read whatever the caller supplied, since only null can be detected here.
  return Execute(
      session, kBluetoothAddress, [&] { return address != nullptr; },
      [&](CommandText& text) { text.Bytes(address, 6); }, NoOutput);
}

}  // namespace zarqo
