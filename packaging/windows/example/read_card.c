/*
 * Opens the terminal on COM port n, reads its firmware version, asks for a
 * card on its display and waits up to 60 seconds for one swipe.
 *
 *   read_card 3        (COM3)
 *
 * Visual C++ (a Developer Command Prompt of the DLL's bitness), from the
 * archive's top folder:
 *
 *   cl /W4 /I include example\read_card.c x64\ZarqoSDK.lib
 *   cl /W4 /I include example\read_card.c x86\ZarqoSDK.lib
 *
 * mingw-w64:
 *
 *   x86_64-w64-mingw32-gcc -Wall -I include example/read_card.c x64/ZarqoSDK.lib -o read_card.exe
 *   i686-w64-mingw32-gcc -Wall -I include example/read_card.c x86/ZarqoSDK.lib -o read_card.exe
 *
 * Then put the ZarqoSDK.dll of the same folder beside read_card.exe.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "zarqo/zarqo.h"

/* Set by the callback, which runs on the library's listener thread. */
static volatile LONG swiped = 0;
static int swipeKind = 0;
static int swipeLength = 0;

/* ZARQO_CALL: __stdcall in the 32-bit DLL. data is valid only during the
 * call, and it is card data: this program keeps only its kind and length. */
static void ZARQO_CALL OnSwipe(int kind, const unsigned char* data, int length) {
  (void)data;
  if (InterlockedCompareExchange(&swiped, 0, 0)) return;
  swipeKind = kind;
  swipeLength = length;
  InterlockedExchange(&swiped, 1);
}

static int Fail(const char* what, int code) {
  char text[128];
  Zarqo_comErrorCodeScript(code, text);
  fprintf(stderr, "%s failed: %d (%s)\n", what, code, text);
  return 1;
}

/* Everything between open and close; 0 when a card was swiped. */
static int ReadCard(void) {
  char version[1024];
  int result;
  int waited;

  result = Zarqo_comGetFirmwareVersion(version);
  if (result != RET_DO_SUCCESS) return Fail("firmware version", result);
  printf("firmware: %s\n", version);
  result = Zarqo_comDisplayMessage("Swipe a card");
  if (result != RET_DO_SUCCESS) return Fail("display", result);

  Zarqo_msrAddCallBack_MSR(OnSwipe);
  result = Zarqo_msrEnableMSR("");
  if (result != RET_DO_SUCCESS) return Fail("card-swipe listening", result);
  printf("swipe a card...\n");
  fflush(stdout);
  for (waited = 0; waited < 60000 && !InterlockedCompareExchange(&swiped, 0, 0); waited += 100) {
    Sleep(100);
  }
  Zarqo_msrDisableMSR();
  if (!swiped) {
    printf("no card was swiped\n");
    return 1;
  }
  printf("swipe of kind %d, %d bytes\n", swipeKind, swipeLength);
  return 0;
}

int main(int argc, char** argv) {
  int port;
  int status;

  if (argc != 2 || (port = atoi(argv[1])) < 1 || port > 100) {
    fprintf(stderr, "usage: read_card COM-PORT-NUMBER (1 to 100)\n");
    return 2;
  }
  if (Zarqo_Open(ZARQO_LINK_SERIAL, port) != 1) {
    fprintf(stderr, "cannot open the terminal on COM%d\n", port);
    return 1;
  }
  status = ReadCard();
  Zarqo_Close();
  return status;
}
