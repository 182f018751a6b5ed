/*
 * zarqo_wine_test: drives ZarqoSDK.dll the way a Windows application does,
 * through LoadLibraryA and GetProcAddress only, against the terminal
 * simulator on a COM port.
 *
 * usage: zarqo_wine_test DLL SIMULATOR_COM MISSING_COM [BUSY_COM]
 *   SIMULATOR_COM  the port the simulator answers on (a card inserted)
 *   MISSING_COM    a port with no device behind it
 *   BUSY_COM       a port whose device another program holds exclusively
 *
 * When the card-swipe listener is on it prints the line "SWIPE <hex>" and
 * waits for those bytes to arrive through the MSR callback; whoever runs it
 * has the simulator send them (run_wine_tests.sh does). It prints one line
 * per check and then "N passed, M failed"; the exit code is 1 on failure.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarqo/zarqo.h"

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

static HMODULE library;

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
         RESOLVE(Zarqo_msrDisableMSR);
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
 * the session closed (a failed beep would leave it open). */
static void CheckOpenFails(int port, const char* what) {
  const int opened = OpenSerial(port);
  char model[1024];
  const int after = p_Zarqo_comGetModelNumber(model);
  Check(opened == 0 && after == RET_ERR_NOT_OPEN,
        "Zarqo_Open(1, %d) on %s: %d, and the session stays closed: %d", port, what, opened, after);
  p_Zarqo_Close();
}

static void CheckOpenFailures(int missingPort, int busyPort) {
  Check(p_Zarqo_Open(ZARQO_LINK_HID, 1) == 0, "Zarqo_Open(0, 1) over HID finds no terminal: 0");
  p_Zarqo_Close();
  CheckOpenFails(missingPort, "a port without a device");
  if (busyPort > 0) CheckOpenFails(busyPort, "a port another program holds");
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
    CheckOpenFails(port, "a port this process holds");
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

static void OnSwipe(int kind, const unsigned char* data, int length) {
  InterlockedExchange(&swipeMatches,
                      length == (int)sizeof kSwipe && memcmp(data, kSwipe, sizeof kSwipe) == 0);
  InterlockedExchange(&swipeKind, kind);
  SetEvent(swipeArrived);
}

static void AskForSwipe(void) {
  printf("SWIPE ");
  for (size_t i = 0; i < sizeof kSwipe; ++i) printf("%02X", kSwipe[i]);
  printf("\n");
}

/* The swipe is asked for again if it does not come, so that a request lost
 * on the way does not fail the run; each wait is generous. */
static int WaitForSwipe(void) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    AskForSwipe();
    if (WaitForSingleObject(swipeArrived, 10000) == WAIT_OBJECT_0) return 1;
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
    fprintf(stderr, "usage: zarqo_wine_test DLL SIMULATOR_COM MISSING_COM [BUSY_COM]\n");
    return 2;
  }
  const int simulatorPort = atoi(argv[2]);
  const int missingPort = atoi(argv[3]);
  const int busyPort = argc > 4 ? atoi(argv[4]) : 0;

  library = LoadLibraryA(argv[1]);
  Check(library != NULL, "LoadLibraryA(\"%s\")", argv[1]);
  if (library == NULL) return Finish();
  CheckExportTable();
  if (!ResolveUsedFunctions()) return Finish();

  Check(p_Zarqo_SetCmdTimeOutDuration(0) == 0 && p_Zarqo_SetCmdTimeOutDuration(3) == 1,
        "command timeout: 0 refused, 3 stored");
  CheckOpenFailures(missingPort, busyPort);
  CheckPortAlreadyOpen(simulatorPort);

  const int opened = OpenSerial(simulatorPort);
  Check(opened == 1, "Zarqo_Open(1, %d) with the simulator: %d", simulatorPort, opened);
  if (opened == 1) {
    Check(OpenSerial(simulatorPort) == 1, "Zarqo_Open on the open session: 1");
    CheckDeviceCommands();
    CheckSmartCard();
    CheckSwipe();
    Check(p_Zarqo_Close() == 0, "Zarqo_Close after serial: 0");
    Check(p_Zarqo_Close() == 0, "Zarqo_Close again: 0");
    Check(p_Zarqo_comGetModelNumber((char[64]){0}) == RET_ERR_NOT_OPEN,
          "commands after closing: 3");
    CheckNoHandleLeak(simulatorPort, missingPort);
  }
  /* With the session closed and listening off nothing of the library runs
   * any more, so it can be unloaded. */
  Check(FreeLibrary(library) != 0, "FreeLibrary after Zarqo_Close");
  CheckUnloadWhileListening(argv[1], simulatorPort);
  return Finish();
}
