'use strict';
// The add-on's transcript: what a Node.js program sees of the library loaded
// as an add-on, written as JSON to a file so that two builds can be
// compared (scripts/windows_tests.sh runs it in Linux Node.js with
// libkr_orrin.so and in Windows Node.js under Wine with kr_orrin.dll, whose
// standard output to a pipe fails there).
//
//   node addon_transcript.js LIBRARY MODEL OUTPUT    write the transcript
//   node addon_transcript.js --compare EXPECTED ACTUAL
//
// The transcript holds the exported names; a missing model file (status and
// messages); a model path the add-on cannot read, thrown with its status
// name; a greedy generation on one CPU thread with its tokens,
// log-probabilities and top choices and the pieces streamed on the way; and
// a stream callback that throws, rejecting the promise.
const fs = require('node:fs');
const path = require('node:path');

const PROMPT = 'And God said';

function thrown(fn) {
  try {
    fn();
    return 'returned';
  } catch (error) {
    return { error: error instanceof Error, code: error.code, message: error.message };
  }
}

async function transcript(library, model) {
  const { load } = require(path.join(__dirname, '..', '..', 'platform', 'node', 'load.js'));
  const addon = load(library);
  const out = { host: `${process.platform} ${process.version}`, exports: Object.keys(addon).sort() };

  const missing = addon.init('missing.ornm', 'cpu:1', false);
  out.missing = { handle: String(missing.handle), status: missing.status, stack: addon.get_error_stack() };
  out.unreadablePath = thrown(() => addon.init(42, 'cpu:1', false));

  const { handle, status } = addon.init(model, 'cpu:1', false);
  out.init = status;
  if (status !== 0) {
    out.initStack = addon.get_error_stack();
    return out;
  }
  try {
    const pieces = [];
    const result = await addon.generate(handle, PROMPT, 20, [], 0, -1, 0, 0, 0, 1, 2, (piece) => pieces.push(piece));
    out.generate = { status: result.status, errorStack: result.errorStack };
    if (result.completion !== undefined) {
      const { usage, endpoint, completion, completion_tokens: tokens } = result.completion;
      out.generate.usage = usage;
      out.generate.endpoint = endpoint;
      out.generate.completion = completion;
      out.generate.tokens = tokens.map((record) => ({
        token: record.token.token,
        log_prob: record.token.log_prob,
        top: record.top_choices.map((choice) => [choice.token, choice.log_prob]),
      }));
    }
    out.pieces = pieces;
    out.piecesMakeTheCompletion = pieces.join('') === out.generate.completion;

    out.throwingCallback = await addon.generate(handle, PROMPT, 3, [], 0, -1, 0, 0, 0, 1, 0, () => {
      throw new RangeError('stop here');
    }).then(() => 'resolved', (error) => ({
      error: error instanceof Error, code: error.code, message: error.message, cause: String(error.cause),
    }));
  } finally {
    addon.delete(handle);
  }
  return out;
}

// Equal JSON values, except that numbers which are not integers (the
// log-probabilities) may differ by `tolerance`. Returns the differences.
function differences(expected, actual, tolerance, where = '', found = []) {
  if (typeof expected === 'number' && typeof actual === 'number' &&
      !(Number.isInteger(expected) && Number.isInteger(actual))) {
    if (Math.abs(expected - actual) > tolerance) found.push(`${where}: ${actual} instead of ${expected}`);
  } else if (expected !== null && actual !== null && typeof expected === 'object' && typeof actual === 'object') {
    const keys = new Set([...Object.keys(expected), ...Object.keys(actual)]);
    for (const key of keys) differences(expected[key], actual[key], tolerance, `${where}/${key}`, found);
  } else if (expected !== actual) {
    found.push(`${where}: ${JSON.stringify(actual)} instead of ${JSON.stringify(expected)}`);
  }
  return found;
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--compare') {
    const [expected, actual] = args.slice(1, 3).map((file) => JSON.parse(fs.readFileSync(file, 'utf8')));
    // The host line says which Node.js ran; it differs by design.
    delete expected.host;
    delete actual.host;
    const found = differences(expected, actual, 1e-4);
    for (const line of found) console.log(line);
    process.exitCode = found.length === 0 ? 0 : 1;
    return;
  }
  const [library, model, output] = args;
  let out;
  try {
    out = await transcript(library, model);
  } catch (error) {
    out = { failed: String(error && error.stack ? error.stack : error) };
    process.exitCode = 1;
  }
  fs.writeFileSync(output, `${JSON.stringify(out, null, 1)}\n`);
}

main();
