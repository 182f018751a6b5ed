/*
 * stdcall_caller_test: the 32-bit ZarqoSDK.dll as a caller in another
 * language sees it. VB6 and VBA Declare, Delphi stdcall, .NET P/Invoke on x86
 * know no header: they declare each function by name with its arguments (all
 * 32-bit: int or pointer) and expect __stdcall, the function popping its own
 * arguments. This program does the same: its own declarations, not zarqo.h.
 *
 *   1. Every one of the 40 functions, called by name with the argument count
 *      a caller declares, must take exactly those argument bytes off the
 *      stack. A cdecl function takes none, one declared with another count
 *      takes another number; either unbalances a stdcall caller's stack,
 *      which crashes or silently corrupts its local variables. The session is
 *      closed, so each call returns before it touches its pointers.
 *   2. With the simulator on SIMULATOR_COM, a callback declared __stdcall is
 *      registered and a card swipe reaches it; the listener goes on working.
 *
 * usage: stdcall_caller_test DLL SIMULATOR_COM
 * Prints "SWIPE <hex>" for the runner (as zarqo_wine_test does), one line
 * per check and "N passed, M failed"; exit code 1 on failure.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32) || defined(_WIN64)
#error "stdcall_caller_test is a 32-bit Windows program"
#endif

static int passed;
static int failed;

static void Check(int ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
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

/*
 * int CallCountingPops(FARPROC function, int count, const uint32_t* arguments, int* popped)
 * Pushes count 32-bit arguments right to left, calls function and stores in
 * *popped how many bytes the function took off the stack. The stack pointer
 * is restored afterwards whatever the function did, so a wrong convention is
 * reported instead of crashing this program. Returns the function's result.
 */
int CallCountingPops(FARPROC function, int count, const uint32_t* arguments, int* popped);
__asm__(
    ".text\n"
    ".globl _CallCountingPops\n"
    "_CallCountingPops:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl %esp, %esi\n"     /* the stack pointer to restore */
    "  movl 12(%ebp), %ecx\n" /* count */
    "  movl 16(%ebp), %edx\n" /* arguments */
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  pushl -4(%edx,%ecx,4)\n" /* the last argument first */
    "  decl %ecx\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, %edi\n" /* the stack pointer with the arguments on it */
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %edi, %ecx\n" /* bytes the function popped */
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  movl %esi, %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

/* The 40 functions as a caller declares them: name and argument count. */
struct Declaration {
  const char* name;
  int arguments;
};

static const struct Declaration kDeclarations[] = {
    {"Zarqo_SetCmdTimeOutDuration", 1},
    {"Zarqo_Open", 2},
    {"Zarqo_Close", 0},
    {"Zarqo_comGetFirmwareVersion", 1},
    {"Zarqo_comGetSerialNumber", 1},
    {"Zarqo_comSetSerialNumber", 1},
    {"Zarqo_comGetModelNumber", 1},
    {"Zarqo_comEnterSleepMode", 0},
    {"Zarqo_comSetIdleTimeForSleep", 1},
    {"Zarqo_comGetDateTime", 1},
    {"Zarqo_comSetDateTime", 1},
    {"Zarqo_comDisplayMessage", 1},
    {"Zarqo_comBeeperControl", 2},
    {"Zarqo_comRebootDevice", 0},
    {"Zarqo_comSetBluetoothAddress", 1},
    {"Zarqo_smartGetICCReaderStatus", 1},
    {"Zarqo_smartPowerOn", 6},
    {"Zarqo_smartPowerOff", 0},
    {"Zarqo_smartExchangeAPDU", 2},
    {"Zarqo_msrAddCallBack_MSR", 1},
    {"Zarqo_msrEnableMSR", 1},
    {"Zarqo_msrDisableMSR", 0},
    {"Zarqo_msrGetMSR_dataFormat", 1},
    {"Zarqo_msrSetMSR_dataFormat", 1},
    {"Zarqo_pinGetPinPadStatus", 1},
    {"Zarqo_pinGetPinLength", 2},
    {"Zarqo_pinSetPinLength", 2},
    {"Zarqo_pinAddCallBack_EncryptedPin", 1},
    {"Zarqo_pinGetEncryptedPin", 3},
    {"Zarqo_pinAddCallBack_Numeric", 1},
    {"Zarqo_pinGetNumeric", 5},
    {"Zarqo_pinAddCallBack_Amount", 1},
    {"Zarqo_pinGetAmount", 4},
    {"Zarqo_pinAddCallBack_Account", 1},
    {"Zarqo_pinGetAccount", 3},
    {"Zarqo_pinAddCallBack_EncryptedData", 1},
    {"Zarqo_pinGetEncryptedData", 5},
    {"Zarqo_pinCancelPin", 0},
    {"Zarqo_comErrorCodeScript", 2},
    {"Zarqo_comDirectIO", 2},
};

static HMODULE library;

/* With no session open every function returns before it uses its pointers
 * (Zarqo_comErrorCodeScript writes its text); the arguments are zeros, and a
 * buffer where a pointer goes that a function might write. */
static void CheckEveryFunctionPopsItsArguments(void) {
  static char buffer[1024];
  const uint32_t arguments[6] = {0, 0, 0, 0, 0, 0};
  const uint32_t textArguments[2] = {3, (uint32_t)(uintptr_t)buffer};
  const int count = (int)(sizeof kDeclarations / sizeof kDeclarations[0]);
  for (int i = 0; i < count; ++i) {
    const struct Declaration* d = &kDeclarations[i];
    const FARPROC function = GetProcAddress(library, d->name);
    if (function == NULL) {
      Check(0, "%s resolves", d->name);
      continue;
    }
    const int writesText = strcmp(d->name, "Zarqo_comErrorCodeScript") == 0;
    int popped = -1;
    const int result =
        CallCountingPops(function, d->arguments, writesText ? textArguments : arguments, &popped);
    Check(popped == 4 * d->arguments, "%s(%d arguments) pops %d bytes: %d (result %d)", d->name,
          d->arguments, 4 * d->arguments, popped, result);
  }
  Check(count == 40, "%d functions declared", count);
}

/* --- A __stdcall callback through the DLL's listener ------------------------ */

typedef void(__stdcall* SwipeCallback)(int kind, const unsigned char* data, int length);
typedef int(__stdcall* AddSwipeCallback)(SwipeCallback callback);
typedef int(__stdcall* OpenFunction)(int linkKind, int comPort);
typedef int(__stdcall* NoArguments)(void);
typedef int(__stdcall* TextFunction)(const char* text);
typedef int(__stdcall* TextOutFunction)(char* text);

static const unsigned char kSwipe[] = {'z', 0x00, 0x0C, '=', '5', '5', '5', '5',
                                       '=', '2',  '9',  '1', '2', '1', '0'};
static HANDLE swipeArrived;
static volatile LONG swipeMatches;

static void __stdcall OnSwipe(int kind, const unsigned char* data, int length) {
  InterlockedExchange(&swipeMatches, kind == 2 && length == (int)sizeof kSwipe &&
                                         memcmp(data, kSwipe, sizeof kSwipe) == 0);
  SetEvent(swipeArrived);
}

static int WaitForSwipe(void) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    printf("SWIPE ");
    for (size_t i = 0; i < sizeof kSwipe; ++i) printf("%02X", kSwipe[i]);
    printf("\n");
    if (WaitForSingleObject(swipeArrived, 10000) == WAIT_OBJECT_0) return 1;
  }
  return 0;
}

static void CheckStdcallCallback(int simulatorPort) {
  const OpenFunction open = (OpenFunction)(void (*)(void))GetProcAddress(library, "Zarqo_Open");
  const NoArguments close = (NoArguments)(void (*)(void))GetProcAddress(library, "Zarqo_Close");
  const AddSwipeCallback add =
      (AddSwipeCallback)(void (*)(void))GetProcAddress(library, "Zarqo_msrAddCallBack_MSR");
  const TextFunction enable =
      (TextFunction)(void (*)(void))GetProcAddress(library, "Zarqo_msrEnableMSR");
  const NoArguments disable =
      (NoArguments)(void (*)(void))GetProcAddress(library, "Zarqo_msrDisableMSR");
  const TextOutFunction version =
      (TextOutFunction)(void (*)(void))GetProcAddress(library, "Zarqo_comGetFirmwareVersion");
  if (!open || !close || !add || !enable || !disable || !version) {
    Check(0, "the swipe functions resolve");
    return;
  }
  swipeArrived = CreateEventA(NULL, TRUE, FALSE, NULL);
  const int opened = open(1, simulatorPort);
  Check(opened == 1, "Zarqo_Open(1, %d): %d", simulatorPort, opened);
  if (opened == 1) {
    Check(add(OnSwipe) == 1, "a __stdcall swipe callback registered");
    const int on = enable("");
    Check(on == 0, "card-swipe listening on: %d", on);
    if (on == 0) {
      Check(WaitForSwipe() && swipeMatches, "the swipe reached the __stdcall callback whole");
      Check(disable() == 0, "card-swipe listening off");
    }
    char text[1024];
    const int after = version(text);
    Check(after == 0, "the link serves commands after the callback: %d", after);
  }
  close();
  CloseHandle(swipeArrived);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 3) {
    fprintf(stderr, "usage: stdcall_caller_test DLL SIMULATOR_COM\n");
    return 2;
  }
  library = LoadLibraryA(argv[1]);
  Check(library != NULL, "LoadLibraryA(\"%s\")", argv[1]);
  if (library != NULL) {
    CheckEveryFunctionPopsItsArguments();
    CheckStdcallCallback(atoi(argv[2]));
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
