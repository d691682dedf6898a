#!/usr/bin/env bash
# Compiles C++ sources of the macOS library as macOS sees them: __APPLE__ and
# __MACH__ defined, the Linux macros undefined, syntax and types only. The
# system headers macOS has and glibc lacks come from include/ beside this
# script (small declarations of our own). Warnings fail the check.
# Usage: syntax_check.sh COMPILER "FLAG;FLAG;..." SOURCE...
set -euo pipefail
compiler=$1
IFS=';' read -r -a extra <<< "$2"
shift 2
flags=(-std=c++20 -fsyntax-only -fno-exceptions -fno-rtti -Wall -Wextra -Werror
       -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -D__APPLE__ -D__MACH__ "${extra[@]}")
failed=0
for source in "$@"; do
  "$compiler" "${flags[@]}" "$source" || { echo "does not compile for macOS: $source"; failed=$((failed + 1)); }
done
echo "$# sources compiled for macOS, $failed failed"
[ "$failed" -eq 0 ]
