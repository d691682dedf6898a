#!/usr/bin/env bash
# Cross-builds the static libraries the Windows library links (ICU common and
# i18n with a cut data library, utf8proc, mbedTLS's SHA-256, pthreadpool with
# FXdiv) for x86_64-w64-mingw32 from Debian's source packages, and keeps them
# in a cache folder outside the clone, keyed by the source files used and this
# recipe, so later runs reuse them.
#   scripts/windows_deps.sh          prints the folder holding include/ and lib/
# Everything else goes to standard error. KR_WINDOWS_DEPS_CACHE sets the cache
# folder (default /var/cache/kr_orrin/windows-deps); JOBS the compile jobs.
#
# The sources are fetched with `apt-get source --download-only` through a
# source list and state folders of this script's own (the system's apt
# configuration is not touched), so apt verifies every file against the
# release's signed index. The archives are those of this machine's own
# Debian entries in apt's sources, with their keys (scripts/debian_archive.sh;
# KR_DEBIAN_MIRROR and KR_DEBIAN_SECURITY_MIRROR name others). Where Debian's
# packaging tarball cannot be fetched, the upstream tarball is used unpatched
# and the script says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${KR_WINDOWS_DEPS_CACHE:-/var/cache/kr_orrin/windows-deps}
jobs=${JOBS:-$(nproc)}
exec 3>&1 1>&2
# The release this machine runs (its icu-devtools must match the ICU source)
# and where apt fetches it from, and the next release, for pthreadpool when
# this release's files are gone.
source "$root/scripts/debian_archive.sh"
debian_archive
suite=$debian_codename
next_suite=${KR_DEBIAN_NEXT_SUITE:-trixie}

say() { echo "windows_deps: $*"; }
die() { say "$*"; exit 1; }

# ---- Tools ---------------------------------------------------------------------
tools=(dpkg-dev icu-devtools g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
       binutils-mingw-w64-x86-64 cmake make xz-utils)
"$root/scripts/install_deps.sh" packages "${tools[@]}" >&2
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix

mkdir -p "$cache/sources"
exec 9>"$cache/lock"
flock 9

# ---- Sources -------------------------------------------------------------------
# One apt state per release: its own source list, index lists and cache.
apt_state() {  # name; the deb822 entries on standard input
  local dir=$cache/apt/$1
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  rm -f "$dir/sources.list.d"/*
  cat > "$dir/sources.list.d/sources.sources"
}
apt_options() {  # name
  local dir=$cache/apt/$1
  echo "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$dir/sources.list.d"
  echo "-o Dir::State::Lists=$dir/lists -o Dir::Cache=$dir/cache -o Dir::State::status=/dev/null"
}
{
  debian_source_entry deb-src "$debian_uri" "$debian_signed_by" "$suite" "$suite-updates"
  if [ -n "$debian_security_uri" ]; then
    debian_source_entry deb-src "$debian_security_uri" "$debian_security_signed_by" "$suite-security"
  else
    say "apt's sources have no $suite-security entry: the sources come without the security updates" >&2
  fi
} | apt_state "$suite"
debian_source_entry deb-src "$debian_uri" "$debian_signed_by" "$next_suite" | apt_state "$next_suite"
say "Debian's sources from $debian_uri${debian_security_uri:+ and $debian_security_uri}"
updated=()
apt_update() {  # name: once per run; an unreachable registry leaves the last lists
  local name=$1
  [[ " ${updated[*]} " == *" $name "* ]] && return 0
  updated+=("$name")
  # shellcheck disable=SC2046
  if ! apt-get $(apt_options "$name") -q update > "$cache/apt/$name/update.log" 2>&1; then
    if ls "$cache/apt/$name/lists/"*Sources* >/dev/null 2>&1; then
      say "could not update the $name source lists (see $cache/apt/$name/update.log): using the last ones"
    else
      cat "$cache/apt/$name/update.log"
      die "could not fetch the $name source lists"
    fi
  fi
}
# apt downloads as its own unprivileged user: the download folder must be its.
id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] && chown _apt "$cache/sources"

# Fetches a source package into $cache/sources and sets `unpack_as` to either
# "dsc FILE" (everything fetched: Debian's patches apply) or "orig FILE" (only
# the upstream tarball), and `version` to the version used. Which files could
# not be fetched is said by name.
fetch() {  # release, package
  local release=$1 package=$2 log=$cache/apt/$1/source-$2.log
  apt_update "$release"
  # The highest version the release offers (its updates included).
  local v
  version=
  # shellcheck disable=SC2046
  for v in $(apt-cache $(apt_options "$release") showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
  done
  [ -n "$version" ] || { unpack_as=; return 0; }
  local status=0
  # shellcheck disable=SC2046
  (cd "$cache/sources" && apt-get $(apt_options "$release") -q source --download-only "$package=$version") \
    > "$log" 2>&1 || status=$?
  local upstream=${version#*:}
  upstream=${upstream%-*}
  local dsc="$cache/sources/${package}_${version#*:}.dsc"
  local orig
  orig=$(ls "$cache/sources/${package}_${upstream}.orig.tar."* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  if [ "$status" -ne 0 ]; then
    sed -n 's/^E: Failed to fetch \([a-z]*:[^ ]*\) *\(.*\)/\1 (\2)/p' "$log" | while read -r line; do
      say "could not fetch $line"
    done
  fi
  if [ "$status" -eq 0 ] && [ -f "$dsc" ]; then
    unpack_as="dsc $dsc"
  elif [ -n "$orig" ]; then
    say "$package $version ($release): using the upstream tarball $(basename "$orig") without Debian's patches"
    unpack_as="orig $orig"
  else
    unpack_as=
  fi
}

declare -A use versions
for package in icu utf8proc mbedtls fxdiv pthreadpool; do
  fetch "$suite" "$package"
  if [ -z "$unpack_as" ] && [ "$package" = pthreadpool ]; then
    say "pthreadpool: $suite's files could not be fetched; trying $next_suite's"
    fetch "$next_suite" "$package"
  fi
  [ -n "$unpack_as" ] || die "no source of $package could be fetched (logs: $cache/apt/*/source-$package.log)"
  use[$package]=$unpack_as
  versions[$package]=$version
done

# ICU's own tools come from Debian's icu-devtools: it must be the same ICU.
icu_upstream=${versions[icu]%-*}
devtools_version=$(dpkg-query -W -f='${Version}' icu-devtools)
[ "${devtools_version%-*}" = "$icu_upstream" ] ||
  die "icu-devtools is $devtools_version but the ICU source is ${versions[icu]}: they must be the same ICU release"
icu_major=${icu_upstream%%.*}

# ---- Cache key ------------------------------------------------------------------
# The source files used (their names carry the versions), this recipe, the
# toolchain file, and the versions of the compilers and of the ICU tools.
key=$( {
  for package in icu utf8proc mbedtls fxdiv pthreadpool; do echo "${use[$package]##*/} ${use[$package]%% *}"; done
  sha256sum "$0" "$root/cmake/mingw-w64-x86_64.cmake" | cut -d' ' -f1
  dpkg-query -W -f='${Version}\n' icu-devtools g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
} | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/manifest.txt" ]; then
  say "using the cached build $prefix"
  echo "$prefix" >&3
  exit 0
fi

# ---- Build ----------------------------------------------------------------------
work=$cache/work.$key.$$
stage=$cache/stage.$key.$$
logs=$cache/logs
current_log=
on_exit() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$current_log" ]; then
    tail -n 40 "$current_log"
    say "failed; the whole log is $current_log"
  fi
  rm -rf "$work" "$stage"
}
trap on_exit EXIT
rm -rf "$cache"/work.* "$cache"/stage.* "$logs"
mkdir -p "$work" "$stage/include" "$stage/lib" "$logs"
timing=()
cpu_seconds() {  # user + system time of this shell and its waited-for children
  awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / tick}' /proc/$$/stat
}
timed() {  # name, command...: runs it with its output in $logs/name.log; keeps its CPU and wall seconds
  local name=$1 start_wall=$SECONDS start_cpu
  shift
  start_cpu=$(cpu_seconds)
  current_log=$logs/$name.log
  "$@" > "$current_log" 2>&1
  current_log=
  timing+=("$(awk -v n="$name" -v a="$start_cpu" -v b="$(cpu_seconds)" -v w=$((SECONDS - start_wall)) \
    'BEGIN {printf "%s: %.0f CPU s, %d s wall", n, b - a, w}')")
  say "${timing[-1]}"
}
unpack() {  # package, folder
  local how=${use[$1]%% *} file=${use[$1]#* }
  if [ "$how" = dsc ]; then
    dpkg-source --no-check -x "$file" "$2"
  else
    mkdir -p "$2"
    tar -xf "$file" -C "$2" --strip-components=1
  fi
}
cmake_build() {  # source folder, build folder, options...
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$stage" "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

build_utf8proc() {
  unpack utf8proc "$work/utf8proc"
  cmake_build "$work/utf8proc" "$work/utf8proc-build" -DUTF8PROC_ENABLE_TESTING=OFF
}

build_pthreadpool() {
  unpack fxdiv "$work/fxdiv"
  unpack pthreadpool "$work/pthreadpool"
  cmake_build "$work/pthreadpool" "$work/pthreadpool-build" -DFXDIV_SOURCE_DIR="$work/fxdiv" \
    -DPTHREADPOOL_LIBRARY_TYPE=static -DPTHREADPOOL_BUILD_TESTS=OFF -DPTHREADPOOL_BUILD_BENCHMARKS=OFF
  cp "$work/fxdiv/include/fxdiv.h" "$stage/include/"
}

# mbedTLS: the library calls only SHA-256, which needs two of its files.
build_mbedtls() {
  unpack mbedtls "$work/mbedtls"
  local objects=()
  for source in sha256 platform_util; do
    $cc -O2 -I"$work/mbedtls/include" -I"$work/mbedtls/library" -c "$work/mbedtls/library/$source.c" \
      -o "$work/mbedtls/$source.o"
    objects+=("$work/mbedtls/$source.o")
  done
  x86_64-w64-mingw32-ar rcs "$stage/lib/libmbedcrypto.a" "${objects[@]}"
  cp -r "$work/mbedtls/include/mbedtls" "$stage/include/"
}

# ICU, reduced to what the tokenizer uses (regular expressions, character
# properties, normalisation, Unicode strings):
# - no native ICU build: Debian's icu-devtools (the same release) are the
#   cross tools, through a cross-build folder that names them;
# - formatting, collation, transliteration, legacy conversions and IDNA are
#   compiled out (in uconfig.h, so every user of the headers sees the same);
# - of the i18n library only the regular-expression engine is compiled (the
#   files below; everything else there serves the services compiled out);
# - the data library holds only the items below, cut from the prebuilt
#   archive that the source ships.
icu_i18n_sources=(regexcmp.cpp regeximp.cpp regexst.cpp regextxt.cpp rematch.cpp repattrn.cpp ucln_in.cpp)
icu_data_items=(uemoji.icu ulayout.icu unames.icu nfkc.nrm nfkc_cf.nrm uts46.nrm icuver.res icustd.res
  res_index.res root.res en.res pool.res likelySubtags.res
  brkitr/char.brk brkitr/word.brk brkitr/word_POSIX.brk brkitr/res_index.res brkitr/root.res
  brkitr/en.res brkitr/en_US.res brkitr/en_US_POSIX.res)
icu_config=(UCONFIG_NO_FORMATTING UCONFIG_NO_COLLATION UCONFIG_NO_TRANSLITERATION UCONFIG_NO_LEGACY_CONVERSION
  UCONFIG_NO_IDNA)
build_icu() {
  unpack icu "$work/icu"
  local source=$work/icu/source data=icudt${icu_major}l name
  {
    echo "/* This build's configuration: features compiled out of the library. */"
    for name in "${icu_config[@]}"; do echo "#define $name 1"; done
    cat "$source/common/unicode/uconfig.h"
  } > "$work/uconfig.h" && mv "$work/uconfig.h" "$source/common/unicode/uconfig.h"
  for name in "${icu_i18n_sources[@]}"; do
    grep -qx "$name" "$source/i18n/sources.txt" || die "ICU's i18n/sources.txt lists no $name"
  done
  printf '%s\n' "${icu_i18n_sources[@]}" > "$source/i18n/sources.txt"

  printf '%s\n' "${icu_data_items[@]}" > "$work/icudata.lst"
  mkdir -p "$work/icudata/brkitr"
  /usr/sbin/icupkg -d "$work/icudata" -x "$work/icudata.lst" "$source/data/in/$data.dat"
  rm "$source/data/in/$data.dat"
  /usr/sbin/icupkg --ignore-deps -tl -s "$work/icudata" -a "$work/icudata.lst" new "$source/data/in/$data.dat"

  local cross=$work/icu-cross
  mkdir -p "$cross/config" "$cross/bin"
  # The data makefile checks the cut archive's dependencies: it need not.
  printf '#!/bin/sh\nexec /usr/sbin/icupkg --ignore-deps "$@"\n' > "$cross/bin/icupkg"
  chmod +x "$cross/bin/icupkg"
  ln -s /usr/bin/pkgdata "$cross/bin/pkgdata"
  printf 'CROSS_ICU_VERSION=%s\nTOOLEXEEXT=\nTOOLBINDIR=%s\nTOOLLIBDIR=\nINVOKE=\nPKGDATA_INVOKE=\n' \
    "$icu_upstream" "$cross/bin" > "$cross/config/icucross.mk"
  # (ICU's mingw settings would ask Windows' cmd for the current folder.)
  echo 'CURR_FULL_DIR?=$(shell pwd)' > "$cross/config/icucross.inc"

  mkdir -p "$work/icu-build" "$stage/bin"
  cd "$work/icu-build"
  CC=$cc CXX=$cxx AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib CFLAGS=-O2 CXXFLAGS=-O2 \
    "$source/configure" --host=x86_64-w64-mingw32 --with-cross-build="$cross" --prefix="$stage" \
    --enable-static --disable-shared --disable-tools --disable-tests --disable-samples --disable-extras \
    --disable-layoutex --disable-icuio --with-data-packaging=static
  make -j "$jobs"
  make install
  cd "$root"
  # mingw's static install writes the data library as lib/sicudt.a and a stub
  # in its place: keep the real one under the name the others have.
  cp "$work/icu-build/lib/sicudt.a" "$stage/lib/libsicudt.a"
  rm -rf "$stage/lib/icu" "$stage/lib/pkgconfig" "$stage/share" "$stage/bin" "$stage/sbin"
}

say "building into $prefix: $(for package in "${!versions[@]}"; do printf '%s %s, ' "$package" "${versions[$package]}"; done)"
timed utf8proc build_utf8proc
timed pthreadpool build_pthreadpool
timed mbedtls build_mbedtls
timed icu build_icu
{
  echo "Static libraries for x86_64-w64-mingw32, built by scripts/windows_deps.sh."
  for package in icu utf8proc mbedtls fxdiv pthreadpool; do
    echo "$package ${versions[$package]}: ${use[$package]##*/} (${use[$package]%% *})"
  done
  echo "ICU compiled without: ${icu_config[*]}"
  echo "ICU i18n sources: ${icu_i18n_sources[*]}"
  echo "ICU data items: ${icu_data_items[*]}"
  printf '%s\n' "${timing[@]}"
} > "$stage/manifest.txt"
rm -rf "$prefix"
mv "$stage" "$prefix"
say "done: $prefix"
echo "$prefix" >&3
