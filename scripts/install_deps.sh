#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

# With the argument "wine": Wine and a virtual X server (about 700 MB), for
# the Windows test program only (scripts/windows_check.sh). With "packages"
# and names: those packages only (the Windows scripts' own tools).
if [ "${1:-}" = "wine" ]; then
  packages=(wine64 xvfb xauth)
elif [ "${1:-}" = "packages" ]; then
  packages=("${@:2}")
else
  packages=(cmake g++ make pkg-config libicu-dev libutf8proc-dev libpthreadpool-dev libfxdiv-dev
            libmbedtls-dev libgtest-dev libgmock-dev libbenchmark-dev nodejs
            sentencepiece zlib1g-dev node-typescript git python3 binutils
            # Direct3D 12 backend: its Linux test build (DirectX headers, HLSL
            # to SPIR-V, Mesa's CPU Vulkan driver) and the Windows cross build.
            directx-headers-dev glslang-tools mesa-vulkan-drivers libvulkan-dev
            g++-mingw-w64-x86-64 mingw-w64-x86-64-dev)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" >/dev/null
fi

[ "${1:-}" = "wine" ] || [ "${1:-}" = "packages" ] && exit 0

# The Node.js add-on needs the Node-API headers (node/node_api.h). Some nodejs
# packages ship them; Debian's own puts them in libnode-dev.
if [ ! -f /usr/include/node/node_api.h ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq libnode-dev >/dev/null
fi

# The CUDA backend is built with the CUDA toolkit's nvcc (its default place,
# /usr/local/cuda/bin, is found without PATH). It is not a Debian package:
# every build and CI machine carries the toolkit. Without it the library is
# built without the backend, and the CUDA tests are not registered.
if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; then
  echo "note: nvcc not found; the CUDA backend and its tests are left out of this build" >&2
fi
