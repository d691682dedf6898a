#!/usr/bin/env bash
# Runs the whole test suite: the unit tests in a release build and again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
jobs=$(nproc)
failed=0
for config in release asan; do
  echo "== $config build"
  "$root/scripts/build.sh" "$config" > "$root/build-$config.log" 2>&1 || { tail -n 60 "$root/build-$config.log"; exit 1; }
  echo "== $config tests"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$root/build/$config" -j "$jobs" --output-on-failure || failed=1
done
exit $failed
