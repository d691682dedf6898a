'use strict';
// The package as users load it: CommonJS and ES-module entries with the same
// functions, visible to console.log, types that check without @types/node,
// and a packed tarball that holds the sources its install step builds from.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { describe, it } = require('node:test');

const ROOT = path.resolve(__dirname, '..', '..');
// The environment for tools that do not load the library (tsc, npm): without
// the sanitizer runtime that the sanitizer build preloads into the tests.
const TOOL_ENV = Object.fromEntries(Object.entries(process.env)
  .filter(([name]) => !['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS'].includes(name)));

const FUNCTIONS = [
  'init', 'delete', 'generate', 'generate_with_image', 'generate_ocr', 'generate_embeddings', 'tokenize',
  'interrupt', 'forward', 'reset', 'model', 'context_length', 'version', 'max_top_choices', 'context_load',
  'context_save', 'list_hardware_devices', 'get_error_stack',
];

describe('package entries', () => {
  it('require shows every function to Object.keys and console.log', () => {
    const orrin = require(ROOT);
    assert.deepEqual(Object.keys(orrin), FUNCTIONS);
    const { inspect } = require('node:util');
    for (const name of FUNCTIONS) assert.ok(inspect(orrin).includes(name), name);
  });

  it('import gives the same functions as named exports and the module as default', async () => {
    const orrin = require(ROOT);
    const esm = await import(pathToFileURL(path.join(ROOT, 'index.mjs')).href);
    for (const name of FUNCTIONS) assert.equal(esm[name], orrin[name], name);
    assert.equal(esm.default, orrin);
    assert.deepEqual(Object.keys(esm).sort(), [...FUNCTIONS, 'default'].sort());
  });

  it('the package name resolves to both entries', async () => {
    // A package may import itself by name through its "exports".
    const requireFrom = JSON.stringify(path.join(ROOT, 'x.js'));
    const script = "import { createRequire } from 'node:module';" +
                   `const require = createRequire(${requireFrom});` +
                   "import { version } from 'kr_orrin'; import('kr_orrin').then((m) => " +
                   "console.log(version(), typeof require('kr_orrin').init, m.default.version()));";
    const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: ROOT, encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout.trim(), '2.1.0 function 2.1.0');
  });

  it('without a built library, require names the file it looked for and the command that builds it', () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kr_orrin_unbuilt_'));
    try {
      for (const file of ['index.js', 'index.mjs', 'package.json', 'platform/node/load.js']) {
        fs.mkdirSync(path.dirname(path.join(work, file)), { recursive: true });
        fs.copyFileSync(path.join(ROOT, file), path.join(work, file));
      }
      const env = { ...TOOL_ENV };
      delete env.KR_ORRIN_LIBRARY;
      const result = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', work], { encoding: 'utf8', env });
      assert.notEqual(result.status, 0);
      assert.ok(result.stderr.includes(`kr_orrin: ${path.join(work, 'build', 'release', 'libkr_orrin.so')} ` +
                                       'does not exist; build it with scripts/build.sh release, ' +
                                       'or pass the path of a built libkr_orrin.so to load()'), result.stderr);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});

describe('types', () => {
  it('index.d.ts and index.d.mts check without @types/node', (t) => {
    const tsc = spawnSync('tsc', ['--version'], { encoding: 'utf8', env: TOOL_ENV });
    if (tsc.error) return t.skip('tsc (Debian package node-typescript) is not installed');
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kr_orrin_types_'));
    try {
      fs.mkdirSync(path.join(work, 'node_modules'));
      fs.symlinkSync(ROOT, path.join(work, 'node_modules', 'kr_orrin'), 'dir');
      fs.writeFileSync(path.join(work, 'tsconfig.json'), JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, types: [], lib: ['es2020'], target: 'es2020',
                           module: 'node16', moduleResolution: 'node16' },
        files: ['esm.mts', 'cjs.cts'],
      }));
      const use = `
        const { handle, status } = init('model.ornm', 'cpu', false);
        const result: Promise<GenerateResult> =
          generate(handle, 'text', 5, [], 0, -1, 0, 0, 0, 1, 0, (piece: string) => {});
        const ocr = generate_ocr(handle, 2, 2, new Uint8Array(12), 5);
        const n: number = status + version().length;
        void result; void ocr; void n;`;
      fs.writeFileSync(path.join(work, 'esm.mts'),
                       "import { init, generate, generate_ocr, version, type GenerateResult } from 'kr_orrin';\n" +
                       "import orrin from 'kr_orrin';\n" + use + '\norrin.delete(handle);\nexport {};\n');
      fs.writeFileSync(path.join(work, 'cjs.cts'),
                       "import orrin = require('kr_orrin');\n" +
                       'const { init, generate, generate_ocr, version } = orrin;\n' +
                       'type GenerateResult = orrin.GenerateResult;\n' +
                       use + '\norrin.delete(handle);\nexport {};\n');
      const result = spawnSync('tsc', ['-p', work], { encoding: 'utf8', env: TOOL_ENV });
      assert.equal(result.status, 0, result.stdout + result.stderr);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});

describe('packed tarball', () => {
  it('holds the entries, the install step and the sources it builds, not the build or the models', (t) => {
    const result = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'],
                             { cwd: ROOT, encoding: 'utf8', env: TOOL_ENV });
    if (result.error) return t.skip('npm is not available');
    assert.equal(result.status, 0, result.stderr);
    const files = JSON.parse(result.stdout)[0].files.map((file) => file.path);
    for (const needed of ['index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'package.json',
                          'scripts/npm_install.js', 'CMakeLists.txt', 'api/kr_orrin.h', 'cmake/header_key.h.in',
                          'platform/node/load.js']) {
      assert.ok(files.includes(needed), needed);
    }
    assert.ok(!files.some((file) => /^(build|models|tests)\//.test(file)),
              files.filter((file) => /^(build|models|tests)\//.test(file)).join(' '));
    // Windows DLLs only from prebuilds/, where scripts/windows_build.sh puts them.
    const windows = files.filter((file) => /\.dll$|^prebuilds\//i.test(file));
    if (!fs.existsSync(path.join(ROOT, 'prebuilds'))) assert.deepEqual(windows, []);
    else assert.ok(windows.every((file) => file.startsWith('prebuilds/')), windows.join(' '));
  });

  it('packing builds nothing: the prepare step that npm pack and npm publish run compiles no library', (t) => {
    if (spawnSync('npm', ['--version'], { env: TOOL_ENV }).error) return t.skip('npm is not available');
    // A copy of the package's entry files and install step with no built
    // library, and a cmake first on the PATH that notes its call and fails.
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kr_orrin_pack_'));
    try {
      const folder = path.join(work, 'package');
      for (const file of ['index.js', 'index.mjs', 'package.json', 'platform/node/load.js', 'scripts/npm_install.js']) {
        fs.mkdirSync(path.dirname(path.join(folder, file)), { recursive: true });
        fs.copyFileSync(path.join(ROOT, file), path.join(folder, file));
      }
      const calls = path.join(work, 'cmake-calls');
      fs.mkdirSync(path.join(work, 'bin'));
      fs.writeFileSync(path.join(work, 'bin', 'cmake'), `#!/bin/sh\necho "$*" >> '${calls}'\nexit 1\n`,
                       { mode: 0o755 });
      const env = { ...TOOL_ENV, PATH: `${path.join(work, 'bin')}${path.delimiter}${TOOL_ENV.PATH}` };
      delete env.KR_ORRIN_LIBRARY;
      const installStep = [process.execPath, [path.join(folder, 'scripts', 'npm_install.js')]];
      const cases = [
        // npm pack runs the package's prepare script in the folder it packs.
        { what: 'npm pack', run: ['npm', ['pack', '--dry-run']], env, builds: false },
        { what: 'the install step run by npm publish', run: installStep, env: { ...env, npm_command: 'publish' },
          builds: false },
        // Where the step does build (npm install of the folder), it calls
        // cmake: the stand-in is reached.
        { what: 'the install step run by npm install', run: installStep, env: { ...env, npm_command: 'install' },
          builds: true },
      ];
      for (const c of cases) {
        fs.rmSync(calls, { force: true });
        const result = spawnSync(c.run[0], c.run[1], { cwd: folder, encoding: 'utf8', env: c.env });
        const called = fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '';
        const output = result.stdout + result.stderr;
        if (c.builds) {
          assert.ok(called.includes(`-B ${path.join(folder, 'build', 'release')}`), `${c.what}: ${output}`);
        } else {
          assert.equal(called, '', `${c.what} called cmake: ${output}`);
          assert.equal(result.status, 0, `${c.what}: ${output}`);
        }
      }
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
