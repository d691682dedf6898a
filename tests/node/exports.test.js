'use strict';
// The exports table and the synchronous functions of the add-on.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { addon, MODEL, NO_MODEL, open, throwsWith } = require('./support.js');

describe('module', () => {
  it('defines the 18 functions in order', () => {
    assert.deepEqual(Object.getOwnPropertyNames(addon), [
      'init', 'delete', 'generate', 'generate_with_image', 'generate_ocr', 'generate_embeddings', 'tokenize',
      'interrupt', 'forward', 'reset', 'model', 'context_length', 'version', 'max_top_choices', 'context_load',
      'context_save', 'list_hardware_devices', 'get_error_stack',
    ]);
    for (const name of Object.getOwnPropertyNames(addon)) assert.equal(typeof addon[name], 'function', name);
  });

  it('the library exports the kr_ functions and the add-on entry only', (t) => {
    const { spawnSync } = require('node:child_process');
    const library = process.env.KR_ORRIN_LIBRARY || require('../../platform/node/load.js').DEFAULT_LIBRARY;
    const nm = spawnSync('nm', ['-D', '--defined-only', library], { encoding: 'utf8' });
    if (nm.error) return t.skip('nm is not available');
    const names = nm.stdout.split('\n').map((line) => line.split(' ')[2]).filter(Boolean);
    assert.deepEqual(names.filter((name) => !name.startsWith('kr_')), ['napi_register_module_v1']);
    assert.equal(names.filter((name) => name.startsWith('kr_')).length, 30);
  });

  it('returns version and max_top_choices as plain values', () => {
    assert.equal(addon.version(), '2.1.0');
    assert.equal(addon.max_top_choices(), 128);
  });

  it('lists the CPU among the hardware devices', () => {
    const result = addon.list_hardware_devices();
    assert.equal(result.status, 0);
    assert.ok(result.hardware_devices.some((name) => /^cpu:\[0-\d+\] - CPU \(\d+ threads\)$/.test(name)),
              JSON.stringify(result));
  });
});

describe('init and the error stack', () => {
  it('init of a missing file gives handle 0n and status 2, then the messages once', () => {
    assert.deepEqual(addon.init('/nonexistent/model.ornm', 'cpu', false), { handle: 0n, status: 2 });
    const stack = addon.get_error_stack();
    assert.equal(stack.status, 0);
    assert.ok(stack.message_stack.some((line) => line.includes('Failed to open file `/nonexistent/model.ornm`.')),
              JSON.stringify(stack));
    // The messages were handed out: a second call finds none.
    assert.deepEqual(addon.get_error_stack(), { status: 6 });
  });

  it('init with a bad device string gives status 3', () => {
    const result = addon.init('/nonexistent/model.ornm', 'tpu', false);
    assert.deepEqual(result, { handle: 0n, status: 3 });
    const stack = addon.get_error_stack();
    assert.ok(stack.message_stack.some((line) => line.includes('tpu is not a valid device string')),
              JSON.stringify(stack));
  });

  it('get_error_stack on a thread without messages gives status 6 and no message_stack', async () => {
    const { Worker } = require('node:worker_threads');
    const script = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { load } = require(workerData.loader);
      parentPort.postMessage(load(workerData.library).get_error_stack());`;
    const library = process.env.KR_ORRIN_LIBRARY || require('../../platform/node/load.js').DEFAULT_LIBRARY;
    const worker = new Worker(script, {
      eval: true, workerData: { loader: require.resolve('../../platform/node/load.js'), library },
    });
    const [message] = await Promise.all([
      new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.deepEqual(message, { status: 6 });
  });
});

describe('bad arguments', () => {
  const cases = [
    ['init: modelPath not a string', () => addon.init(1, 'cpu', false), 'INVALID_ARGUMENT', 'Unable to get the modelPath'],
    ['init: device not a string', () => addon.init('x.ornm', null, false), 'INVALID_ARGUMENT', 'Unable to get the device'],
    ['init: caching not a boolean', () => addon.init('x.ornm', 'cpu', 1), 'INVALID_ARGUMENT',
     "Unable to get 'enable_context_caching'"],
    ['init: no arguments', () => addon.init(), 'INVALID_ARGUMENT', 'Unable to get the modelPath'],
    ['delete: a Number', () => addon.delete(1), 'INVALID_ARGUMENT',
     'Unable to get the address of the instance of Orrin properly'],
    ['delete: a negative BigInt (lossy)', () => addon.delete(-1n), 'INVALID_ARGUMENT',
     'Unable to get the address of the instance of Orrin properly'],
    ['delete: above 64 bits (lossy)', () => addon.delete(1n << 64n), 'INVALID_ARGUMENT',
     'Unable to get the address of the instance of Orrin properly'],
    ['tokenize: 0n', () => addon.tokenize(0n, 'x', true, false), 'INVALID_ARGUMENT',
     'Unable to get the address of the instance of Orrin properly'],
    ['generate: handle a string', () => addon.generate('1', 'x'), 'INVALID_ARGUMENT',
     'Unable to get the address of the instance of Orrin properly'],
    ['generate_ocr: no handle', () => addon.generate_ocr(), 'INVALID_ARGUMENT',
     'Unable to get the address of the instance of Orrin properly'],
  ];
  for (const [name, call, code, message] of cases) {
    it(name, () => throwsWith(assert, call, code, message));
  }

  it('delete(0n) does nothing', () => {
    assert.equal(addon.delete(0n), undefined);
  });
});

describe('synchronous functions on the scripture model', { skip: NO_MODEL }, () => {
  it('tokenize, model, context_length, forward, reset', () => {
    const handle = open();
    try {
      assert.equal(typeof handle, 'bigint');
      const tokens = addon.tokenize(handle, 'And God said', true, false);
      assert.equal(tokens.status, 0);
      assert.equal(tokens.tokens[0], 1, 'begin-of-sequence first');
      assert.ok(tokens.tokens.length > 2 && tokens.tokens.every(Number.isInteger));
      const withEos = addon.tokenize(handle, 'And God said', true, true);
      assert.deepEqual(withEos.tokens, [...tokens.tokens, 2]);
      assert.deepEqual(addon.tokenize(handle, '', false, false), { tokens: [], status: 0 });

      const model = addon.model(handle);
      assert.deepEqual(Object.keys(model), ['model', 'status']);
      assert.equal(model.status, 0);
      assert.equal(typeof model.model, 'string');
      assert.deepEqual(addon.context_length(handle), { context_length: 256, status: 0 });

      const first = addon.forward(handle, tokens.tokens[0]);
      assert.equal(first.status, 0);
      assert.equal(first.logits.length, 4096);
      assert.ok(first.logits.every(Number.isFinite));
      assert.deepEqual(addon.reset(handle), { status: 0 });
      // Position 0 again: the same token gives the same logits.
      assert.deepEqual(addon.forward(handle, tokens.tokens[0]).logits, first.logits);
    } finally {
      addon.delete(handle);
    }
  });

  it('forward with an out-of-range token returns empty logits and status 3', () => {
    const handle = open();
    try {
      assert.deepEqual(addon.forward(handle, 4096), { logits: [], status: 3 });
      const stack = addon.get_error_stack();
      assert.ok(stack.message_stack[0].includes('Argument `token` value `4096` is out of range [0, 4095].'),
                JSON.stringify(stack));
      assert.deepEqual(addon.forward(handle, -1), { logits: [], status: 3 });
    } finally {
      addon.delete(handle);
    }
  });

  it('context_save and context_load without caching give a status, not a throw', () => {
    const handle = open();
    try {
      assert.notEqual(addon.context_save(handle, '/nonexistent/dir/context.bin').status, 0);
      assert.notEqual(addon.context_load(handle, '/nonexistent/dir/context.bin').status, 0);
    } finally {
      addon.delete(handle);
    }
  });

  it('generate_embeddings on a text model gives status 3 and no embeddings', () => {
    const handle = open();
    try {
      assert.deepEqual(addon.generate_embeddings(handle, 'In the beginning'), { embeddings: [], status: 3 });
    } finally {
      addon.delete(handle);
    }
  });

  it('a fractional token is truncated toward zero', () => {
    const handle = open();
    try {
      const logits = (token) => {
        addon.reset(handle);
        const result = addon.forward(handle, token);
        assert.equal(result.status, 0, `forward(${token})`);
        return result.logits;
      };
      assert.deepEqual(logits(5.5), logits(5));
      assert.notDeepEqual(logits(5), logits(6));
      assert.deepEqual(logits(0.9), logits(0));
      assert.deepEqual(logits(-0.7), logits(0));
      // Truncations within int32 reach the library, which names the token it
      // refuses: -2.7 is -2, and the ends of the range are taken.
      for (const [token, read] of [[-2.7, -2], [2147483647.9, 2147483647], [-2147483648.5, -2147483648]]) {
        assert.equal(addon.forward(handle, token).status, 3, `forward(${token})`);
        const stack = addon.get_error_stack();
        assert.ok(stack.message_stack.some((line) => line.includes(`value \`${read}\``)), JSON.stringify(stack));
      }
    } finally {
      addon.delete(handle);
    }
  });

  it('bad arguments with a live handle', () => {
    const handle = open();
    try {
      const cases = [
        [() => addon.tokenize(handle, 5, true, false), 'INVALID_ARGUMENT', 'Unable to get the text'],
        [() => addon.tokenize(handle, 'x', 'yes', false), 'INVALID_ARGUMENT', 'Unable to get the text'],
        [() => addon.tokenize(handle, 'x', true, undefined), 'INVALID_ARGUMENT', 'Unable to get the text'],
        [() => addon.forward(handle, 'one'), 'INVALID_ARGUMENT', 'Unable to get the token'],
        // Numbers that truncate to no int32 value are refused, never wrapped
        // or turned into token 0.
        ...[NaN, Infinity, -Infinity, 2 ** 32 + 1, 2 ** 31, 2 ** 31 + 0.5, -(2 ** 31) - 1].map(
          (token) => [() => addon.forward(handle, token), 'INVALID_ARGUMENT', 'Unable to get the token']),
        [() => addon.context_load(handle, {}), 'INVALID_ARGUMENT', 'Unable to get the contextPath'],
        [() => addon.context_save(handle), 'INVALID_ARGUMENT', 'Unable to get the contextPath'],
        [() => addon.generate_embeddings(handle, null), 'INVALID_ARGUMENT', 'Unable to get the prompt'],
      ];
      for (const [call, code, message] of cases) throwsWith(assert, call, code, message);
      // A refused call leaves the handle usable; -0 is token 0.
      assert.equal(addon.tokenize(handle, 'x', true, false).status, 0);
      assert.equal(addon.forward(handle, -0).status, 0);
    } finally {
      addon.delete(handle);
    }
  });
});
