'use strict';
// Loads the kr_orrin shared library as a Node.js add-on. The library is an
// ordinary shared object that registers a Node-API module when Node loads
// it, so no build step besides the CMake build is needed.
//
//   const { load } = require('kr_orrin/platform/node/load.js');
//   const orrin = load('/path/to/libkr_orrin.so');
//
// `require('kr_orrin')` (index.js) loads build/release/libkr_orrin.so of the
// package, the library that `scripts/build.sh release` (or the package's
// install step) builds, or the library named by the environment variable
// KR_ORRIN_LIBRARY when it is set.
const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '..', '..');
const DEFAULT_LIBRARY = path.join(PACKAGE_ROOT, 'build', 'release', 'libkr_orrin.so');

const loaded = new Map();

function load(libraryPath = process.env.KR_ORRIN_LIBRARY || DEFAULT_LIBRARY) {
  const file = path.resolve(libraryPath);
  if (loaded.has(file)) return loaded.get(file);
  if (!fs.existsSync(file)) {
    throw new Error(`kr_orrin: ${file} does not exist; build it with scripts/build.sh release, ` +
                    'or pass the path of a built libkr_orrin.so to load()');
  }
  const module = { exports: {} };
  process.dlopen(module, file);
  loaded.set(file, module.exports);
  return module.exports;
}

module.exports = { load, DEFAULT_LIBRARY };
