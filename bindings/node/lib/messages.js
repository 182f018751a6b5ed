'use strict';
// What the listener thread delivers, copied out of the library's buffer
// before its callback returns. Neither util.inspect (console.log) nor
// JSON.stringify shows the bytes: swipes carry track data and PIN-pad
// results what the person typed.
const util = require('node:util');

const ACK = 0x06;
const NAK = 0x15;
const STX = 0x02;
const ETX = 0x03;

/** Kinds of card-swipe message. */
const MsrEventKind = Object.freeze({ FRAMED: 'framed', TRACK1: 'track1', TRACK2: 'track2',
  TRACK3: 'track3', OTHER: 'other' });
const MSR_KINDS = [MsrEventKind.FRAMED, MsrEventKind.TRACK1, MsrEventKind.TRACK2, MsrEventKind.TRACK3,
  MsrEventKind.OTHER];

/** Kinds of PIN-pad message. */
const PinPadEventKind = Object.freeze({ RESULT: 'result', CANCEL_KEY: 'cancel-key',
  STATUS_8100: 'status-8100' });
const PIN_PAD_KINDS = [PinPadEventKind.RESULT, PinPadEventKind.CANCEL_KEY, PinPadEventKind.STATUS_8100];

/** The PIN-pad entries, each with its own callback slot in the library. */
const PinEntry = Object.freeze({ ENCRYPTED_PIN: 'encrypted-pin', NUMERIC: 'numeric', AMOUNT: 'amount',
  ACCOUNT: 'account', ENCRYPTED_DATA: 'encrypted-data' });

// STX, two length bytes, the payload, two check bytes, ETX.
function framePayload(message) {
  const length = message.length;
  if (length < 6 || message[0] !== STX || message[length - 1] !== ETX) return Buffer.alloc(0);
  return Buffer.from(message.subarray(3, length - 3));
}

function statusWordOf(payload) {
  if (payload.length < 3 || payload[0] !== NAK) return 0;
  return (payload[1] << 8) | payload[2];
}

/** One card-swipe message: the bytes of one read, as the terminal sent them. */
class CardSwipe {
  #data;

  constructor(kind, data) {
    this.kind = MSR_KINDS[kind] || MsrEventKind.OTHER;
    this.#data = data;
    this.length = data.length;
  }

  /** The message (a copy); for a framed one the whole frame. */
  get data() {
    return Buffer.from(this.#data);
  }

  /** The payload of a framed message, else empty. */
  get payload() {
    return framePayload(this.#data);
  }

  /** The status word of a framed NAK (a card the terminal could not read), else 0. */
  get statusWord() {
    return this.kind === MsrEventKind.FRAMED ? statusWordOf(this.payload) : 0;
  }

  toString() {
    return `${this.kind} swipe, ${this.length} bytes`;
  }

  [util.inspect.custom]() {
    return `CardSwipe { ${this.toString()} }`;
  }
}

/** The terminal's message that ends a PIN-pad entry. */
class PinEntryResult {
  #frame;
  #payload;

  constructor(entry, kind, frame) {
    this.entry = entry;
    this.kind = PIN_PAD_KINDS[kind] || PinPadEventKind.RESULT;
    this.#frame = frame;
    this.#payload = framePayload(frame);
    this.accepted = this.#payload.length > 0 && this.#payload[0] === ACK;
    this.statusWord = statusWordOf(this.#payload);
  }

  /** The whole message (a copy): STX, two length bytes, payload, two check bytes, ETX. */
  get frame() {
    return Buffer.from(this.#frame);
  }

  /** The frame's payload (a copy; empty when the message is not a frame). */
  get payload() {
    return Buffer.from(this.#payload);
  }

  /** What the entry gave, the payload after its ACK (empty unless accepted). */
  get value() {
    return this.accepted ? Buffer.from(this.#payload.subarray(1)) : Buffer.alloc(0);
  }

  /** value as text: the digits of a number, an amount or an account number. */
  get text() {
    return this.accepted ? this.#payload.toString('latin1', 1) : '';
  }

  toString() {
    return `${this.entry} entry: ${this.kind}, ${this.#frame.length} bytes`;
  }

  [util.inspect.custom]() {
    return `PinEntryResult { ${this.toString()} }`;
  }
}

module.exports = { MsrEventKind, PinPadEventKind, PinEntry, CardSwipe, PinEntryResult };
