/*
 * ZarqoSDK: drives one payment terminal (PIN pad, display, beeper,
 * magnetic-stripe reader, smart-card reader) over a serial port or USB HID.
 *
 * Every function returns a 32-bit signed integer. The session functions, the
 * callback registrations and Zarqo_comErrorCodeScript return 1 for success and
 * 0 for failure; every other function returns a result code (RET_*), 0 being
 * success, or a status word passed through from the terminal.
 *
 * Threading: call the functions one at a time. Card swipes and PIN-pad results
 * arrive through callbacks on the library's listener thread.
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

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the library itself; any other value is a terminal status word. */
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

/* Link kinds for Zarqo_Open: 1 is serial, any other value is USB HID. */
enum { ZARQO_LINK_HID = 0, ZARQO_LINK_SERIAL = 1 };

/* What the listener thread is waiting for. */
enum ListenerMode {
  ModeIdle = 1000,
  ModeMsr = 1001,
  ModeEncryptedPin = 1002,
  ModeNumeric = 1003,
  ModeAmount = 1004,
  ModeAccount = 1005,
  ModeEncryptedData = 1006
};

/* Kinds of card-swipe message delivered to an MsrCallback. */
enum MsrEventKind {
  MsrEventFramed = 0,   /* STX ... ETX */
  MsrEventTrack1 = 1,   /* 'z' ?? ?? '<' ... */
  MsrEventTrack2 = 2,   /* 'z' ?? ?? '=' ... */
  MsrEventTrack3 = 3,   /* 'z' ?? ?? '>' ... */
  MsrEventOther = 4
};

/* Kinds of PIN-pad message delivered to a PinPadCallback. */
enum PinPadEventKind {
  PinPadEventResult = 0,    /* the entry's result, or any other message */
  PinPadEventCancelKey = 1, /* NAK 0x1900: Cancel pressed on the pad */
  PinPadEventStatus8100 = 2 /* NAK 0x8100 */
};

/*
 * Callbacks run on the listener thread. data points into the listener's
 * receive buffer and is valid only during the call; it carries no NUL.
 */
typedef void (*MsrCallback)(int kind, const unsigned char* data, int length);
typedef void (*PinPadCallback)(int kind, const unsigned char* data, int length);

/*
 * RSA private key with which prompts are signed (1410 bytes). Numbers are
 * unsigned big-endian, left-padded with zeros. bits is in native byte order.
 */
typedef struct PromptSigningKey {
  uint16_t bits;               /* modulus length in bits, 2048 */
  uint8_t modulus[256];        /* n */
  uint8_t unused[512];         /* not read by the library */
  uint8_t prime1[128];         /* p (the larger prime) */
  uint8_t prime2[128];         /* q */
  uint8_t exponent1[128];      /* d mod (p - 1) */
  uint8_t exponent2[128];      /* d mod (q - 1) */
  uint8_t coefficient[128];    /* q^-1 mod p */
} PromptSigningKey;

#ifdef __cplusplus
static_assert(sizeof(PromptSigningKey) == 1410, "PromptSigningKey must be 1410 bytes");
#else
typedef char zarqo_key_size_check[(sizeof(PromptSigningKey) == 1410) ? 1 : -1];
#endif

/* Session */
ZARQO_API int Zarqo_SetCmdTimeOutDuration(int seconds);
ZARQO_API int Zarqo_Open(int linkKind, int comPort);
ZARQO_API int Zarqo_Close(void);

/* Status texts: the buffer must hold 96 bytes. */
ZARQO_API int Zarqo_comErrorCodeScript(int code, char* text);

/* Device information and settings */
ZARQO_API int Zarqo_comGetFirmwareVersion(char* version);
ZARQO_API int Zarqo_comGetSerialNumber(char* serialNumber);
ZARQO_API int Zarqo_comSetSerialNumber(const char* serialNumber);
ZARQO_API int Zarqo_comGetModelNumber(char* modelNumber);
ZARQO_API int Zarqo_comEnterSleepMode(void);
ZARQO_API int Zarqo_comSetIdleTimeForSleep(int idleTime);
ZARQO_API int Zarqo_comGetDateTime(char* dateTime);
ZARQO_API int Zarqo_comSetDateTime(const char* dateTime);
ZARQO_API int Zarqo_comDisplayMessage(const char* message);
ZARQO_API int Zarqo_comBeeperControl(const unsigned char* entries, int entryCount);
ZARQO_API int Zarqo_comRebootDevice(void);
ZARQO_API int Zarqo_comSetBluetoothAddress(const unsigned char* address);

/* Smart-card reader */
ZARQO_API int Zarqo_smartGetICCReaderStatus(unsigned char* status);
ZARQO_API int Zarqo_smartPowerOn(const unsigned char* block1, int length1,
                                 const unsigned char* block2, int length2,
                                 unsigned char* answerToReset, int* answerLength);
ZARQO_API int Zarqo_smartPowerOff(void);
ZARQO_API int Zarqo_smartExchangeAPDU(unsigned char* apdu, int* length);

/* Magnetic-stripe reader */
ZARQO_API int Zarqo_msrAddCallBack_MSR(MsrCallback callback);
ZARQO_API int Zarqo_msrEnableMSR(const char* text);
ZARQO_API int Zarqo_msrDisableMSR(void);
ZARQO_API int Zarqo_msrGetMSR_dataFormat(unsigned char* format);
ZARQO_API int Zarqo_msrSetMSR_dataFormat(const char* format);

/* PIN pad */
ZARQO_API int Zarqo_pinGetPinPadStatus(unsigned char* status);
ZARQO_API int Zarqo_pinGetPinLength(int* minimum, int* maximum);
ZARQO_API int Zarqo_pinSetPinLength(int minimum, int maximum);
ZARQO_API int Zarqo_pinAddCallBack_EncryptedPin(PinPadCallback callback);
ZARQO_API int Zarqo_pinGetEncryptedPin(int pinMode, const char* pan, const char* prompt);
ZARQO_API int Zarqo_pinAddCallBack_Numeric(PinPadCallback callback);
ZARQO_API int Zarqo_pinGetNumeric(int flag, int maximum, int minimum, const char* prompt,
                                  const PromptSigningKey* key);
ZARQO_API int Zarqo_pinAddCallBack_Amount(PinPadCallback callback);
ZARQO_API int Zarqo_pinGetAmount(int maximum, int minimum, const char* prompt,
                                 const PromptSigningKey* key);
ZARQO_API int Zarqo_pinAddCallBack_Account(PinPadCallback callback);
ZARQO_API int Zarqo_pinGetAccount(int maximum, int minimum, const char* prompt);
ZARQO_API int Zarqo_pinAddCallBack_EncryptedData(PinPadCallback callback);
ZARQO_API int Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum, const char* prompt,
                                        const PromptSigningKey* key);
ZARQO_API int Zarqo_pinCancelPin(void);

/* Direct I/O: sends the caller's payload and returns the terminal's whole reply. */
ZARQO_API int Zarqo_comDirectIO(unsigned char* data, int* length);

#ifdef __cplusplus
}
#endif

#endif /* ZARQO_ZARQO_H */
