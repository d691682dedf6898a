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

# Each step's wall time, printed as a table at the end.
times=()
step_name=
step_start=$SECONDS
step() {  # name: ends the running step and starts the next
  [ -n "$step_name" ] && times+=("$(printf '%-52s %6d s' "$step_name" $((SECONDS - step_start)))")
  step_name=$1
  step_start=$SECONDS
  [ -n "$step_name" ] && echo "== $step_name"
  return 0
}
build() {
  step "$1 build"
  "$root/scripts/build.sh" "$1" > "$root/build-$1.log" 2>&1 || { tail -n 60 "$root/build-$1.log"; exit 1; }
}

build release
step "tokenizers against reference tokenizers"
"$root/scripts/tokenizer_reference_check.sh" "$root/build/release" || failed=1
"$root/scripts/tokenizer_spm_check.sh" "$root/build/release" || failed=1
step "the Node.js package installed with npm in fresh folders"
"$root/scripts/npm_install_check.sh" || failed=1
step "release tests"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure || failed=1

step "Windows parts: mingw-w64 cross build, run under Wine"
"$root/scripts/install_deps.sh" wine
"$root/scripts/windows_check.sh" "$root/build/windows" || failed=1

# The sanitizer build links the release build's CUDA kernels (nvcc's output
# does not depend on the sanitizer flags) rather than compiling them again.
kernels=$root/build/release/backends/cuda/libkr_cuda_kernels.a
[ -f "$kernels" ] && export KR_CUDA_KERNELS_LIBRARY=$kernels
build asan
step "asan tests"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure || failed=1
step ""
echo "== times ($jobs jobs)"
printf '%s\n' "${times[@]}"
printf '%-52s %6d s\n' "whole suite" "$SECONDS"
exit $failed
