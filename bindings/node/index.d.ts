// Type definitions for the zarqo package: ZarqoSDK from Node.js.
/// <reference types="node" />

import { EventEmitter } from 'node:events';

/** The library's own result codes; any other code is a status word of the terminal. */
export declare const ResultCode: {
  readonly SUCCESS: 0;
  readonly COMMAND_FAILED: 1;
  readonly TIME_OUT: 2;
  readonly NOT_OPEN: 3;
  readonly INVALID_PARAMETER: 4;
  readonly BUSY_MSR: 5;
  readonly BUSY_PIN_PAD: 6;
  readonly OTHER: 7;
};

/** Status words the terminal sends that callers commonly test for. */
export declare const StatusWord: {
  readonly CANCEL_COMMAND: 0x1800;
  readonly CANCEL_KEY: 0x1900;
  readonly VALIDATE_AUTHENTICATION_CODE_ERROR: 0x5504;
  readonly DEVICE_BUSY: 0x7400;
};

export declare const MsrEventKind: {
  readonly FRAMED: 'framed';
  readonly TRACK1: 'track1';
  readonly TRACK2: 'track2';
  readonly TRACK3: 'track3';
  readonly OTHER: 'other';
};
export type MsrEventKind = (typeof MsrEventKind)[keyof typeof MsrEventKind];

export declare const PinPadEventKind: {
  readonly RESULT: 'result';
  readonly CANCEL_KEY: 'cancel-key';
  readonly STATUS_8100: 'status-8100';
};
export type PinPadEventKind = (typeof PinPadEventKind)[keyof typeof PinPadEventKind];

export declare const PinEntry: {
  readonly ENCRYPTED_PIN: 'encrypted-pin';
  readonly NUMERIC: 'numeric';
  readonly AMOUNT: 'amount';
  readonly ACCOUNT: 'account';
  readonly ENCRYPTED_DATA: 'encrypted-data';
};
export type PinEntry = (typeof PinEntry)[keyof typeof PinEntry];

/** A call that the library or the terminal refused. */
export declare class ZarqoError extends Error {
  readonly name: 'ZarqoError';
  /** The library's result code (1 to 7) or the terminal's status word. */
  readonly code: number;
  /** What was being done, such as "get firmware version". */
  readonly operation: string;
  /** The code's fixed English text. */
  readonly statusText: string;
  /** For directIo: the terminal's reply when it was neither ACK nor NAK. */
  readonly reply: Buffer | null;
  /**
   * For a failed open: why, in words (no link, a dangling link, no
   * permission and the group to join, held by another process, not a serial
   * port, no answer); null when nothing stands out.
   */
  readonly openFailureCause: string | null;
  private constructor();
}

/** One card-swipe message: the bytes of one read, as the terminal sent them. */
export declare class CardSwipe {
  readonly kind: MsrEventKind;
  /** The number of bytes. */
  readonly length: number;
  /** The message (a fresh copy); for a framed one the whole frame. */
  get data(): Buffer;
  /** The payload of a framed message, else empty. */
  get payload(): Buffer;
  /** The status word of a framed NAK (a card the terminal could not read), else 0. */
  get statusWord(): number;
  private constructor();
}

/** The terminal's message that ends a PIN-pad entry. */
export declare class PinEntryResult {
  readonly entry: PinEntry;
  readonly kind: PinPadEventKind;
  /** The payload begins with ACK: the entry succeeded. */
  readonly accepted: boolean;
  /** The status word of a NAK payload, else 0. */
  readonly statusWord: number;
  /** The whole message (a copy): STX, two length bytes, payload, two check bytes, ETX. */
  get frame(): Buffer;
  get payload(): Buffer;
  /** What the entry gave, the payload after its ACK (empty unless accepted). */
  get value(): Buffer;
  /** value as text: the digits of a number, an amount or an account number. */
  get text(): string;
  private constructor();
}

/** The 1410-byte RSA key record that signs prompts, in native memory; clear() wipes it. */
export declare class SigningKey implements Disposable {
  static readonly RECORD_SIZE: 1410;
  /** A copy of a record in memory. */
  static from(record: Uint8Array): SigningKey;
  /** Reads a record file (zarqo-keytool's output). */
  static load(path: string): Promise<SigningKey>;
  readonly cleared: boolean;
  clear(): void;
  [Symbol.dispose](): void;
  private constructor();
}

export interface OpenOptions {
  /** The library file; by default the installed libZarqoSDK.so.1 (ZarqoSDK.dll on Windows). */
  library?: string;
}

export interface WaitOptions {
  /** Ends the wait with its reason: AbortSignal.timeout(ms) for a timeout. */
  signal?: AbortSignal;
}

export interface PinLength {
  minimum: number;
  maximum: number;
}

/** One beeper tone: two numbers from 0 to 65535 ([3000, 100] is the start-up beep). */
export type BeepTone = [first: number, second: number];

/** Whether the terminal went away or is back. */
export type ConnectionState = 'gone' | 'back';

/**
 * Why: gone, 'removed' (the device is no longer listed) or 'link-closed'
 * (the library closed the link while it stayed listed); back, 'present'
 * (listed again) or 'reopened' (reopen() opened it after 'link-closed').
 */
export type ConnectionCause = 'removed' | 'link-closed' | 'present' | 'reopened';

/** One change of the connection, emitted as 'connection' while watch() runs. */
export declare class ConnectionEvent {
  readonly state: ConnectionState;
  readonly cause: ConnectionCause;
  /** Gone: where the terminal was; back: where it is now (/dev/ttyUSB0, /dev/hidraw3). */
  readonly where: string;
  /** Gone: card-swipe listening was on and ended with the link; reopen() turns it on again. */
  readonly listeningEnded: boolean;
  /** Gone: the PIN-pad entry that was running and ended without a result; not restarted. */
  readonly entryEnded: PinEntry | null;
  private constructor();
}

export interface WatchOptions {
  /** The library build's device path of COM port n, with one %d ('/dev/zarqo/COM%d'). */
  comDeviceFormat?: string;
  vendorId?: number;
  productId?: number;
  sysfsRoot?: string;
  /** How often to look, in milliseconds (100). */
  intervalMs?: number;
}

export interface ReopenOptions {
  /** How long to wait for the terminal to be there and open. */
  timeoutMs: number;
}

export interface TerminalEvents {
  swipe: [swipe: CardSwipe];
  pinPadResult: [result: PinEntryResult];
  connection: [event: ConnectionEvent];
}

/** The terminal session; one per process. */
export declare class Terminal extends EventEmitter implements AsyncDisposable {
  static openSerial(comPort: number, options?: OpenOptions): Promise<Terminal>;
  static openHid(options?: OpenOptions): Promise<Terminal>;
  private constructor();

  /** "COM3" or "USB HID". */
  readonly linkName: string;

  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;

  /** Emits 'connection' once for each change of the terminal's presence, until stopWatching() or close(). */
  watch(options?: WatchOptions): void;
  stopWatching(): void;
  /** Opens the terminal again, swipe listening on again; rejects with code 2 after the timeout. */
  reopen(options: ReopenOptions): Promise<void>;

  on<E extends keyof TerminalEvents>(event: E, listener: (...args: TerminalEvents[E]) => void): this;
  once<E extends keyof TerminalEvents>(event: E, listener: (...args: TerminalEvents[E]) => void): this;
  off<E extends keyof TerminalEvents>(event: E, listener: (...args: TerminalEvents[E]) => void): this;
  addListener<E extends keyof TerminalEvents>(event: E, listener: (...args: TerminalEvents[E]) => void): this;
  removeListener<E extends keyof TerminalEvents>(event: E, listener: (...args: TerminalEvents[E]) => void): this;
  emit<E extends keyof TerminalEvents>(event: E, ...args: TerminalEvents[E]): boolean;

  firmwareVersion(): Promise<string>;
  serialNumber(): Promise<string>;
  modelNumber(): Promise<string>;
  /** Twelve hex digits: six bytes in the terminal's own encoding. */
  dateTime(): Promise<string>;
  /** Exactly ten characters from 0x20 to 0x7F. */
  setSerialNumber(serialNumber: string): Promise<void>;
  setDateTime(dateTime: string): Promise<void>;
  setIdleTimeForSleep(idleTime: number): Promise<void>;
  /** Up to 255 characters, each U+0001 to U+00FF. */
  display(message: string): Promise<void>;
  beep(...tones: BeepTone[]): Promise<void>;
  enterSleepMode(): Promise<void>;
  reboot(): Promise<void>;
  setBluetoothAddress(address: Uint8Array): Promise<void>;

  iccReaderStatus(): Promise<number>;
  powerOnCard(block1?: Uint8Array | null, block2?: Uint8Array | null): Promise<Buffer>;
  powerOffCard(): Promise<void>;
  exchangeApdu(command: Uint8Array): Promise<Buffer>;

  msrDataFormat(): Promise<number>;
  setMsrDataFormat(format: '0' | '1'): Promise<void>;

  pinPadStatus(): Promise<number>;
  pinLength(): Promise<PinLength>;
  setPinLength(minimum: number, maximum: number): Promise<void>;

  directIo(payload: Uint8Array): Promise<Buffer>;

  enableSwipes(text?: string): Promise<void>;
  disableSwipes(): Promise<void>;
  readCard(options?: WaitOptions): Promise<CardSwipe>;
  swipes(options?: WaitOptions): AsyncGenerator<CardSwipe, void, undefined>;

  startEncryptedPin(pinMode: number, pan: string | null, prompt: string): Promise<void>;
  getEncryptedPin(pinMode: number, pan: string | null, prompt: string, options?: WaitOptions): Promise<PinEntryResult>;
  startNumeric(flag: number, maximum: number, minimum: number, prompt: string, key: SigningKey): Promise<void>;
  getNumeric(flag: number, maximum: number, minimum: number, prompt: string, key: SigningKey,
             options?: WaitOptions): Promise<PinEntryResult>;
  startAmount(maximum: number, minimum: number, prompt: string, key: SigningKey): Promise<void>;
  getAmount(maximum: number, minimum: number, prompt: string, key: SigningKey,
            options?: WaitOptions): Promise<PinEntryResult>;
  startAccount(maximum: number, minimum: number, prompt: string): Promise<void>;
  getAccount(maximum: number, minimum: number, prompt: string, options?: WaitOptions): Promise<PinEntryResult>;
  startEncryptedData(flag: number, maximum: number, minimum: number, prompt: string, key: SigningKey): Promise<void>;
  getEncryptedData(flag: number, maximum: number, minimum: number, prompt: string, key: SigningKey,
                   options?: WaitOptions): Promise<PinEntryResult>;
  cancelPinEntry(): Promise<void>;
}

/** The fixed English text of a result code or status word ("Unknown" for other codes). */
export declare function statusText(code: number): string;
/** Where a COM port's device path leads when that is a character device; '' otherwise. */
export declare function serialDevice(comPath: string): string;
/** /dev/hidrawN of the lowest-numbered hidraw device with these USB ids; '' when none is there. */
export declare function hidDevice(vendorId?: number, productId?: number, sysfsRoot?: string): string;
/** The command timeout in seconds (1 or more) from the next command on. */
export declare function setCommandTimeout(seconds: number, options?: OpenOptions): Promise<void>;
/** Loads the library from a file, before the first open. */
export declare function load(path?: string): void;
export declare const version: string;
