'use strict';
// Shared pieces of the add-on tests: the add-on under test, the model file,
// garbage collection and small helpers.
//
// The library comes from KR_ORRIN_LIBRARY (CTest sets it to the library of
// the build being tested), else from the package entry (build/release).
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { load } = require('../../platform/node/load.js');

const ROOT = path.resolve(__dirname, '..', '..');
const addon = process.env.KR_ORRIN_LIBRARY ? load(process.env.KR_ORRIN_LIBRARY) : require(ROOT);

// The scripture model committed under models/ (any .ornm file there whose
// name mentions scripture, the smallest first), or the file named by
// KR_ORRIN_TEST_MODEL.
function findModel() {
  if (process.env.KR_ORRIN_TEST_MODEL) return path.resolve(process.env.KR_ORRIN_TEST_MODEL);
  const folder = path.join(ROOT, 'models');
  if (!fs.existsSync(folder)) return null;
  const files = fs.readdirSync(folder, { recursive: true })
    .filter((name) => /scripture.*\.ornm$/.test(String(name)))
    .map((name) => path.join(folder, String(name)))
    .sort((a, b) => fs.statSync(a).size - fs.statSync(b).size);
  return files.length > 0 ? files[0] : null;
}

const MODEL = findModel();
const NO_MODEL = MODEL === null ? 'the scripture model (models/*scripture*.ornm) is not in the repository' : false;

// The image-model files that the test build writes (tests/node/write_image_models.cpp):
// KR_ORRIN_TEST_IMAGE_MODELS names their folder.
const IMAGE_MODELS = process.env.KR_ORRIN_TEST_IMAGE_MODELS || null;
const NO_IMAGE_MODELS = IMAGE_MODELS === null ? 'KR_ORRIN_TEST_IMAGE_MODELS does not name the image models' : false;

// Forced garbage collection, with or without --expose-gc.
function collectGarbage() {
  if (typeof globalThis.gc !== 'function') {
    v8.setFlagsFromString('--expose-gc');
    globalThis.gc = vm.runInNewContext('gc');
  }
  globalThis.gc();
}

// A new instance of the scripture model (or of the file `model`) on the CPU.
function open(threads = 1, caching = false, model = MODEL) {
  const result = addon.init(model, `cpu:${threads}`, caching);
  if (result.status !== 0) {
    throw new Error(`init failed with ${result.status}: ${JSON.stringify(addon.get_error_stack())}`);
  }
  return result.handle;
}

// generate() with named options; defaults give a greedy completion.
function generate(handle, prompt, options = {}, streamCallback = undefined) {
  const o = {
    limit: 24, stopPhrases: [], numStopPhrases: 0, seed: -1, presence: 0, frequency: 0,
    temperature: 0, topP: 1, topChoices: 0, ...options,
  };
  return addon.generate(handle, prompt, o.limit, o.stopPhrases, o.numStopPhrases, o.seed, o.presence,
                        o.frequency, o.temperature, o.topP, o.topChoices, streamCallback);
}

// Asserts that `fn` throws an Error with this code and message.
function throwsWith(assert, fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.code, code, `code of "${error.message}"`);
    assert.equal(error.message, message);
    return true;
  });
}

// A new instance of one of the image models: 'vision_language', 'ocr' or
// 'ocr_random'.
function openImageModel(name) {
  return open(1, false, path.join(IMAGE_MODELS, `${name}.ornm`));
}

module.exports = {
  ROOT, addon, MODEL, NO_MODEL, IMAGE_MODELS, NO_IMAGE_MODELS, collectGarbage, open, openImageModel, generate, throwsWith,
};
