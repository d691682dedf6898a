'use strict';
// Asynchronous generation: streaming, failures of the stream callback,
// interrupts, argument checks and several instances at once.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { addon, NO_MODEL, open, generate, throwsWith } = require('./support.js');

const PROMPT = 'And God said';
const SUPPORT = JSON.stringify(path.join(__dirname, 'support.js'));

// Runs a generation with a stream callback that records every piece and
// whether it arrived after the promise settled.
async function streamed(handle, prompt, options = {}) {
  const pieces = [];
  let settled = false;
  let late = 0;
  const result = await generate(handle, prompt, options, (piece) => {
    assert.equal(typeof piece, 'string');
    if (settled) late++;
    pieces.push(piece);
  }).finally(() => { settled = true; });
  // Give any straggling delivery the chance to show up.
  await new Promise((resolve) => setImmediate(resolve));
  return { result, pieces, late };
}

describe('generate on the scripture model', { skip: NO_MODEL }, () => {
  let handle;
  before(() => { handle = open(); });
  after(() => { if (handle !== undefined) addon.delete(handle); });

  it('resolves with the completion object', async () => {
    const result = await generate(handle, PROMPT, { limit: 12, topChoices: 3 });
    assert.equal(result.status, 0);
    assert.deepEqual(result.errorStack, []);
    const completion = result.completion;
    assert.deepEqual(Object.keys(completion), ['usage', 'endpoint', 'completion_tokens', 'completion', 'status']);
    assert.equal(completion.status, 0);
    assert.equal(completion.usage.prompt_tokens, addon.tokenize(handle, PROMPT, true, false).tokens.length);
    assert.equal(completion.usage.completion_tokens, completion.completion_tokens.length);
    assert.ok(completion.usage.completion_tokens >= 1 && completion.usage.completion_tokens <= 12);
    assert.ok([0, 1].includes(completion.endpoint));
    for (const record of completion.completion_tokens) {
      assert.equal(typeof record.token.token, 'string');
      assert.ok(record.token.log_prob <= 0);
      assert.equal(record.top_choices.length, 3);
      // Greedy: the chosen token is the most likely one.
      assert.equal(record.top_choices[0].token, record.token.token);
      assert.ok(record.top_choices[0].log_prob >= record.top_choices[1].log_prob);
    }
    // The model's greedy continuation reads as scripture.
    assert.match(completion.completion, /^ unto /);
  });

  it('streams pieces that make up the completion, all before the promise settles', async () => {
    const { result, pieces, late } = await streamed(handle, PROMPT, { limit: 40 });
    assert.equal(result.status, 0);
    assert.ok(pieces.length > 1);
    assert.equal(pieces.join(''), result.completion.completion);
    assert.equal(late, 0, 'pieces delivered after the promise settled');
  });

  it('without a stream callback gives the same greedy completion', async () => {
    const plain = await generate(handle, PROMPT, { limit: 40 });
    const { result } = await streamed(handle, PROMPT, { limit: 40 });
    assert.equal(plain.completion.completion, result.completion.completion);
  });

  it('a stream callback that throws rejects that request; the next one streams normally', async () => {
    let calls = 0;
    await assert.rejects(generate(handle, PROMPT, { limit: -1 }, () => {
      calls++;
      throw new Error('callback failure');
    }), (error) => {
      assert.equal(error.code, 'RUNTIME_ERROR');
      assert.equal(error.message, 'Unable to call JS callback');
      assert.ok(error.cause instanceof Error, 'the thrown error is the cause');
      assert.equal(error.cause.message, 'callback failure');
      return true;
    });
    assert.equal(calls, 1, 'deliveries stop after the failure');
    const { result, pieces, late } = await streamed(handle, PROMPT, { limit: 20 });
    assert.equal(result.status, 0);
    assert.notEqual(result.completion.endpoint, 3);
    assert.ok(pieces.length > 0);
    assert.equal(pieces.join(''), result.completion.completion);
    assert.equal(late, 0);
  });

  it('interrupt during streaming ends the generation with endpoint 3', async () => {
    // Interrupts at every piece and at every turn of the event loop, so the
    // interrupt lands however fast the worker runs; the next request is not
    // affected.
    let settled = false;
    const keepInterrupting = () => {
      if (settled) return;
      addon.interrupt(handle);
      setImmediate(keepInterrupting);
    };
    const pending = generate(handle, PROMPT, { limit: -1 }, () => addon.interrupt(handle))
      .finally(() => { settled = true; });
    keepInterrupting();
    const result = await pending;
    assert.equal(result.status, 0);
    assert.equal(result.completion.endpoint, 3);
    assert.ok(result.completion.usage.completion_tokens < 256 - result.completion.usage.prompt_tokens);
    const next = await streamed(handle, PROMPT, { limit: 8 });
    assert.notEqual(next.result.completion.endpoint, 3);
    assert.equal(next.pieces.join(''), next.result.completion.completion);
  });

  it('an interrupt right after generate() is never lost', async () => {
    // The interrupt lands while the request waits for a worker, while the C
    // call starts or while it runs: it ends this request in every case.
    for (let i = 0; i < 20; i++) {
      const pending = generate(handle, PROMPT, { limit: -1 });
      assert.deepEqual(addon.interrupt(handle), { status: 0 });
      const result = await pending;
      assert.equal(result.status, 0);
      assert.equal(result.completion.endpoint, 3, `round ${i}`);
    }
    // An interrupt while no request runs does not reach the next request.
    assert.deepEqual(addon.interrupt(handle), { status: 0 });
    const next = await generate(handle, PROMPT, { limit: 4 });
    assert.equal(next.completion.endpoint, 1);
    assert.equal(next.completion.usage.completion_tokens, 4);
  });

  it('an interrupt of a request still queued ends it after its first token', () => {
    // One worker thread: a request queued behind a running one cannot start
    // before its interrupt, which its C call would otherwise discard. The
    // image functions too, when the image models are there.
    const script = `
      const { addon, open, openImageModel, generate, IMAGE_MODELS } = require(${SUPPORT});
      const queuedRequests = {
        generate: [() => open(), (h) => generate(h, 'And God said', { limit: -1 }),
                   (r) => r.completion.usage.completion_tokens],
      };
      if (IMAGE_MODELS !== null) {
        queuedRequests.generate_with_image = [() => openImageModel('vision_language'),
          (h) => addon.generate_with_image(h, 'ab a', 12, 8, Buffer.alloc(288, 9), -1, [], 0, -1, 0, 0, 0, 1, 0),
          (r) => r.completion.usage.completion_tokens];
        queuedRequests.generate_ocr = [() => openImageModel('ocr'),
          (h) => addon.generate_ocr(h, 16, 16, Buffer.alloc(768, 9), -1), (r) => r.completion.completion.length];
      }
      (async () => {
        const running = open();
        const outcomes = {};
        for (const [name, [openQueued, start, tokens]] of Object.entries(queuedRequests)) {
          const queued = openQueued();
          outcomes[name] = [];
          for (let i = 0; i < 20; i++) {
            const first = generate(running, 'And God said', { limit: -1 });
            const second = start(queued);
            addon.interrupt(queued);
            addon.interrupt(running);
            const [a, b] = await Promise.all([first, second]);
            outcomes[name].push([a.completion.endpoint, b.status, b.completion.endpoint, tokens(b)]);
          }
          addon.delete(queued);
        }
        addon.delete(running);
        console.log(JSON.stringify(outcomes));
      })();`;
    const env = { ...process.env, UV_THREADPOOL_SIZE: '1' };
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 300000, env });
    assert.equal(child.error, undefined, 'the child did not exit by itself');
    assert.equal(child.status, 0, child.stderr);
    const outcomes = JSON.parse(child.stdout);
    assert.ok('generate' in outcomes);
    for (const [name, rounds] of Object.entries(outcomes)) assert.deepEqual(rounds, Array(20).fill([3, 0, 3, 1]), name);
  });

  it('a stop phrase ends the generation with endpoint 2', async () => {
    const free = await generate(handle, PROMPT, { limit: 40 });
    const words = free.completion.completion.trim().split(/\s+/);
    const phrase = words[Math.min(2, words.length - 1)];
    const result = await generate(handle, PROMPT, { limit: 40, stopPhrases: [phrase], numStopPhrases: 1 });
    assert.equal(result.completion.endpoint, 2);
    assert.ok(result.completion.completion.includes(phrase));
  });

  it('a too-long prompt resolves with status 3 and the message in errorStack', async () => {
    const prompt = 'And God said unto him, '.repeat(80);
    const { result, pieces } = await streamed(handle, prompt);
    assert.equal(result.status, 3);
    assert.equal(result.completion.status, 3);
    assert.deepEqual(result.completion.completion_tokens, []);
    assert.equal(result.completion.completion, '');
    assert.deepEqual(result.completion.usage, { prompt_tokens: 0, completion_tokens: 0 });
    assert.equal(pieces.length, 0);
    assert.ok(result.errorStack.some((line) => line.includes("Prompt length is not smaller than model's context length")),
              JSON.stringify(result.errorStack));
  });

  it('argument values the library refuses resolve with status 3', async () => {
    for (const options of [{ limit: 0 }, { topP: 0 }, { topChoices: 129 }, { temperature: -1 }, { seed: -2 },
      { numStopPhrases: -1 }]) {
      const result = await generate(handle, PROMPT, options);
      assert.equal(result.status, 3, JSON.stringify(options));
      assert.ok(result.errorStack.length > 0);
    }
  });

  it('values that are not finite as floats resolve with status 3 and say so', async () => {
    // 1e39 is a finite JavaScript number that the narrowing to float makes infinite.
    for (const options of [{ temperature: Infinity }, { temperature: 1e39 }, { presence: Infinity },
      { frequency: -Infinity }, { topP: NaN }]) {
      const result = await generate(handle, PROMPT, options);
      assert.equal(result.status, 3, JSON.stringify(options));
      assert.ok(result.errorStack.some((line) => line.includes('is not finite.')), JSON.stringify(result.errorStack));
    }
  });

  it('options the add-on cannot read throw', () => {
    const call = (k, value) => {
      const args = [handle, PROMPT, 4, [], 0, -1, 0, 0, 0, 1, 0];
      args[k] = value;
      return () => addon.generate(...args);
    };
    const cases = [
      [call(1, 7), 'INVALID_ARGUMENT', 'Unable to get the prompt'],
      [call(2, '4'), 'INVALID_ARGUMENT', 'Unable to get completionTokenLimit'],
      [call(4, null), 'INVALID_ARGUMENT', 'Unable to get numStopPhrases'],
      [call(5, undefined), 'INVALID_ARGUMENT', 'Unable to get seed'],
      [call(6, 'none'), 'INVALID_ARGUMENT', 'Unable to get presencePenalty'],
      [call(7, {}), 'INVALID_ARGUMENT', 'Unable to get frequencyPenalty'],
      [call(8, []), 'INVALID_ARGUMENT', 'Unable to get temperature'],
      [call(9, true), 'INVALID_ARGUMENT', 'Unable to get topP'],
      [call(10, 1n), 'INVALID_ARGUMENT', 'Unable to get numTopChoices'],
      // Numbers that truncate to no int32 value: refused, not wrapped modulo 2^32.
      [call(10, 2 ** 32 + 5), 'INVALID_ARGUMENT', 'Unable to get numTopChoices'],
      [call(10, NaN), 'INVALID_ARGUMENT', 'Unable to get numTopChoices'],
      [call(2, Infinity), 'INVALID_ARGUMENT', 'Unable to get completionTokenLimit'],
      [call(2, 2 ** 31 + 0.5), 'INVALID_ARGUMENT', 'Unable to get completionTokenLimit'],
      [call(4, -Infinity), 'INVALID_ARGUMENT', 'Unable to get numStopPhrases'],
      [call(5, 2 ** 31), 'INVALID_ARGUMENT', 'Unable to get seed'],
      [call(5, -(2 ** 31) - 1), 'INVALID_ARGUMENT', 'Unable to get seed'],
    ];
    for (const [fn, code, message] of cases) throwsWith(assert, fn, code, message);
    const phrases = (list, count) => () => addon.generate(handle, PROMPT, 4, list, count, -1, 0, 0, 0, 1, 0);
    throwsWith(assert, phrases(['.'], 2), 'INVALID_ARGUMENT', 'Unable to get stopPhrase');
    throwsWith(assert, phrases([7], 1), 'INVALID_ARGUMENT', 'Unable to get stopPhrase');
    throwsWith(assert, phrases(null, 1), 'INVALID_ARGUMENT', 'Unable to get stopPhrases element');
    // A huge count fails at the end of the array, without reserving memory for the count.
    throwsWith(assert, phrases(['a', 'b'], 2147483647), 'INVALID_ARGUMENT', 'Unable to get stopPhrase');
  });

  it('fractional whole-number options are truncated toward zero', async () => {
    // completionTokenLimit 2.5 is 2 tokens; numTopChoices 2.9 is 2 choices.
    const limited = await generate(handle, PROMPT, { limit: 2.5, topChoices: 2.9 });
    assert.equal(limited.status, 0);
    assert.equal(limited.completion.usage.completion_tokens, 2);
    assert.equal(limited.completion.endpoint, 1);
    for (const record of limited.completion.completion_tokens) assert.equal(record.top_choices.length, 2);
    // A fractional seed is the seed of its whole part.
    const sampled = { limit: 12, temperature: 0.8, topP: 0.9 };
    const whole = await generate(handle, PROMPT, { ...sampled, seed: 1234 });
    const fractional = await generate(handle, PROMPT, { ...sampled, seed: 1234.7 });
    assert.equal(fractional.status, 0);
    assert.equal(fractional.completion.completion, whole.completion.completion);
    // Toward zero: -1.5 is -1 (keep the generator's state), -2.7 is -2.
    assert.equal((await generate(handle, PROMPT, { limit: 2, seed: -1.5 })).status, 0);
    const refused = await generate(handle, PROMPT, { limit: 2, seed: -2.7 });
    assert.equal(refused.status, 3);
    assert.ok(refused.errorStack.some((line) => line.includes('`seed` value `-2`')), JSON.stringify(refused.errorStack));
  });

  it('numStopPhrases 0 ignores stopPhrases', async () => {
    const result = await addon.generate(handle, PROMPT, 4, 'not an array', 0, -1, 0, 0, 0, 1, 0);
    assert.equal(result.status, 0);
  });

  it('a seed makes sampling repeatable', async () => {
    const options = { limit: 20, seed: 1234, temperature: 0.8, topP: 0.9 };
    const a = await generate(handle, PROMPT, options);
    const b = await generate(handle, PROMPT, options);
    assert.equal(a.status, 0);
    assert.equal(a.completion.completion, b.completion.completion);
  });
});

describe('several instances', { skip: NO_MODEL }, () => {
  it('generate at the same time, each as it would alone', async () => {
    const handles = [open(), open(), open()];
    try {
      const prompts = ['And God said', 'In the beginning', 'Blessed are'];
      const alone = [];
      for (let i = 0; i < handles.length; i++) alone.push(await generate(handles[i], prompts[i], { limit: 30 }));
      const together = await Promise.all(handles.map((handle, i) => streamed(handle, prompts[i], { limit: 30 })));
      for (let i = 0; i < handles.length; i++) {
        assert.equal(together[i].result.completion.completion, alone[i].completion.completion);
        assert.equal(together[i].pieces.join(''), alone[i].completion.completion);
        assert.equal(together[i].late, 0);
      }
    } finally {
      for (const handle of handles) addon.delete(handle);
    }
  });
});
