#!/usr/bin/env bash
# Builds the Windows DLLs of the Node.js package and runs nothing:
# - the static dependencies (scripts/windows_deps.sh, cached outside the clone);
# - kr_orrin.dll and the CUDA module kr_qdev_impl_cuda_orrin.dll it imports,
#   cross-built with mingw-w64 (cmake/windows.cmake) in the build directory.
#   The module built here is the stand-in that reports no NVIDIA driver
#   (tests/windows/cuda_module_standin.cpp): "gpu" then takes a Direct3D 12
#   adapter. The module over the real CUDA runtime needs the Windows CUDA
#   toolkit (cmake/windows_cuda_module.cmake) and is installed over it;
# - both installed, stripped, into prebuilds/win32-x64 of the package folder,
#   where the package's loader looks first on Windows: `npm pack` in that
#   folder then makes a tarball that installs and loads on Windows with no
#   further step.
# Usage: scripts/windows_build.sh [build directory [package folder]]
# (defaults: build/windows and this clone). JOBS sets the compile jobs;
# KR_WINDOWS_DEPS_CACHE the dependency cache; KR_WINDOWS_DEPS, the folder
# scripts/windows_deps.sh printed, skips that script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/windows}
package=${2:-$root}
jobs=${JOBS:-$(nproc)}
mkdir -p "$out"

deps=${KR_WINDOWS_DEPS:-$("$root/scripts/windows_deps.sh")}
source "$root/scripts/windows_configure.sh"
windows_configure "$root" "$out" "$deps"
echo "windows_build: building kr_orrin.dll and kr_qdev_impl_cuda_orrin.dll in $out with $jobs jobs" \
     "(log: $out/windows-build.log)" >&2
cmake --build "$out" -j "$jobs" --target kr_orrin kr_qdev_impl_cuda_orrin > "$out/windows-build.log" 2>&1 ||
  { tail -n 60 "$out/windows-build.log"; exit 1; }
cmake --install "$out" --prefix "$package" --component windows_prebuilds --strip > /dev/null
prebuilds=$package/prebuilds/win32-x64
echo "windows_build: $prebuilds holds kr_orrin.dll ($(stat -c %s "$prebuilds/kr_orrin.dll") bytes) and the" \
     "CUDA module's stand-in kr_qdev_impl_cuda_orrin.dll; \`npm pack\` in $package makes a tarball that carries them" >&2
