'use strict';
// The kr_orrin Node.js add-on: the library built by `scripts/build.sh release`
// (build/release/libkr_orrin.so), or the one named by KR_ORRIN_LIBRARY. To
// load a library from another place, use
// require('kr_orrin/platform/node/load.js').load(path). ES modules import the
// same functions by name from index.mjs.
module.exports = require('./platform/node/load.js').load();
