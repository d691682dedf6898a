'use strict';
// Loads the kr_orrin shared library as a Node.js add-on. The library is an
// ordinary shared object that registers a Node-API module when Node loads
// it, so no build step besides the CMake build is needed.
//
//   const { load } = require('kr_orrin/platform/node/load.js');
//   const orrin = load('/path/to/libkr_orrin.so');
//
// `require('kr_orrin')` (index.js) loads the library named by the environment
// variable KR_ORRIN_LIBRARY when it is set, else the package's own build:
// - on Windows, build/windows/kr_orrin.dll, the Windows build that
//   `scripts/windows_check.sh` cross-builds with mingw-w64 (the CUDA module
//   kr_qdev_impl_cuda_orrin.dll beside it, where Windows looks for it);
// - elsewhere, build/release/libkr_orrin.so, the library that
//   `scripts/build.sh release` (or the package's install step) builds.
const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '..', '..');
const WINDOWS = process.platform === 'win32';
const DEFAULT_LIBRARY = WINDOWS ? path.join(PACKAGE_ROOT, 'build', 'windows', 'kr_orrin.dll')
                                : path.join(PACKAGE_ROOT, 'build', 'release', 'libkr_orrin.so');
// The command that builds the default library, and the library's file name.
const BUILD_COMMAND = WINDOWS ? 'scripts/windows_check.sh (the mingw-w64 cross build, run on Linux)'
                              : 'scripts/build.sh release';
const LIBRARY_NAME = path.basename(DEFAULT_LIBRARY);

const loaded = new Map();

function load(libraryPath = process.env.KR_ORRIN_LIBRARY || DEFAULT_LIBRARY) {
  const file = path.resolve(libraryPath);
  if (loaded.has(file)) return loaded.get(file);
  if (!fs.existsSync(file)) {
    throw new Error(`kr_orrin: ${file} does not exist; build it with ${BUILD_COMMAND}, ` +
                    `or pass the path of a built ${LIBRARY_NAME} to load()`);
  }
  const module = { exports: {} };
  process.dlopen(module, file);
  loaded.set(file, module.exports);
  return module.exports;
}

module.exports = { load, DEFAULT_LIBRARY };
