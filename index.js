'use strict';
// The kr_orrin Node.js add-on: the library built by `scripts/build.sh release`
// (build/release/libkr_orrin.so). To load a library from another place, use
// require('kr_orrin/platform/node/load.js').load(path).
module.exports = require('./platform/node/load.js').load();
