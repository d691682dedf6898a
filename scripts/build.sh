#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh release|asan
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
jobs=$(nproc)
case "$config" in
  release) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) options=(-DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_BUILD_BENCH=OFF) ;;
  *) echo "unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$config" "${options[@]}" >/dev/null
cmake --build "$root/build/$config" -j "$jobs"
