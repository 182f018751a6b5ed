// ZARQO_TEST_ASAN is defined in builds with the address sanitizer, which
// moves frames off the stack that the residue scans read.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARQO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZARQO_TEST_ASAN)
#define ZARQO_TEST_ASAN 1
#endif
