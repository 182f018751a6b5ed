/**
 * @file zarqo_diagnose.h
 * @brief ZarqoDiagnose: why Zarqo_Open failed, in a sentence for a person.
 *
 * Zarqo_Open only says that it failed (it returns 0). This companion library,
 * `libZarqoDiagnose.so.1` on Linux and `ZarqoDiagnose.dll` on Windows, shipped
 * beside ZarqoSDK, looks at the port from outside the library after a failed
 * open and tells the cause: the CLI, the C++ layer (zarqo.hpp) and every
 * binding use it, so they all say the same. It is a library of its own
 * because ZarqoSDK exports exactly the functions of zarqo.h.
 *
 * Causes told over serial on Linux: nothing linked as the COM port, a link
 * whose target is gone, no permission (with the owner, group and mode, and
 * the group to join), held by another process (with its id and name when it
 * can be seen), not a serial port, no answer from the terminal within the
 * open. Over USB HID on Linux: no hidraw device with the terminal's vendor
 * and product id, no permission to open it (with the group to join). On
 * Windows: no such COM port, access denied or in use by another program, no
 * answer; a USB HID open gives no description there.
 *
 * The function uses the C calling convention on every platform, also on
 * 32-bit Windows, where ZarqoSDK's own functions are __stdcall.
 */
#ifndef ZARQO_ZARQO_DIAGNOSE_H
#define ZARQO_ZARQO_DIAGNOSE_H

#if defined(_WIN32)
#if defined(ZARQO_BUILDING_DIAGNOSE)
#define ZARQO_DIAGNOSE_API __declspec(dllexport)
#else
#define ZARQO_DIAGNOSE_API __declspec(dllimport)
#endif
#define ZARQO_DIAGNOSE_CALL __cdecl
#else
#define ZARQO_DIAGNOSE_API __attribute__((visibility("default")))
#define ZARQO_DIAGNOSE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Why Zarqo_Open(link, port) failed, as UTF-8 text.
 *
 * Call it right after the failed open, before anything changes at the port:
 * it opens the device the way the library does (and closes it again) and
 * looks at who holds it.
 *
 * @param link         the first argument given to Zarqo_Open: 1 for a serial
 *                     port, anything else for USB HID.
 * @param port         the COM port number given to Zarqo_Open (1 to 100).
 * @param open_seconds how long the failed Zarqo_Open took, in seconds: 8 or
 *                     more means the terminal did not answer its start-up
 *                     beeps when nothing else stands out.
 * @param text         receives the description, always NUL-terminated when
 *                     size is 1 or more, cut short to size - 1 bytes when
 *                     longer; may be NULL when size is 0.
 * @param size         the number of bytes text has room for. Never more is
 *                     written; 0 (or less) writes nothing.
 * @return the length in bytes of the whole description without its NUL
 *         (as snprintf counts it: a result of size or more means text was
 *         cut short; call again with result + 1 bytes), 0 when nothing
 *         stands out (a link kind without causes, or a port that now opens).
 *
 * Thread-safe; it allocates, reads /proc and /sys (Linux) and may take a few
 * milliseconds: it is meant for the failure path, not for each call.
 */
ZARQO_DIAGNOSE_API int ZARQO_DIAGNOSE_CALL zarqo_describe_open_failure(int link, int port,
                                                                       double open_seconds,
                                                                       char* text, int size);

#ifdef __cplusplus
}
#endif

#endif /* ZARQO_ZARQO_DIAGNOSE_H */
