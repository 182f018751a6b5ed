/*
 * Compiled, not run, by run_wine_tests.sh for 32-bit Windows, as C and as
 * C++: registering callbacks declared with ZARQO_CALL compiles clean, and
 * with ZARQO_TEST_CALLBACK_WITHOUT_CONVENTION (callbacks declared as plain
 * functions, which the 32-bit library would call with the wrong convention)
 * the compiler must object: an incompatible pointer type in C, an error in
 * C++.
 */
#include "zarqo/zarqo.h"

#ifdef ZARQO_TEST_CALLBACK_WITHOUT_CONVENTION
#define CALLBACK_CONVENTION
#else
#define CALLBACK_CONVENTION ZARQO_CALL
#endif

static void CALLBACK_CONVENTION OnSwipe(int kind, const unsigned char* data, int length) {
  (void)kind;
  (void)data;
  (void)length;
}

static void CALLBACK_CONVENTION OnEntry(int kind, const unsigned char* data, int length) {
  (void)kind;
  (void)data;
  (void)length;
}

int RegisterCallbacks(void) {
  return Zarqo_msrAddCallBack_MSR(OnSwipe) + Zarqo_pinAddCallBack_Numeric(OnEntry);
}
