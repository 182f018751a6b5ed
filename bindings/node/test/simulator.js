'use strict';
// zarqo-sim on a pseudo-terminal, linked as a free COMn by its own claim
// (--link-com N --com-dir DIR), and driven by its control commands on stdin.
//
// Environment (set by the ctest registration): ZARQO_LIBRARY, ZARQO_SIM,
// ZARQO_COM_DIR, ZARQO_TEST_KEY (the test-only key record).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run through ctest)`);
  return value;
}

// The public half of the test key, as zarqo-sim --public-key reads it: n and
// e in hex, which the record keeps at offsets 2 and 258.
function writePublicKey(folder) {
  const record = fs.readFileSync(setting('ZARQO_TEST_KEY'));
  const file = path.join(folder, 'public_key.txt');
  fs.writeFileSync(file, record.subarray(2, 258).toString('hex') + '\n' +
                         record.subarray(258, 514).toString('hex') + '\n');
  return file;
}

class Simulator {
  #process;
  #lines;
  #waiting = [];
  #queue = [];
  #chain = Promise.resolve();

  constructor(child, lines, port) {
    this.#process = child;
    this.#lines = lines;
    this.port = port;
    this.slave = null; // the pty the COM link leads to now
    lines.on('line', (line) => {
      const waiter = this.#waiting.shift();
      if (waiter) waiter.resolve(line);
      else this.#queue.push(line);
    });
    lines.on('close', () => {
      for (const waiter of this.#waiting.splice(0)) waiter.resolve(null);
    });
  }

  // Tries COM1 upwards: a number another test process holds makes the
  // simulator end at once, and the next one is tried. onTrace, when given,
  // receives each line of the wire trace (pass --trace in extra).
  static async start(publicKey, { extra = [], onTrace = null } = {}) {
    const comDir = setting('ZARQO_COM_DIR');
    for (let port = 1; port <= 100; ++port) {
      const child = spawn(setting('ZARQO_SIM'), ['--serial', '--link-com', String(port), '--com-dir', comDir,
        '--public-key', publicKey, ...extra], { stdio: ['pipe', 'pipe', 'pipe'] });
      const errors = readline.createInterface({ input: child.stderr });
      errors.on('line', (line) => { if (onTrace) onTrace(line); });
      const lines = readline.createInterface({ input: child.stdout });
      const simulator = new Simulator(child, lines, port);
      const slave = await simulator.#line();
      const link = await simulator.#line();
      if (slave !== null && link !== null) {
        simulator.slave = slave;
        return simulator;
      }
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    }
    throw new Error(`no free COM port link in ${comDir}`);
  }

  #line() {
    if (this.#queue.length > 0) return Promise.resolve(this.#queue.shift());
    return new Promise((resolve) => this.#waiting.push({ resolve }));
  }

  // Runs one control command; the status report that follows marks its end.
  control(line) {
    const run = this.#chain.then(async () => {
      this.#process.stdin.write(line === 'status' ? 'status\n' : `${line}\nstatus\n`);
      const report = [];
      for (;;) {
        const reportLine = await this.#line();
        if (reportLine === null) throw new Error('the simulator ended: ' + report.join('\n'));
        report.push(reportLine);
        if (reportLine.startsWith('frames received')) return report.join('\n') + '\n';
      }
    });
    this.#chain = run.catch(() => {});
    return run;
  }

  // The device path format of the COM links the simulators make here.
  static comDeviceFormat() {
    return path.join(setting('ZARQO_COM_DIR'), 'COM%d');
  }

  // The cable pulled: the simulator's COM link goes and its pty hangs up.
  unplug() {
    return this.control('unplug');
  }

  // The cable back: a new pty (newPath: under another name) and the COM link
  // leading to it.
  async replug({ newPath = false } = {}) {
    const report = await this.control(newPath ? 'replug --new-path' : 'replug');
    const plugged = /plugged in: (.*)\n/.exec(report);
    if (!plugged) throw new Error('replug failed: ' + report);
    this.slave = plugged[1];
  }

  async framesReceived() {
    const report = await this.control('status');
    return Number(/frames received: (\d+),/.exec(report)[1]);
  }

  async stop() {
    const child = this.#process;
    if (child.exitCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end('quit\n');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  }
}

function temporaryFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'zarqo-node-'));
}

module.exports = { Simulator, setting, writePublicKey, temporaryFolder };
