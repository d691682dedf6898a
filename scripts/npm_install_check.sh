#!/usr/bin/env bash
# Installs the Node.js package as a user would, in fresh folders: from its
# packed tarball, which holds no built library, so npm's install step builds
# it from the packed sources; and from a fresh clone's path (`npm install
# <path>`), where npm runs the package's prepare step instead. Both steps run
# the same script, so the clone is given the library the tarball's install
# built (compiling it once more would prove nothing new) and its prepare step
# must find and use it. Each time the module is loaded with require and with
# import and runs the committed model.
# JOBS sets the parallel compile jobs of the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export JOBS=${JOBS:-$(nproc)}
model=$(ls "$root"/models/*.ornm 2> /dev/null | head -n 1 || true)

check_module() {  # folder: loads the installed module both ways and runs the model when there is one
  (cd "$1" && node -e "
    const orrin = require('kr_orrin');
    const model = process.argv[1];
    if (model) {
      const { handle, status } = orrin.init(model, 'cpu:1', false);
      if (status !== 0) throw new Error('init failed: ' + status);
      const ids = orrin.tokenize(handle, 'And God said', true, false).tokens;
      console.log('  require: tokens of \"And God said\":', ids.join(' '));
      orrin.delete(handle);
    }" "$model" &&
   node --input-type=module -e "import { version, init } from 'kr_orrin';
                                console.log('  import: version', version(), typeof init);")
}

echo "== npm install of the packed tarball"
(cd "$root" && npm pack --silent --ignore-scripts --pack-destination "$work" > /dev/null)
mkdir "$work/from-tarball"
(cd "$work/from-tarball" && npm init -y > /dev/null &&
 npm install --no-audit --no-fund --foreground-scripts "$work"/kr_orrin-*.tgz > "$work/tarball.log" 2>&1) ||
  { tail -n 40 "$work/tarball.log"; exit 1; }
grep -q 'building it with' "$work/tarball.log" ||
  { echo "the install step built nothing"; cat "$work/tarball.log"; exit 1; }
check_module "$work/from-tarball"

echo "== npm install <path> of a fresh clone"
git clone --quiet "$root" "$work/clone"
mkdir -p "$work/clone/build/release"
cp -P "$work/from-tarball/node_modules/kr_orrin/build/release/"libkr_orrin.so* "$work/clone/build/release/"
mkdir "$work/from-path"
(cd "$work/from-path" && npm init -y > /dev/null &&
 npm install --no-audit --no-fund --foreground-scripts "$work/clone" > "$work/path.log" 2>&1) ||
  { tail -n 40 "$work/path.log"; exit 1; }
grep -q 'using the built library' "$work/path.log" ||
  { echo "the prepare step did not take the library in place"; cat "$work/path.log"; exit 1; }
check_module "$work/from-path"
