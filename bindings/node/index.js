'use strict';
// ZarqoSDK from Node.js: one payment terminal (PIN pad, display, beeper,
// magnetic-stripe reader, smart-card reader) over a serial port or USB HID,
// through the native library loaded with koffi.
const native = require('./lib/native');
const { Terminal, setCommandTimeout } = require('./lib/terminal');
const { ResultCode, StatusWord, ZarqoError, statusText } = require('./lib/errors');
const { SigningKey } = require('./lib/signing-key');
const { MsrEventKind, PinPadEventKind, PinEntry, CardSwipe, PinEntryResult } = require('./lib/messages');
const { ConnectionEvent, serialDevice, hidDevice } = require('./lib/watch');

/** Loads the library from path (by default the installed libZarqoSDK.so.1 or ZarqoSDK.dll). */
function load(path) {
  native.load(path);
}

module.exports = {
  Terminal, SigningKey, ZarqoError, ResultCode, StatusWord, MsrEventKind, PinPadEventKind, PinEntry,
  CardSwipe, PinEntryResult, ConnectionEvent, serialDevice, hidDevice, statusText, setCommandTimeout, load,
  version: require('./package.json').version,
};
