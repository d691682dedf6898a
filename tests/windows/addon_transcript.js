'use strict';
// The add-on's transcript: what a Node.js program sees of the library loaded
// as an add-on, written as JSON to a file so that two builds can be
// compared (scripts/windows_tests.sh runs it in Linux Node.js with
// libkr_orrin.so and in Windows Node.js under Wine with kr_orrin.dll, whose
// standard output to a pipe fails there).
//
//   node addon_transcript.js LIBRARY MODEL OUTPUT    write the transcript
//   node addon_transcript.js --compare EXPECTED ACTUAL [KEY]
//   node addon_transcript.js --package PACKAGE CASE OUTPUT LISTER
//   node addon_transcript.js --installed APP MODEL OUTPUT LISTER
//
// --compare compares two transcripts, or only their property KEY.
//
// --package checks, in Windows Node.js, the package as a Windows user loads
// it: PACKAGE is a copy of the package's entry files with the Windows
// build's DLLs placed as CASE says (PACKAGE_CASES below). Without
// KR_ORRIN_LIBRARY, `require` of PACKAGE must load the DLL the case names
// (and import of its index.mjs give the same module), and the package's
// install step accept it; where a DLL is missing, both must fail naming that
// DLL and the Windows build command. Writes what it saw and the problems
// found as JSON to OUTPUT; the exit status is 1 when there are problems.
//
// Both Windows checks tell which DLL the process loaded by asking LISTER,
// the Windows build's kr_windows_modules.exe (tests/windows/loaded_modules.c),
// for the modules of this process: Node's diagnostic report leaves out the
// modules whose path is longer than 130 characters, as a package in a deep
// folder has.
//
// --installed checks, in Windows Node.js, the package that npm installed
// from its tarball into the folder APP: `require('kr_orrin')` from APP must
// load the kr_orrin.dll the tarball carried, in node_modules/kr_orrin/
// prebuilds/win32-x64, and generate on MODEL as the transcript does. Writes
// what it saw (the generation in the transcript's form) and the problems
// found to OUTPUT; the exit status is 1 when there are problems.
//
// The transcript holds the exported names; a missing model file (status and
// messages); a model path the add-on cannot read, thrown with its status
// name; a greedy generation on one CPU thread with its tokens,
// log-probabilities and top choices and the pieces streamed on the way; and
// a stream callback that throws, rejecting the promise.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const PROMPT = 'And God said';

function thrown(fn) {
  try {
    fn();
    return 'returned';
  } catch (error) {
    return { error: error instanceof Error, code: error.code, message: error.message };
  }
}

// 20 greedy tokens of PROMPT with two top choices each, and the pieces
// streamed on the way.
async function greedyGeneration(addon, handle) {
  const pieces = [];
  const result = await addon.generate(handle, PROMPT, 20, [], 0, -1, 0, 0, 0, 1, 2, (piece) => pieces.push(piece));
  const generate = { status: result.status, errorStack: result.errorStack };
  if (result.completion !== undefined) {
    const { usage, endpoint, completion, completion_tokens: tokens } = result.completion;
    generate.usage = usage;
    generate.endpoint = endpoint;
    generate.completion = completion;
    generate.tokens = tokens.map((record) => ({
      token: record.token.token,
      log_prob: record.token.log_prob,
      top: record.top_choices.map((choice) => [choice.token, choice.log_prob]),
    }));
  }
  return { generate, pieces, piecesMakeTheCompletion: pieces.join('') === generate.completion };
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
    Object.assign(out, await greedyGeneration(addon, handle));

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

// A Windows path in one form: without the \\?\ prefix, resolved, lower case.
function samePath(a, b) {
  const plain = (file) => path.resolve(file.replace(/^\\\\\?\\/, '')).toLowerCase();
  return plain(a) === plain(b);
}

// The modules named kr_orrin.dll that this process holds, as `lister`
// reads them from it, its output in the file `listing`; `problems` gets a
// line when it cannot list them.
function loadedLibraries(lister, listing, problems) {
  const fd = fs.openSync(listing, 'w');
  const listed = spawnSync(lister, [String(process.pid)], { stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  const lines = fs.readFileSync(listing, 'utf8').split('\n');
  if (listed.error || listed.status !== 0) {
    problems.push(`${lister} did not list the modules: ${listed.error ? listed.error.message : lines.join(' ')}`);
  }
  return lines.filter((file) => /kr_orrin\.dll$/i.test(file));
}

// The Windows build command, the DLL's own name, nothing of the Linux build.
function namesWindowsBuild(message) {
  return message.includes('scripts/windows_build.sh') && message.includes('kr_orrin.dll') &&
    !message.includes('libkr_orrin.so') && !message.includes('build.sh release');
}

// The cases of --package, by where scripts/windows_tests.sh put the Windows
// build's DLLs in the package folder: `loads`, the DLL that `require` must
// load and the install step accept, or `missing`, the DLL that both must
// name when they fail (paths inside the package folder).
const PACKAGE_CASES = {
  // Both DLLs in prebuilds/win32-x64, and in build/windows too: the prebuilt
  // ones come first.
  prebuilds: { loads: 'prebuilds/win32-x64/kr_orrin.dll' },
  // Both DLLs in build/windows only: a cross build in the package's folder.
  'build-folder': { loads: 'build/windows/kr_orrin.dll' },
  // kr_orrin.dll in prebuilds/win32-x64 without the CUDA module it imports.
  'without-cuda-module': { missing: 'prebuilds/win32-x64/kr_qdev_impl_cuda_orrin.dll' },
  // No DLL at all.
  'without-dll': { missing: 'prebuilds/win32-x64/kr_orrin.dll' },
};

async function packageCheck(folder, name, lister) {
  delete process.env.KR_ORRIN_LIBRARY;
  const problems = [];
  const expectation = PACKAGE_CASES[name];
  if (expectation === undefined) throw new Error(`no package case ${name}`);
  const inside = (relative) => path.join(folder, ...relative.split('/'));
  const out = { platform: process.platform, case: name, problems };
  if (process.platform !== 'win32') problems.push(`runs on ${process.platform}, not win32`);
  const { DEFAULT_LIBRARY } = require(path.join(folder, 'platform', 'node', 'load.js'));
  out.defaultLibrary = DEFAULT_LIBRARY;

  let orrin = null;
  try {
    orrin = require(folder);
  } catch (error) {
    out.thrown = error.message;
  }
  if (expectation.loads !== undefined) {
    const expected = inside(expectation.loads);
    if (!samePath(DEFAULT_LIBRARY, expected)) problems.push(`the default library is ${DEFAULT_LIBRARY}, not ${expected}`);
    if (orrin === null) {
      problems.push(`require of the package threw: ${out.thrown}`);
    } else {
      out.exports = Object.keys(orrin).sort();
      out.version = orrin.version();
      out.loadedFrom = loadedLibraries(lister, path.join(folder, 'modules.txt'), problems);
      if (!out.loadedFrom.some((file) => samePath(file, expected))) {
        problems.push(`${expected} is not among the loaded modules: ${out.loadedFrom.join(', ')}`);
      }
      if (!out.exports.includes('init') || typeof orrin.init !== 'function') problems.push('no init function');
      const esm = await import(pathToFileURL(path.join(folder, 'index.mjs')).href);
      if (esm.default !== orrin || esm.init !== orrin.init) problems.push('index.mjs gives another module');
    }
  } else {
    const missing = inside(expectation.missing);
    if (orrin !== null) {
      problems.push(`require of the package without ${missing} returned a module`);
    } else if (!out.thrown.includes(missing) || !namesWindowsBuild(out.thrown)) {
      problems.push(`require's message does not name ${missing} and the Windows build command: ${out.thrown}`);
    }
  }

  // The install step, its output to a file (a pipe fails under Wine).
  const log = path.join(folder, 'install.log');
  const fd = fs.openSync(log, 'w');
  const install = spawnSync(process.execPath, [path.join(folder, 'scripts', 'npm_install.js')],
                            { stdio: ['ignore', fd, fd], env: process.env });
  fs.closeSync(fd);
  out.install = { status: install.status, output: fs.readFileSync(log, 'utf8') };
  if (install.error) problems.push(`the install step did not run: ${install.error.message}`);
  if (expectation.loads !== undefined) {
    const expected = inside(expectation.loads);
    if (install.status !== 0 || !out.install.output.includes(expected)) {
      problems.push(`the install step did not accept ${expected}: ${out.install.output}`);
    }
  } else {
    const missing = inside(expectation.missing);
    if (install.status === 0 || !out.install.output.includes(missing) || !namesWindowsBuild(out.install.output)) {
      problems.push(`the install step did not fail naming ${missing} and the Windows build command: ` +
                    out.install.output);
    }
  }
  return out;
}

async function installedCheck(app, model, lister) {
  delete process.env.KR_ORRIN_LIBRARY;
  const problems = [];
  const out = { platform: process.platform, problems };
  const expected = path.join(app, 'node_modules', 'kr_orrin', 'prebuilds', 'win32-x64', 'kr_orrin.dll');
  const orrin = createRequire(path.join(app, 'package.json'))('kr_orrin');
  out.version = orrin.version();
  out.loadedFrom = loadedLibraries(lister, path.join(app, 'modules.txt'), problems);
  if (!out.loadedFrom.some((file) => samePath(file, expected))) {
    problems.push(`${expected} is not among the loaded modules: ${out.loadedFrom.join(', ')}`);
  }
  out.hardwareDevices = orrin.list_hardware_devices();
  const { handle, status } = orrin.init(model, 'cpu:1', false);
  out.init = status;
  if (status !== 0) {
    out.initStack = orrin.get_error_stack();
    problems.push(`init failed with status ${status}`);
    return out;
  }
  try {
    Object.assign(out, await greedyGeneration(orrin, handle));
  } finally {
    orrin.delete(handle);
  }
  if (out.generate.status !== 0 || !out.piecesMakeTheCompletion) {
    problems.push(`the generation failed (status ${out.generate.status}) or its pieces are not its completion`);
  }
  return out;
}

// Runs a check that writes what it saw to `output`; the exit status is 1
// when it found problems or threw.
async function check(run, output) {
  let out;
  try {
    out = await run();
  } catch (error) {
    out = { problems: [String(error && error.stack ? error.stack : error)] };
  }
  fs.writeFileSync(output, `${JSON.stringify(out, null, 1)}\n`);
  process.exitCode = out.problems.length === 0 ? 0 : 1;
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--compare') {
    const [expected, actual] = args.slice(1, 3).map((file) => JSON.parse(fs.readFileSync(file, 'utf8')));
    const key = args[3];
    // The host line says which Node.js ran; it differs by design.
    delete expected.host;
    delete actual.host;
    const found = key === undefined ? differences(expected, actual, 1e-4)
                                    : differences(expected[key], actual[key], 1e-4, `/${key}`);
    for (const line of found) console.log(line);
    process.exitCode = found.length === 0 ? 0 : 1;
    return;
  }
  if (args[0] === '--package') {
    const [folder, name, output, lister] = args.slice(1, 5);
    await check(() => packageCheck(path.resolve(folder), name, lister), output);
    return;
  }
  if (args[0] === '--installed') {
    const [app, model, output, lister] = args.slice(1, 5);
    await check(() => installedCheck(path.resolve(app), model, lister), output);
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
