'use strict';
// Loading the ZarqoSDK library with koffi and the prototypes of its 40
// functions. Every pointer the library writes through or reads card data or
// key bytes from is native memory of this binding's own (koffi.alloc),
// sized by it and cleared after use: never a JS buffer that koffi might copy
// into memory it frees without clearing.

const path = require('node:path');
const koffi = require('koffi');

// On 32-bit Windows the functions and callbacks are __stdcall (ZARQO_CALL in
// zarqo.h); elsewhere there is one convention.
const CALL = process.platform === 'win32' && process.arch === 'ia32' ? '__stdcall ' : '';

const INSTALLED_NAMES = {
  win32: ['ZarqoSDK.dll'],
  darwin: ['libZarqoSDK.1.dylib', 'libZarqoSDK.dylib'],
};

// A reply payload is at most 1018 bytes; a status text at most 96.
const REPLY_CAPACITY = 1024;
const STATUS_TEXT_CAPACITY = 128;

const MessageCallback = koffi.proto(
  `void ${CALL}ZarqoMessage(int kind, const uint8_t *data, int length)`);

const PROTOTYPES = [
  'int Zarqo_SetCmdTimeOutDuration(int seconds)',
  'int Zarqo_Open(int linkKind, int comPort)',
  'int Zarqo_Close()',
  'int Zarqo_comErrorCodeScript(int code, uint8_t *text)',
  'int Zarqo_comGetFirmwareVersion(uint8_t *version)',
  'int Zarqo_comGetSerialNumber(uint8_t *serialNumber)',
  'int Zarqo_comSetSerialNumber(const uint8_t *serialNumber)',
  'int Zarqo_comGetModelNumber(uint8_t *modelNumber)',
  'int Zarqo_comEnterSleepMode()',
  'int Zarqo_comSetIdleTimeForSleep(int idleTime)',
  'int Zarqo_comGetDateTime(uint8_t *dateTime)',
  'int Zarqo_comSetDateTime(const uint8_t *dateTime)',
  'int Zarqo_comDisplayMessage(const uint8_t *message)',
  'int Zarqo_comBeeperControl(const uint8_t *entries, int entryCount)',
  'int Zarqo_comRebootDevice()',
  'int Zarqo_comSetBluetoothAddress(const uint8_t *address)',
  'int Zarqo_smartGetICCReaderStatus(uint8_t *status)',
  'int Zarqo_smartPowerOn(const uint8_t *block1, int length1, const uint8_t *block2, int length2, ' +
    'uint8_t *answerToReset, _Out_ int *answerLength)',
  'int Zarqo_smartPowerOff()',
  'int Zarqo_smartExchangeAPDU(uint8_t *apdu, _Inout_ int *length)',
  'int Zarqo_msrAddCallBack_MSR(ZarqoMessage *callback)',
  'int Zarqo_msrEnableMSR(const uint8_t *text)',
  'int Zarqo_msrDisableMSR()',
  'int Zarqo_msrGetMSR_dataFormat(uint8_t *format)',
  'int Zarqo_msrSetMSR_dataFormat(const uint8_t *format)',
  'int Zarqo_pinGetPinPadStatus(uint8_t *status)',
  'int Zarqo_pinGetPinLength(_Out_ int *minimum, _Out_ int *maximum)',
  'int Zarqo_pinSetPinLength(int minimum, int maximum)',
  'int Zarqo_pinAddCallBack_EncryptedPin(ZarqoMessage *callback)',
  'int Zarqo_pinGetEncryptedPin(int pinMode, const uint8_t *pan, const uint8_t *prompt)',
  'int Zarqo_pinAddCallBack_Numeric(ZarqoMessage *callback)',
  'int Zarqo_pinGetNumeric(int flag, int maximum, int minimum, const uint8_t *prompt, const uint8_t *key)',
  'int Zarqo_pinAddCallBack_Amount(ZarqoMessage *callback)',
  'int Zarqo_pinGetAmount(int maximum, int minimum, const uint8_t *prompt, const uint8_t *key)',
  'int Zarqo_pinAddCallBack_Account(ZarqoMessage *callback)',
  'int Zarqo_pinGetAccount(int maximum, int minimum, const uint8_t *prompt)',
  'int Zarqo_pinAddCallBack_EncryptedData(ZarqoMessage *callback)',
  'int Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum, const uint8_t *prompt, ' +
    'const uint8_t *key)',
  'int Zarqo_pinCancelPin()',
  'int Zarqo_comDirectIO(uint8_t *data, _Inout_ int *length)',
];

let loaded = null;

function candidates(path) {
  if (path) return [path];
  // The runtime package's name (libzarqosdk1 installs libZarqoSDK.so.1),
  // found where the dynamic loader looks (LD_LIBRARY_PATH for an install tree).
  return INSTALLED_NAMES[process.platform] || ['libZarqoSDK.so.1'];
}

// The library, loaded once per process (its session is process-wide): the
// file path names, else the installed library where the system's loader
// finds it.
function load(path) {
  if (loaded) {
    if (path && path !== loaded.path) {
      throw new Error(`libZarqoSDK is already loaded from ${loaded.path}`);
    }
    return loaded;
  }
  const errors = [];
  for (const candidate of candidates(path)) {
    let library;
    try {
      library = koffi.load(candidate);
    } catch (error) {
      errors.push(error.message);
      continue;
    }
    const functions = { path: candidate };
    for (const prototype of PROTOTYPES) {
      const fn = library.func(prototype.replace(/^int /, `int ${CALL}`));
      functions[prototype.match(/^int (\w+)/)[1]] = fn;
    }
    loaded = functions;
    return loaded;
  }
  throw new Error(`cannot load the ZarqoSDK library (${errors.join('; ')})`);
}

// Native memory that never moves, read and written by copy (koffi.view's
// external buffers are refused by some runtimes, Electron among them).
class NativeBuffer {
  constructor(size) {
    this.size = size;
    this.pointer = koffi.alloc('uint8_t', size);
    this.clear();
  }

  write(offset, bytes) {
    if (bytes.length > 0) koffi.encode(this.pointer, offset, koffi.array('uint8_t', bytes.length), bytes);
  }

  read(offset, length) {
    if (length <= 0) return Buffer.alloc(0);
    return Buffer.from(koffi.decode(this.pointer, offset, koffi.array('uint8_t', length, 'Typed')));
  }

  clear() {
    koffi.encode(this.pointer, 0, koffi.array('uint8_t', this.size), new Uint8Array(this.size));
  }

  free() {
    this.clear();
    koffi.free(this.pointer);
    this.pointer = null;
  }
}

// ZarqoDiagnose, the companion library that tells why an open failed: where
// ZarqoSDK came from (they ship side by side), else the system's. Loaded
// once; null when it is not there (a failed open then says less).
const DIAGNOSE_NAMES = { win32: ['ZarqoDiagnose.dll'] };
let diagnose;
function loadDiagnose() {
  if (diagnose !== undefined) return diagnose;
  diagnose = null;
  const names = DIAGNOSE_NAMES[process.platform] || ['libZarqoDiagnose.so.1', 'libZarqoDiagnose.so'];
  const folder = loaded && path.isAbsolute(loaded.path) ? path.dirname(loaded.path) : null;
  const candidates = folder ? names.map((name) => path.join(folder, name)) : [];
  candidates.push(names[0]);
  for (const candidate of candidates) {
    try {
      const library = koffi.load(candidate);
      // The C calling convention on every platform, 32-bit Windows too.
      diagnose = library.func('int zarqo_describe_open_failure(int link, int port, ' +
                              'double open_seconds, _Out_ uint8_t *text, int size)');
      break;
    } catch {
      // the next candidate
    }
  }
  return diagnose;
}

function decodeMessage(data, length) {
  if (!data || length <= 0) return Buffer.alloc(0);
  const count = Math.min(length, REPLY_CAPACITY);
  return Buffer.from(koffi.decode(data, koffi.array('uint8_t', count, 'Typed')));
}

function registerCallback(fn) {
  return koffi.register(fn, koffi.pointer(MessageCallback));
}

module.exports = {
  load, loadDiagnose, NativeBuffer, decodeMessage, registerCallback, REPLY_CAPACITY, STATUS_TEXT_CAPACITY,
};
