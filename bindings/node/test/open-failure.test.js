'use strict';
// A failed open says why, for each cause the shared fixture can arrange
// (open_failure_fixture --list: name, whether an ordinary user must open,
// the words the cause must hold).
const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zarqo = require('..');
const { setting } = require('./simulator');

const ORDINARY_USER = 65534; // nobody
const fixture = process.env.ZARQO_OPEN_FAILURE_FIXTURE;

function causes() {
  if (!fixture) return [];
  const listed = childProcess.execFileSync(fixture, ['--list'], { encoding: 'utf8' });
  return listed.split('\n').filter(Boolean).map((line) => {
    const [name, user, said] = line.split('\t');
    return { name, asOrdinaryUser: user === '1', said };
  });
}

// Holds one cause until released; resolves with the port and the group.
function arrange(name) {
  const held = childProcess.spawn(fixture, [name], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    held.stdout.on('data', (chunk) => {
      out += chunk;
      if (!out.includes('\n')) return;
      const [port, group] = out.split('\n')[0].split('\t');
      resolve({ port: Number(port), group: group.trim() === '-' ? null : group.trim(), held });
    });
    held.on('error', reject);
  });
}

function release(arranged) {
  arranged.held.stdin.end();
  return new Promise((resolve) => arranged.held.on('exit', resolve));
}

// The cause an ordinary user's open gives, from a node of that user's; null
// when the build is out of that user's reach.
function causeAsOrdinaryUser(port) {
  const script = `
const zarqo = require(${JSON.stringify(path.resolve(__dirname, '..'))});
zarqo.load(${JSON.stringify(fs.realpathSync(setting('ZARQO_LIBRARY')))});
zarqo.Terminal.openSerial(${port}).then((t) => t.close().then(() => console.log('opened')),
  (error) => console.log(JSON.stringify({ code: error.code, cause: error.openFailureCause })));`;
  const done = childProcess.spawnSync(process.execPath, ['-e', script], {
    cwd: '/', uid: ORDINARY_USER, gid: ORDINARY_USER, encoding: 'utf8', timeout: 120000,
  });
  if (done.status !== 0 && /EACCES|permission denied|cannot load|Cannot find module/i.test(done.stderr)) return null;
  assert.equal(done.status, 0, done.stderr);
  const told = JSON.parse(done.stdout.trim());
  assert.equal(told.code, zarqo.ResultCode.NOT_OPEN);
  return told.cause;
}

describe('a failed open says why', () => {
  before(() => zarqo.load(setting('ZARQO_LIBRARY')));

  for (const cause of causes()) {
    it(cause.name, async (t) => {
      const arranged = await arrange(cause.name);
      try {
        assert.ok(arranged.port > 0, `the fixture could not arrange ${cause.name}`);
        let told;
        if (cause.asOrdinaryUser && process.geteuid() === 0) {
          told = causeAsOrdinaryUser(arranged.port);
          if (told === null) {
            t.skip(`uid ${ORDINARY_USER} cannot reach the build`);
            return;
          }
        } else {
          const error = await zarqo.Terminal.openSerial(arranged.port).then(
            (terminal) => terminal.close().then(() => assert.fail('opened')), (e) => e);
          assert.ok(error instanceof zarqo.ZarqoError, String(error));
          assert.equal(error.code, zarqo.ResultCode.NOT_OPEN);
          assert.ok(error.openFailureCause, error.message);
          assert.ok(error.message.endsWith(`: ${error.openFailureCause}`), error.message);
          told = error.openFailureCause;
        }
        assert.ok(told.includes(cause.said), `${told} does not say "${cause.said}"`);
        if (arranged.group) assert.ok(told.includes(`join the group ${arranged.group}`), told);
      } finally {
        await release(arranged);
      }
    });
  }

  it('has the fixture to arrange the causes', () => {
    assert.ok(fixture, 'ZARQO_OPEN_FAILURE_FIXTURE is not set (run through ctest)');
  });
});
