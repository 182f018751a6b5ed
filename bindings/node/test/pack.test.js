'use strict';
// The package as its users have it: the tarball of `npm pack` installed
// offline (koffi from npm's cache, where the build's `npm ci` put it) into
// an empty project, and the docs' example run there against the simulator,
// a person at the terminal swiping and typing when it asks. The installed
// package finds the library as docs/node.md says: the system's
// libZarqoSDK.so.1, here the build's on LD_LIBRARY_PATH.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Simulator, setting, writePublicKey, temporaryFolder } = require('./simulator');

const PACKAGE = path.resolve(__dirname, '..');
const TRACK2 = 'z01=4761739001010119=2512';
const DEADLINE = 120000;

function npm(args, cwd) {
  try {
    return execFileSync(process.env.ZARQO_NPM || 'npm', args, {
      cwd, encoding: 'utf8', stdio: 'pipe', timeout: 300000,
      env: { ...process.env, npm_config_update_notifier: 'false', npm_config_fund: 'false',
        npm_config_audit: 'false' },
    });
  } catch (error) {
    assert.fail(`npm ${args.join(' ')} failed:\n${error.stdout}${error.stderr}`);
  }
}

// The first js block of docs/node.md, on the simulator's port and with the test key.
function docsExample(port) {
  const docs = fs.readFileSync(setting('ZARQO_NODE_DOCS'), 'utf8');
  const example = /```js\n([\s\S]*?)```/.exec(docs)[1];
  assert.ok(example.includes('openSerial(3)') && example.includes("'prompt_key.bin'"), example);
  return example.replace('openSerial(3)', `openSerial(${port})`)
    .replace("'prompt_key.bin'", JSON.stringify(path.resolve(setting('ZARQO_TEST_KEY'))));
}

it('installs from its tarball offline into an empty project, where the docs example runs', async () => {
  const work = temporaryFolder();
  try {
    const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', work], PACKAGE))[0];
    const version = require('../package.json').version;
    assert.equal(packed.filename, `zarqo-${version}.tgz`);
    if (process.env.ZARQO_VERSION) assert.equal(version, process.env.ZARQO_VERSION);
    const files = packed.files.map((file) => file.path).sort();
    assert.deepEqual(files, ['README.md', 'index.d.ts', 'index.js', 'lib/errors.js', 'lib/messages.js',
      'lib/native.js', 'lib/signing-key.js', 'lib/terminal.js', 'lib/watch.js', 'package.json']);

    const project = path.join(work, 'app');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', private: true }));
    npm(['install', '--offline', '--no-save', path.join(work, packed.filename)], project);
    assert.ok(fs.existsSync(path.join(project, 'node_modules', 'zarqo', 'index.d.ts')));

    const actions = [];
    let simulator;
    const person = personAtTheTerminal(() => simulator, actions);
    simulator = await Simulator.start(writePublicKey(work), { extra: ['--trace'], onTrace: person });
    try {
      fs.writeFileSync(path.join(project, 'checkout.mjs'), docsExample(simulator.port));
      const library = path.dirname(fs.realpathSync(setting('ZARQO_LIBRARY')));
      const output = await run(process.execPath, ['checkout.mjs'], project,
        { ...process.env, LD_LIBRARY_PATH: library });
      const lines = output.split('\n');
      assert.match(lines[0], /^ZQ-T100 FW/, output);
      assert.equal(lines[1], 'track2, 25 bytes', output);
      assert.equal(lines[2], '2 digits', output);
      await waitFor(() => actions.length === 2);
      assert.deepEqual(actions, ['swipe', 'pin complete 42']);
      assert.match(await simulator.control('status'), /display: Swipe a card/);
    } finally {
      await simulator.stop();
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

async function waitFor(condition) {
  const deadline = Date.now() + DEADLINE;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('the condition did not come true within the deadline');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function run(command, args, cwd, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), DEADLINE);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(output);
      else reject(new Error(`${command} ${args.join(' ')} exited ${code}:\n${output}`));
    });
  });
}

// Swipes once listening is on and types 42 once the entry has started, as
// a person would. The simulator's trace shows each command ("<- ...") and
// its ACK ("-> 06"); the person acts as soon as the ACK has gone out: what
// the terminal sends right behind an ACK is the listener's to deliver.
function personAtTheTerminal(simulator, actions) {
  let command = null;
  return (line) => {
    if (line.startsWith('<- ')) {
      command = line;
    } else if (line.startsWith('-> 06') && command !== null) {
      if (command.includes('[enable MSR]')) {
        simulator().control('swipe ' + TRACK2).then(() => actions.push('swipe'));
      } else if (command.includes('[get numeric]')) {
        simulator().control('pin complete 42').then(() => actions.push('pin complete 42'));
      }
      command = null;
    }
  };
}
