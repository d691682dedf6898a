#!/usr/bin/env bash
# Cross-compiles the Windows parts with mingw-w64 (the Direct3D 12 backend,
# the Windows platform layer, a stand-in for the CUDA module and a test
# program) and runs the test program under Wine when Wine is installed.
# Usage: scripts/windows_check.sh [build directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/windows}
mkdir -p "$out"
# Absolute: Wine takes only an absolute prefix folder.
out=$(cd "$out" && pwd)
cxx=x86_64-w64-mingw32-g++
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -DWIDL_EXPLICIT_AGGREGATE_RETURNS -I"$root")
library_flags=(-fno-exceptions -fno-rtti)

# The CUDA module: an import library from its definition file, and the
# stand-in module of the same name that fails as without a driver.
x86_64-w64-mingw32-dlltool -d "$root/platform/windows/kr_qdev_impl_cuda_orrin.def" \
  -l "$out/libkr_qdev_impl_cuda_orrin.a" -D kr_qdev_impl_cuda_orrin.dll
$cxx "${flags[@]}" -shared "$root/tests/windows/cuda_module_standin.cpp" -o "$out/kr_qdev_impl_cuda_orrin.dll" \
  -static-libgcc -static-libstdc++

# Library parts linked into the test program. The ops and the backend slots
# need the compute core, whose CPU backend's dependencies have no mingw build
# here: they are compiled only, below.
objects=()
for source in core/error_stack.cpp backends/d3d12/d3d12_device.cpp backends/d3d12/d3d12_dispatch.cpp \
              platform/windows/open_file_utf8.cpp platform/windows/node_delay_load_hook.cpp \
              platform/windows/device_select_windows.cpp core/platform_files.cpp tests/windows/no_shaders.cpp; do
  object="$out/$(basename "$source" .cpp).o"
  $cxx "${flags[@]}" "${library_flags[@]}" -c "$root/$source" -o "$object"
  objects+=("$object")
done
for source in backends/d3d12/d3d12_ops.cpp platform/windows/backend_slots_windows.cpp \
              api/instance.cpp api/context_files.cpp; do
  $cxx "${flags[@]}" "${library_flags[@]}" -c "$root/$source" -o "$out/$(basename "$source" .cpp).o"
done

$cxx "${flags[@]}" "$root/tests/windows/windows_test.cpp" "$root/tests/windows/core_standins.cpp" "${objects[@]}" \
  -o "$out/windows_test.exe" -L"$out" -lkr_qdev_impl_cuda_orrin -ld3d12 -ldxgi -static -lpthread
echo "built $out/windows_test.exe"

wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || command -v wine || true)
if [ -z "$wine" ] || ! command -v xvfb-run >/dev/null; then
  echo "Wine or Xvfb is not installed: the Windows test program was built but not run"
  exit 0
fi
icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -1)
cd "$out"
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all VK_ICD_FILENAMES="$icd"
timeout 300 xvfb-run -a "$wine" windows_test.exe
