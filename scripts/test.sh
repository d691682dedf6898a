#!/usr/bin/env bash
# Runs the whole test suite: the unit tests in a release build and again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the tokenizers
# against public reference tokenizers on real vocabularies. JOBS sets the
# number of parallel compile jobs and tests (default: the processor count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
failed=0

build() {
  echo "== $1 build"
  "$root/scripts/build.sh" "$1" > "$root/build-$1.log" 2>&1 || { tail -n 60 "$root/build-$1.log"; exit 1; }
}

build release
echo "== tokenizers against reference tokenizers"
"$root/scripts/tokenizer_reference_check.sh" "$root/build/release" || failed=1
"$root/scripts/tokenizer_spm_check.sh" "$root/build/release" || failed=1
echo "== the Node.js package installed with npm in fresh folders"
"$root/scripts/npm_install_check.sh" || failed=1
echo "== release tests"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure || failed=1

echo "== Windows parts: mingw-w64 cross build, run under Wine"
"$root/scripts/install_deps.sh" wine
"$root/scripts/windows_check.sh" "$root/build/windows" || failed=1

# The sanitizer build links the release build's CUDA kernels (nvcc's output
# does not depend on the sanitizer flags) rather than compiling them again.
kernels=$root/build/release/backends/cuda/libkr_cuda_kernels.a
[ -f "$kernels" ] && export KR_CUDA_KERNELS_LIBRARY=$kernels
build asan
echo "== asan tests"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure || failed=1
exit $failed
