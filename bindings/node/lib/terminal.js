'use strict';
const { EventEmitter, on } = require('node:events');
const koffi = require('koffi');
const native = require('./native');
const { ResultCode, ZarqoError, describe, statusText, latin1BeforeNul } = require('./errors');
const { CardSwipe, PinEntryResult, PinEntry } = require('./messages');
const { SigningKey } = require('./signing-key');
const presence = require('./watch');
const { ConnectionEvent } = presence;

const SERIAL = 1;
const HID = 0;

// Every call into the library goes through this chain, one at a time: its
// session is process-wide and expects one call at a time. Each blocking
// call runs on one of koffi's worker threads, never on Node's main thread.
let gate = Promise.resolve();
function serialized(work) {
  const result = gate.then(work);
  gate = result.then(() => {}, () => {});
  return result;
}

function callAsync(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, code) => (error ? reject(error) : resolve(code)));
  });
}

// The memory the library writes into and reads card data from; used inside
// serialized work only and cleared after each call.
let buffers = null;
function nativeBuffers() {
  if (!buffers) {
    buffers = {
      output: new native.NativeBuffer(native.REPLY_CAPACITY),
      first: new native.NativeBuffer(1024),
      second: new native.NativeBuffer(1024),
    };
  }
  return buffers;
}
function clearBuffers() {
  buffers.output.clear();
  buffers.first.clear();
  buffers.second.clear();
}

// The terminal's texts are 8-bit characters: a string goes in as Latin-1
// bytes with a NUL. Refuses what the terminal could not receive as typed:
// characters above U+00FF and NUL (which would end the text early).
function toNative(text, name, maximumLength) {
  if (typeof text !== 'string') throw new TypeError(`${name} must be a string`);
  if (text.length > maximumLength) {
    throw new RangeError(`${name}: at most ${maximumLength} characters, not ${text.length}`);
  }
  const bytes = Buffer.alloc(text.length + 1);
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    if (c === 0 || c > 0xff) {
      throw new RangeError(`${name}: character ${i} (U+${c.toString(16).toUpperCase().padStart(4, '0')}) ` +
                           'is not an 8-bit text character');
    }
    bytes[i] = c;
  }
  return bytes;
}

function toNativeExactly(text, name, length) {
  if (typeof text === 'string' && text.length !== length) {
    throw new RangeError(`${name}: exactly ${length} characters, not ${text.length}`);
  }
  return toNative(text, name, length);
}

function checkBytes(bytes, name, minimum, maximum) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError(`${name} must be a Buffer or Uint8Array`);
  if (bytes.length < minimum || bytes.length > maximum) {
    throw new RangeError(minimum === maximum
      ? `${name}: ${minimum} bytes, not ${bytes.length}`
      : `${name}: ${minimum} to ${maximum} bytes, not ${bytes.length}`);
  }
}

function checkKey(key) {
  if (!(key instanceof SigningKey)) throw new TypeError('key must be a SigningKey');
}

function check(code, operation) {
  if (code !== 0) throw new ZarqoError(code, operation);
}

function closedError() {
  const error = new Error('the terminal is closed');
  error.code = 'ERR_ZARQO_CLOSED';
  return error;
}

// A wait for a swipe or an entry's result. Whichever way it ends first (the
// result, a failure, the signal, the terminal's close) settles it; the
// terminal is put right (listening switched off, the entry cancelled)
// before the promise settles, so the next command can follow at once.
class Wait {
  #settled = false;
  #resolve;
  #reject;
  #release;
  #onResult;
  #onAbort;
  #signal;
  #abortListener;

  constructor(release, onResult, onAbort, signal) {
    this.promise = new Promise((resolve, reject) => {
      this.#resolve = resolve;
      this.#reject = reject;
    });
    this.#release = release;
    this.#onResult = onResult;
    this.#onAbort = onAbort;
    this.#signal = signal;
  }

  // After the wait is in place: an abort can only come then.
  watchSignal() {
    if (!this.#signal) return;
    this.#abortListener = () => this.#settle(this.#onAbort, () => this.#reject(this.#signal.reason));
    if (this.#signal.aborted) {
      this.#abortListener();
    } else {
      this.#signal.addEventListener('abort', this.#abortListener, { once: true });
    }
  }

  succeed(value) {
    return this.#settle(this.#onResult, () => this.#resolve(value));
  }

  fail(error) {
    return this.#settle(this.#onResult, () => this.#reject(error));
  }

  // The library has already ended the wait (close, direct I/O).
  endedBy(error) {
    return this.#settle(null, () => this.#reject(error));
  }

  async #settle(then, finish) {
    if (this.#settled) return;
    this.#settled = true;
    if (this.#abortListener) this.#signal.removeEventListener('abort', this.#abortListener);
    this.#release();
    try {
      if (then) await then();
    } catch {
      // Putting the terminal right is best effort: the wait ends either way.
    }
    finish();
  }
}

function checkSignal(options) {
  const signal = options && options.signal;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  return signal;
}

let current = null; // the open Terminal
let receiving = null; // what the callbacks hand messages to
let callbacks = null; // registered once, kept for the life of the process

// The library's callback slots can never be emptied, so the callbacks it
// calls are registered once and kept: they are never unregistered from
// under the listener thread. koffi runs each on the main thread while the
// library's listener thread waits; it only copies the message and hands it
// on, so the listener is held up for no handler.
function registerCallbacks(library) {
  if (callbacks) return;
  const handOver = (deliver) => (kind, data, length) => {
    const terminal = receiving;
    if (!terminal) return;
    const message = native.decodeMessage(data, length);
    setImmediate(() => deliver(terminal, kind, message));
  };
  const swipe = handOver((terminal, kind, message) => terminal._deliverSwipe(new CardSwipe(kind, message)));
  const entry = (name) => handOver((terminal, kind, message) =>
    terminal._deliverPinPadResult(new PinEntryResult(name, kind, message)));
  callbacks = {
    msr: native.registerCallback(swipe),
    encryptedPin: native.registerCallback(entry(PinEntry.ENCRYPTED_PIN)),
    numeric: native.registerCallback(entry(PinEntry.NUMERIC)),
    amount: native.registerCallback(entry(PinEntry.AMOUNT)),
    account: native.registerCallback(entry(PinEntry.ACCOUNT)),
    encryptedData: native.registerCallback(entry(PinEntry.ENCRYPTED_DATA)),
  };
  library.Zarqo_msrAddCallBack_MSR(callbacks.msr);
  library.Zarqo_pinAddCallBack_EncryptedPin(callbacks.encryptedPin);
  library.Zarqo_pinAddCallBack_Numeric(callbacks.numeric);
  library.Zarqo_pinAddCallBack_Amount(callbacks.amount);
  library.Zarqo_pinAddCallBack_Account(callbacks.account);
  library.Zarqo_pinAddCallBack_EncryptedData(callbacks.encryptedData);
}

const OPERATIONS = {
  [PinEntry.ENCRYPTED_PIN]: 'get encrypted PIN',
  [PinEntry.NUMERIC]: 'get numeric',
  [PinEntry.AMOUNT]: 'get amount',
  [PinEntry.ACCOUNT]: 'get account',
  [PinEntry.ENCRYPTED_DATA]: 'get encrypted data',
};

/**
 * The terminal session, opened on a COM port or USB HID and closed by
 * close() (or `await using`). The library holds one session per process.
 * Events: 'swipe' (CardSwipe), 'pinPadResult' (PinEntryResult) and, while
 * watch() runs, 'connection' (ConnectionEvent).
 */
class Terminal extends EventEmitter {
  #library;
  #linkKind;
  #comPort;
  #closed = false;
  #swipesEnabled = false;
  #swipeText = null; // what enableSwipes() sent while its listening is on
  #entryRunning = false;
  #entryName = null; // the PinEntry running, for the gone event
  // The connection watch: see watch().
  #watchTimer = null;
  #where = null;
  #intervalMs = 100;
  #lastWhere = '';
  #up = true;
  #opened = true;
  #linkClosed = false;
  #reopening = false; // reopen() between its close and its open
  #missingSinceGone = false;
  #swipeWait = null;
  #pinWait = null;
  #pinWaitEntry = null;
  #keepAlive = null;
  #closing = new AbortController();

  constructor(library, linkName, token, linkKind, comPort) {
    super();
    if (token !== OPEN) throw new TypeError('use Terminal.openSerial() or Terminal.openHid()');
    this.#library = library;
    this.linkName = linkName;
    this.#linkKind = linkKind;
    this.#comPort = comPort;
  }

  /** Opens the terminal on COM port comPort (1 to 100; 57600 8N1). */
  static openSerial(comPort, options = {}) {
    if (!Number.isInteger(comPort) || comPort < 1 || comPort > 100) {
      return Promise.reject(new RangeError(`COM ports are numbered 1 to 100, not ${comPort}`));
    }
    return Terminal.#open(SERIAL, comPort, `COM${comPort}`, options);
  }

  /** Opens the USB HID terminal. */
  static openHid(options = {}) {
    return Terminal.#open(HID, 0, 'USB HID', options);
  }

  static #open(linkKind, comPort, linkName, options) {
    let library;
    try {
      library = native.load(options.library);
    } catch (error) {
      return Promise.reject(error);
    }
    return serialized(async () => {
      if (current) {
        throw new Error(`a terminal session is already open in this process (${current.linkName}); ` +
                        'close it first');
      }
      registerCallbacks(library);
      const started = process.hrtime.bigint();
      if (await callAsync(library.Zarqo_Open, linkKind, comPort) !== 1) {
        const seconds = Number(process.hrtime.bigint() - started) / 1e9;
        // A terminal that did not answer leaves the link open.
        await callAsync(library.Zarqo_Close);
        const code = ResultCode.NOT_OPEN;
        const cause = await describeOpenFailure(linkKind, comPort, seconds);
        const error = new ZarqoError(code, `open ${linkName}`,
                                     cause ? `${describe(code, statusText(code))}: ${cause}` : undefined);
        error.openFailureCause = cause;
        throw error;
      }
      nativeBuffers();
      current = new Terminal(library, linkName, OPEN, linkKind, comPort);
      receiving = current;
      return current;
    });
  }

  /**
   * Ends the connection watch, stops card-swipe listening and any PIN-pad
   * entry, closes the session and rejects every pending wait: the terminal
   * is free for whoever opens it next. Later calls do nothing.
   */
  close() {
    this.stopWatching();
    return serialized(async () => {
      if (this.#closed) return;
      this.#closed = true;
      receiving = null;
      const library = this.#library;
      // Each sends nothing unless its wait is running; afterwards the
      // listener thread ends and no callback reaches a closed session.
      await callAsync(library.Zarqo_msrDisableMSR);
      await callAsync(library.Zarqo_pinCancelPin);
      this.#swipesEnabled = false;
      this.#swipeText = null;
      this.#entryOver();
      await callAsync(library.Zarqo_Close);
      current = null;
      this.#endWaits(new Error('the terminal was closed'));
      this.#closing.abort();
      this.#holdLoop();
    });
  }

  [Symbol.asyncDispose]() {
    return this.close();
  }

  // --- Connection watch ----------------------------------------------------

  /**
   * Watches the terminal's presence as the operating system lists it (a
   * serial terminal while its COM port's device path resolves to a
   * character device, a HID terminal while a hidraw device has its USB
   * ids) and emits 'connection' once for each change: a ConnectionEvent
   * with state 'gone' (the device is no longer listed, or a call gave 3
   * because the library closed the link), then 'back'. When it goes, a
   * pending readCard() or entry is rejected with a ZarqoError of code 3.
   * Options: comDeviceFormat (the library build's device path of COM port
   * n, '/dev/zarqo/COM%d' by default), vendorId, productId, sysfsRoot,
   * intervalMs (100). Looks on a timer, which keeps the process alive as
   * a listening socket would, until stopWatching() or close(). One watch at
   * a time: a new one replaces the last.
   */
  watch(options = {}) {
    if (this.#closed) throw closedError();
    const {
      comDeviceFormat = presence.DEFAULT_COM_DEVICE_FORMAT, vendorId = presence.DEFAULT_VENDOR_ID,
      productId = presence.DEFAULT_PRODUCT_ID, sysfsRoot = '/sys', intervalMs = 100,
    } = options;
    if (!Number.isFinite(intervalMs) || intervalMs <= 0) {
      throw new RangeError(`intervalMs must be more than 0, not ${intervalMs}`);
    }
    if (this.#linkKind === SERIAL) {
      const comPath = presence.comDevicePath(comDeviceFormat, this.#comPort);
      this.#where = () => presence.serialDevice(comPath);
    } else {
      this.#where = () => presence.hidDevice(vendorId, productId, sysfsRoot);
    }
    this.stopWatching();
    this.#intervalMs = intervalMs;
    this.#up = true;
    this.#opened = true;
    this.#linkClosed = false;
    this.#lastWhere = this.#where();
    this.#watchTimer = setInterval(() => this.#look(), intervalMs);
  }

  /** Ends the connection watch, if one runs. */
  stopWatching() {
    if (this.#watchTimer) clearInterval(this.#watchTimer);
    this.#watchTimer = null;
  }

  /**
   * Opens the terminal again on its link, waiting up to options.timeoutMs
   * for it to be there. Card-swipe listening that enableSwipes() switched on
   * is switched on again with the same text; a PIN-pad entry is not
   * restarted (the gone event said it ended). Rejects with a ZarqoError of
   * code 2 when the terminal did not come back or would not open in time.
   * Other calls wait while it opens.
   */
  async reopen(options = {}) {
    const { timeoutMs } = options;
    if (!Number.isFinite(timeoutMs) || timeoutMs < 0) {
      throw new RangeError(`options.timeoutMs must be a number of milliseconds, not ${timeoutMs}`);
    }
    this.#reopening = true;
    try {
      await this.#reopenBy(performance.now() + timeoutMs);
    } finally {
      this.#reopening = false;
    }
  }

  async #reopenBy(deadline) {
    for (;;) {
      const opened = await serialized(async () => {
        if (this.#closed) throw closedError();
        const library = this.#library;
        if (this.#where && !this.#where()) return false;
        await callAsync(library.Zarqo_Close);
        if (await callAsync(library.Zarqo_Open, this.#linkKind, this.#comPort) !== 1) return false;
        await this.#afterReopen();
        return true;
      });
      if (opened) return;
      if (performance.now() + this.#intervalMs > deadline) {
        // A failed start-up beep leaves the link open.
        await serialized(async () => {
          if (!this.#closed) await callAsync(this.#library.Zarqo_Close);
        });
        throw new ZarqoError(ResultCode.TIME_OUT, `reopen ${this.linkName}`);
      }
      await new Promise((resolve) => setTimeout(resolve, this.#intervalMs));
    }
  }

  // Inside serialized work, the session open again: nothing runs on the
  // terminal yet.
  async #afterReopen() {
    this.#linkClosed = false;
    this.#opened = true;
    this.#entryOver();
    this.#swipesEnabled = false;
    const text = this.#swipeText;
    this.#swipeText = null;
    if (text) {
      const b = nativeBuffers();
      b.first.write(0, text);
      const code = await callAsync(this.#library.Zarqo_msrEnableMSR, b.first.pointer);
      clearBuffers();
      check(code, 'enable MSR');
      this.#swipesEnabled = true;
      this.#swipeText = text;
    }
    this.#holdLoop();
    if (this.#watchTimer) setImmediate(() => this.#look());
  }

  // A call gave 3: the library closed the link under us.
  #noteNotOpen() {
    if (this.#closed || !this.#up || !this.#opened || this.#linkClosed) return;
    this.#linkClosed = true;
    if (this.#watchTimer) setImmediate(() => this.#look());
  }

  // Whether the library closed the link (a hang-up, an I/O failure) while
  // the application calls nothing, as while it only listens for swipes: a
  // call refused by its argument check, which the library makes after its
  // guards and before anything is sent. It gives 3 only when the link is
  // closed (else 4, or 5 or 6 while listening or in an entry); it reads the
  // session's flags alone, so it runs here at once, beside a call on a
  // worker.
  #linkFoundClosed() {
    return this.#library.Zarqo_comGetModelNumber(null) === ResultCode.NOT_OPEN;
  }

  // One look, on the main thread (a stat or a few small sysfs reads).
  #look() {
    if (!this.#watchTimer || this.#closed) return;
    // The link first, then the listing: a device whose listing went before
    // the read that saw it go is reported removed.
    if (this.#up && this.#opened && !this.#linkClosed && !this.#reopening && this.#linkFoundClosed()) {
      this.#linkClosed = true;
    }
    const where = this.#where();
    let event = null;
    if (this.#up && (!where || this.#linkClosed)) {
      event = new ConnectionEvent('gone', where ? 'link-closed' : 'removed', this.#lastWhere,
        this.#swipesEnabled, this.#entryRunning ? this.#entryName : null);
      this.#up = false;
      this.#opened = false;
      this.#missingSinceGone = !where;
      // The library has ended both with the link; reopen() turns listening on again.
      this.#swipesEnabled = false;
      this.#entryOver();
      this.#endWaits(new ZarqoError(ResultCode.NOT_OPEN, 'wait for the terminal'));
    } else if (!this.#up && !where) {
      this.#missingSinceGone = true;
    } else if (!this.#up && (this.#missingSinceGone || !this.#linkClosed)) {
      event = new ConnectionEvent('back', this.#missingSinceGone ? 'present' : 'reopened', where);
      this.#lastWhere = where;
      this.#up = true;
      this.#linkClosed = false;
    }
    if (event) this.emit('connection', event);
  }

  #entryStarted(entry) {
    this.#entryRunning = true;
    this.#entryName = entry;
    this.#holdLoop();
  }

  #entryOver() {
    this.#entryRunning = false;
    this.#entryName = null;
    this.#holdLoop();
  }

  // --- Device information and settings ------------------------------------

  firmwareVersion() { return this.#readText('Zarqo_comGetFirmwareVersion', 'get firmware version'); }

  serialNumber() { return this.#readText('Zarqo_comGetSerialNumber', 'get serial number'); }

  modelNumber() { return this.#readText('Zarqo_comGetModelNumber', 'get model number'); }

  dateTime() { return this.#readText('Zarqo_comGetDateTime', 'get date and time'); }

  setSerialNumber(serialNumber) {
    return this.#withText(() => toNativeExactly(serialNumber, 'serialNumber', 10), 'set serial number',
      'Zarqo_comSetSerialNumber');
  }

  setDateTime(dateTime) {
    return this.#withText(() => toNativeExactly(dateTime, 'dateTime', 12), 'set date and time',
      'Zarqo_comSetDateTime');
  }

  setIdleTimeForSleep(idleTime) {
    return this.#run('set idle time', (l) => callAsync(l.Zarqo_comSetIdleTimeForSleep, idleTime));
  }

  display(message) {
    return this.#withText(() => toNative(message, 'message', 255), 'display message',
      'Zarqo_comDisplayMessage');
  }

  /** Sounds 1 to 127 tones, each [first, second]: two numbers from 0 to 65535. */
  beep(...tones) {
    return this.#withInput(() => {
      if (tones.length < 1 || tones.length > 127) {
        throw new RangeError(`1 to 127 tones, not ${tones.length}`);
      }
      const entries = Buffer.alloc(tones.length * 4);
      tones.forEach((tone, i) => {
        if (!Array.isArray(tone) || tone.length !== 2) throw new TypeError('a tone is [first, second]');
        entries.writeUInt16LE(tone[0], i * 4);
        entries.writeUInt16LE(tone[1], i * 4 + 2);
      });
      return entries;
    }, 'beeper control', (l, at) => callAsync(l.Zarqo_comBeeperControl, at, tones.length));
  }

  enterSleepMode() { return this.#run('enter sleep mode', (l) => callAsync(l.Zarqo_comEnterSleepMode)); }

  reboot() { return this.#run('reboot device', (l) => callAsync(l.Zarqo_comRebootDevice)); }

  /** Six bytes, sent in the order given. */
  setBluetoothAddress(address) {
    return this.#withInput(() => {
      checkBytes(address, 'address', 6, 6);
      return address;
    }, 'set Bluetooth address', (l, at) => callAsync(l.Zarqo_comSetBluetoothAddress, at));
  }

  // --- Smart-card reader ----------------------------------------------------

  iccReaderStatus() { return this.#readByte('Zarqo_smartGetICCReaderStatus', 'get ICC reader status'); }

  /** Powers the card on; the optional parameter blocks have at most 509 bytes together. */
  powerOnCard(block1 = null, block2 = null) {
    try {
      if (block1 !== null) checkBytes(block1, 'block1', 0, 509);
      if (block2 !== null) checkBytes(block2, 'block2', 0, 509);
      if ((block1 ? block1.length : 0) + (block2 ? block2.length : 0) > 509) {
        throw new RangeError('the two blocks have at most 509 bytes together');
      }
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#exclusive(async (l, b) => {
      // The library sends block2 only after a non-null block1.
      const first = block1 !== null || block2 !== null ? b.first : null;
      if (block1) b.first.write(0, block1);
      if (block2) b.second.write(0, block2);
      const length = [0];
      check(await callAsync(l.Zarqo_smartPowerOn, first, block1 ? block1.length : 0,
        block2 !== null ? b.second.pointer : null, block2 ? block2.length : 0, b.output.pointer, length),
      'power on card');
      return b.output.read(0, Math.min(length[0], native.REPLY_CAPACITY));
    });
  }

  powerOffCard() { return this.#run('power off card', (l) => callAsync(l.Zarqo_smartPowerOff)); }

  /** Sends one command APDU (4 to 509 bytes); resolves to the card's response. */
  exchangeApdu(command) {
    try {
      checkBytes(command, 'command', 4, 509);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#exclusive(async (l, b) => {
      b.output.write(0, command);
      const length = [command.length];
      check(await callAsync(l.Zarqo_smartExchangeAPDU, b.output.pointer, length), 'exchange APDU');
      return b.output.read(0, Math.min(length[0], native.REPLY_CAPACITY));
    });
  }

  // --- Magnetic-stripe reader ---------------------------------------------

  msrDataFormat() { return this.#readByte('Zarqo_msrGetMSR_dataFormat', 'get MSR data format'); }

  /** '0' or '1'. */
  setMsrDataFormat(format) {
    return this.#withText(() => toNative(format, 'format', 1), 'set MSR data format',
      'Zarqo_msrSetMSR_dataFormat');
  }

  // --- PIN pad ------------------------------------------------------------

  pinPadStatus() { return this.#readByte('Zarqo_pinGetPinPadStatus', 'get PIN pad status'); }

  async pinLength() {
    const minimum = [0];
    const maximum = [0];
    await this.#run('get PIN length', (l) => callAsync(l.Zarqo_pinGetPinLength, minimum, maximum));
    return { minimum: minimum[0], maximum: maximum[0] };
  }

  setPinLength(minimum, maximum) {
    return this.#run('set PIN length', (l) => callAsync(l.Zarqo_pinSetPinLength, minimum, maximum));
  }

  // --- Direct I/O -----------------------------------------------------------

  /**
   * Sends a payload of the caller's making (1 to 512 bytes) and resolves to
   * the terminal's whole reply payload, ACK included. It ends a wait for a
   * swipe or an entry in the library: such a pending promise is rejected.
   */
  directIo(payload) {
    try {
      checkBytes(payload, 'payload', 1, 512);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#exclusive(async (l, b) => {
      b.output.write(0, payload);
      const length = [payload.length];
      const code = await callAsync(l.Zarqo_comDirectIO, b.output.pointer, length);
      const reply = b.output.read(0, Math.min(Math.max(length[0], 0), native.REPLY_CAPACITY));
      this.#swipesEnabled = false;
      this.#swipeText = null;
      this.#entryOver();
      if (code === ResultCode.NOT_OPEN) this.#noteNotOpen();
      const ended = new Error('direct I/O ended the wait');
      ended.name = 'AbortError';
      this.#endWaits(ended);
      this.#holdLoop();
      if (code !== 0) {
        // The library leaves the buffer and its length as they were when
        // nothing came back; only an unexpected reply replaces them.
        const answered = code === ResultCode.COMMAND_FAILED && !reply.equals(Buffer.from(payload));
        throw new ZarqoError(code, 'direct I/O', undefined, answered ? reply : null);
      }
      return reply;
    });
  }

  // --- Card swipes ----------------------------------------------------------

  /** Switches card-swipe listening on: every swipe emits 'swipe' until disableSwipes(). */
  enableSwipes(text = '') {
    return this.#exclusive(async (l, b) => {
      const nativeText = toNative(text, 'text', 255);
      b.first.write(0, nativeText);
      check(await callAsync(l.Zarqo_msrEnableMSR, b.first.pointer), 'enable MSR');
      this.#swipesEnabled = true;
      this.#swipeText = nativeText;
      this.#holdLoop();
    });
  }

  /** Switches card-swipe listening off (nothing is sent when it is off). */
  disableSwipes() {
    return this.#run('disable MSR', (l) => {
      this.#swipesEnabled = false;
      this.#swipeText = null;
      this.#holdLoop();
      return callAsync(l.Zarqo_msrDisableMSR);
    });
  }

  /**
   * Waits for the next card swipe. Listening is switched on when it is off,
   * and off again before the promise settles: with the swipe, or with the
   * signal's reason once options.signal aborts (AbortSignal.timeout(ms) for a
   * timeout). A framed NAK (a card the terminal could not read) rejects it
   * with a ZarqoError carrying the status word.
   */
  readCard(options = {}) {
    let signal;
    try {
      signal = checkSignal(options);
    } catch (error) {
      return Promise.reject(error);
    }
    if (signal && signal.aborted) return Promise.reject(signal.reason);
    return this.#exclusive(async (l, b) => {
      if (this.#swipeWait) throw new Error('a readCard is already waiting');
      const startListening = !this.#swipesEnabled;
      const stop = startListening ? () => this.#stopListeningQuietly() : null;
      const wait = new Wait(() => { this.#swipeWait = null; this.#holdLoop(); }, stop, stop, signal);
      // In place before listening starts: a swipe can come right behind the ACK.
      this.#swipeWait = wait;
      this.#holdLoop();
      if (startListening) {
        b.first.write(0, Buffer.alloc(1));
        const code = await callAsync(l.Zarqo_msrEnableMSR, b.first.pointer);
        if (code !== 0) {
          this.#swipeWait = null;
          this.#holdLoop();
          throw new ZarqoError(code, 'enable MSR');
        }
        this.#swipesEnabled = true;
      }
      wait.watchSignal();
      return { wait };
    }).then(({ wait }) => wait.promise);
  }

  /**
   * The swipes as an async iterator, for `for await`; it ends when the
   * terminal is closed or options.signal aborts. Listening is not switched
   * on by it: call enableSwipes().
   */
  async *swipes(options = {}) {
    const signal = checkSignal(options);
    const signals = signal ? [signal, this.#closing.signal] : [this.#closing.signal];
    try {
      for await (const [swipe] of on(this, 'swipe', { signal: AbortSignal.any(signals) })) yield swipe;
    } catch (error) {
      if (!(error && error.name === 'AbortError' && this.#closing.signal.aborted)) throw error;
    }
  }

  #stopListeningQuietly() {
    return serialized(async () => {
      if (this.#closed || !this.#swipesEnabled) return;
      this.#swipesEnabled = false;
      this.#holdLoop();
      // Listening is off in the library whatever the terminal says.
      await callAsync(this.#library.Zarqo_msrDisableMSR);
    });
  }

  // --- PIN-pad entries ------------------------------------------------------

  /** Starts an encrypted-PIN entry; its result emits 'pinPadResult'. */
  startEncryptedPin(pinMode, pan, prompt) {
    return this.#startEntry(PinEntry.ENCRYPTED_PIN, () => this.#encryptedPin(pinMode, pan, prompt));
  }

  /**
   * The encrypted-PIN entry: resolves to its accepted result, rejects with a
   * ZarqoError with the terminal's status word (0x1900 when Cancel was
   * pressed). When options.signal aborts, the entry is cancelled on the
   * terminal before the promise rejects with the signal's reason.
   */
  getEncryptedPin(pinMode, pan, prompt, options = {}) {
    return this.#entry(PinEntry.ENCRYPTED_PIN, () => this.#encryptedPin(pinMode, pan, prompt), options);
  }

  startNumeric(flag, maximum, minimum, prompt, key) {
    return this.#startEntry(PinEntry.NUMERIC, () => this.#signed('Zarqo_pinGetNumeric',
      [flag, maximum, minimum], prompt, key));
  }

  getNumeric(flag, maximum, minimum, prompt, key, options = {}) {
    return this.#entry(PinEntry.NUMERIC, () => this.#signed('Zarqo_pinGetNumeric',
      [flag, maximum, minimum], prompt, key), options);
  }

  startAmount(maximum, minimum, prompt, key) {
    return this.#startEntry(PinEntry.AMOUNT, () => this.#signed('Zarqo_pinGetAmount',
      [maximum, minimum], prompt, key));
  }

  getAmount(maximum, minimum, prompt, key, options = {}) {
    return this.#entry(PinEntry.AMOUNT, () => this.#signed('Zarqo_pinGetAmount',
      [maximum, minimum], prompt, key), options);
  }

  startAccount(maximum, minimum, prompt) {
    return this.#startEntry(PinEntry.ACCOUNT, () => this.#account(maximum, minimum, prompt));
  }

  getAccount(maximum, minimum, prompt, options = {}) {
    return this.#entry(PinEntry.ACCOUNT, () => this.#account(maximum, minimum, prompt), options);
  }

  startEncryptedData(flag, maximum, minimum, prompt, key) {
    return this.#startEntry(PinEntry.ENCRYPTED_DATA, () => this.#signed('Zarqo_pinGetEncryptedData',
      [flag, maximum, minimum], prompt, key));
  }

  getEncryptedData(flag, maximum, minimum, prompt, key, options = {}) {
    return this.#entry(PinEntry.ENCRYPTED_DATA, () => this.#signed('Zarqo_pinGetEncryptedData',
      [flag, maximum, minimum], prompt, key), options);
  }

  /** Cancels a running PIN-pad entry (nothing is sent when none runs). */
  cancelPinEntry() {
    return this.#run('cancel PIN entry', (l) => {
      this.#entryOver();
      return callAsync(l.Zarqo_pinCancelPin);
    });
  }

  // Each entry's start: the arguments checked at once (prepare throws), the
  // call made later inside serialized work, with them in native memory.
  #encryptedPin(pinMode, pan, prompt) {
    const nativePrompt = toNative(prompt, 'prompt', 255);
    const nativePan = (pinMode & 0xff) <= 2 ? toNativeExactly(pan, 'pan', 16) : Buffer.alloc(1);
    return (l, b) => {
      b.first.write(0, nativePan);
      nativePan.fill(0);
      b.second.write(0, nativePrompt);
      return callAsync(l.Zarqo_pinGetEncryptedPin, pinMode, b.first.pointer, b.second.pointer);
    };
  }

  #signed(name, numbers, prompt, key) {
    const nativePrompt = toNative(prompt, 'prompt', 244);
    checkKey(key);
    return async (l, b) => {
      b.first.write(0, nativePrompt);
      const record = key.acquire();
      try {
        return await callAsync(l[name], ...numbers, b.first.pointer, record);
      } finally {
        key.release();
      }
    };
  }

  #account(maximum, minimum, prompt) {
    const nativePrompt = toNative(prompt, 'prompt', 505);
    return (l, b) => {
      b.first.write(0, nativePrompt);
      return callAsync(l.Zarqo_pinGetAccount, maximum, minimum, b.first.pointer);
    };
  }

  #startEntry(entry, prepare) {
    let start;
    try {
      start = prepare();
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#exclusive(async (l, b) => {
      check(await start(l, b), OPERATIONS[entry]);
      this.#entryStarted(entry);
    });
  }

  #entry(entry, prepare, options) {
    let start;
    let signal;
    try {
      signal = checkSignal(options);
      start = prepare();
    } catch (error) {
      return Promise.reject(error);
    }
    if (signal && signal.aborted) return Promise.reject(signal.reason);
    return this.#exclusive(async (l, b) => {
      if (this.#pinWait) throw new Error('a PIN-pad entry is already awaited');
      const wait = new Wait(() => {
        this.#pinWait = null;
        this.#pinWaitEntry = null;
        this.#holdLoop();
      }, null, () => this.#cancelEntryQuietly(), signal);
      // In place before the entry starts: the result can come as soon as the
      // terminal has accepted it.
      this.#pinWait = wait;
      this.#pinWaitEntry = entry;
      this.#holdLoop();
      let code;
      try {
        code = await start(l, b);
      } catch (error) {
        this.#pinWait = null;
        this.#holdLoop();
        throw error;
      }
      if (code !== 0) {
        this.#pinWait = null;
        this.#holdLoop();
        throw new ZarqoError(code, OPERATIONS[entry]);
      }
      this.#entryStarted(entry);
      wait.watchSignal();
      return { wait };
    }).then(({ wait }) => wait.promise);
  }

  #cancelEntryQuietly() {
    return serialized(async () => {
      // The library has ended the entry whatever the terminal answers.
      if (this.#closed) return;
      this.#entryOver();
      await callAsync(this.#library.Zarqo_pinCancelPin);
    });
  }

  // The library has ended the waits (close, direct I/O): nothing more comes.
  #endWaits(error) {
    if (this.#swipeWait) this.#swipeWait.endedBy(error);
    if (this.#pinWait) this.#pinWait.endedBy(error);
  }

  // Node's event loop stays alive while something may still arrive from the
  // terminal (listening, an entry, a wait), as it would for a socket: the
  // library's callbacks alone do not hold it.
  #holdLoop() {
    const waiting = !this.#closed &&
      (this.#swipesEnabled || this.#entryRunning || this.#swipeWait !== null || this.#pinWait !== null);
    if (waiting && !this.#keepAlive) {
      this.#keepAlive = setInterval(() => {}, 1 << 30);
    } else if (!waiting && this.#keepAlive) {
      clearInterval(this.#keepAlive);
      this.#keepAlive = null;
    }
  }

  // At the process's exit, where no promise runs any more: the session
  // ended with plain calls. True when listening or an entry was on, so that
  // the listener may be waiting to hand over a message.
  _endAtExit() {
    if (this.#closed) return false;
    const mayDeliver = this.#swipesEnabled || this.#entryRunning || this.#swipeWait !== null ||
      this.#pinWait !== null;
    this.#closed = true;
    this.stopWatching();
    receiving = null;
    current = null;
    this.#library.Zarqo_msrDisableMSR();
    this.#library.Zarqo_pinCancelPin();
    this.#library.Zarqo_Close();
    return mayDeliver;
  }

  // --- From the listener thread, via the main thread's queue ----------------

  _deliverSwipe(swipe) {
    if (this.#closed) return;
    const wait = this.#swipeWait;
    if (wait) {
      const status = swipe.statusWord;
      if (status !== 0) wait.fail(new ZarqoError(status, 'read card'));
      else wait.succeed(swipe);
    }
    this.emit('swipe', swipe);
  }

  _deliverPinPadResult(result) {
    if (this.#closed) return;
    if (this.#entryRunning) this.#entryOver();
    const wait = this.#pinWaitEntry === result.entry ? this.#pinWait : null;
    if (wait) {
      if (result.accepted) {
        wait.succeed(result);
      } else {
        const status = result.statusWord;
        wait.fail(new ZarqoError(status !== 0 ? status : ResultCode.COMMAND_FAILED, OPERATIONS[result.entry]));
      }
    }
    this.emit('pinPadResult', result);
  }

  // --- Calls ----------------------------------------------------------------

  // work(library, buffers) inside the serialized chain, on an open terminal,
  // with the buffers cleared afterwards.
  #exclusive(work) {
    return serialized(async () => {
      if (this.#closed) throw closedError();
      try {
        return await work(this.#library, buffers);
      } catch (error) {
        if (error instanceof ZarqoError && error.code === ResultCode.NOT_OPEN) this.#noteNotOpen();
        throw error;
      } finally {
        clearBuffers();
      }
    });
  }

  #run(operation, call) {
    return this.#exclusive(async (l) => check(await call(l), operation));
  }

  #withInput(prepare, operation, call) {
    let bytes;
    try {
      bytes = prepare();
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#exclusive(async (l, b) => {
      b.first.write(0, bytes);
      check(await call(l, b.first.pointer), operation);
    });
  }

  #withText(prepare, operation, name) {
    return this.#withInput(prepare, operation, (l, at) => callAsync(l[name], at));
  }

  #readText(name, operation) {
    return this.#exclusive(async (l, b) => {
      check(await callAsync(l[name], b.output.pointer), operation);
      return latin1BeforeNul(b.output.read(0, native.REPLY_CAPACITY));
    });
  }

  #readByte(name, operation) {
    return this.#exclusive(async (l, b) => {
      check(await callAsync(l[name], b.output.pointer), operation);
      return b.output.read(0, 1)[0];
    });
  }
}

const OPEN = Symbol('open');

// A process that exits with the terminal still listening: koffi hands each
// callback from the library's listener thread to the main thread and keeps
// the listener waiting until it has run, which it never will once the
// process exits, while the library's clean-up at exit waits for the
// listener. So the session is ended here, on the way out, and where a
// message may still be waiting to be handed over the process leaves at once
// (_exit), without the clean-up that would wait for it. Windows ends the
// other threads before such clean-up and needs none of it.
process.on('exit', function endAtExit(code) {
  const terminal = current;
  if (!terminal) return;
  const mayDeliver = terminal._endAtExit();
  if (mayDeliver && process.platform !== 'win32') {
    // The application's own 'exit' listeners after this one still run.
    const listeners = process.listeners('exit');
    for (const listener of listeners.slice(listeners.indexOf(endAtExit) + 1)) listener.call(process, code);
    koffi.load(null).func('void _exit(int status)')(typeof process.exitCode === 'number' ? process.exitCode : code);
  }
});

// Why an open failed, in words, from ZarqoDiagnose (as every binding tells
// it); null when nothing stands out or the companion library is not there.
async function describeOpenFailure(linkKind, comPort, seconds) {
  const describeFailure = native.loadDiagnose();
  if (!describeFailure) return null;
  let size = 512;
  for (;;) {  // the library says how long the whole text is; a longer one asks again
    const text = Buffer.alloc(size);
    const length = await callAsync(describeFailure, linkKind, comPort, seconds, text, size);
    if (length < size) return length > 0 ? text.toString('utf8', 0, length) : null;
    size = length + 1;
  }
}

/**
 * Sets how long each command waits for the terminal's reply, from the next
 * command on, also before a terminal is open. Opening a serial session sets
 * it back to 3 seconds.
 */
function setCommandTimeout(seconds, options = {}) {
  if (!Number.isInteger(seconds) || seconds < 1) {
    return Promise.reject(new RangeError(`at least 1 second, not ${seconds}`));
  }
  const library = native.load(options.library);
  return serialized(() => callAsync(library.Zarqo_SetCmdTimeOutDuration, seconds)).then(() => {});
}

module.exports = { Terminal, setCommandTimeout };
