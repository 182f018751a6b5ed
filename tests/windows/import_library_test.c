/*
 * import_library_test: calls ZarqoSDK.dll through its import library
 * (libZarqoSDK.dll.a) and zarqo.h, the way an application linked against the
 * DLL does, and passes a callback declared ZARQO_CALL. No terminal is needed:
 * every call here answers without one.
 *
 * One source for two linkers: mingw-w64 builds it as an ordinary program
 * (main); run_wine_tests.sh also compiles it the way Visual C++ does
 * (clang --target=<arch>-pc-windows-msvc, linked by lld-link with entry point
 * Start and no C runtime), so that it uses nothing of the C runtime or of the
 * Windows SDK headers: the three kernel32 functions it needs are declared
 * here. Prints one line per check and "N passed, M failed"; exit code 1 on
 * failure.
 */
#include "zarqo/zarqo.h"

#define STD_OUTPUT_HANDLE_ID ((unsigned long)-11)
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long handleId);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int exitCode);

static int passed;
static int failed;

static int TextLength(const char* text) {
  int length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

static int SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

static void Print(const char* text) {
  unsigned long written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE_ID), text, (unsigned long)TextLength(text), &written, 0);
}

static void PrintNumber(int value) {
  char digits[12];
  int at = (int)sizeof digits - 1;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0 && at > 0);
  Print(digits + at);
}

static void Check(int ok, const char* what) {
  Print(ok ? "ok   " : "FAIL ");
  Print(what);
  Print("\n");
  if (ok) {
    ++passed;
  } else {
    ++failed;
  }
}

static void ZARQO_CALL OnSwipe(int kind, const unsigned char* data, int length) {
  (void)kind;
  (void)data;
  (void)length;
}

int Start(void) {
  char text[128];
  Check(Zarqo_SetCmdTimeOutDuration(0) == 0 && Zarqo_SetCmdTimeOutDuration(3) == 1,
        "Zarqo_SetCmdTimeOutDuration: 0 refused, 3 stored");
  Check(Zarqo_comErrorCodeScript(RET_ERR_NOT_OPEN, text) == 1 && TextLength(text) > 0,
        "Zarqo_comErrorCodeScript(3) gives a text");
  Check(Zarqo_comErrorCodeScript(12345, text) == 0 && SameText(text, "Unknown"),
        "Zarqo_comErrorCodeScript(12345): 0, \"Unknown\"");
  Check(Zarqo_msrAddCallBack_MSR(OnSwipe) == 1, "Zarqo_msrAddCallBack_MSR takes the callback");
  Check(Zarqo_pinAddCallBack_Numeric(OnSwipe) == 1,
        "Zarqo_pinAddCallBack_Numeric takes the callback");
  Check(Zarqo_Open(ZARQO_LINK_SERIAL, 0) == 0, "Zarqo_Open(1, 0) refused: 0");
  Check(Zarqo_comGetModelNumber(text) == RET_ERR_NOT_OPEN, "Zarqo_comGetModelNumber: 3");
  Check(Zarqo_pinSetPinLength(4, 12) == RET_ERR_NOT_OPEN, "Zarqo_pinSetPinLength(4, 12): 3");
  Check(Zarqo_smartPowerOff() == RET_ERR_TIME_OUT, "Zarqo_smartPowerOff without a session: 2");
  Check(Zarqo_Close() == 0, "Zarqo_Close: 0");
  PrintNumber(passed);
  Print(" passed, ");
  PrintNumber(failed);
  Print(" failed\n");
  ExitProcess(failed == 0 ? 0 : 1);
  return 0;
}

#ifndef ZARQO_NO_C_RUNTIME
int main(void) {
  return Start();
}
#endif
