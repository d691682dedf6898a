'use strict';
// The image functions: argument checks and the lifetime of the image Buffer
// while the worker runs (the add-on copies the pixels, so a Buffer that the
// garbage collector frees meanwhile is harmless). Also run under
// --expose-gc and, in the sanitizer build, with AddressSanitizer.
const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const { addon, NO_MODEL, open, collectGarbage, throwsWith } = require('./support.js');

// generate_with_image with the image arguments given and neutral options.
function withImage(handle, width, height, image, streamCallback, progressCallback) {
  return addon.generate_with_image(handle, 'What is this?', width, height, image, 8, [], 0, -1, 0, 0, 0, 1, 0,
                                   streamCallback, progressCallback);
}

describe('image functions on a text model', { skip: NO_MODEL }, () => {
  let handle;
  before(() => { handle = open(); });
  after(() => { if (handle !== undefined) addon.delete(handle); });

  it('refuse arguments they cannot read', () => {
    const image = Buffer.alloc(2 * 2 * 3);
    const cases = [
      [() => withImage(handle, '2', 2, image), 'Unable to get the imageWidth'],
      [() => withImage(handle, 2, null, image), 'Unable to get the imageHeight'],
      [() => withImage(handle, 2, 2, 'pixels'), 'Unable to get the image'],
      [() => withImage(handle, 2, 2, [1, 2, 3]), 'Unable to get the image'],
      // Shorter than width × height × 3: the worker would read past its end.
      [() => withImage(handle, 2, 2, Buffer.alloc(11)), 'Unable to get the image'],
      [() => withImage(handle, 65536, 65536, image), 'Unable to get the image'],
      [() => addon.generate_ocr(handle, 2, 2, Buffer.alloc(3), 4), 'Unable to get the image'],
      [() => addon.generate_ocr(handle, 2, 2, image, '4'), 'Unable to get completionTokenLimit'],
      [() => addon.generate_ocr(handle, undefined, 2, image, 4), 'Unable to get the imageWidth'],
      // 2^32 + 2 would wrap to 2 and match the Buffer.
      [() => withImage(handle, 2 ** 32 + 2, 2, image), 'Unable to get the imageWidth'],
      [() => withImage(handle, 2, NaN, image), 'Unable to get the imageHeight'],
      [() => addon.generate_ocr(handle, 2, 2.5, image, 4), 'Unable to get the imageHeight'],
    ];
    for (const [call, message] of cases) throwsWith(assert, call, 'INVALID_ARGUMENT', message);
  });

  it('resolve with status 3 on a model without images', async () => {
    const result = await withImage(handle, 2, 2, Buffer.alloc(12), () => {}, () => {});
    assert.equal(result.status, 3);
    assert.equal(result.completion.completion, '');
    assert.ok(result.errorStack.some((line) => line.includes("doesn't support `kr_orrin_generate_with_image`")),
              JSON.stringify(result.errorStack));
    const ocr = await addon.generate_ocr(handle, 2, 2, Buffer.alloc(12), 4, () => {}, () => {});
    assert.deepEqual(Object.keys(ocr.completion), ['endpoint', 'completion', 'status']);
    assert.equal(ocr.status, 3);
    assert.ok(ocr.errorStack.some((line) => line.includes("doesn't support `kr_orrin_generate_ocr`")),
              JSON.stringify(ocr.errorStack));
  });

  it('sizes below 1 go to the library, which refuses them', async () => {
    const result = await withImage(handle, 0, 2, Buffer.alloc(0));
    assert.equal(result.status, 3);
  });

  it('a temporary image Buffer collected while the request runs', async () => {
    // The Buffer is reachable only from the call's arguments; many requests
    // are started, then garbage is made and collected while they run.
    const pending = [];
    const width = 64, height = 48;
    for (let i = 0; i < 8; i++) {
      pending.push(withImage(handle, width, height, Buffer.alloc(width * height * 3, i))
        .then((result) => result, (error) => error));
      // One request at a time per handle: wait for this one before the next,
      // collecting meanwhile.
      collectGarbage();
      await pending[i];
    }
    const handles = [open(), open()];
    try {
      const parallel = handles.map((h) => addon.generate_ocr(h, width, height, Buffer.alloc(width * height * 3), 4));
      for (let i = 0; i < 5; i++) {
        Buffer.alloc(1 << 20);
        collectGarbage();
      }
      for (const result of await Promise.all(parallel)) assert.equal(result.status, 3);
    } finally {
      for (const h of handles) addon.delete(h);
    }
    for (const result of await Promise.all(pending)) assert.equal(result.status, 3);
  });
});
