'use strict';
// Handles: JavaScript holds an instance as a BigInt; only live handles
// returned by init are accepted, so a forged, deleted or busy handle is
// refused instead of being dereferenced.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { addon, NO_MODEL, open, generate, throwsWith } = require('./support.js');

const BAD_HANDLE = 'Unable to get the address of the instance of Orrin properly';
const BUSY = 'Unable to use the instance of Orrin while a request is running';

// Every function that takes a handle, called with `handle` and otherwise
// valid arguments.
function handleCalls(handle) {
  const image = Buffer.alloc(12);
  return {
    delete: () => addon.delete(handle),
    generate: () => generate(handle, 'And'),
    generate_with_image: () => addon.generate_with_image(handle, 'x', 2, 2, image, 4, [], 0, -1, 0, 0, 0, 1, 0),
    generate_ocr: () => addon.generate_ocr(handle, 2, 2, image, 4),
    generate_embeddings: () => addon.generate_embeddings(handle, 'x'),
    tokenize: () => addon.tokenize(handle, 'x', true, false),
    interrupt: () => addon.interrupt(handle),
    forward: () => addon.forward(handle, 1),
    reset: () => addon.reset(handle),
    model: () => addon.model(handle),
    context_length: () => addon.context_length(handle),
    context_load: () => addon.context_load(handle, '/nonexistent/context'),
    context_save: () => addon.context_save(handle, '/nonexistent/context'),
  };
}

describe('forged handles', () => {
  // Values that never came from init: small numbers, an address-like value,
  // the largest 64-bit value.
  for (const forged of [1n, 8n, 0x7f0000001000n, (1n << 64n) - 1n]) {
    it(`${forged} is refused by every function`, () => {
      for (const [name, call] of Object.entries(handleCalls(forged))) {
        assert.throws(call, (error) => error.code === 'INVALID_ARGUMENT' && error.message === BAD_HANDLE, name);
      }
    });
  }
});

describe('live and deleted handles', { skip: NO_MODEL }, () => {
  it('a deleted handle is refused by every function, delete included', () => {
    const handle = open();
    assert.equal(addon.delete(handle), undefined);
    for (const [name, call] of Object.entries(handleCalls(handle))) {
      assert.throws(call, (error) => error.code === 'INVALID_ARGUMENT' && error.message === BAD_HANDLE, name);
    }
  });

  it('a handle near a live one is refused', () => {
    const handle = open();
    try {
      throwsWith(assert, () => addon.tokenize(handle + 8n, 'x', true, false), 'INVALID_ARGUMENT', BAD_HANDLE);
      throwsWith(assert, () => addon.delete(handle - 8n), 'INVALID_ARGUMENT', BAD_HANDLE);
    } finally {
      addon.delete(handle);
    }
  });

  it('delete and the other functions are refused while a request runs; interrupt is not', async () => {
    const handle = open();
    const pending = generate(handle, 'And God said', { limit: 40 });
    throwsWith(assert, () => addon.delete(handle), 'INVALID_STATE',
               'Unable to delete the instance of Orrin while a request is running');
    for (const [name, call] of Object.entries(handleCalls(handle))) {
      if (name === 'delete' || name === 'interrupt') continue;
      assert.throws(call, (error) => error.code === 'INVALID_STATE' && error.message === BUSY, name);
    }
    assert.deepEqual(addon.interrupt(handle), { status: 0 });
    const result = await pending;
    assert.equal(result.status, 0);
    // Settled: the handle serves again, and delete goes through.
    assert.equal(addon.tokenize(handle, 'x', true, false).status, 0);
    assert.equal(addon.delete(handle), undefined);
    throwsWith(assert, () => addon.delete(handle), 'INVALID_ARGUMENT', BAD_HANDLE);
  });

  it('a refused start leaves the handle free', async () => {
    const handle = open();
    try {
      throwsWith(assert, () => addon.generate(handle, 'x', 'ten'), 'INVALID_ARGUMENT',
                 'Unable to get completionTokenLimit');
      const result = await generate(handle, 'And', { limit: 2 });
      assert.equal(result.status, 0);
    } finally {
      addon.delete(handle);
    }
  });
});
