'use strict';
// Whether the terminal is there, as the operating system lists it; nothing
// is opened, so looking never disturbs the library's link.
//
// - serial: the COM port's device path (the library build's format with the
//   port number, /dev/zarqo/COM3) resolves to a character device; where it
//   is: the path it resolves to;
// - HID: some <sysfs>/class/hidraw/hidrawN/device/uevent names the
//   terminal's vendor and product id; where it is: /dev/hidrawN, the lowest N.
const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_COM_DEVICE_FORMAT = '/dev/zarqo/COM%d';
const DEFAULT_VENDOR_ID = 0x1d5f;
const DEFAULT_PRODUCT_ID = 0x0100;
const WINDOWS = process.platform === 'win32';
const HID_ID = /^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)\s*$/m;

/** Where the COM port's path leads when that is a character device; '' otherwise. */
function serialDevice(comPath) {
  if (WINDOWS) return comPath; // not asked on Windows: the calls tell
  try {
    if (!fs.statSync(comPath).isCharacterDevice()) return '';
    return fs.realpathSync(comPath);
  } catch {
    return '';
  }
}

/** The node of the lowest-numbered hidraw device with these ids; '' when none is there. */
function hidDevice(vendorId = DEFAULT_VENDOR_ID, productId = DEFAULT_PRODUCT_ID, sysfsRoot = '/sys') {
  if (WINDOWS) return 'USB HID';
  const classDir = path.join(sysfsRoot, 'class', 'hidraw');
  let names;
  try {
    names = fs.readdirSync(classDir);
  } catch {
    return '';
  }
  const numbers = names.filter((name) => /^hidraw[0-9]{1,9}$/.test(name))
    .map((name) => Number(name.slice(6))).sort((a, b) => a - b);
  for (const number of numbers) {
    let match;
    try {
      match = HID_ID.exec(fs.readFileSync(path.join(classDir, `hidraw${number}`, 'device', 'uevent'), 'latin1'));
    } catch {
      continue;
    }
    if (match && parseInt(match[2], 16) === vendorId && parseInt(match[3], 16) === productId) {
      return `/dev/hidraw${number}`;
    }
  }
  return '';
}

/** The COM port's device path: the format's %d replaced by the port number. */
function comDevicePath(format, comPort) {
  if (typeof format !== 'string' || !format.includes('%d')) {
    throw new TypeError(`comDeviceFormat must be a string with a %d, not ${format}`);
  }
  return format.replace('%d', String(comPort));
}

/**
 * One change of the connection. state: 'gone' or 'back'; cause: 'removed'
 * or 'link-closed' (gone), 'present' or 'reopened' (back); where: gone,
 * where the terminal was, back, where it is now; listeningEnded: swipe
 * listening was on and ended with the link (reopen() turns it on again);
 * entryEnded: the PIN-pad entry that was running and ended without a
 * result (a PinEntry), or null; it is not restarted.
 */
class ConnectionEvent {
  constructor(state, cause, where, listeningEnded = false, entryEnded = null) {
    this.state = state;
    this.cause = cause;
    this.where = where;
    this.listeningEnded = listeningEnded;
    this.entryEnded = entryEnded;
    Object.freeze(this);
  }
}

module.exports = {
  DEFAULT_COM_DEVICE_FORMAT, DEFAULT_VENDOR_ID, DEFAULT_PRODUCT_ID, serialDevice, hidDevice, comDevicePath,
  ConnectionEvent,
};
