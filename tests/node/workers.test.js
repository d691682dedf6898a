'use strict';
// The add-on in worker threads: each thread is a Node environment of its
// own; handles are process-wide, so a handle passed to another thread is
// still checked against the registry and its busy state. A thread that ends
// without deleting its instances has them deleted with its environment.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { describe, it } = require('node:test');
const { addon, NO_MODEL, open, generate } = require('./support.js');

const SUPPORT = JSON.stringify(path.join(__dirname, 'support.js'));

// Runs `body` (the text of an async function body with `addon`, `open`,
// `generate` and `workerData` in scope) in a worker; resolves with what it
// returns.
function inWorker(body, workerData = undefined) {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { addon, open, generate } = require(${SUPPORT});
    (async () => { ${body} })().then((value) => parentPort.postMessage({ value }),
                                     (error) => parentPort.postMessage({ error: String(error.stack) }));`;
  const worker = new Worker(script, { eval: true, workerData });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  return new Promise((resolve, reject) => {
    worker.once('message', (message) => (message.error ? reject(new Error(message.error)) : resolve(message.value)));
    worker.once('error', reject);
  }).finally(() => exited);
}

describe('worker threads', { skip: NO_MODEL }, () => {
  it('generate in a worker while the main thread generates; the worker leaves its instance behind', async () => {
    const handle = open();
    try {
      const [inside, outside] = await Promise.all([
        inWorker(`
          const handle = open();   // not deleted: goes with the worker's environment
          let pieces = '';
          const result = await generate(handle, 'And God said', { limit: 20 }, (piece) => { pieces += piece; });
          return { completion: result.completion.completion, pieces, handle };`),
        generate(handle, 'And God said', { limit: 20 }),
      ]);
      assert.equal(inside.pieces, inside.completion);
      assert.equal(inside.completion, outside.completion.completion);
      // The worker's environment is gone, and its instance with it.
      assert.throws(() => addon.tokenize(inside.handle, 'And', true, false),
                    (error) => error.code === 'INVALID_ARGUMENT');
    } finally {
      addon.delete(handle);
    }
  });

  it('a handle passed to a worker is usable there and refused while busy', async () => {
    const handle = open();
    // The two threads meet through shared memory: state[0] is 1 when the
    // main thread asks, 2 when the worker has answered in state[1] (1: the
    // call was refused as busy, 2: anything else).
    const state = new Int32Array(new SharedArrayBuffer(8));
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { addon } = require(${SUPPORT});
      const { state, handle } = workerData;
      parentPort.postMessage('ready');
      Atomics.wait(state, 0, 0);
      let answer = 2;
      try { addon.tokenize(handle, 'And', true, false); }
      catch (error) {
        if (error.code === 'INVALID_STATE' &&
            error.message === 'Unable to use the instance of Orrin while a request is running') answer = 1;
      }
      state[1] = answer;
      Atomics.store(state, 0, 2);
      Atomics.notify(state, 0);`, { eval: true, workerData: { state, handle } });
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    try {
      assert.equal(await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
                   'ready');
      // The request keeps the handle until its promise settles, which needs
      // this thread to deliver its pieces: while this thread waits for the
      // worker's answer, the handle is busy whatever the worker's speed.
      const pending = generate(handle, 'And God said', { limit: 8 }, () => {});
      Atomics.store(state, 0, 1);
      Atomics.notify(state, 0);
      Atomics.wait(state, 0, 1);
      assert.equal(state[1], 1, 'the worker could use a busy handle');
      assert.equal((await pending).status, 0);
      assert.equal(await inWorker('return addon.tokenize(workerData, "And", true, false).status;', handle), 0);
    } finally {
      await exited;
      addon.delete(handle);
    }
  });

  it('terminating a worker in the middle of a generation', () => {
    // In a child process: Node itself keeps the promise records of a
    // terminated environment, which the leak checker would report.
    const script = `
      const { Worker } = require('node:worker_threads');
      const body = \`
        const { parentPort } = require('node:worker_threads');
        const { open, generate } = require(${SUPPORT.replace(/\\/g, '\\\\')});
        const handle = open();
        let n = 0;
        generate(handle, 'And God said', { limit: -1 }, () => { if (++n === 2) parentPort.postMessage('streaming'); });\`;
      (async () => {
        for (let i = 0; i < 3; i++) {
          const worker = new Worker(body, { eval: true });
          await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
          await worker.terminate();
        }
        const { addon, open, generate } = require(${SUPPORT});
        const handle = open();
        const result = await generate(handle, 'And', { limit: 4 }, () => {});
        addon.delete(handle);
        console.log('after', result.status);
      })();`;
    const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' };
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 300000, env });
    assert.equal(child.error, undefined, 'the child did not exit by itself');
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, 'after 0\n');
  });
});
