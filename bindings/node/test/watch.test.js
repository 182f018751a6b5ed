'use strict';
// The connection watch against the simulator's unplug, replug and hang-up,
// through the real shared library, and the presence rule on a made-up sysfs.
const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zarqo = require('..');
const { Simulator, setting, writePublicKey, temporaryFolder } = require('./simulator');

const DEADLINE = 10000; // generous: a loaded machine
const PROMPT_MS = 1000;
const SWIPE = 'swipe z01<%B4761739001010119^TEST/CARD^2512?';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(condition) {
  const deadline = Date.now() + DEADLINE;
  while (!(await condition())) {
    if (Date.now() > deadline) return false;
    await delay(20);
  }
  return true;
}

// The 'connection' events in order, each taken once.
class Events {
  #queue = [];
  #waiting = null;

  constructor(terminal) {
    terminal.on('connection', (event) => {
      this.#queue.push(event);
      if (this.#waiting) this.#waiting();
    });
  }

  // The next event, or null when none comes within ms.
  async next(ms) {
    const deadline = Date.now() + ms;
    while (this.#queue.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.#waiting = () => { clearTimeout(timer); resolve(); };
      });
      this.#waiting = null;
    }
    return this.#queue.shift();
  }

  // The next event, which must come within a second of since.
  async promptly(since) {
    const event = await this.next(DEADLINE);
    assert.ok(event, 'no connection event');
    const took = performance.now() - since;
    assert.ok(took < PROMPT_MS, `the event took ${took.toFixed(0)} ms`);
    return event;
  }
}

describe('connection watch against the simulator', () => {
  let folder;
  let publicKey;
  let simulator;
  let terminal;
  let events;

  before(() => {
    zarqo.load(setting('ZARQO_LIBRARY'));
    folder = temporaryFolder();
    publicKey = writePublicKey(folder);
  });

  after(() => fs.rmSync(folder, { recursive: true, force: true }));

  beforeEach(async () => {
    simulator = await Simulator.start(publicKey);
    terminal = await zarqo.Terminal.openSerial(simulator.port);
    events = new Events(terminal);
  });

  afterEach(async () => {
    if (terminal) await terminal.close();
    await simulator.stop();
  });

  const watch = () => terminal.watch({ comDeviceFormat: Simulator.comDeviceFormat() });

  // The code of the first failure of a call that is not 5 (listening until
  // the link closes); 0 when it succeeds.
  async function firstFailureCode() {
    const deadline = Date.now() + DEADLINE;
    for (;;) {
      try {
        await terminal.modelNumber();
        return 0;
      } catch (error) {
        if (error.code !== zarqo.ResultCode.BUSY_MSR || Date.now() > deadline) return error.code;
      }
      await delay(50);
    }
  }

  it('reports gone and back once each, within a second, and reopen listens again', async () => {
    const swipes = [];
    terminal.on('swipe', (swipe) => swipes.push(swipe));
    watch();
    await terminal.enableSwipes('Swipe');
    const before = fs.realpathSync(simulator.slave);

    const unplugged = performance.now();
    await simulator.unplug();
    const gone = await events.promptly(unplugged);
    assert.deepEqual({ ...gone }, { state: 'gone', cause: 'removed', where: before, listeningEnded: true,
      entryEnded: null });
    assert.ok(gone instanceof zarqo.ConnectionEvent);

    const replugged = performance.now();
    await simulator.replug({ newPath: true });
    const back = await events.promptly(replugged);
    assert.equal(back.state, 'back');
    assert.equal(back.cause, 'present');
    assert.equal(back.where, fs.realpathSync(simulator.slave));
    assert.notEqual(back.where, before);

    await terminal.reopen({ timeoutMs: 5000 });
    assert.match(await simulator.control('status'), /swipe listening: on/);
    await simulator.control(SWIPE);
    assert.ok(await waitFor(() => swipes.length === 1), 'no swipe after reopen');
    await terminal.disableSwipes();
    assert.equal(await terminal.modelNumber(), 'ZQ-T100');
    assert.equal(await events.next(500), null, 'nothing doubled, nothing more');
  });

  it('reports a hung-up port as link-closed, and reopened after reopen, once each', async (t) => {
    const swipes = [];
    terminal.on('swipe', (swipe) => swipes.push(swipe));
    watch();
    await terminal.enableSwipes('Swipe');
    const where = fs.realpathSync(simulator.slave);

    // The line hangs up under the open port; the path stays.
    if (!/hang-ups: 1/.test(await simulator.control('hangup'))) {
      t.skip('the simulator could not hang up the port (TIOCVHANGUP needs CAP_SYS_ADMIN)');
      return;
    }
    // Nothing is called: the watch's own look finds the link closed.
    const gone = await events.promptly(performance.now());
    assert.deepEqual({ ...gone }, { state: 'gone', cause: 'link-closed', where, listeningEnded: true,
      entryEnded: null });
    assert.equal(await firstFailureCode(), zarqo.ResultCode.NOT_OPEN);
    assert.equal(await events.next(300), null, 'an event before the reopen');

    const reopened = performance.now();
    await terminal.reopen({ timeoutMs: 5000 });
    const back = await events.promptly(reopened);
    assert.deepEqual({ ...back }, { state: 'back', cause: 'reopened', where, listeningEnded: false,
      entryEnded: null });
    assert.match(await simulator.control('status'), /swipe listening: on/);
    await simulator.control(SWIPE);
    assert.ok(await waitFor(() => swipes.length === 1), 'no swipe after reopen');
    await terminal.disableSwipes();
    assert.equal(await events.next(500), null, 'nothing doubled, nothing more');
  });

  it('reports an entry running at the unplug as ended, rejects its wait and does not restart it', async () => {
    watch();
    const account = terminal.getAccount(20, 12, 'Card number');
    const failed = assert.rejects(account, (error) => error instanceof zarqo.ZarqoError &&
      error.code === zarqo.ResultCode.NOT_OPEN);
    assert.ok(await waitFor(async () => /entry: account/.test(await simulator.control('status'))));

    const unplugged = performance.now();
    await simulator.unplug();
    const gone = await events.promptly(unplugged);
    assert.equal(gone.entryEnded, zarqo.PinEntry.ACCOUNT);
    assert.equal(gone.listeningEnded, false);
    await failed;

    await simulator.replug();
    assert.equal((await events.promptly(performance.now())).state, 'back');
    await terminal.reopen({ timeoutMs: 5000 });
    const status = await simulator.control('status');
    assert.match(status, /entry: none/);
    assert.match(status, /swipe listening: off/);
    assert.equal(await events.next(500), null);
  });

  it('gives up a reopen at its time', async () => {
    watch();
    await simulator.unplug();
    const started = performance.now();
    await assert.rejects(terminal.reopen({ timeoutMs: 700 }),
      (error) => error instanceof zarqo.ZarqoError && error.code === zarqo.ResultCode.TIME_OUT);
    const took = performance.now() - started;
    assert.ok(took >= 550 && took < 3000, `gave up after ${took.toFixed(0)} ms`);
    await simulator.replug();
    await terminal.reopen({ timeoutMs: 5000 });
    assert.equal(await terminal.modelNumber(), 'ZQ-T100');
  });

  it('ends the watch, stops listening and cancels the entry when closed', async () => {
    watch();
    await terminal.enableSwipes();
    await terminal.close();
    assert.match(await simulator.control('status'), /swipe listening: off/);

    terminal = await zarqo.Terminal.openSerial(simulator.port);
    await terminal.startAccount(20, 12, 'Card number');
    assert.match(await simulator.control('status'), /entry: account/);
    await terminal.close();
    assert.match(await simulator.control('status'), /entry: none/);

    await simulator.unplug(); // the watch ended with the first close
    assert.equal(await events.next(500), null);
    terminal = null;
  });

  it('refuses a watch without a %d in the COM path format, and a reopen without a time', async () => {
    assert.throws(() => terminal.watch({ comDeviceFormat: '/dev/ttyS0' }), TypeError);
    await assert.rejects(terminal.reopen(), RangeError);
  });
});

describe('presence rule', () => {
  it('finds a COM path that leads to a character device, and the lowest hidraw with the ids', () => {
    const root = temporaryFolder();
    try {
      const link = path.join(root, 'COM4');
      assert.equal(zarqo.serialDevice(link), '');
      fs.symlinkSync('/dev/null', link);
      assert.equal(zarqo.serialDevice(link), '/dev/null');
      fs.unlinkSync(link);
      fs.writeFileSync(link, 'not a device');
      assert.equal(zarqo.serialDevice(link), '');

      const hidraw = path.join(root, 'class', 'hidraw');
      fs.mkdirSync(hidraw, { recursive: true });
      assert.equal(zarqo.hidDevice(0x1d5f, 0x0100, root), '');
      for (const [number, hidId] of [[2, '0003:0000046D:0000C077'], [11, '0003:00001D5F:00000100'],
        [7, '0003:00001D5F:00000100'], [9, '0003:00001D5F:00000101']]) {
        const device = path.join(hidraw, `hidraw${number}`, 'device');
        fs.mkdirSync(device, { recursive: true });
        fs.writeFileSync(path.join(device, 'uevent'), `DRIVER=hid-generic\nHID_ID=${hidId}\n`);
      }
      assert.equal(zarqo.hidDevice(0x1d5f, 0x0100, root), '/dev/hidraw7');
      assert.equal(zarqo.hidDevice(0x1d5f, 0x0101, root), '/dev/hidraw9');
      assert.equal(zarqo.hidDevice(0x1d5f, 0x0102, root), '');
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});
