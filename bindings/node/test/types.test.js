'use strict';
// index.d.ts, written by hand: it declares what index.js exports, and a
// program using the whole API, and the docs' example, compile against it
// with tsc --strict.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PACKAGE = path.resolve(__dirname, '..');

it('declares exactly what index.js exports', () => {
  const declared = [...fs.readFileSync(path.join(PACKAGE, 'index.d.ts'), 'utf8')
    .matchAll(/^export declare (?:const|class|function) (\w+)/gm)].map((match) => match[1]);
  const exported = Object.keys(require('..'));
  assert.deepEqual([...new Set(declared)].sort(), exported.sort());
});

it('compiles a program using the API, and the docs example, with tsc --strict', (t) => {
  const docs = process.env.ZARQO_NODE_DOCS;
  if (!docs) return t.skip('ZARQO_NODE_DOCS is not set (run through ctest)');
  const tsc = path.join(PACKAGE, 'node_modules', 'typescript', 'bin', 'tsc');
  // Inside the package, so that 'zarqo' resolves to it by its own name.
  const work = fs.mkdtempSync(path.join(PACKAGE, '.types-check-'));
  try {
    fs.copyFileSync(path.join(__dirname, 'types-check.mts'), path.join(work, 'api.mts'));
    const example = /```js\n([\s\S]*?)```/.exec(fs.readFileSync(docs, 'utf8'))[1];
    fs.writeFileSync(path.join(work, 'example.mts'), example);
    fs.writeFileSync(path.join(work, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, target: 'es2022', module: 'node16', moduleResolution: 'node16',
        lib: ['es2022', 'esnext.disposable'], types: ['node'], skipLibCheck: false,
      },
      files: ['api.mts', 'example.mts'],
    }));
    try {
      execFileSync(process.execPath, [tsc, '-p', work], { encoding: 'utf8', stdio: 'pipe' });
    } catch (error) {
      assert.fail(`tsc --strict found errors:\n${error.stdout}${error.stderr}`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
