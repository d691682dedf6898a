'use strict';
// The image functions: argument checks and the lifetime of the image Buffer
// while the worker runs (the add-on copies the pixels, so a Buffer that the
// garbage collector frees meanwhile is harmless); then whole requests on
// small image models, with their streamed pieces and progress values, and
// their completions against the C interface's on the same images. Also run
// under --expose-gc and, in the sanitizer build, with AddressSanitizer.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const {
  addon, NO_MODEL, IMAGE_MODELS, NO_IMAGE_MODELS, open, openImageModel, collectGarbage, throwsWith,
} = require('./support.js');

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
      [() => addon.generate_ocr(handle, 2, 2 ** 31, image, 4), 'Unable to get the imageHeight'],
      [() => addon.generate_ocr(handle, -Infinity, 2, image, 4), 'Unable to get the imageWidth'],
    ];
    for (const [call, message] of cases) throwsWith(assert, call, 'INVALID_ARGUMENT', message);
  });

  it('resolve with status 3 on a model without images', async () => {
    const result = await withImage(handle, 2, 2, Buffer.alloc(12), () => {}, () => {});
    assert.equal(result.status, 3);
    assert.equal(result.completion.completion, '');
    assert.ok(result.errorStack.some((line) => line.includes("doesn't support `kr_orrin_generate_with_image`")),
              JSON.stringify(result.errorStack));
    // Fractional sizes are truncated toward zero: 2.9 x 2.5 is 2 x 2, which
    // 12 bytes hold.
    const truncated = await withImage(handle, 2.9, 2.5, Buffer.alloc(12));
    assert.equal(truncated.status, 3);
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

// Requests on the image models with the C interface's answers, written
// beside the models (write_image_models.cpp): images and completions are
// hexadecimal bytes. Its images are not square, and exchanging their width
// and height changes the C interface's answer; the two OCR images give two
// different texts.
const EXPECTED = NO_IMAGE_MODELS ? null : JSON.parse(fs.readFileSync(path.join(IMAGE_MODELS, 'expected.json'), 'utf8'));
const bytes = (hex) => Buffer.from(hex, 'hex');
const text = (hex) => bytes(hex).toString('utf8');

// The vision-language model keeps its 12 x 8 image at its size; its 18
// vision blocks and 3 text layers report progress. The OCR model of these
// requests ('ocr') has a scripted text side: its greedy text is "a"
// repeated until its 1024 positions run out, whatever the image.
const VL = EXPECTED && EXPECTED.vision_language[0];
const OCR_IMAGE = () => Buffer.alloc(16 * 16 * 3, 7);

// One request with stream and progress callbacks that record what arrives
// and whether it arrived after the promise settled; `onProgress` runs at
// each value after it is recorded.
async function delivered(start, onProgress = () => {}) {
  const pieces = [];
  const progress = [];
  let settled = false;
  let late = 0;
  const outcome = await start(
    (piece) => { if (settled) late++; pieces.push(piece); },
    (value) => { if (settled) late++; progress.push(value); onProgress(value); },
  ).then((result) => ({ result }), (error) => ({ error })).finally(() => { settled = true; });
  await new Promise((resolve) => setImmediate(resolve));
  return { ...outcome, pieces, progress, late };
}

const REQUESTS = {
  vision_language: (handle, limit, stream, progress) => addon.generate_with_image(
    handle, VL.prompt, VL.width, VL.height, bytes(VL.image), limit, [], 0, -1, 0, 0, 0, 1, 2, stream, progress),
  ocr: (handle, limit, stream, progress) => addon.generate_ocr(handle, 16, 16, OCR_IMAGE(), limit, stream, progress),
};
// Progress values of one request: vision blocks and text layers, or window
// layers and mixture-of-experts blocks.
const PROGRESS_COUNTS = { vision_language: 21, ocr: 6 };

describe('image models', { skip: NO_IMAGE_MODELS }, () => {
  const handles = {};
  before(() => {
    for (const name of [...Object.keys(REQUESTS), 'ocr_random']) handles[name] = openImageModel(name);
  });
  after(() => {
    for (const handle of Object.values(handles)) addon.delete(handle);
  });

  function assertProgress(progress, name) {
    assert.equal(progress.length, PROGRESS_COUNTS[name], JSON.stringify(progress));
    for (const value of progress) assert.equal(typeof value, 'number');
    for (let i = 1; i < progress.length; i++) assert.ok(progress[i] >= progress[i - 1], JSON.stringify(progress));
    assert.equal(progress[progress.length - 1], 100);
  }

  it('generate_with_image resolves with the completion; pieces and progress arrive before it settles', async () => {
    const handle = handles.vision_language;
    const { result, error, pieces, progress, late } =
      await delivered((stream, onProgress) => REQUESTS.vision_language(handle, VL.limit, stream, onProgress));
    assert.equal(error, undefined);
    assert.equal(result.status, 0);
    assert.deepEqual(result.errorStack, []);
    const completion = result.completion;
    assert.deepEqual(Object.keys(completion), ['usage', 'endpoint', 'completion_tokens', 'completion', 'status']);
    // Only the prompt's ids count, not the template or the image.
    assert.equal(completion.usage.prompt_tokens, addon.tokenize(handle, VL.prompt, true, false).tokens.length);
    assert.equal(completion.usage.completion_tokens, 4);
    // The C interface's answer on the same image.
    assert.equal(completion.endpoint, VL.endpoint);
    assert.equal(completion.completion, text(VL.completion));
    assert.equal(completion.completion_tokens.length, 4);
    for (const record of completion.completion_tokens) {
      assert.ok(record.token.log_prob <= 0);
      assert.equal(record.top_choices.length, 2);
      assert.equal(record.top_choices[0].token, record.token.token);
    }
    assert.ok(completion.completion.length > 0);
    assert.equal(pieces.join(''), completion.completion);
    assertProgress(progress, 'vision_language');
    assert.deepEqual(progress, VL.progress);
    assert.equal(late, 0, 'deliveries after the promise settled');
    // The same request again gives the same text.
    const again = await REQUESTS.vision_language(handle, VL.limit);
    assert.equal(again.completion.completion, completion.completion);
  });

  it('generate_ocr resolves with the text; pieces and progress arrive before it settles', async () => {
    // Two images, two texts: each the C interface's for that image.
    const requests = EXPECTED.ocr_random;
    assert.equal(requests.length, 2);
    assert.notEqual(requests[0].completion, requests[1].completion);
    for (const r of requests) {
      const { result, error, pieces, progress, late } = await delivered((stream, onProgress) => addon.generate_ocr(
        handles.ocr_random, r.width, r.height, bytes(r.image), r.limit, stream, onProgress));
      assert.equal(error, undefined);
      assert.deepEqual(result, {
        completion: { endpoint: r.endpoint, completion: text(r.completion), status: 0 }, errorStack: [], status: 0,
      });
      assert.ok(pieces.length > 0);
      assert.equal(pieces.join(''), result.completion.completion);
      assert.deepEqual(progress, r.progress);
      assert.equal(late, 0, 'deliveries after the promise settled');
    }
    const scripted = await REQUESTS.ocr(handles.ocr, 3);
    assert.deepEqual(scripted, { completion: { endpoint: 1, completion: 'aaa', status: 0 }, errorStack: [], status: 0 });
  });

  it('a progress callback that throws rejects that request; the next one delivers again', async () => {
    for (const name of Object.keys(REQUESTS)) {
      let calls = 0;
      const failing = await delivered((stream, onProgress) => REQUESTS[name](handles[name], 4, stream, onProgress),
                                      () => { calls++; throw new Error('progress failure'); });
      assert.ok(failing.error, `${name}: rejected`);
      assert.equal(failing.error.code, 'RUNTIME_ERROR', name);
      assert.equal(failing.error.message, 'Unable to call JS callback', name);
      assert.equal(failing.error.cause.message, 'progress failure', name);
      assert.equal(calls, 1, `${name}: deliveries stop after the failure`);
      assert.equal(failing.late, 0, name);
      const next = await delivered((stream, onProgress) => REQUESTS[name](handles[name], 2, stream, onProgress));
      assert.equal(next.error, undefined, name);
      assert.equal(next.result.status, 0, name);
      assertProgress(next.progress, name);
      assert.equal(next.pieces.join(''), next.result.completion.completion, name);
    }
  });

  it('an interrupt from inside the progress callback ends the request with endpoint 3', async () => {
    // Without the interrupt the request runs to the end of the context.
    const { result, error, progress } = await delivered(
      (stream, onProgress) => REQUESTS.ocr(handles.ocr, -1, stream, onProgress),
      () => assert.deepEqual(addon.interrupt(handles.ocr), { status: 0 }));
    assert.equal(error, undefined);
    assert.equal(result.status, 0);
    assert.equal(result.completion.endpoint, 3);
    assert.ok(result.completion.completion.length < 1000, `${result.completion.completion.length} tokens`);
    assertProgress(progress, 'ocr');
  });
});
