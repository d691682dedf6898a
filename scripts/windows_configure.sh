# Sourced by scripts/windows_build.sh and scripts/windows_check.sh, so that
# the two configure the mingw-w64 cross build alike and can share a build
# directory without compiling anything again.
# windows_configure ROOT OUT DEPS: configures the cross build of the clone
# ROOT in OUT against the static dependencies in DEPS (windows_deps.sh's
# folder): -O2 as the Linux release build, without its debugging
# information; no warning passes.
windows_configure() {
  local root=$1 out=$2 deps=$3 launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DKR_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${launcher[@]}" > /dev/null
}
