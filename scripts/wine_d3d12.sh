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
# The package is fetched with apt-get download through a package list of its
# own (the system's apt configuration is left alone) into build/wine-d3d12
# (or KR_WINE_D3D12_DIR), which is kept for later runs. Everything but the
# folder's name goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KR_WINE_D3D12_DIR:-$root/build/wine-d3d12}
dlls=(d3d12 d3d12core dxgi wined3d)
exec 3>&1 1>&2

if [ ! -f "$dir/version" ]; then
  mkdir -p "$dir/etc/sources.list.d" "$dir/etc/preferences.d" "$dir/state/lists/partial" \
           "$dir/cache/archives/partial" "$dir/debs" "$dir/dlls"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$dir/etc/sources.list.d/trixie.list"
  : > "$dir/state/status"
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d"
            -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d"
            -o "Dir::State=$dir/state" -o "Dir::State::status=$dir/state/status"
            -o "Dir::Cache=$dir/cache" -o APT::Architectures=amd64 -o APT::Sandbox::User=root)
  echo "Fetching Debian trixie's libwine (about 110 MB) for its Direct3D 12"
  apt-get "${apt_opts[@]}" -qq update
  rm -f "$dir/debs"/*.deb
  (cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download libwine) ||
    { echo "could not fetch the package libwine of Debian's trixie suite" >&2; exit 1; }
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
