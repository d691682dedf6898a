'use strict';
// The kr_orrin Node.js add-on: the library named by KR_ORRIN_LIBRARY, else
// the package's own build: on Windows prebuilds/win32-x64/kr_orrin.dll (put
// there by `scripts/windows_build.sh` before `npm pack`), else
// build/windows/kr_orrin.dll; build/release/libkr_orrin.so elsewhere (built
// by `scripts/build.sh release`). To load a library from another place, use
// require('kr_orrin/platform/node/load.js').load(path). ES modules import the
// same functions by name from index.mjs.
module.exports = require('./platform/node/load.js').load();
