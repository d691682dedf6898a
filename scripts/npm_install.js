'use strict';
// npm's install step for the package (its "install" script, which npm runs
// for a tarball, and its "prepare" script, which npm runs for
// `npm install <path>`, where it links the folder instead, and for
// `npm pack`, where it does nothing): when the package
// holds no built library, builds the shared library with the project's CMake
// build (the library target only, release options, build/release), as native
// add-ons do at install time. JOBS sets the parallel compile jobs. On
// Windows it builds nothing: it checks that the Windows library and the CUDA
// module it imports are in place (a tarball packed after
// scripts/windows_build.sh carries both in prebuilds/win32-x64) and names
// the one that is missing.
//
// The build needs cmake, a C++ compiler and the Debian packages that
// scripts/install_deps.sh installs; when it fails, the message says so.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const { DEFAULT_LIBRARY, CANDIDATES, CUDA_MODULE_NAME } = require(path.join(root, 'platform', 'node', 'load.js'));

// `npm pack` and `npm publish` run the prepare script too, in the folder
// they pack. The tarball carries no build folder: where it is installed, its
// own install step builds the library, or on Windows checks the DLLs that
// scripts/windows_build.sh put in prebuilds/win32-x64 before packing. So a
// pack builds nothing and checks nothing here.
if (process.env.npm_command === 'pack' || process.env.npm_command === 'publish') {
  console.log(`kr_orrin: npm ${process.env.npm_command} packs the sources and any prebuilt DLLs; nothing is built`);
  process.exit(0);
}

// The Windows DLLs are cross-built on Linux: nothing here can build them.
// npm removes the package's folder when this step fails, so the advice is
// about the tarball, not about that folder.
if (process.platform === 'win32') {
  const howToGet = 'The Windows DLLs are cross-built with mingw-w64 on Linux: scripts/windows_build.sh puts ' +
                   `kr_orrin.dll and ${CUDA_MODULE_NAME} in prebuilds/win32-x64 of the package, and \`npm pack\` ` +
                   'after it makes a tarball that carries them; install that tarball.';
  const cudaModule = path.join(path.dirname(DEFAULT_LIBRARY), CUDA_MODULE_NAME);
  if (!fs.existsSync(DEFAULT_LIBRARY)) {
    console.error(`kr_orrin: the package holds no Windows library: no kr_orrin.dll at ${CANDIDATES.join(' or ')}. ` +
                  howToGet);
    process.exit(1);
  }
  if (!fs.existsSync(cudaModule)) {
    console.error(`kr_orrin: ${DEFAULT_LIBRARY} is in place, but the CUDA module it imports is missing: no ` +
                  `${CUDA_MODULE_NAME} at ${cudaModule}, so the library cannot be loaded. ${howToGet}`);
    process.exit(1);
  }
  console.log(`kr_orrin: using the built library ${DEFAULT_LIBRARY} and the CUDA module ${cudaModule}`);
  process.exit(0);
}

if (fs.existsSync(DEFAULT_LIBRARY)) {
  console.log(`kr_orrin: using the built library ${DEFAULT_LIBRARY}`);
  process.exit(0);
}

const build = path.join(root, 'build', 'release');
const jobs = String(process.env.JOBS || Math.max(1, os.cpus().length));
const configure = ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', '-DKR_BUILD_TESTS=OFF',
                   '-DKR_BUILD_BENCH=OFF'];
// ccache, when installed, with paths taken relative to the package so that
// installs in different folders share its results.
const environment = { ...process.env };
if (spawnSync('ccache', ['--version'], { stdio: 'ignore' }).status === 0) {
  configure.push('-DCMAKE_C_COMPILER_LAUNCHER=ccache', '-DCMAKE_CXX_COMPILER_LAUNCHER=ccache');
  environment.CCACHE_BASEDIR = root;
}

function run(args) {
  console.log(`kr_orrin: cmake ${args.join(' ')}`);
  const result = spawnSync('cmake', args, { stdio: 'inherit', env: environment });
  if (result.error || result.status !== 0) {
    console.error(`kr_orrin: building the library failed${result.error ? ` (${result.error.message})` : ''}.\n` +
                  'It needs cmake, g++ and the Debian packages that scripts/install_deps.sh installs ' +
                  `(run it as root from ${root}), then npm install again.`);
    process.exit(1);
  }
}

console.log(`kr_orrin: no library at ${DEFAULT_LIBRARY}; building it with ${jobs} jobs`);
run(configure);
run(['--build', build, '--target', 'kr_orrin', '-j', jobs]);
if (!fs.existsSync(DEFAULT_LIBRARY)) {
  console.error(`kr_orrin: the build finished but ${DEFAULT_LIBRARY} is missing`);
  process.exit(1);
}
