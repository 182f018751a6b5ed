'use strict';
// The Node binding against the simulator, through the real shared library.
const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const zarqo = require('..');
const { Simulator, setting, writePublicKey, temporaryFolder } = require('./simulator');

const TRACK2 = 'z01=4761739001010119=2512';
// Generous: the machine running the suite may be loaded.
const DEADLINE = 20000;
const within = (promise) => Promise.race([promise, new Promise((_, reject) =>
  setTimeout(() => reject(new Error('no result within the deadline')), DEADLINE).unref())]);
const nextEvent = (emitter, name) => within(new Promise((resolve) => emitter.once(name, resolve)));

describe('Terminal against the simulator', () => {
  let folder;
  let publicKey;
  let key;
  let simulator;
  let terminal;

  before(async () => {
    zarqo.load(setting('ZARQO_LIBRARY'));
    folder = temporaryFolder();
    publicKey = writePublicKey(folder);
    key = await zarqo.SigningKey.load(setting('ZARQO_TEST_KEY'));
  });

  after(() => {
    key.clear();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  beforeEach(async () => {
    simulator = await Simulator.start(publicKey);
    terminal = await zarqo.Terminal.openSerial(simulator.port);
  });

  afterEach(async () => {
    if (terminal) await terminal.close();
    await simulator.stop();
  });

  // What a checkout application does from start to end.
  it('runs end to end: open, firmware, display, swipe, signed entry, cancelled entry, close', async () => {
    assert.equal(await terminal.firmwareVersion(), 'ZQ-T100 FW 1.04.2');
    await terminal.display('Swipe a card');
    assert.match(await simulator.control('status'), /display: Swipe a card/);

    const read = terminal.readCard({ signal: AbortSignal.timeout(60000) });
    await waitFor(async () => /swipe listening: on/.test(await simulator.control('status')));
    await simulator.control('swipe ' + TRACK2);
    const swipe = await within(read);
    assert.equal(swipe.kind, zarqo.MsrEventKind.TRACK2);
    assert.deepEqual(swipe.data, Buffer.from(TRACK2, 'latin1'));

    const quantity = terminal.getNumeric(0, 6, 1, 'Quantity?', key);
    // The simulator takes the entry only after checking the prompt's
    // signature with the public key.
    await waitFor(async () => /entry: numeric/.test(await simulator.control('status')));
    await simulator.control('pin complete 42');
    assert.equal((await within(quantity)).text, '42');

    const abandon = new AbortController();
    const cancelled = terminal.getNumeric(0, 6, 1, 'Quantity?', key, { signal: abandon.signal });
    await waitFor(async () => /entry: numeric/.test(await simulator.control('status')));
    abandon.abort();
    await assert.rejects(within(cancelled), { name: 'AbortError' });
    assert.match(await simulator.control('status'), /entry: none/);

    await terminal.close();
    await assert.rejects(terminal.firmwareVersion(), { code: 'ERR_ZARQO_CLOSED' });
    terminal = null;
  });

  it('reads and sets the device information', async () => {
    assert.equal(await terminal.serialNumber(), 'ZQ00012345');
    assert.equal(await terminal.modelNumber(), 'ZQ-T100');
    await terminal.setDateTime('270101120000');
    assert.equal(await terminal.dateTime(), '270101120000');
    await terminal.setSerialNumber('AB12345678');
    assert.equal(await terminal.serialNumber(), 'AB12345678');
    await terminal.setMsrDataFormat('1');
    assert.equal(await terminal.msrDataFormat(), '1'.charCodeAt(0));
    await terminal.beep([1000, 50], [3000, 100]);
    await terminal.setBluetoothAddress(Buffer.from('112233445566', 'hex'));
    assert.match(await simulator.control('status'), /Bluetooth address: 112233445566/);
    const limits = await terminal.pinLength();
    assert.ok(limits.minimum >= 4 && limits.maximum <= 12, JSON.stringify(limits));
    assert.equal(terminal.linkName, `COM${simulator.port}`);
  });

  it('talks to the smart card', async () => {
    const empty = await terminal.iccReaderStatus();
    await simulator.control('card insert');
    assert.notEqual(await terminal.iccReaderStatus(), empty);
    assert.equal((await terminal.powerOnCard())[0], 0x3b);
    const response = await terminal.exchangeApdu(Buffer.from('00A404000E315041592E5359532E4444463031', 'hex'));
    assert.ok(response.length >= 2);
    await terminal.powerOffCard();
  });

  // Calls made at once from the main thread reach the library one at a time
  // and each gets its own answer.
  it('serializes calls made at once', async () => {
    const answers = await Promise.all([terminal.firmwareVersion(), terminal.modelNumber(),
      terminal.serialNumber(), terminal.firmwareVersion()]);
    assert.deepEqual(answers, ['ZQ-T100 FW 1.04.2', 'ZQ-T100', 'ZQ00012345', 'ZQ-T100 FW 1.04.2']);
  });

  it('emits swipes, whose data a copy and never in their printed form', async () => {
    const swipes = [];
    terminal.on('swipe', (swipe) => swipes.push(swipe));
    await terminal.enableSwipes();
    // One at a time: the serial link delivers what arrives together as one message.
    let next = nextEvent(terminal, 'swipe');
    await simulator.control('swipe ' + TRACK2);
    await next;
    next = nextEvent(terminal, 'swipe');
    await simulator.control('swipe z01<B4761739001010119^TEST/CARD^2512');
    await next;
    assert.deepEqual(swipes.map((swipe) => swipe.kind), [zarqo.MsrEventKind.TRACK2, zarqo.MsrEventKind.TRACK1]);
    for (const shown of [util.inspect(swipes[0]), String(swipes[0]), JSON.stringify(swipes[0])]) {
      assert.doesNotMatch(shown, /4761/);
    }
    swipes[0].data[0] = 0;
    assert.deepEqual(swipes[0].data, Buffer.from(TRACK2, 'latin1'));

    await assert.rejects(terminal.firmwareVersion(), { code: zarqo.ResultCode.BUSY_MSR });
    await terminal.disableSwipes();
    await terminal.firmwareVersion();
  });

  it('iterates over swipes until the loop ends', async () => {
    await terminal.enableSwipes();
    const seen = [];
    const reading = (async () => {
      for await (const swipe of terminal.swipes()) {
        seen.push(swipe.kind);
        if (seen.length === 2) break;
      }
    })();
    await simulator.control('swipe ' + TRACK2);
    await waitFor(() => seen.length === 1);
    await simulator.control('swipe ' + TRACK2);
    await within(reading);
    assert.deepEqual(seen, ['track2', 'track2']);
    await terminal.disableSwipes();
  });

  it('switches listening off before readCard settles, also on abort', async () => {
    const read = terminal.readCard();
    await waitFor(async () => /swipe listening: on/.test(await simulator.control('status')));
    await simulator.control('swipe ' + TRACK2);
    await within(read);
    assert.match(await simulator.control('status'), /swipe listening: off/);
    assert.equal(await terminal.modelNumber(), 'ZQ-T100');

    await assert.rejects(within(terminal.readCard({ signal: AbortSignal.timeout(300) })),
      { name: 'TimeoutError' });
    assert.match(await simulator.control('status'), /swipe listening: off/);
    await terminal.firmwareVersion();

    const first = terminal.readCard({ signal: AbortSignal.timeout(300) });
    await assert.rejects(terminal.readCard(), /already waiting/);
    await assert.rejects(first, { name: 'TimeoutError' });
  });

  it('rejects readCard with the status of a framed NAK', async () => {
    const read = terminal.readCard();
    await waitFor(async () => /swipe listening: on/.test(await simulator.control('status')));
    await simulator.control('swipe --frame 15E600');
    await assert.rejects(within(read), { name: 'ZarqoError', code: 0xe600,
      statusText: 'Get MSR Card data is error.' });
  });

  it('cancels an entry on the terminal when its signal times out', async () => {
    const entry = terminal.getAmount(8, 1, 'Amount?', key, { signal: AbortSignal.timeout(500) });
    await assert.rejects(within(entry), { name: 'TimeoutError' });
    assert.match(await simulator.control('status'), /entry: none/);
    await terminal.pinPadStatus(); // the session is no longer PIN-busy
  });

  // Each entry's result comes through its own callback slot to its own promise.
  const entries = [
    [zarqo.PinEntry.ENCRYPTED_PIN, 'encrypted PIN', null, (t) => t.getEncryptedPin(16, null, 'PIN?')],
    [zarqo.PinEntry.NUMERIC, 'numeric', '7', (t, k) => t.getNumeric(1, 16, 1, 'Number?', k)],
    [zarqo.PinEntry.AMOUNT, 'amount', '1250', (t, k) => t.getAmount(15, 0, 'Amount?', k)],
    [zarqo.PinEntry.ACCOUNT, 'account', '476173900101011', (t) => t.getAccount(20, 12, 'Account?')],
    [zarqo.PinEntry.ENCRYPTED_DATA, 'encrypted data', null, (t, k) => t.getEncryptedData(0, 16, 1, 'Data?', k)],
  ];
  for (const [entry, simulatorName, typed, start] of entries) {
    it(`completes the ${simulatorName} entry`, async () => {
      const told = nextEvent(terminal, 'pinPadResult');
      const result = start(terminal, key);
      await waitFor(async () => (await simulator.control('status')).includes('entry: ' + simulatorName));
      await simulator.control('pin complete ' + (typed || '1234'));
      const value = await within(result);
      assert.equal(value.entry, entry);
      assert.ok(value.accepted);
      if (typed) assert.equal(value.text, typed);
      else assert.ok(value.value.length > 0); // encrypted: not the digits themselves
      assert.doesNotMatch(util.inspect(value) + String(value) + JSON.stringify(value), /1234/);
      assert.deepEqual((await told).frame, value.frame);
    });
  }

  it('rejects an entry cancelled on the pad with its status text', async () => {
    const entry = terminal.getAccount(19, 12, 'Account?');
    await waitFor(async () => /entry: account/.test(await simulator.control('status')));
    await simulator.control('pin cancel-key');
    await assert.rejects(within(entry), {
      code: zarqo.StatusWord.CANCEL_KEY,
      statusText: 'Press "Cancel" key after send "Get Encrypted PIN" & "Get Numeric" & "Get Amount"',
      operation: 'get account',
    });
  });

  const refusals = [
    ['a NAK status word', (t) => t.directIo(Buffer.from('784699', 'hex')), 0x6a00,
      'Unsupported Command - Protocol and task ID are right, but command is invalid',
      'direct I/O failed: 0x6A00 (Unsupported Command'],
    ['a PIN length out of range', (t) => t.setPinLength(3, 12), 4, 'RET_ERR_INVALID_PARAMETER',
      'set PIN length failed: 4 (RET_ERR_INVALID_PARAMETER)'],
    ['an MSR format', (t) => t.setMsrDataFormat('2'), 4, 'RET_ERR_INVALID_PARAMETER',
      'set MSR data format failed: 4'],
  ];
  for (const [name, call, code, text, message] of refusals) {
    it(`rejects ${name} with the code and its text`, async () => {
      const error = await call(terminal).then(() => assert.fail('it succeeded'), (e) => e);
      assert.ok(error instanceof zarqo.ZarqoError);
      assert.equal(error.code, code);
      assert.equal(error.statusText, text);
      assert.equal(zarqo.statusText(code), text);
      assert.ok(error.message.startsWith(message), error.message);
    });
  }

  it('knows the status texts', () => {
    assert.equal(zarqo.statusText(0), 'RET_DO_SUCCESS');
    assert.equal(zarqo.statusText(8), 'Unknown');
    assert.equal(zarqo.statusText(0x6b00).length, 95);
  });

  const badArguments = [
    ['a short Bluetooth address', (t) => t.setBluetoothAddress(Buffer.alloc(5))],
    ['no Bluetooth address', (t) => t.setBluetoothAddress(null)],
    ['a short APDU', (t) => t.exchangeApdu(Buffer.alloc(3))],
    ['a long APDU', (t) => t.exchangeApdu(Buffer.alloc(510))],
    ['a long direct I/O', (t) => t.directIo(Buffer.alloc(513))],
    ['a short serial number', (t) => t.setSerialNumber('ABC')],
    ['no key', (t) => t.startNumeric(0, 6, 1, 'Qty', null)],
    ['a key record instead of a key', (t) => t.startNumeric(0, 6, 1, 'Qty', Buffer.alloc(1410))],
    ['a prompt too long to sign', (t, k) => t.startNumeric(0, 6, 1, 'x'.repeat(245), k)],
    ['a short PAN', (t) => t.startEncryptedPin(0, '476173900101011', 'PIN?')],
    ['a character above U+00FF', (t) => t.display('Total \u20AC 12')],
    ['a NUL in a text', (t) => t.display('Total\0 12')],
    ['no tones', (t) => t.beep()],
    ['power-on blocks too long', (t) => t.powerOnCard(Buffer.alloc(300), Buffer.alloc(210))],
  ];
  for (const [name, call] of badArguments) {
    it(`refuses ${name} before anything is sent`, async () => {
      const frames = await simulator.framesReceived();
      await assert.rejects(call(terminal, key), (error) => error instanceof TypeError || error instanceof RangeError);
      assert.equal(await simulator.framesReceived(), frames);
    });
  }

  it('refuses an entry with a damaged key before it is sent', async () => {
    const record = fs.readFileSync(setting('ZARQO_TEST_KEY'));
    // A wrong d mod (p - 1): the signature would not verify (and would give
    // the key away), so the library refuses the entry itself.
    const exponent1 = 2 + 256 + 512 + 128 + 128;
    record[exponent1 + 127] ^= 0x01;
    const wrong = zarqo.SigningKey.from(record);
    try {
      await assert.rejects(terminal.startNumeric(0, 6, 1, 'Qty', wrong),
        { code: zarqo.ResultCode.INVALID_PARAMETER });
    } finally {
      wrong.clear();
    }
    assert.match(await simulator.control('status'), /entry: none/);
  });

  it('refuses wrong key records and a cleared key', async () => {
    assert.throws(() => zarqo.SigningKey.from(Buffer.alloc(100)), RangeError);
    assert.throws(() => zarqo.SigningKey.from(Buffer.alloc(zarqo.SigningKey.RECORD_SIZE)), /2048-bit/);
    const short = path.join(folder, 'short.rec');
    fs.writeFileSync(short, Buffer.alloc(1409));
    await assert.rejects(zarqo.SigningKey.load(short), /1409 bytes/);

    const cleared = await zarqo.SigningKey.load(setting('ZARQO_TEST_KEY'));
    cleared.clear();
    assert.ok(cleared.cleared);
    await assert.rejects(terminal.startNumeric(0, 6, 1, 'Qty', cleared), /cleared/);
    assert.match(await simulator.control('status'), /entry: none/);
  });

  it('returns the direct I/O reply and ends a wait with it', async () => {
    const read = terminal.readCard();
    const reply = await terminal.directIo(Buffer.from('784601', 'hex'));
    await assert.rejects(within(read), { name: 'AbortError' });
    assert.equal(reply[0], 0x06);
    assert.equal(reply.toString('latin1', 1), await terminal.firmwareVersion());

    await simulator.control('fault silent');
    await zarqo.setCommandTimeout(1);
    let silent;
    try {
      silent = await terminal.directIo(Buffer.from('784601', 'hex')).catch((e) => e);
    } finally {
      await simulator.control('fault off');
      await zarqo.setCommandTimeout(3);
    }
    assert.equal(silent.code, zarqo.ResultCode.TIME_OUT);
    assert.equal(silent.reply, null); // not the bytes that were sent
  });

  it('ends the waits and frees the session when closed while waiting', async () => {
    let swipes = 0;
    terminal.on('swipe', () => { swipes += 1; });
    const read = terminal.readCard();
    await terminal.close();
    await assert.rejects(within(read), /closed/);
    assert.match(await simulator.control('status'), /swipe listening: off/);
    await terminal.close(); // a second time does nothing

    // The process-wide session is free again, and not busy.
    terminal = await zarqo.Terminal.openSerial(simulator.port);
    assert.equal(await terminal.modelNumber(), 'ZQ-T100');
    assert.equal(swipes, 0);
  });

  it('is closed by await using', async () => {
    await terminal.close();
    {
      // `await using` is newer syntax than Node 20 parses; this is what it does.
      const scoped = await zarqo.Terminal.openSerial(simulator.port);
      try {
        assert.equal(await scoped.modelNumber(), 'ZQ-T100');
      } finally {
        await scoped[Symbol.asyncDispose]();
      }
      await assert.rejects(scoped.modelNumber(), { code: 'ERR_ZARQO_CLOSED' });
    }
    terminal = await zarqo.Terminal.openSerial(simulator.port);
  });

  it('allows one session per process and says which open failed', async () => {
    await assert.rejects(zarqo.Terminal.openSerial(simulator.port), new RegExp(`COM${simulator.port}`));
    await assert.rejects(zarqo.Terminal.openSerial(0), RangeError);
    await terminal.firmwareVersion();

    await terminal.close();
    terminal = null;
    const missing = simulator.port === 100 ? 99 : 100; // no link: no such port
    const error = await zarqo.Terminal.openSerial(missing).catch((e) => e);
    assert.ok(error instanceof zarqo.ZarqoError, String(error));
    assert.equal(error.code, zarqo.ResultCode.NOT_OPEN);
    assert.equal(error.operation, `open COM${missing}`);
    assert.ok(error.message.startsWith(`open COM${missing} failed: `), error.message);
  });

  // The library keeps calling the callbacks it was given; they must outlive
  // any collection.
  it('keeps its callbacks through garbage collections', async () => {
    await terminal.enableSwipes();
    if (global.gc) for (let i = 0; i < 3; ++i) global.gc();
    const next = nextEvent(terminal, 'swipe');
    await simulator.control('swipe ' + TRACK2);
    await next;
    await terminal.disableSwipes();
  });
});

async function waitFor(condition) {
  const deadline = Date.now() + DEADLINE;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error('the condition did not come true within the deadline');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A process that ends while swipes are being delivered (process.exit, an
// uncaught exception) ends with its own exit code, and does not hang with
// the library's listener waiting to hand a message to the main thread.
describe('a process ending while listening', () => {
  const child = `
    const zarqo = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    process.on('exit', (code) => console.log('the application saw exit ' + code));
    (async () => {
      zarqo.load(process.env.ZARQO_LIBRARY);
      const terminal = await zarqo.Terminal.openSerial(Number(process.env.PORT));
      let swipes = 0;
      terminal.on('swipe', () => {
        swipes += 1;
        if (swipes !== 1) return;
        // Busy long enough for the next swipe to reach koffi, which holds the
        // library's listener until the main thread runs its callback.
        const until = Date.now() + 300;
        while (Date.now() < until);
        if (process.env.HOW === 'exit') process.exit(3);
        throw new Error('boom');
      });
      await terminal.enableSwipes();
      console.log('listening');
    })();`;

  for (const [how, expected] of [['exit', 3], ['throw', 1]]) {
    it(`exits with its code (${how})`, async () => {
      const folder = temporaryFolder();
      const simulator = await Simulator.start(writePublicKey(folder));
      try {
        const { spawn } = require('node:child_process');
        const process_ = spawn(process.execPath, ['-e', child], {
          env: { ...process.env, PORT: String(simulator.port), HOW: how }, stdio: ['ignore', 'pipe', 'pipe'],
        });
        let output = '';
        const exited = new Promise((resolve) => process_.on('close', (code) => resolve(code)));
        const listening = new Promise((resolve) => process_.stdout.on('data', (chunk) => {
          output += chunk;
          if (output.includes('listening')) resolve();
        }));
        await within(listening);
        // Swipes keep coming while it exits: one is on its way to the main
        // thread then. A hundred at most: what nobody reads after the exit
        // stays in the pseudo-terminal, whose buffer they must not fill.
        let running = true;
        const flood = (async () => {
          for (let i = 0; i < 100 && running; ++i) {
            await simulator.control('swipe ' + TRACK2);
            await new Promise((resolve) => setTimeout(resolve, 5));
          }
        })();
        try {
          const code = await within(exited);
          assert.equal(code, expected);
          assert.match(output, new RegExp(`the application saw exit ${expected}`));
        } finally {
          running = false;
          process_.kill('SIGKILL'); // a program that hung
          await flood;
        }
      } finally {
        await simulator.stop();
        fs.rmSync(folder, { recursive: true, force: true });
      }
    });
  }
});
