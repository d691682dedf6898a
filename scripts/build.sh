#!/usr/bin/env bash
# Configures and builds one configuration, all targets or the ones named:
#   scripts/build.sh release|asan [TARGET...]
# JOBS sets the number of parallel compile jobs (default: the processor count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
shift || true
jobs=${JOBS:-$(nproc)}
case "$config" in
  release) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) options=(-DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_BUILD_BENCH=OFF) ;;
  *) echo "unknown configuration $config" >&2; exit 2 ;;
esac
# KR_CUDA_KERNELS_LIBRARY: the CUDA kernel library of another build to link
# instead of compiling the kernel modules (scripts/test.sh lends the release
# build's to the sanitizer build); unset, the build compiles its own.
options+=("-DKR_CUDA_KERNELS_LIBRARY=${KR_CUDA_KERNELS_LIBRARY:-}")
# ccache, when installed, makes rebuilds after small changes fast.
if command -v ccache > /dev/null; then
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake -S "$root" -B "$root/build/$config" "${options[@]}" >/dev/null
cmake --build "$root/build/$config" -j "$jobs" "${targets[@]}"
