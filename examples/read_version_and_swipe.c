/*
 * Opens the terminal on a COM port, reads its firmware version and waits up
 * to 60 seconds for one card swipe.
 *
 *   read_version_and_swipe_c 3      (COM3)
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zarqo/zarqo.h"

/* The callback runs on the library's listener thread: hand the swipe over. */
static atomic_int swiped = 0;
static unsigned char swipe[1024];
static int swipeLength = 0;
static int swipeKind = 0;

static void ZARQO_CALL OnSwipe(int kind, const unsigned char* data, int length) {
  if (atomic_load(&swiped)) return;
  swipeLength = length < (int)sizeof swipe ? length : (int)sizeof swipe;
  memcpy(swipe, data, (size_t)swipeLength); /* data is valid only during the call */
  swipeKind = kind;
  atomic_store(&swiped, 1);
}

/* Card data is never printed whole: the PAN (the first run of 12 to 19
 * digits) as its first 6 and last 4 digits, nothing else of the track. */
static void PrintMaskedPan(const unsigned char* data, int length) {
  for (int start = 0; start < length; ++start) {
    int end = start;
    while (end < length && data[end] >= '0' && data[end] <= '9') ++end;
    if (end - start >= 12 && end - start <= 19) {
      for (int i = start; i < end; ++i) putchar(i < start + 6 || i >= end - 4 ? data[i] : '*');
      putchar('\n');
      return;
    }
    if (end > start) start = end;
  }
  printf("(no PAN)\n");
}

/* Overwrites the copy of the card data in a way the compiler keeps. */
static void Wipe(unsigned char* bytes, size_t count) {
  volatile unsigned char* p = bytes;
  while (count-- > 0) *p++ = 0;
}

static int Fail(const char* what, int code) {
  char text[96];
  Zarqo_comErrorCodeScript(code, text);
  fprintf(stderr, "%s failed: %d (%s)\n", what, code, text);
  Zarqo_Close();
  return 1;
}

static void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s COM-PORT-NUMBER\n", argv[0]);
    return 2;
  }
  if (Zarqo_Open(ZARQO_LINK_SERIAL, atoi(argv[1])) != 1) {
    fprintf(stderr, "cannot open COM%s\n", argv[1]);
    Zarqo_Close(); /* a terminal that did not answer leaves the port open */
    return 1;
  }

  char version[1024];
  int result = Zarqo_comGetFirmwareVersion(version);
  if (result != RET_DO_SUCCESS) return Fail("Zarqo_comGetFirmwareVersion", result);
  printf("firmware: %s\n", version);

  Zarqo_msrAddCallBack_MSR(OnSwipe);
  result = Zarqo_msrEnableMSR("");
  if (result != RET_DO_SUCCESS) return Fail("Zarqo_msrEnableMSR", result);
  printf("swipe a card...\n");
  fflush(stdout);
  for (int waited = 0; !atomic_load(&swiped) && waited < 60000; waited += 50) SleepMs(50);
  Zarqo_msrDisableMSR();

  if (!atomic_load(&swiped)) {
    printf("no card was swiped\n");
  } else {
    printf("swipe: kind %d, %d bytes, PAN ", swipeKind, swipeLength);
    PrintMaskedPan(swipe, swipeLength);
    Wipe(swipe, sizeof swipe);
  }
  Zarqo_Close();
  return atomic_load(&swiped) ? 0 : 1;
}
