/**
 * @file zarqo.h
 * @brief ZarqoSDK: drives one payment terminal (PIN pad, display, beeper,
 * magnetic-stripe reader, smart-card reader) over a serial port or USB HID.
 *
 * Every function returns a 32-bit signed integer. The session functions, the
 * callback registrations and Zarqo_comErrorCodeScript return 1 for success and
 * 0 for failure; every other function returns a result code (RET_*), 0 being
 * success, or a status word passed through from the terminal.
 *
 * @par Result codes
 * Functions documented as returning a result code first check, in this
 * order: no open session gives ::RET_ERR_NOT_OPEN (3), card-swipe listening
 * gives ::RET_SDK_BUZY_MSR (5), a running PIN-pad entry gives
 * ::RET_SDK_BUZY_PINPAD (6); then their own arguments (::RET_ERR_INVALID_PARAMETER,
 * 4, nothing sent). Then one command goes to the terminal: a command too long
 * to frame gives 5 and nothing is sent, a terminal that does not answer in
 * time gives ::RET_ERR_TIME_OUT (2), a reply too short or of an unexpected
 * kind gives ::RET_ERR_CMD_FAIL (1), and a refusal (NAK) gives the terminal's
 * 16-bit status word (Zarqo_comErrorCodeScript has its text). An ACK is a
 * success whatever follows it. A NAK is never a success: one whose status
 * word reads 0 (15 00 00, 15 00), or too short to carry one, gives 1; a
 * single status byte is too short, except from the smart-card reader, whose
 * calls read 15 6A as 0x6A00. Outputs are written only when the result is 0.
 *
 * @par Threading
 * Call the functions one at a time (the session is process-wide and not
 * locked). Each call runs on the caller's thread and blocks for its one
 * command, at most about 1.05 × the command timeout; the call after one that
 * timed out first waits up to one timeout more for that call's late reply,
 * which it drops, so that it never answers the wrong command. Card swipes
 * and PIN-pad results arrive through callbacks on the library's listener
 * thread; a callback may call the library (for example Zarqo_msrDisableMSR).
 *
 * @par Hand-over between callbacks and the application
 * The link has one user at a time: one command, or one read of the listener.
 * When a callback and the application's thread call at once, the calls count
 * in the order in which they reach the link, and the last one decides whether
 * listening is on:
 * - a start (Zarqo_msrEnableMSR, a PIN-pad entry) holds the link from its
 *   checks until its mode is set;
 * - a stop (Zarqo_msrDisableMSR, Zarqo_pinCancelPin, Zarqo_comDirectIO during
 *   a wait) ends the wait in the library at once, waits only for the one use
 *   of the link under way (a listener read, or a command another thread has
 *   already sent), then sends its own command. It never waits for the
 *   listener thread itself, so it works from inside a callback too, and it
 *   overrides a start that reached the link before it;
 * - from the moment a stop begins until its command is done, a start, and any
 *   other operation that checks for busy, is refused with the stop's busy code
 *   (5 when card-swipe listening is stopped, 6 for a PIN-pad entry), also one
 *   that had passed its checks but reached the link only then; once the stop
 *   is done, a start runs as usual.
 * A call that meets another's command on the link so takes at most its own
 * command's time plus that one's.
 *
 * @par Buffers
 * Output texts and bytes go into buffers the caller owns; no size is passed.
 * A reply payload is at most 1018 bytes, so 1024-byte buffers always suffice.
 */
#ifndef ZARQO_ZARQO_H
#define ZARQO_ZARQO_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ZARQO_BUILDING_LIBRARY)
#define ZARQO_API __declspec(dllexport)
#elif defined(ZARQO_STATIC)
#define ZARQO_API
#else
#define ZARQO_API __declspec(dllimport)
#endif
#else
#define ZARQO_API __attribute__((visibility("default")))
#endif

/*
 * The calling convention of every function and of both callback types:
 * __stdcall on 32-bit Windows, the one 32-bit Windows callers of a DLL like
 * this one declare by default (.NET P/Invoke, VB6 and VBA Declare, Delphi
 * stdcall); the function pops its own arguments. Elsewhere there is one
 * convention and the macro is empty. A callback must be declared with it too:
 *   void ZARQO_CALL OnSwipe(int kind, const unsigned char* data, int length);
 */
#if defined(_WIN32) && !defined(_WIN64)
#define ZARQO_CALL __stdcall
#else
#define ZARQO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes of the library itself; any other value is a terminal status word. */
enum {
  RET_DO_SUCCESS = 0,
  RET_ERR_CMD_FAIL = 1,
  RET_ERR_TIME_OUT = 2,
  RET_ERR_NOT_OPEN = 3,
  RET_ERR_INVALID_PARAMETER = 4,
  RET_SDK_BUZY_MSR = 5,
  RET_SDK_BUZY_PINPAD = 6,
  RET_ERR_OTHER = 7
};

/** Link kinds for Zarqo_Open: 1 is serial, any other value is USB HID. */
enum { ZARQO_LINK_HID = 0, ZARQO_LINK_SERIAL = 1 };

/** What the listener thread is waiting for. */
enum ListenerMode {
  ModeIdle = 1000,
  ModeMsr = 1001,
  ModeEncryptedPin = 1002,
  ModeNumeric = 1003,
  ModeAmount = 1004,
  ModeAccount = 1005,
  ModeEncryptedData = 1006
};

/** Kinds of card-swipe message delivered to an MsrCallback. */
enum MsrEventKind {
  MsrEventFramed = 0, /**< STX ... ETX */
  MsrEventTrack1 = 1, /**< 'z' ?? ?? '<' ... */
  MsrEventTrack2 = 2, /**< 'z' ?? ?? '=' ... */
  MsrEventTrack3 = 3, /**< 'z' ?? ?? '>' ... */
  MsrEventOther = 4
};

/** Kinds of PIN-pad message delivered to a PinPadCallback. */
enum PinPadEventKind {
  PinPadEventResult = 0,    /**< the entry's result, or any other message */
  PinPadEventCancelKey = 1, /**< NAK 0x1900: Cancel pressed on the pad */
  PinPadEventStatus8100 = 2 /**< NAK 0x8100 */
};

/**
 * Callbacks run on the listener thread. data points into the listener's
 * receive buffer and is valid only during the call; it carries no NUL.
 * kind is an ::MsrEventKind or a ::PinPadEventKind; length is 1 to 1024.
 * A card swipe is the bytes of one read as they came; a PIN-pad result is the
 * whole frame (STX, two length bytes, payload, two check bytes, ETX).
 */
typedef void(ZARQO_CALL* MsrCallback)(int kind, const unsigned char* data, int length);
typedef void(ZARQO_CALL* PinPadCallback)(int kind, const unsigned char* data, int length);

/**
 * RSA private key with which prompts are signed (1410 bytes). Numbers are
 * unsigned big-endian, left-padded with zeros. bits is in native byte order.
 * The library only reads it and checks none of it: a record that is not a
 * 2048-bit key with p > q gives a wrong signature (or ::RET_ERR_INVALID_PARAMETER).
 */
typedef struct PromptSigningKey {
  uint16_t bits;        /**< modulus length in bits, 2048 */
  uint8_t modulus[256]; /**< n */
  /**
   * The library reads only the first 256 bytes, and only to check each
   * signature before it is released: when they are not all zero they are
   * taken as the public exponent e (big-endian). Every signature must verify
   * with that e, or with 65537, 3 or 17; so a record that leaves the field
   * zero works for keys with any of those exponents. The last 256 bytes are
   * never read.
   */
  uint8_t unused[512];
  uint8_t prime1[128];      /**< p (the larger prime) */
  uint8_t prime2[128];      /**< q */
  uint8_t exponent1[128];   /**< d mod (p - 1) */
  uint8_t exponent2[128];   /**< d mod (q - 1) */
  uint8_t coefficient[128]; /**< q^-1 mod p */
} PromptSigningKey;

#ifdef __cplusplus
static_assert(sizeof(PromptSigningKey) == 1410, "PromptSigningKey must be 1410 bytes");
#else
typedef char zarqo_key_size_check[(sizeof(PromptSigningKey) == 1410) ? 1 : -1];
#endif

/* Session */
/**
 * Sets how long each command waits for the terminal's reply, from the next
 * command on; also while no session is open.
 * @param seconds 1 or more.
 * @return 1 when stored, 0 when refused (below 1; the timeout is unchanged).
 * @note Zarqo_Open on the serial link sets the timeout back to 3 seconds.
 */
ZARQO_API int ZARQO_CALL Zarqo_SetCmdTimeOutDuration(int seconds);
/**
 * Opens the session: the serial link on COM port comPort (1 to 100, 57600 8N1)
 * when linkKind is ::ZARQO_LINK_SERIAL, otherwise the USB HID terminal; then
 * sends a start-up beep as the connection test.
 * @param linkKind 1 for serial, any other value for USB HID.
 * @param comPort COM port number; recorded but unused for HID.
 * @return 1 when the session is open and the terminal answered; 0 otherwise.
 * On an open session it returns 1 at once and sends nothing. When the link
 * opened but the beep failed it returns 0 and leaves the link open: call
 * Zarqo_Close before trying again.
 */
ZARQO_API int ZARQO_CALL Zarqo_Open(int linkKind, int comPort);
/**
 * Closes the session. Does not stop card-swipe listening or a PIN-pad entry:
 * stop them first (Zarqo_msrDisableMSR, Zarqo_pinCancelPin).
 * @return 1 when a HID link was closed; 0 otherwise (serial, or nothing open).
 */
ZARQO_API int ZARQO_CALL Zarqo_Close(void);

/* Status texts */
/**
 * The fixed English text of a result code or terminal status word. Needs no
 * session and sends nothing.
 * @param code any result code or status word.
 * @param text receives the text and its NUL ("Unknown" for other codes); at
 * least 96 bytes.
 * @return 1 when the code is known, 0 otherwise.
 */
ZARQO_API int ZARQO_CALL Zarqo_comErrorCodeScript(int code, char* text);

/* Device information and settings */
/**
 * Reads the firmware version text.
 * @param version receives the text and its NUL; may be null (the command is
 * still sent and only its result returned).
 * @return a result code (see the file's notes).
 */
ZARQO_API int ZARQO_CALL Zarqo_comGetFirmwareVersion(char* version);
/**
 * Reads the terminal's serial number.
 * @param serialNumber receives the text and its NUL; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comGetSerialNumber(char* serialNumber);
/**
 * Stores a serial number in the terminal.
 * @param serialNumber exactly 10 characters from 0x20 to 0x7F (else 4).
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comSetSerialNumber(const char* serialNumber);
/**
 * Reads the terminal's model number.
 * @param modelNumber receives the text and its NUL; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comGetModelNumber(char* modelNumber);
/**
 * Puts the terminal to sleep. The session stays open.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comEnterSleepMode(void);
/**
 * Sets the idle time after which the terminal sleeps.
 * @param idleTime 0 to 65535, in the terminal's unit (else 4).
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comSetIdleTimeForSleep(int idleTime);
/**
 * Reads the terminal's date and time.
 * @param dateTime receives 12 upper-case hex digits (six bytes in the
 * terminal's encoding) and a NUL: at least 13 bytes; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comGetDateTime(char* dateTime);
/**
 * Sets the terminal's date and time.
 * @param dateTime exactly 12 hex digits, as Zarqo_comGetDateTime gives them
 * (anything else, blanks included, gives 4 with nothing sent).
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comSetDateTime(const char* dateTime);
/**
 * Shows a message on the terminal's display.
 * @param message a text of 0 to 255 bytes (longer gives 5, nothing sent).
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comDisplayMessage(const char* message);
/**
 * Sounds the beeper.
 * @param entries entryCount tone entries of four bytes each (two 16-bit
 * little-endian numbers, passed to the terminal as they stand).
 * @param entryCount 1 to 127 (below 1 gives 4; above 127 gives 5).
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comBeeperControl(const unsigned char* entries, int entryCount);
/**
 * Reboots the terminal. The session is left as it is.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comRebootDevice(void);
/**
 * Sets the terminal's Bluetooth address.
 * @param address six bytes, sent in the order given; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_comSetBluetoothAddress(const unsigned char* address);

/* Smart-card reader */
/**
 * Reads the smart-card reader's status byte (the terminal's own values).
 * @param status receives the byte.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_smartGetICCReaderStatus(unsigned char* status);
/**
 * Powers the card on and returns its answer to reset.
 * @param block1 optional first parameter block (null: neither block is sent).
 * @param length1 its length; below 1 adds nothing.
 * @param block2 optional second block, sent only when block1 is not null.
 * @param length2 its length.
 * @param answerToReset receives the answer to reset (no terminator); null gives 4.
 * @param answerLength receives its length.
 * @return a result code. The two blocks together may have at most 509 bytes.
 */
ZARQO_API int ZARQO_CALL Zarqo_smartPowerOn(const unsigned char* block1, int length1,
                                            const unsigned char* block2, int length2,
                                            unsigned char* answerToReset, int* answerLength);
/**
 * Powers the card off. With no session open it returns 2 (not 3) and sends nothing.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_smartPowerOff(void);
/**
 * Sends one command APDU to the card and returns its response.
 * @param apdu holds the command (4 to 509 bytes) and receives the response;
 * size it for both. Null gives 4.
 * @param length the command's length on entry (below 4 gives 4), the
 * response's on return. Both are untouched on failure.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_smartExchangeAPDU(unsigned char* apdu, int* length);

/* Magnetic-stripe reader */
/**
 * Registers the card-swipe callback, replacing an earlier one; may be called
 * at any time. The slot cannot be emptied again.
 * @param callback called on the listener thread once per message while
 * listening is on.
 * @return 1 when stored, 0 for null (the earlier callback stays).
 */
ZARQO_API int ZARQO_CALL Zarqo_msrAddCallBack_MSR(MsrCallback callback);
/**
 * Switches card-swipe listening on; every message the terminal sends then
 * reaches the MSR callback until Zarqo_msrDisableMSR. Returns once the
 * terminal accepted the command; the listener thread starts then.
 * @param text the text the enable command carries (0 to 255 characters;
 * longer gives 5); null gives 4.
 * @return a result code; with no session open, 2. While listening, other
 * operations return 5.
 */
ZARQO_API int ZARQO_CALL Zarqo_msrEnableMSR(const char* text);
/**
 * Switches card-swipe listening off: clears it in the library at once, waits
 * for the one use of the link under way (never for the listener thread), then
 * tells the terminal. May be called from inside the MSR callback. A start
 * racing it from a callback is refused with 5 (see the hand-over above).
 * @return 0 also when listening was off; 6 during a PIN-pad entry; else the
 * result of the command to the terminal.
 */
ZARQO_API int ZARQO_CALL Zarqo_msrDisableMSR(void);
/**
 * Reads the magnetic-stripe reader's data format byte.
 * @param format receives the byte; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_msrGetMSR_dataFormat(unsigned char* format);
/**
 * Sets the magnetic-stripe reader's data format.
 * @param format a text whose first character is '0' or '1' (else 4).
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_msrSetMSR_dataFormat(const char* format);

/* PIN pad */
/**
 * Reads the PIN pad's status byte (the terminal's own values).
 * @param status receives the byte; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetPinPadStatus(unsigned char* status);
/**
 * Reads the PIN length limits.
 * @param minimum receives the shortest PIN length (0 to 255); null gives 4.
 * @param maximum receives the longest; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetPinLength(int* minimum, int* maximum);
/**
 * Sets the PIN length limits.
 * @param minimum 4 to 12.
 * @param maximum minimum to 12.
 * @return a result code (4 for limits out of range).
 */
ZARQO_API int ZARQO_CALL Zarqo_pinSetPinLength(int minimum, int maximum);
/**
 * Registers the callback of Zarqo_pinGetEncryptedPin, replacing an earlier one.
 * @param callback called once on the listener thread with the entry's result.
 * @return 1 when stored, 0 for null (the earlier callback stays).
 */
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_EncryptedPin(PinPadCallback callback);
/**
 * Starts an encrypted-PIN entry on the PIN pad. Returns once the terminal
 * accepted it; the result arrives through the EncryptedPin callback (register
 * it first: without one the result is dropped and the session stays PIN-busy
 * until Zarqo_pinCancelPin).
 * @param pinMode low 8 bits: 0, 1, 2 (the PAN is sent), 16 or 17.
 * @param pan for PIN modes 0 to 2 exactly 16 characters; otherwise unused.
 * @param prompt 0 to 255 characters (longer gives 5); null gives 4.
 * @return a result code; while the entry runs other operations return 6.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetEncryptedPin(int pinMode, const char* pan, const char* prompt);
/**
 * Registers the callback of Zarqo_pinGetNumeric, replacing an earlier one.
 * @param callback called once on the listener thread with the entry's result.
 * @return 1 when stored, 0 for null (the earlier callback stays).
 */
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Numeric(PinPadCallback callback);
/**
 * Starts a numeric entry with a prompt signed by key. Returns once the
 * terminal accepted it; the result arrives through the Numeric callback.
 * @param flag low 8 bits: 0 or 1, passed to the terminal.
 * @param maximum low 8 bits: at most 16.
 * @param minimum low 8 bits: 1 to maximum.
 * @param prompt 0 to 244 characters (longer gives 4); null gives 4.
 * @param key the signing key record; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetNumeric(int flag, int maximum, int minimum, const char* prompt,
                                             const PromptSigningKey* key);
/**
 * Registers the callback of Zarqo_pinGetAmount, replacing an earlier one.
 * @param callback called once on the listener thread with the entry's result.
 * @return 1 when stored, 0 for null (the earlier callback stays).
 */
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Amount(PinPadCallback callback);
/**
 * Starts an amount entry with a prompt signed by key. Returns once the
 * terminal accepted it; the result arrives through the Amount callback.
 * @param maximum low 8 bits: at most 15.
 * @param minimum low 8 bits: 0 to maximum.
 * @param prompt 0 to 244 characters (longer gives 4); null gives 4.
 * @param key the signing key record; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetAmount(int maximum, int minimum, const char* prompt,
                                            const PromptSigningKey* key);
/**
 * Registers the callback of Zarqo_pinGetAccount, replacing an earlier one.
 * @param callback called once on the listener thread with the entry's result.
 * @return 1 when stored, 0 for null (the earlier callback stays).
 */
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_Account(PinPadCallback callback);
/**
 * Starts an account-number entry (the prompt is sent unsigned). Returns once
 * the terminal accepted it; the result arrives through the Account callback.
 * @param maximum low 8 bits: at most 20.
 * @param minimum low 8 bits: 12 to maximum.
 * @param prompt 0 to 505 characters (longer gives 5); null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetAccount(int maximum, int minimum, const char* prompt);
/**
 * Registers the callback of Zarqo_pinGetEncryptedData, replacing an earlier one.
 * @param callback called once on the listener thread with the entry's result.
 * @return 1 when stored, 0 for null (the earlier callback stays).
 */
ZARQO_API int ZARQO_CALL Zarqo_pinAddCallBack_EncryptedData(PinPadCallback callback);
/**
 * Starts an encrypted-data entry with a prompt signed by key. Returns once
 * the terminal accepted it; the result arrives through the EncryptedData
 * callback.
 * @param flag low 8 bits: 0 or 1, passed to the terminal.
 * @param maximum low 8 bits: at most 16.
 * @param minimum low 8 bits: 1 to maximum.
 * @param prompt 0 to 244 characters (longer gives 4); null gives 4.
 * @param key the signing key record; null gives 4.
 * @return a result code.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum,
                                                   const char* prompt, const PromptSigningKey* key);
/**
 * Cancels a running PIN-pad entry: ends it in the library at once, waits for
 * the one use of the link under way (never for the listener thread), then
 * sends the terminal its cancel command. An entry racing it from a callback
 * is refused with 6, or, when it reached the link first, cancelled too.
 * @return 0 also when no entry runs (nothing sent) and when the terminal
 * answers "entry ended by the cancel command" (0x1800); 5 during card-swipe
 * listening; else the result of the cancel command.
 */
ZARQO_API int ZARQO_CALL Zarqo_pinCancelPin(void);

/* Direct I/O */
/**
 * Sends a payload of the caller's making (protocol byte, task id, command,
 * parameters) and returns the terminal's whole reply payload. Unlike every
 * other operation it runs during card-swipe listening or a PIN-pad entry: it
 * ends every such wait in the library at once, before it waits for the link
 * (the terminal is not told), and also a wait a callback started before it
 * reached the link.
 * @param data the payload (up to 512 bytes; more gives 5) on entry; the reply
 * payload, ACK byte included, on return; size it for both (1018 bytes hold
 * any reply). Null gives 4.
 * @param length bytes to send on entry (below 1 gives 4); reply bytes on
 * return.
 * @return 0 on ACK; the status word of a NAK of three bytes or more (length
 * then 0) unless it reads 0; 1 for any other reply, such a NAK included,
 * which is then in data with its length.
 */
ZARQO_API int ZARQO_CALL Zarqo_comDirectIO(unsigned char* data, int* length);

#ifdef __cplusplus
}
#endif

#endif /* ZARQO_ZARQO_H */
