/*
 * zarqo_wine_test: drives ZarqoSDK.dll the way a Windows application does,
 * through LoadLibraryA and GetProcAddress only, against the terminal
 * simulator on a COM port.
 *
 * usage: zarqo_wine_test DLL SIMULATOR_COM MISSING_COM [BUSY_COM [UNPLUG_COM]]
 * (ZarqoDiagnose.dll, which tells why an open failed, is loaded from beside DLL)
 *   SIMULATOR_COM  the port the simulator answers on (a card inserted)
 *   MISSING_COM    a port with no device behind it
 *   BUSY_COM       a port whose device another program holds exclusively
 *                  (0: none)
 *   UNPLUG_COM     a port of a second simulator, whose cable the test has
 *                  pulled by printing "UNPLUG"
 *
 * When the card-swipe listener is on it prints the line "SWIPE <hex>" and
 * waits for those bytes to arrive through the MSR callback; when a PIN-pad
 * entry runs it prints "PIN <digits>" and waits for the entry's result
 * through its callback; "LINE <words>" asks the simulator to pace what it
 * sends so (its line command: "serial 1200" sends byte by byte at 1200 baud,
 * "serial port" at the rate the port is set to). Whoever runs it has the
 * simulator send the swipe, type the digits or set the line
 * (run_wine_tests.sh does). The simulator must hold the
 * public half of the test prompt key, so that the signed prompts are
 * verified. It prints one line per check and then "N passed, M failed"; the
 * exit code is 1 on failure. The same source is built for 32-bit and 64-bit
 * Windows: callbacks are declared ZARQO_CALL, as the header asks.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarqo/zarqo.h"
#include "zarqo/zarqo_diagnose.h"

/* The test-only prompt key (tools/cli/test_key), as a PromptSigningKey record. */
static const unsigned char kTestKeyRecord[] = {
#include "test_key_record.h"
};

struct Export {
  int ordinal;
  const char* name;
};

/* Generated from exports.txt: {ordinal, "name"}, one entry per export. */
static const struct Export kExports[] = {
#include "exports_table.h"
};

#define EXPORT_COUNT ((int)(sizeof kExports / sizeof kExports[0]))

static int passed;
static int failed;

static void Check(int ok, const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("%s ", ok ? "ok  " : "FAIL");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  if (ok) {
    ++passed;
  } else {
    ++failed;
  }
}

static int Finish(void) {
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

/* The library's functions, typed from the public header's declarations. */
#define ZARQO_FUNCTION(name) static __typeof__(&name) p_##name
ZARQO_FUNCTION(Zarqo_SetCmdTimeOutDuration);
ZARQO_FUNCTION(Zarqo_Open);
ZARQO_FUNCTION(Zarqo_Close);
ZARQO_FUNCTION(Zarqo_comErrorCodeScript);
ZARQO_FUNCTION(Zarqo_comGetFirmwareVersion);
ZARQO_FUNCTION(Zarqo_comGetSerialNumber);
ZARQO_FUNCTION(Zarqo_comSetSerialNumber);
ZARQO_FUNCTION(Zarqo_comGetModelNumber);
ZARQO_FUNCTION(Zarqo_comGetDateTime);
ZARQO_FUNCTION(Zarqo_comSetDateTime);
ZARQO_FUNCTION(Zarqo_comDisplayMessage);
ZARQO_FUNCTION(Zarqo_comBeeperControl);
ZARQO_FUNCTION(Zarqo_smartPowerOn);
ZARQO_FUNCTION(Zarqo_smartExchangeAPDU);
ZARQO_FUNCTION(Zarqo_smartPowerOff);
ZARQO_FUNCTION(Zarqo_msrAddCallBack_MSR);
ZARQO_FUNCTION(Zarqo_msrEnableMSR);
ZARQO_FUNCTION(Zarqo_msrDisableMSR);
ZARQO_FUNCTION(Zarqo_comSetIdleTimeForSleep);
ZARQO_FUNCTION(Zarqo_comSetBluetoothAddress);
ZARQO_FUNCTION(Zarqo_msrSetMSR_dataFormat);
ZARQO_FUNCTION(Zarqo_pinSetPinLength);
ZARQO_FUNCTION(Zarqo_pinGetPinLength);
ZARQO_FUNCTION(Zarqo_pinAddCallBack_Numeric);
ZARQO_FUNCTION(Zarqo_pinGetNumeric);
ZARQO_FUNCTION(Zarqo_pinAddCallBack_Amount);
ZARQO_FUNCTION(Zarqo_pinGetAmount);
ZARQO_FUNCTION(Zarqo_pinGetAccount);
ZARQO_FUNCTION(Zarqo_pinCancelPin);
ZARQO_FUNCTION(Zarqo_comDirectIO);

static HMODULE library;

/* ZarqoDiagnose.dll beside the DLL, and its one function. */
static HMODULE diagnose;
static __typeof__(&zarqo_describe_open_failure) p_zarqo_describe_open_failure;

static void LoadDiagnose(const char* libraryPath) {
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s", libraryPath);
  char* name = strrchr(path, '\\');
  snprintf(name != NULL ? name + 1 : path,
           sizeof path - (size_t)(name != NULL ? name + 1 - path : 0), "ZarqoDiagnose.dll");
  diagnose = LoadLibraryA(path);
  if (diagnose != NULL) {
    p_zarqo_describe_open_failure =
        (__typeof__(&zarqo_describe_open_failure))(void (*)(void))GetProcAddress(
            diagnose, "zarqo_describe_open_failure");
  }
  Check(p_zarqo_describe_open_failure != NULL, "%s loads and exports zarqo_describe_open_failure",
        path);
}

static FARPROC Resolve(const char* name) {
  return GetProcAddress(library, name);
}

#define RESOLVE(name) (p_##name = (__typeof__(&name))(void (*)(void))Resolve(#name)) != NULL

static int ResolveUsedFunctions(void) {
  return RESOLVE(Zarqo_SetCmdTimeOutDuration) && RESOLVE(Zarqo_Open) && RESOLVE(Zarqo_Close) &&
         RESOLVE(Zarqo_comErrorCodeScript) && RESOLVE(Zarqo_comGetFirmwareVersion) &&
         RESOLVE(Zarqo_comGetSerialNumber) && RESOLVE(Zarqo_comSetSerialNumber) &&
         RESOLVE(Zarqo_comGetModelNumber) && RESOLVE(Zarqo_comGetDateTime) &&
         RESOLVE(Zarqo_comSetDateTime) && RESOLVE(Zarqo_comDisplayMessage) &&
         RESOLVE(Zarqo_comBeeperControl) && RESOLVE(Zarqo_smartPowerOn) &&
         RESOLVE(Zarqo_smartExchangeAPDU) && RESOLVE(Zarqo_smartPowerOff) &&
         RESOLVE(Zarqo_msrAddCallBack_MSR) && RESOLVE(Zarqo_msrEnableMSR) &&
         RESOLVE(Zarqo_msrDisableMSR) && RESOLVE(Zarqo_comSetIdleTimeForSleep) &&
         RESOLVE(Zarqo_comSetBluetoothAddress) && RESOLVE(Zarqo_msrSetMSR_dataFormat) &&
         RESOLVE(Zarqo_pinSetPinLength) && RESOLVE(Zarqo_pinGetPinLength) &&
         RESOLVE(Zarqo_pinAddCallBack_Numeric) && RESOLVE(Zarqo_pinGetNumeric) &&
         RESOLVE(Zarqo_pinAddCallBack_Amount) && RESOLVE(Zarqo_pinGetAmount) &&
         RESOLVE(Zarqo_pinGetAccount) && RESOLVE(Zarqo_pinCancelPin) && RESOLVE(Zarqo_comDirectIO);
}

/* Every name resolves, and to the same function as its ordinal. */
static void CheckExportTable(void) {
  for (int i = 0; i < EXPORT_COUNT; ++i) {
    const FARPROC byName = Resolve(kExports[i].name);
    const FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(kExports[i].ordinal));
    Check(byName != NULL && byName == byOrdinal, "%s resolves, also as ordinal %d",
          kExports[i].name, kExports[i].ordinal);
  }
  Check(GetProcAddress(library, MAKEINTRESOURCEA(8)) == NULL, "ordinal 8 is not assigned");
}

static int OpenSerial(int port) {
  return p_Zarqo_Open(ZARQO_LINK_SERIAL, port);
}

static void ComName(int port, char* name, size_t size) {
  snprintf(name, size, "\\\\.\\COM%d", port);
}

static HANDLE OpenExclusive(int port) {
  char name[32];
  ComName(port, name, sizeof name);
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
}

/* A port that cannot be opened fails Zarqo_Open before any beep and leaves
 * the session closed (a failed beep would leave it open); ZarqoDiagnose then
 * says why, its text containing said. */
static void CheckOpenFails(int port, const char* what, const char* said) {
  const int opened = OpenSerial(port);
  char model[1024];
  const int after = p_Zarqo_comGetModelNumber(model);
  Check(opened == 0 && after == RET_ERR_NOT_OPEN,
        "Zarqo_Open(1, %d) on %s: %d, and the session stays closed: %d", port, what, opened, after);
  p_Zarqo_Close();
  if (p_zarqo_describe_open_failure == NULL) return;
  char cause[512] = "";
  const int length =
      p_zarqo_describe_open_failure(ZARQO_LINK_SERIAL, port, 0.1, cause, sizeof cause);
  Check(length > 0 && length < (int)sizeof cause && strstr(cause, said) != NULL,
        "why the open of %s failed names it (\"%s\"): \"%s\"", what, said, cause);
}

static void CheckOpenFailures(int missingPort, int busyPort) {
  Check(p_Zarqo_Open(ZARQO_LINK_HID, 1) == 0, "Zarqo_Open(0, 1) over HID finds no terminal: 0");
  p_Zarqo_Close();
  char missing[32];
  snprintf(missing, sizeof missing, "there is no COM%d", missingPort);
  CheckOpenFails(missingPort, "a port without a device", missing);
  char busy[32];
  snprintf(busy, sizeof busy, "COM%d is in use", busyPort);
  if (busyPort > 0) CheckOpenFails(busyPort, "a port another program holds", busy);
  Check(OpenSerial(0) == 0 && OpenSerial(101) == 0, "Zarqo_Open(1, 0) and (1, 101) refused: 0");
}

/* The port held by this process already. Where the platform does not keep a
 * second exclusive open out (wine lets it through), the case cannot be
 * made here and is reported as skipped. */
static void CheckPortAlreadyOpen(int port) {
  HANDLE holder = OpenExclusive(port);
  if (holder == INVALID_HANDLE_VALUE) {
    Check(0, "COM%d can be opened by the test itself", port);
    return;
  }
  HANDLE second = OpenExclusive(port);
  if (second != INVALID_HANDLE_VALUE) {
    CloseHandle(second);
    printf(
        "skip Zarqo_Open(1, %d) on a port this process holds: this platform does not "
        "refuse a second exclusive open\n",
        port);
  } else {
    char said[32];
    snprintf(said, sizeof said, "COM%d is in use", port);
    CheckOpenFails(port, "a port this process holds", said);
  }
  CloseHandle(holder);
}

static void CheckDeviceCommands(void) {
  char text[1024];
  int rc = p_Zarqo_comGetFirmwareVersion(text);
  Check(rc == 0 && text[0] != '\0', "firmware version: %d \"%s\"", rc, rc == 0 ? text : "");

  rc = p_Zarqo_comSetSerialNumber("WINE000042");
  Check(rc == 0, "set serial number WINE000042: %d", rc);
  rc = p_Zarqo_comGetSerialNumber(text);
  Check(rc == 0 && strcmp(text, "WINE000042") == 0, "serial number reads back: %d \"%s\"", rc,
        rc == 0 ? text : "");

  rc = p_Zarqo_comGetModelNumber(text);
  Check(rc == 0 && text[0] != '\0', "model number: %d \"%s\"", rc, rc == 0 ? text : "");

  rc = p_Zarqo_comSetDateTime("261231235958");
  Check(rc == 0, "set date and time 261231235958: %d", rc);
  rc = p_Zarqo_comGetDateTime(text);
  Check(rc == 0 && strcmp(text, "261231235958") == 0, "date and time read back: %d \"%s\"", rc,
        rc == 0 ? text : "");

  rc = p_Zarqo_comDisplayMessage("Hello from Windows");
  Check(rc == 0, "display message: %d", rc);

  static const unsigned char kTones[] = {0xB8, 0x0B, 0x64, 0x00, 0xD0, 0x07, 0x32, 0x00};
  rc = p_Zarqo_comBeeperControl(kTones, 2);
  Check(rc == 0, "beeper, two tones: %d", rc);

  Check(p_Zarqo_comErrorCodeScript(RET_ERR_TIME_OUT, text) == 1 && text[0] != '\0',
        "status text of 2: \"%s\"", text);
}

static void CheckSmartCard(void) {
  unsigned char answer[1024];
  int answerLength = 0;
  int rc = p_Zarqo_smartPowerOn(NULL, 0, NULL, 0, answer, &answerLength);
  Check(rc == 0 && answerLength > 0, "card power on: %d, answer to reset of %d bytes", rc,
        answerLength);

  unsigned char apdu[1024] = {0x00, 0xA4, 0x04, 0x00};
  int length = 4;
  rc = p_Zarqo_smartExchangeAPDU(apdu, &length);
  Check(rc == 0 && length == 2 && apdu[0] == 0x90 && apdu[1] == 0x00,
        "APDU 00 A4 04 00: %d, response of %d bytes %02X %02X", rc, length, apdu[0], apdu[1]);

  rc = p_Zarqo_smartPowerOff();
  Check(rc == 0, "card power off: %d", rc);
}

/* A track-2 message as the terminal sends it after a swipe. */
static const unsigned char kSwipe[] = {'z', 0x00, 0x18, '=', '4', '1', '1', '1', '1', '1',
                                       '1', '1',  '1',  '1', '1', '1', '1', '1', '1', '1',
                                       '=', '2',  '9',  '1', '2', '1', '0', '1'};

static HANDLE swipeArrived;
static volatile LONG swipeKind = -1;
static volatile LONG swipeMatches;
static volatile LONG swipeCalls;      /* callbacks since the count was reset */
static volatile LONG swipeMismatches; /* of them, those not the whole message */

static void ZARQO_CALL OnSwipe(int kind, const unsigned char* data, int length) {
  const int whole = length == (int)sizeof kSwipe && memcmp(data, kSwipe, sizeof kSwipe) == 0;
  InterlockedExchange(&swipeMatches, whole);
  if (!whole) InterlockedIncrement(&swipeMismatches);
  InterlockedIncrement(&swipeCalls);
  InterlockedExchange(&swipeKind, kind);
  SetEvent(swipeArrived);
}

static void AskForSwipe(void) {
  printf("SWIPE ");
  for (size_t i = 0; i < sizeof kSwipe; ++i) printf("%02X", kSwipe[i]);
  printf("\n");
}

/* The swipe is asked for again if it does not come, so that a request lost
 * on the way does not fail the run; each wait is generous. The number of
 * requests made until it came, 0 when it never did. */
static int WaitForSwipe(void) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    AskForSwipe();
    if (WaitForSingleObject(swipeArrived, 10000) == WAIT_OBJECT_0) return attempt + 1;
  }
  return 0;
}

static void CheckSwipe(void) {
  swipeArrived = CreateEventA(NULL, TRUE, FALSE, NULL);
  Check(p_Zarqo_msrAddCallBack_MSR(OnSwipe) == 1, "MSR callback registered");
  const int rc = p_Zarqo_msrEnableMSR("");
  Check(rc == 0, "card-swipe listening on: %d", rc);
  if (rc == 0) {
    const int arrived = WaitForSwipe();
    Check(arrived, "the swipe reached the MSR callback");
    Check(arrived && swipeKind == MsrEventTrack2 && swipeMatches,
          "the callback got the track-2 message whole: kind %ld", (long)swipeKind);
    const int off = p_Zarqo_msrDisableMSR();
    Check(off == 0, "card-swipe listening off: %d", off);
  }
  char version[1024];
  const int after = p_Zarqo_comGetFirmwareVersion(version);
  Check(after == 0, "the link serves commands again after listening: %d", after);
  CloseHandle(swipeArrived);
}

/* --- The listener's wait on the port --------------------------------------- */

/* Long enough for the listener to be well inside its wait for a first byte,
 * past any wait of a fixed length it might have. */
#define IDLE_PAUSE_MS 1500
/* What a stop or a close while the listener waits is given: generous, for a
 * loaded machine; a listener that does not hear the wake-up keeps the link
 * for ever. */
#define PROMPT_MS 5000

static void SetLine(const char* words) {
  printf("LINE %s\n", words);
}

/* A swipe asked for after the listener has waited IDLE_PAUSE_MS reaches the
 * callback once and whole. */
static void CheckIdleSwipe(const char* how) {
  Sleep(IDLE_PAUSE_MS);
  ResetEvent(swipeArrived);
  InterlockedExchange(&swipeCalls, 0);
  InterlockedExchange(&swipeMismatches, 0);
  const int asked = WaitForSwipe();
  Sleep(500); /* a message cut in two would give its second part by now */
  Check(asked > 0 && swipeMismatches == 0 && swipeCalls >= 1 && swipeCalls <= asked &&
            swipeKind == MsrEventTrack2,
        "a swipe %s while the listener waits reaches the callback whole: %ld callbacks, %ld "
        "not whole, %d asked",
        how, (long)swipeCalls, (long)swipeMismatches, asked);
}

/* The replies at full pace, to compare with. */
static char firmware[1024];
static unsigned char atr[1024];
static int atrLength;

/* Calls whose replies come at the line's pace are read whole. */
static void CheckRepliesAtPace(const char* how) {
  char text[1024];
  int rc = p_Zarqo_comGetFirmwareVersion(text);
  Check(rc == 0 && strcmp(text, firmware) == 0, "firmware version %s: %d \"%s\"", how, rc,
        rc == 0 ? text : "");
  unsigned char answer[1024];
  int answerLength = 0;
  rc = p_Zarqo_smartPowerOn(NULL, 0, NULL, 0, answer, &answerLength);
  Check(rc == 0 && answerLength == atrLength && memcmp(answer, atr, (size_t)atrLength) == 0,
        "card power on %s: %d, answer to reset of %d bytes", how, rc, answerLength);
  p_Zarqo_smartPowerOff();
}

static void CheckListenerWaitsOnThePort(int port) {
  p_Zarqo_comGetFirmwareVersion(firmware);
  p_Zarqo_smartPowerOn(NULL, 0, NULL, 0, atr, &atrLength);
  p_Zarqo_smartPowerOff();
  swipeArrived = CreateEventA(NULL, TRUE, FALSE, NULL);
  p_Zarqo_msrAddCallBack_MSR(OnSwipe);
  int rc = p_Zarqo_msrEnableMSR("");
  Check(rc == 0, "card-swipe listening on, to wait: %d", rc);
  if (rc != 0) {
    CloseHandle(swipeArrived);
    return;
  }
  CheckIdleSwipe("at the port's rate");
  /* The line command reaches the simulator before the next swipe request,
     so the swipe comes at the new pace. */
  SetLine("serial 1200");
  CheckIdleSwipe("trickled byte by byte at 1200 baud");

  /* The stop raises the wake-up; the listener's wait ends and lets the link
     go to the stop's command. */
  Sleep(IDLE_PAUSE_MS);
  DWORD start = GetTickCount();
  rc = p_Zarqo_msrDisableMSR();
  DWORD took = GetTickCount() - start;
  Check(rc == 0 && took < PROMPT_MS, "a stop while the listener waits: %d after %lu ms", rc,
        (unsigned long)took);
  CheckRepliesAtPace("at 1200 baud");
  SetLine("serial port adapter 16");
  CheckRepliesAtPace("through an adapter's 16 ms chunks");
  SetLine("adapter off");

  /* A close takes the link from the waiting listener as a stop does; the
     listening stays, and the open that follows has it read the port again. */
  rc = p_Zarqo_msrEnableMSR("");
  Check(rc == 0, "card-swipe listening on again: %d", rc);
  if (rc == 0) {
    Sleep(IDLE_PAUSE_MS);
    start = GetTickCount();
    const int closed = p_Zarqo_Close();
    took = GetTickCount() - start;
    Check(closed == 0 && took < PROMPT_MS, "a close while the listener waits: %d after %lu ms",
          closed, (unsigned long)took);
    OpenSerial(port); /* its start-up beeps find the session busy: the port opens */
    CheckIdleSwipe("after the port was opened again");
    rc = p_Zarqo_msrDisableMSR();
    Check(rc == 0, "card-swipe listening off after the reopening: %d", rc);
  }
  char version[1024];
  rc = p_Zarqo_comGetFirmwareVersion(version);
  Check(rc == 0, "the link serves commands after the waits: %d", rc);
  CloseHandle(swipeArrived);
}

/* The cable pulled while the listener waits on the port: its wait ends with
 * the device, the link closes and listening ends with it, so every call
 * gives 3 until the port is opened again (docs/disconnects.md). */
static void CheckUnplugWhileListening(int port) {
  const int opened = OpenSerial(port);
  Check(opened == 1, "Zarqo_Open(1, %d) with the simulator to unplug: %d", port, opened);
  if (opened != 1) return;
  int rc = p_Zarqo_msrEnableMSR("");
  Check(rc == 0, "card-swipe listening on before the unplug: %d", rc);
  if (rc == 0) {
    Sleep(IDLE_PAUSE_MS);
    printf("UNPLUG\n");
    char model[1024];
    const DWORD start = GetTickCount();
    do {
      Sleep(50);
      rc = p_Zarqo_comGetModelNumber(model);
    } while (rc != RET_ERR_NOT_OPEN && GetTickCount() - start < 20000);
    Check(rc == RET_ERR_NOT_OPEN, "the port unplugged while the listener waits: calls give %d", rc);
    rc = p_Zarqo_msrDisableMSR();
    Check(rc == RET_ERR_NOT_OPEN, "listening ended with the link: the stop gives %d", rc);
  }
  p_Zarqo_Close();
}

/* --- PIN-pad entries with a signed prompt ---------------------------------- */

static PromptSigningKey testKey;

static HANDLE entryArrived;
static volatile LONG entryKind = -1;
static volatile LONG entryMatches;
static const char* entryDigits = "";

/* The result frame of a number entry: STX, length, ACK and the digits typed,
 * check bytes, ETX. Only compared, never printed. */
static void ZARQO_CALL OnEntry(int kind, const unsigned char* data, int length) {
  const int digits = (int)strlen(entryDigits);
  InterlockedExchange(&entryMatches, length == digits + 7 && data[0] == 0x02 && data[3] == 0x06 &&
                                         memcmp(data + 4, entryDigits, (size_t)digits) == 0 &&
                                         data[length - 1] == 0x03);
  InterlockedExchange(&entryKind, kind);
  SetEvent(entryArrived);
}

/* Asks for the digits again if the result does not come, so that a request
 * lost on the way does not fail the run. The simulator refuses a second
 * completion, so a repeated request cannot give two results. */
static int WaitForEntry(const char* digits) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    printf("PIN %s\n", digits);
    if (WaitForSingleObject(entryArrived, 10000) == WAIT_OBJECT_0) return 1;
  }
  return 0;
}

struct SignedEntry {
  const char* name;
  int (*start)(const char* prompt, const PromptSigningKey* key);
  const char* digits;
};

static int StartNumeric(const char* prompt, const PromptSigningKey* key) {
  return p_Zarqo_pinGetNumeric(0, 8, 4, prompt, key);
}
static int StartAmount(const char* prompt, const PromptSigningKey* key) {
  return p_Zarqo_pinGetAmount(8, 1, prompt, key);
}

/* Each entry's prompt is signed by the library with the caller's key; the
 * simulator checks the signature with the public key before it accepts the
 * entry (a bad one is refused with status 0x5504). The library checks each
 * signature first and never sends one that does not verify. */
static void CheckSignedEntries(void) {
  entryArrived = CreateEventA(NULL, FALSE, FALSE, NULL);
  Check(p_Zarqo_pinAddCallBack_Numeric(OnEntry) == 1 && p_Zarqo_pinAddCallBack_Amount(OnEntry) == 1,
        "Numeric and Amount callbacks registered");
  static const struct SignedEntry kEntries[] = {
      {"number entry", StartNumeric, "4711"},
      {"amount entry", StartAmount, "1250"},
  };
  for (size_t i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) {
    const struct SignedEntry* e = &kEntries[i];
    entryDigits = e->digits;
    InterlockedExchange(&entryKind, -1);
    ResetEvent(entryArrived);
    const int rc = e->start("Enter the figure", &testKey);
    Check(rc == 0, "%s with a signed prompt accepted by the terminal: %d", e->name, rc);
    if (rc != 0) continue;
    const int arrived = WaitForEntry(e->digits);
    Check(arrived && entryKind == PinPadEventResult && entryMatches,
          "%s: the result reached its callback whole: kind %ld", e->name, (long)entryKind);
    if (!arrived) p_Zarqo_pinCancelPin();
  }

  /* A damaged private half: its signature would not verify (and would give
     the key away), so the library refuses the entry and sends nothing. */
  PromptSigningKey wrongKey = testKey;
  wrongKey.exponent1[64] ^= 0x5A;
  const int rc = p_Zarqo_pinGetNumeric(0, 8, 4, "Enter the figure", &wrongKey);
  Check(rc == RET_ERR_INVALID_PARAMETER,
        "a prompt with a damaged key is refused before sending: %d", rc);
  if (rc == 0) p_Zarqo_pinCancelPin();

  char version[1024];
  const int after = p_Zarqo_comGetFirmwareVersion(version);
  Check(after == 0, "the link serves commands again after the entries: %d", after);
  SecureZeroMemory(&wrongKey, sizeof wrongKey);
  CloseHandle(entryArrived);
}

/* --- Bad input: what the library refuses, with nothing sent ---------------- */

#define LONG_TEXT_LENGTH 599
static char longText[LONG_TEXT_LENGTH + 1];

/* A text of length characters (up to LONG_TEXT_LENGTH): the tail of one long
 * text, so that the cases share no state. */
static const char* TextOf(size_t length) {
  return longText + LONG_TEXT_LENGTH - length;
}

struct BadInput {
  const char* what;
  int expected;
  int got;
};

/* Null pointers, values out of range and texts too long, each with the
 * result the header documents; the same table runs against both DLLs. */
static void CheckBadInput(void) {
  memset(longText, 'A', LONG_TEXT_LENGTH);
  static const unsigned char kTone[] = {0xB8, 0x0B, 0x64, 0x00};
  unsigned char bytes[1024] = {0x78, 0x46, 0x01};
  int length = 3;
  int minimum = 0;
  char text[1024];
  const struct BadInput cases[] = {
      {"Zarqo_comGetSerialNumber(NULL)", 4, p_Zarqo_comGetSerialNumber(NULL)},
      {"Zarqo_comSetSerialNumber(NULL)", 4, p_Zarqo_comSetSerialNumber(NULL)},
      {"Zarqo_comSetSerialNumber(9 characters)", 4, p_Zarqo_comSetSerialNumber("WINE00004")},
      {"Zarqo_comGetModelNumber(NULL)", 4, p_Zarqo_comGetModelNumber(NULL)},
      {"Zarqo_comSetIdleTimeForSleep(-1)", 4, p_Zarqo_comSetIdleTimeForSleep(-1)},
      {"Zarqo_comSetIdleTimeForSleep(65536)", 4, p_Zarqo_comSetIdleTimeForSleep(65536)},
      {"Zarqo_comGetDateTime(NULL)", 4, p_Zarqo_comGetDateTime(NULL)},
      {"Zarqo_comSetDateTime(11 digits)", 4, p_Zarqo_comSetDateTime("26123123595")},
      {"Zarqo_comSetDateTime(not hex)", 5, p_Zarqo_comSetDateTime("26123123595G")},
      {"Zarqo_comSetDateTime(blanks)", 5, p_Zarqo_comSetDateTime("2612312359  ")},
      {"Zarqo_comDisplayMessage(256 characters)", 5, p_Zarqo_comDisplayMessage(TextOf(256))},
      {"Zarqo_comBeeperControl(0 entries)", 4, p_Zarqo_comBeeperControl(kTone, 0)},
      {"Zarqo_comBeeperControl(128 entries)", 5, p_Zarqo_comBeeperControl(bytes, 128)},
      {"Zarqo_comSetBluetoothAddress(NULL)", 4, p_Zarqo_comSetBluetoothAddress(NULL)},
      {"Zarqo_smartPowerOn(answer NULL)", 4, p_Zarqo_smartPowerOn(NULL, 0, NULL, 0, NULL, &length)},
      {"Zarqo_smartExchangeAPDU(NULL)", 4, p_Zarqo_smartExchangeAPDU(NULL, &length)},
      {"Zarqo_smartExchangeAPDU(3 bytes)", 4, p_Zarqo_smartExchangeAPDU(bytes, &length)},
      {"Zarqo_msrAddCallBack_MSR(NULL)", 0, p_Zarqo_msrAddCallBack_MSR(NULL)},
      {"Zarqo_msrEnableMSR(NULL)", 4, p_Zarqo_msrEnableMSR(NULL)},
      {"Zarqo_msrEnableMSR(256 characters)", 5, p_Zarqo_msrEnableMSR(TextOf(256))},
      {"Zarqo_msrSetMSR_dataFormat(\"2\")", 4, p_Zarqo_msrSetMSR_dataFormat("2")},
      {"Zarqo_pinGetPinLength(NULL, &maximum)", 4, p_Zarqo_pinGetPinLength(NULL, &minimum)},
      {"Zarqo_pinSetPinLength(3, 12)", 4, p_Zarqo_pinSetPinLength(3, 12)},
      {"Zarqo_pinSetPinLength(4, 13)", 4, p_Zarqo_pinSetPinLength(4, 13)},
      {"Zarqo_pinSetPinLength(8, 6)", 4, p_Zarqo_pinSetPinLength(8, 6)},
      {"Zarqo_pinAddCallBack_Numeric(NULL)", 0, p_Zarqo_pinAddCallBack_Numeric(NULL)},
      {"Zarqo_pinGetNumeric(prompt NULL)", 4, p_Zarqo_pinGetNumeric(0, 8, 4, NULL, &testKey)},
      {"Zarqo_pinGetNumeric(key NULL)", 4, p_Zarqo_pinGetNumeric(0, 8, 4, "Enter", NULL)},
      {"Zarqo_pinGetNumeric(245 characters)", 4,
       p_Zarqo_pinGetNumeric(0, 8, 4, TextOf(245), &testKey)},
      {"Zarqo_pinGetAmount(key NULL)", 4, p_Zarqo_pinGetAmount(8, 1, "Enter", NULL)},
      {"Zarqo_pinGetAccount(506 characters)", 5, p_Zarqo_pinGetAccount(20, 12, TextOf(506))},
      {"Zarqo_comDirectIO(NULL)", 4, p_Zarqo_comDirectIO(NULL, &length)},
      {"Zarqo_comErrorCodeScript(12345)", 0, p_Zarqo_comErrorCodeScript(12345, text)},
      {"Zarqo_SetCmdTimeOutDuration(-5)", 0, p_Zarqo_SetCmdTimeOutDuration(-5)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Check(cases[i].got == cases[i].expected, "%s: %d (expected %d)", cases[i].what, cases[i].got,
          cases[i].expected);
  }
  length = 0;
  const int empty = p_Zarqo_comDirectIO(bytes, &length);
  length = 513;
  const int tooLong = p_Zarqo_comDirectIO(bytes, &length);
  Check(empty == 4 && tooLong == 5, "Zarqo_comDirectIO of 0 bytes: %d, of 513 bytes: %d", empty,
        tooLong);
  Check(p_Zarqo_comGetFirmwareVersion(text) == 0, "the session still serves commands");
}

static void OpenCloseCycle(int simulatorPort, int missingPort) {
  OpenSerial(simulatorPort);
  p_Zarqo_Close();
  p_Zarqo_Open(ZARQO_LINK_HID, 1);
  p_Zarqo_Close();
  OpenSerial(missingPort);
  p_Zarqo_Close();
}

/* The process's open handles. Wine's GetProcessHandleCount reports 0, so
 * where it does the handle values are counted instead: every value that
 * GetHandleInformation accepts is an open handle. */
static DWORD CountHandles(const char** how) {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    *how = "GetProcessHandleCount";
    return count;
  }
  *how = "handle census";
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation((HANDLE)value, &flags)) ++count;
  }
  return count;
}

/* Opening and closing, serial and HID, successful or not, leaves no handle
 * behind. One cycle first, so that what the system creates once per process
 * is not counted. */
static void CheckNoHandleLeak(int simulatorPort, int missingPort) {
  OpenCloseCycle(simulatorPort, missingPort);
  const char* how = "";
  const DWORD before = CountHandles(&how);
  for (int i = 0; i < 5; ++i) OpenCloseCycle(simulatorPort, missingPort);
  const DWORD after = CountHandles(&how);
  Check(before > 0 && after <= before,
        "no handle leak over 5 open/close cycles: %lu before, %lu after (%s)",
        (unsigned long)before, (unsigned long)after, how);
}

/* Loads the DLL afresh and resolves the functions; 0 when that fails. */
static int Reload(const char* path) {
  library = LoadLibraryA(path);
  return library != NULL && ResolveUsedFunctions();
}

/* Waits until the DLL has left the process, as it does once no one holds it. */
static int WaitForUnload(const char* path) {
  for (int i = 0; i < 100; ++i) {
    if (GetModuleHandleA(path) == NULL) return 1;
    Sleep(50);
  }
  return 0;
}

/* FreeLibrary while the listener runs must return (the listener keeps the
 * DLL loaded, never a wait inside DllMain); the DLL loaded again is the same
 * session, whose listening can then be switched off; once the listener has
 * ended the DLL goes, and a fresh load works. */
static void CheckUnloadWhileListening(const char* path, int simulatorPort) {
  int ok = Reload(path);
  Check(ok, "LoadLibraryA again");
  const int opened = ok ? OpenSerial(simulatorPort) : 0;
  Check(opened == 1, "Zarqo_Open(1, %d) after reloading: %d", simulatorPort, opened);
  if (opened != 1) return;
  const int on = p_Zarqo_msrEnableMSR("");
  Check(on == 0, "card-swipe listening on before unloading: %d", on);
  const DWORD start = GetTickCount();
  const BOOL freed = FreeLibrary(library);
  const DWORD took = GetTickCount() - start;
  Check(freed != 0 && took < 5000, "FreeLibrary while listening returns: %lu ms",
        (unsigned long)took);

  ok = Reload(path);
  Check(ok, "LoadLibraryA while the listener still runs");
  if (!ok) return;
  const int off = p_Zarqo_msrDisableMSR();
  Check(off == 0, "the same session switches listening off: %d", off);
  p_Zarqo_Close();
  FreeLibrary(library);
  Check(WaitForUnload(path), "the DLL leaves the process once the listener has ended");

  ok = Reload(path);
  Check(ok, "LoadLibraryA after the unload");
  if (!ok) return;
  const int reopened = OpenSerial(simulatorPort);
  Check(reopened == 1, "a fresh session opens: %d", reopened);
  p_Zarqo_Close();
  Check(FreeLibrary(library) != 0, "FreeLibrary of the fresh load");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 4) {
    fprintf(stderr,
            "usage: zarqo_wine_test DLL SIMULATOR_COM MISSING_COM [BUSY_COM [UNPLUG_COM]]\n");
    return 2;
  }
  const int simulatorPort = atoi(argv[2]);
  const int missingPort = atoi(argv[3]);
  const int busyPort = argc > 4 ? atoi(argv[4]) : 0;
  const int unplugPort = argc > 5 ? atoi(argv[5]) : 0;

  library = LoadLibraryA(argv[1]);
  Check(library != NULL, "LoadLibraryA(\"%s\")", argv[1]);
  if (library == NULL) return Finish();
  CheckExportTable();
  if (!ResolveUsedFunctions()) return Finish();
  LoadDiagnose(argv[1]);

  Check(p_Zarqo_SetCmdTimeOutDuration(0) == 0 && p_Zarqo_SetCmdTimeOutDuration(3) == 1,
        "command timeout: 0 refused, 3 stored");
  CheckOpenFailures(missingPort, busyPort);
  CheckPortAlreadyOpen(simulatorPort);

  const int opened = OpenSerial(simulatorPort);
  Check(opened == 1, "Zarqo_Open(1, %d) with the simulator: %d", simulatorPort, opened);
  if (opened == 1) {
    Check(OpenSerial(simulatorPort) == 1, "Zarqo_Open on the open session: 1");
    memcpy(&testKey, kTestKeyRecord, sizeof testKey);
    CheckDeviceCommands();
    CheckSmartCard();
    CheckSwipe();
    CheckListenerWaitsOnThePort(simulatorPort);
    CheckSignedEntries();
    CheckBadInput();
    SecureZeroMemory(&testKey, sizeof testKey);
    Check(p_Zarqo_Close() == 0, "Zarqo_Close after serial: 0");
    Check(p_Zarqo_Close() == 0, "Zarqo_Close again: 0");
    Check(p_Zarqo_comGetModelNumber((char[64]){0}) == RET_ERR_NOT_OPEN,
          "commands after closing: 3");
    CheckNoHandleLeak(simulatorPort, missingPort);
  }
  if (unplugPort > 0) CheckUnplugWhileListening(unplugPort);
  /* With the session closed and listening off nothing of the library runs
   * any more, so it can be unloaded. */
  Check(FreeLibrary(library) != 0, "FreeLibrary after Zarqo_Close");
  CheckUnloadWhileListening(argv[1], simulatorPort);
  return Finish();
}
