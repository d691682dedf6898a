#!/usr/bin/env bash
# The main job. Until the model side lands, this builds the library and runs
# the command-line front end, which lists the compute devices and status names
# through the exported interface.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" release > "$root/build-release.log" 2>&1 || { tail -n 60 "$root/build-release.log"; exit 1; }
exec "$root/build/release/orrin_cli" "$@"
