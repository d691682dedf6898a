'use strict';
// The kr_orrin Node.js add-on: the library named by KR_ORRIN_LIBRARY, else
// the package's own build: build/windows/kr_orrin.dll on Windows (built by
// `scripts/windows_check.sh`), build/release/libkr_orrin.so elsewhere (built
// by `scripts/build.sh release`). To load a library from another place, use
// require('kr_orrin/platform/node/load.js').load(path). ES modules import the
// same functions by name from index.mjs.
module.exports = require('./platform/node/load.js').load();
