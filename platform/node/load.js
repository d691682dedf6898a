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
// - on Windows, the first that exists of prebuilds/win32-x64/kr_orrin.dll,
//   the prebuilt DLLs a packed tarball carries (`scripts/windows_build.sh`
//   cross-builds them with mingw-w64 on Linux and puts them there before
//   `npm pack`), and build/windows/kr_orrin.dll, a cross build in the
//   package's folder; the CUDA module kr_qdev_impl_cuda_orrin.dll, which
//   kr_orrin.dll imports, sits beside it, where Windows looks for it;
// - elsewhere, build/release/libkr_orrin.so, the library that
//   `scripts/build.sh release` (or the package's install step) builds.
const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '..', '..');
const WINDOWS = process.platform === 'win32';
// The prebuilt DLLs of this platform, beside the package's JavaScript.
const PREBUILDS = path.join(PACKAGE_ROOT, 'prebuilds', `${process.platform}-${process.arch}`);
// Where the package's own library is looked for, in this order.
const CANDIDATES = WINDOWS ? [path.join(PREBUILDS, 'kr_orrin.dll'), path.join(PACKAGE_ROOT, 'build', 'windows', 'kr_orrin.dll')]
                           : [path.join(PACKAGE_ROOT, 'build', 'release', 'libkr_orrin.so')];
const DEFAULT_LIBRARY = CANDIDATES.find((file) => fs.existsSync(file)) || CANDIDATES[0];
// The command that builds the default library, and the library's file name.
const BUILD_COMMAND = WINDOWS ? 'scripts/windows_build.sh (the mingw-w64 cross build, run on Linux, which puts ' +
                                'kr_orrin.dll and kr_qdev_impl_cuda_orrin.dll in prebuilds/win32-x64 of the package)'
                              : 'scripts/build.sh release';
const LIBRARY_NAME = path.basename(DEFAULT_LIBRARY);
// The module kr_orrin.dll imports at load; Windows looks for it first in the
// folder of kr_orrin.dll.
const CUDA_MODULE_NAME = 'kr_qdev_impl_cuda_orrin.dll';

const loaded = new Map();

function load(libraryPath = process.env.KR_ORRIN_LIBRARY || DEFAULT_LIBRARY) {
  const file = path.resolve(libraryPath);
  if (loaded.has(file)) return loaded.get(file);
  if (!fs.existsSync(file)) {
    throw new Error(`kr_orrin: ${file} does not exist; build it with ${BUILD_COMMAND}, ` +
                    `or pass the path of a built ${LIBRARY_NAME} to load()`);
  }
  const module = { exports: {} };
  try {
    process.dlopen(module, file);
  } catch (error) {
    // Windows reports a missing import as "Module not found" naming the DLL
    // being loaded, which is there: name the import instead, when it is not
    // beside the DLL either (it may also come from the search path).
    const cudaModule = path.join(path.dirname(file), CUDA_MODULE_NAME);
    if (WINDOWS && !fs.existsSync(cudaModule)) {
      throw new Error(`kr_orrin: ${file} cannot be loaded without the CUDA module it imports, and ${cudaModule} ` +
                      `does not exist. Put the ${CUDA_MODULE_NAME} of the same build beside it; ${BUILD_COMMAND} ` +
                      'builds both.', { cause: error });
    }
    throw error;
  }
  loaded.set(file, module.exports);
  return module.exports;
}

module.exports = { load, DEFAULT_LIBRARY, CANDIDATES, CUDA_MODULE_NAME };
