'use strict';
const fs = require('node:fs/promises');
const koffi = require('koffi');
const native = require('./native');

const RECORD_SIZE = 1410;
const MODULUS_BITS = 2048;

/**
 * The RSA private key with which the numeric, amount and encrypted-data
 * entries sign their prompt: the 1410-byte record that
 * `zarqo-keytool record KEY RECORD` writes. It lives in native memory,
 * outside the JS heap, and clear() overwrites it with zeros.
 */
class SigningKey {
  #record;
  #users = 0;
  #clearWhenUnused = false;

  constructor(record, token) {
    if (token !== SigningKey.#token) throw new TypeError('use SigningKey.from() or SigningKey.load()');
    this.#record = record;
  }

  static #token = Symbol('SigningKey');

  /** A key from a record in memory; the record is copied, the caller's bytes left as they are. */
  static from(record) {
    if (!(record instanceof Uint8Array)) throw new TypeError('record must be a Buffer or Uint8Array');
    if (record.length !== RECORD_SIZE) {
      throw new RangeError(`a key record has ${RECORD_SIZE} bytes, not ${record.length}`);
    }
    const memory = new native.NativeBuffer(RECORD_SIZE);
    memory.write(0, record);
    return SigningKey.#checked(memory, 'the record');
  }

  /**
   * Loads a record file (zarqo-keytool's output), read straight into the
   * key's native memory where the runtime allows it (no copy on the JS heap).
   */
  static async load(path) {
    const memory = new native.NativeBuffer(RECORD_SIZE);
    try {
      const file = await fs.open(path, 'r');
      try {
        const { size } = await file.stat();
        if (size !== RECORD_SIZE) {
          throw new RangeError(`${path} has ${size} bytes, not the ${RECORD_SIZE} of a key record ` +
                               '(zarqo-keytool record KEY RECORD)');
        }
        await readInto(file, memory, path);
      } finally {
        await file.close();
      }
      return SigningKey.#checked(memory, String(path));
    } catch (error) {
      if (memory.pointer) memory.free();
      throw error;
    }
  }

  static #checked(memory, what) {
    // The record starts with the modulus length in bits, in native byte order.
    const bits = memory.read(0, 2);
    const value = require('node:os').endianness() === 'LE' ? bits.readUInt16LE(0) : bits.readUInt16BE(0);
    if (value !== MODULUS_BITS) {
      memory.free();
      throw new RangeError(`${what} is not the record of a 2048-bit key`);
    }
    return new SigningKey(memory, SigningKey.#token);
  }

  /** True once clear() has wiped the key. */
  get cleared() {
    return this.#record === null || this.#clearWhenUnused;
  }

  /**
   * Overwrites the record with zeros and frees it. An entry already under
   * way with this key keeps it until its call returns.
   */
  clear() {
    if (this.#record === null) return;
    if (this.#users > 0) {
      this.#clearWhenUnused = true;
      return;
    }
    this.#record.free();
    this.#record = null;
  }

  [Symbol.dispose]() {
    this.clear();
  }

  // The record's pointer for one call; held until release().
  acquire() {
    if (this.cleared) throw new Error('the SigningKey was cleared');
    this.#users += 1;
    return this.#record.pointer;
  }

  release() {
    this.#users -= 1;
    if (this.#users === 0 && this.#clearWhenUnused) {
      this.#clearWhenUnused = false;
      this.#record.free();
      this.#record = null;
    }
  }
}
SigningKey.RECORD_SIZE = RECORD_SIZE;

async function readInto(file, memory, path) {
  let view = null;
  try {
    view = new Uint8Array(koffi.view(memory.pointer, RECORD_SIZE));
  } catch {
    view = null; // a runtime without external buffers
  }
  const target = view || Buffer.alloc(RECORD_SIZE);
  try {
    for (let at = 0; at < RECORD_SIZE;) {
      const { bytesRead } = await file.read(target, at, RECORD_SIZE - at, at);
      if (bytesRead === 0) throw new Error(`${path} ended early`);
      at += bytesRead;
    }
    if (!view) memory.write(0, target);
  } finally {
    if (!view) target.fill(0);
  }
}

module.exports = { SigningKey };
