#!/usr/bin/env bash
# A Direct3D 12 for Wine 8 that binds descriptor tables on Mesa's CPU Vulkan
# driver. Wine 8's own d3d12.dll runs vkd3d 1.6, which accepts a descriptor
# table only inside a heap range it registered, and registers ranges only
# when the driver offers VK_EXT_descriptor_indexing; this machine's driver
# does not, so every SetComputeRootDescriptorTable is refused and dispatches
# run with nothing bound. Wine 10 (Debian trixie's libwine) bundles vkd3d
# 1.14, which has no such check: its d3d12.dll, d3d12core.dll, dxgi.dll and
# wined3d.dll (which carries vkd3d) run inside Wine 8 when loaded as native
# DLLs from the program's folder.
#
#   scripts/wine_d3d12.sh   prints the folder holding the four DLLs
# Copy them beside the program and run it with
#   WINEDLLOVERRIDES="d3d12,d3d12core,dxgi,wined3d=n"
#
# The package is fetched by scripts/debian_download.sh (apt-get download
# through a package list of its own, from the archive of the machine's
# Debian entry in apt's sources; the system's apt configuration is left
# alone) into build/wine-d3d12 (or KR_WINE_D3D12_DIR), which is kept for
# later runs. Everything but the folder's name goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KR_WINE_D3D12_DIR:-$root/build/wine-d3d12}
dlls=(d3d12 d3d12core dxgi wined3d)
exec 3>&1 1>&2

if [ ! -f "$dir/version" ]; then
  echo "Fetching Debian trixie's libwine (about 110 MB) for its Direct3D 12"
  "$root/scripts/debian_download.sh" trixie "$dir" libwine
  mkdir -p "$dir/dlls"
  package=$(ls "$dir/debs"/libwine_*.deb)
  members=()
  for dll in "${dlls[@]}"; do members+=("./usr/lib/x86_64-linux-gnu/wine/x86_64-windows/$dll.dll"); done
  rm -rf "$dir/unpacked"
  mkdir -p "$dir/unpacked"
  dpkg-deb --fsys-tarfile "$package" | tar -x -C "$dir/unpacked" "${members[@]}"
  for dll in "${dlls[@]}"; do
    file=$dir/dlls/$dll.dll
    mv "$dir/unpacked/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/$dll.dll" "$file"
    # Wine marks its own DLLs in the DOS stub ("Wine builtin DLL" at byte
    # 64) and, for a marked DLL, looks for its own build instead of the
    # file; without the mark the file loads as a native DLL.
    [ "$(dd if="$file" bs=1 skip=64 count=16 2>/dev/null)" = "Wine builtin DLL" ] ||
      { echo "$dll.dll does not carry Wine's builtin mark where expected" >&2; exit 1; }
    printf 'Wine native  DLL' | dd of="$file" bs=1 seek=64 conv=notrunc 2>/dev/null
  done
  dpkg-deb -W --showformat='${Package} ${Version}\n' "$package" > "$dir/version"
  rm -rf "$dir/unpacked" "$package"
fi
echo "$dir/dlls" >&3
