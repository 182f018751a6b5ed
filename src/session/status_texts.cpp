/*
 * Turns numeric result codes and terminal status words into fixed English text through one
 * constant table. ErrorCodeScript does its lookup through StatusText, then copies the text found,
 * or a fallback word, into the caller's buffer. Nothing here changes after start-up, so calls
 * share no mutable state and need no order.
 */
#include "session/status_texts.h"

#include <cstring>

namespace zarqo {
namespace {

// Points at a string literal, so text stays valid for the life of the library and has no owner to
// free it.
struct StatusEntry {
  int code;
  const char* text;
};

// Codes are distinct and kept in ascending order for the reader; the lookup does not rely on the
// order. With a duplicate code, the earlier entry would win.
constexpr StatusEntry kStatusTexts[] = {
    {0x0000, "RET_DO_SUCCESS"},
    {0x0001, "RET_ERR_CMD_FAIL"},
    {0x0002, "RET_ERR_TIME_OUT"},
    {0x0003, "RET_ERR_NOT_OPEN"},
    {0x0004, "RET_ERR_INVALID_PARAMETER"},
    {0x0005, "RET_SDK_BUZY_MSR"},
    {0x0006, "RET_SDK_BUZY_PINPAD"},
    {0x0007, "RET_ERR_OTHER"},
    {0x0300, "Key Type(TDES) of Session Key is not same as the related Master Key"},
    {0x0400, "Related key was not loaded"},
    {0x0500, "Key Same"},
    {0x0702, "PAN is Error"},
    {0x0D00, "This Key had been loaded"},
    {0x0E00, "Base Time was loaded"},
    {0x1800,
     "Send \"Cancel Command\" after send \"Get Encrypted PIN\" & \"Get Numeric\" & \"Get Amount\""},
    {0x1900,
     "Press \"Cancel\" key after send \"Get Encrypted PIN\" & \"Get Numeric\" & \"Get Amount\""},
    {0x3000, "Security Chip is deactivation & Device is In Removal Legally State"},
    {0x30FF, "Security Chip is not connect"},
    {0x3101, "Security Chip is activation & Device is In Removal Legally State"},
    {0x5500, "No Admin DUKPT Key"},
    {0x5501, "Admin  DUKPT Key STOP"},
    {0x5502, "Admin DUKPT Key KSN is Error"},
    {0x5503, "Get Authentication Code1 Failed"},
    {0x5504, "Validate Authentication Code Error"},
    {0x5505, "Encrypt or Decrypt data failed"},
    {0x5506, "Not Support the New Key Type"},
    {0x5507, "New Key Index is Error"},
    {0x5508, "Step Error"},
    {0x550F, "Other Error (FM)"},
    {0x6000, "Save or Config Failed / Or Read Config Error"},
    {0x6200, "No Serial Number"},
    {0x6900, "Invalid Command - Protocol is right, but task ID is invalid"},
    {0x6A00, "Unsupported Command - Protocol and task ID are right, but command is invalid"},
    {0x6B00,
     "Unknown parameter in command - Protocol task ID and command are right, but parameter is "
     "invalid"},
    {0x7200, "Device is suspend (MKSK suspend or press password suspend)"},
    {0x7300, "PIN DUKPT is STOP (21 bit 1)"},
    {0x7400, "Device is Busy"},
    {0xE100, "Can not enter sleep mode."},
    {0xE200, "File has existed."},
    {0xE300, "File has not existed."},
    {0xE400, "Open File Error."},
    {0xE500, "SmartCard Error"},
    {0xE600, "Get MSR Card data is error."},
    {0xE700, "Command time out ."},
    {0xE800, "File read or write is error."},
    {0xE900, "Active 1850 error!"},
    {0xEA00, "Load bootloader error."},
    {0xEB00, "Picture is not exist."},
    {0xEF00, "Protocol Error- STX or ETX or check error."},
};

constexpr char kUnknown[] = "Unknown";

}  // namespace

// Returns a pointer into constant storage that the caller must not free. The scan compares whole
// values: 0x5508 finds "Step Error", while 0x5509 has no entry and gives null.
const char* StatusText(int code) {
  for (const auto& entry : kStatusTexts) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

// Returns 0 both for an unknown code and for a null buffer, so 0 alone does not tell whether text
// was written.
int ErrorCodeScript(int code, char* text) {
  const char* known = StatusText(code);
  if (text == nullptr) return 0;  // nowhere to copy the text to
  const char* chosen = known != nullptr ? known : kUnknown;
  // The added 1 copies the NUL too. No buffer size is passed in, so the caller's buffer must hold
  // the longest text in the table.
  std::memcpy(text, chosen, std::strlen(chosen) + 1);
  return known != nullptr ? 1 : 0;
}

}  // namespace zarqo
