'use strict';
// A script that is done exits on its own: no thread-safe function, async
// work or handle of the add-on keeps the event loop alive, and no exception
// thrown by a JavaScript callback is left pending (Node's strict policy for
// exceptions in Node-API callbacks turns one into an uncaught exception).
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { describe, it } = require('node:test');
const { NO_MODEL, MODEL } = require('./support.js');

// Generous: the child loads a small model and generates a few dozen tokens.
// Reaching it means the process hung, not that it was slow.
const HANG_LIMIT_MS = 300000;

// These children test exiting, not leaks (the test processes themselves run
// with leak checking in the sanitizer build): the leak checker's end-of-process
// scan can fail as a tool ("LeakSanitizer has encountered a fatal error") and
// would turn the exit status into a false failure.
const CHILD_ENV = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' };

const CHILD = `
  const { addon, generate } = require(${JSON.stringify(path.join(__dirname, 'support.js'))});
  const model = ${JSON.stringify(MODEL)};
  const handle = addon.init(model, 'cpu:2', false).handle;
  const other = addon.init(model, 'cpu:1', false).handle;
  let pieces = 0;
  generate(handle, 'And God said', { limit: 16 }, () => pieces++)
    .then(() => generate(handle, 'And', { limit: -1 }, () => { throw new Error('thrown by the callback'); }))
    .catch((error) => console.log('rejected', error.code))
    .then(() => generate(handle, 'In the beginning', { limit: 8 }, () => pieces++))
    .then((result) => console.log('done', result.status, pieces > 0))
    .then(() => addon.delete(handle));
  // A request still running on another handle when the script's code ends.
  generate(other, 'Blessed are', { limit: 8 }, () => {}).then(() => addon.delete(other));
`;

describe('process exit', { skip: NO_MODEL }, () => {
  it('a script with streamed, failed and unfinished requests exits by itself', () => {
    const child = spawnSync(process.execPath, ['--force-node-api-uncaught-exceptions-policy=true', '-e', CHILD],
                            { encoding: 'utf8', timeout: HANG_LIMIT_MS, env: CHILD_ENV });
    assert.equal(child.error, undefined, 'the child did not exit by itself');
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, 'rejected RUNTIME_ERROR\ndone 0 true\n');
    assert.doesNotMatch(child.stderr, /DEP0168|Uncaught/);
  });
});

describe('process exit without a model', () => {
  it('loading the add-on and calling it leaves nothing running', () => {
    const script = `
      const { addon } = require(${JSON.stringify(path.join(__dirname, 'support.js'))});
      addon.init('/nonexistent.ornm', 'cpu', false);
      addon.get_error_stack();
      addon.list_hardware_devices();`;
    const child = spawnSync(process.execPath, ['-e', script],
                            { encoding: 'utf8', timeout: HANG_LIMIT_MS, env: CHILD_ENV });
    assert.equal(child.error, undefined);
    assert.equal(child.status, 0, child.stderr);
  });
});
