#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds tests/c_program/generate.c
# against the installed files only (header, shared library, pkg-config file),
# then checks the library's versioned SONAME and runs the program.
#
#   installed_test.sh <build folder> <C compiler> <extra compiler flags> [model file]
set -euo pipefail
build=$1
compiler=$2
flags=$3
model=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
pc=$(find "$prefix" -name kr_orrin.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
echo "pkg-config --cflags --libs kr_orrin: $(pkg-config --cflags --libs kr_orrin)"
libdir=$(pkg-config --variable=libdir kr_orrin)
soname=$(readelf -d "$libdir/libkr_orrin.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "SONAME: $soname"
[[ $soname =~ ^libkr_orrin\.so\.[0-9]+$ ]] || { echo "the SONAME carries no version"; exit 1; }
[ -f "$libdir/$soname" ] || { echo "$soname is not installed"; exit 1; }
# The library is in a temporary prefix, outside the loader's search path:
# the program records it (in /usr/local, `ldconfig` makes this unneeded).
# shellcheck disable=SC2086,SC2046
"$compiler" -std=c99 -pedantic -Werror $flags "$here/generate.c" -o "$prefix/generate" \
  $(pkg-config --cflags --libs kr_orrin) -Wl,-rpath,"$libdir"
"$prefix/generate" $model
