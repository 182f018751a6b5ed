'use strict';
const native = require('./native');

/** The library's own result codes; any other code is a status word of the terminal. */
const ResultCode = Object.freeze({
  SUCCESS: 0,
  COMMAND_FAILED: 1,
  TIME_OUT: 2,
  NOT_OPEN: 3,
  INVALID_PARAMETER: 4,
  BUSY_MSR: 5,
  BUSY_PIN_PAD: 6,
  OTHER: 7,
});

/** Status words the terminal sends that callers commonly test for. */
const StatusWord = Object.freeze({
  CANCEL_COMMAND: 0x1800,
  CANCEL_KEY: 0x1900,
  VALIDATE_AUTHENTICATION_CODE_ERROR: 0x5504,
  DEVICE_BUSY: 0x7400,
});

// The text needs no session and sends nothing: a plain call on the main
// thread, which it never blocks.
function statusText(code) {
  if (!Number.isInteger(code)) throw new TypeError('code must be an integer');
  const library = native.load();
  const text = new native.NativeBuffer(native.STATUS_TEXT_CAPACITY);
  try {
    library.Zarqo_comErrorCodeScript(code, text.pointer);
    return latin1BeforeNul(text.read(0, native.STATUS_TEXT_CAPACITY));
  } finally {
    text.free();
  }
}

function latin1BeforeNul(bytes) {
  const end = bytes.indexOf(0);
  return bytes.toString('latin1', 0, end < 0 ? bytes.length : end);
}

// Codes of the library in decimal, status words as the terminal's manuals
// write them.
function describe(code, text) {
  const number = code > ResultCode.OTHER
    ? '0x' + code.toString(16).toUpperCase().padStart(4, '0') : String(code);
  return `${number} (${text})`;
}

/**
 * A call that the library or the terminal refused: code (the library's
 * result code or the terminal's status word), statusText, operation.
 */
class ZarqoError extends Error {
  constructor(code, operation, detail, reply) {
    const text = statusText(code);
    super(`${operation} failed: ${detail !== undefined ? detail : describe(code, text)}`);
    this.name = 'ZarqoError';
    this.code = code;
    this.operation = operation;
    this.statusText = text;
    this.reply = reply || null;
    this.openFailureCause = null;
  }
}

module.exports = { ResultCode, StatusWord, ZarqoError, statusText, describe, latin1BeforeNul };
