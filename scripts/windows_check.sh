#!/usr/bin/env bash
# Builds the Windows library and runs it under Wine against the Linux build:
# - the static dependencies (scripts/windows_deps.sh, cached outside the clone);
# - kr_orrin.dll and the programs of tests/windows, cross-built with mingw-w64
#   (cmake/windows.cmake); the DLL's imports from the CUDA module are exactly
#   the names of its .def, and it needs no mingw runtime DLL;
# - under Wine, the transcript program (tests/windows/transcript.c) on "cpu",
#   "cpu:4" and "best" gives the Linux library's transcript: the same tokens
#   and log-probabilities, hardware list, context file under a non-ASCII
#   name, and statuses and messages of a missing and a damaged model file;
# - the same program on the Direct3D 12 device (Wine's adapter accepted by
#   the test hook; the ops run the library's embedded shader bytecode on it)
#   gives the same tokens;
# - the CUDA module built from the backend's host code over the GPU tests'
#   fake runtime (tests/windows/cuda_module_emulated.cmake) exports the
#   .def's names; beside it, "gpu" selects its device ahead of Direct3D 12
#   and generates the greedy tokens of "cpu:1", on kernels that ran on that
#   device (the module's report);
# - the test program of the platform layer and the Direct3D 12 device, and
#   the same program beside a CUDA module stand-in that lists a device and
#   refuses to create it: "gpu" and "best" then take the Direct3D 12 adapter;
# - the add-on in Windows Node.js and the tokenizer, model and API test
#   programs (scripts/windows_tests.sh);
# - the deliverables as a Windows user or developer meets them
#   (scripts/windows_deliverables.sh): the npm package's tarball with the
#   Windows DLLs, installed by npm and required in Windows Node.js, and the
#   real CUDA module's runtime binding compiled against the toolkit's headers.
# Usage: scripts/windows_check.sh [build directory]
# JOBS sets the compile jobs; KR_WINDOWS_DEPS_CACHE the dependency cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/windows}
mkdir -p "$out"
# Absolute: Wine takes only an absolute prefix folder.
out=$(cd "$out" && pwd)
jobs=${JOBS:-$(nproc)}
model=$(ls "$root"/models/*.ornm | sort | head -1)
failed=0

timing=()
cpu_seconds() {  # user + system time of this shell and its waited-for children
  awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / tick}' /proc/$$/stat
}
timed() {  # name, command...: runs it and keeps its CPU and wall seconds
  local name=$1 start_wall=$SECONDS start_cpu
  shift
  echo "== windows: $name"
  start_cpu=$(cpu_seconds)
  "$@"
  timing+=("$(awk -v n="$name" -v a="$start_cpu" -v b="$(cpu_seconds)" -v w=$((SECONDS - start_wall)) \
    'BEGIN {printf "%-34s %5.0f CPU s %5d s wall", n, b - a, w}')")
}
fail() {
  echo "FAIL: $*"
  failed=1
}

# ---- Dependencies and the cross build -------------------------------------------
source "$root/scripts/windows_configure.sh"
dependencies() { deps=$("$root/scripts/windows_deps.sh"); }
timed "dependencies (windows_deps.sh)" dependencies

cross_build() {
  windows_configure "$root" "$out" "$deps"
  cmake --build "$out" -j "$jobs" --target kr_orrin kr_qdev_impl_cuda_orrin kr_windows_transcript \
    kr_windows_transcript_any_adapter kr_windows_test kr_windows_d3d12_test kr_windows_modules \
    > "$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log"; exit 1; }
  x86_64-w64-mingw32-strip -o "$out/kr_orrin.stripped.dll" "$out/kr_orrin.dll"
}
timed "kr_orrin.dll and test programs" cross_build

# ---- What the DLL imports and exports --------------------------------------------
# objdump lists each imported DLL ("DLL Name: ...") followed by its names.
imports_of() {  # objdump -p output, DLL name
  awk -v dll="$2" '/DLL Name:/ {inside = ($3 == dll); next}
                   inside && NF == 0 {inside = 0}
                   inside && $1 ~ /^[0-9a-f]+$/ && NF >= 3 {print $3}' "$1" | sort
}
# The names a DLL exports, from its objdump -p output.
exports_of() {  # objdump -p output
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$1" | awk '/\]/ && $NF != "Table" {print $NF}'
}
# The CUDA module's names, from its definition file.
cuda_module_names() {
  sed -n '/^EXPORTS/,$p' "$root/platform/windows/kr_qdev_impl_cuda_orrin.def" |
    sed -e '1d' -e 's/;.*//' | awk 'NF {print $1}' | sort
}
linkage() {
  local dump=$out/kr_orrin.objdump
  x86_64-w64-mingw32-objdump -p "$out/kr_orrin.dll" > "$dump"
  local dlls
  dlls=$(sed -n 's/^\s*DLL Name: //p' "$dump" | sort -u | tr '\n' ' ')
  echo "kr_orrin.dll imports from: $dlls"
  echo "kr_orrin.dll: $(stat -c %s "$out/kr_orrin.dll") bytes, $(stat -c %s "$out/kr_orrin.stripped.dll") stripped"
  # The C and C++ runtimes and winpthread are linked in: no mingw DLL.
  for dll in $dlls; do
    case "$dll" in
      lib*.dll|LIB*.DLL) fail "kr_orrin.dll imports the mingw runtime DLL $dll" ;;
      node.exe) fail "kr_orrin.dll imports node.exe at load (it must be delay-loaded)" ;;
    esac
  done
  # The CUDA module's imports are exactly the .def's exports.
  local expected actual
  expected=$(cuda_module_names)
  actual=$(imports_of "$dump" kr_qdev_impl_cuda_orrin.dll)
  if [ "$expected" = "$actual" ]; then
    echo "ok: the $(echo "$actual" | wc -l) names imported from kr_qdev_impl_cuda_orrin.dll are the .def's"
  else
    fail "the names imported from kr_qdev_impl_cuda_orrin.dll differ from the .def's:"
    diff <(echo "$expected") <(echo "$actual") || true
  fi
  # Node-API functions come from the host executable, delay-loaded.
  if grep -q "node.exe" "$out/kr_orrin.dll"; then
    echo "ok: node.exe is named for delay loading"
  else
    fail "kr_orrin.dll names no node.exe for delay loading"
  fi
  # The exports: the kr_ functions and the add-on's registration only.
  local exports others
  exports=$(exports_of "$dump")
  others=$(echo "$exports" | grep -v '^kr_' | grep -v '^napi_register_module_v1$' || true)
  echo "kr_orrin.dll exports $(echo "$exports" | grep -c '^kr_') kr_ functions and" \
       "$(echo "$exports" | grep -c '^napi_register_module_v1$') napi_register_module_v1"
  [ -z "$others" ] || fail "kr_orrin.dll exports more: $others"
  echo "$exports" | grep -q '^napi_register_module_v1$' || fail "kr_orrin.dll does not export napi_register_module_v1"
}
timed "imports and exports" linkage

# ---- The CUDA module's host code, emulated ------------------------------------------
# Every host source of backends/cuda but the CUDA runtime's binding, built
# with -Werror into a module over the GPU tests' fake runtime, the kernels on
# fibers (cuda_emulated/kr_qdev_impl_cuda_orrin.dll; the library's objects
# are reused, not compiled again).
cuda_emulated=$out/cuda_emulated
cuda_module_build() {
  cmake --build "$out" -j "$jobs" --target kr_cuda_module_emulated kr_cuda_unavailable_objects kr_cuda_module_refused \
    > "$out/cuda-module-build.log" 2>&1 || { tail -n 60 "$out/cuda-module-build.log"; exit 1; }
  local dump=$cuda_emulated/kr_qdev_impl_cuda_orrin.objdump expected actual dlls
  x86_64-w64-mingw32-objdump -p "$cuda_emulated/kr_qdev_impl_cuda_orrin.dll" > "$dump"
  expected=$(cuda_module_names)
  actual=$(exports_of "$dump" | sort)
  if [ "$expected" = "$actual" ]; then
    echo "ok: the emulated CUDA module exports the $(echo "$actual" | wc -l) names of the .def and no other"
  else
    fail "the emulated CUDA module's exports differ from the .def's:"
    diff <(echo "$expected") <(echo "$actual") || true
  fi
  dlls=$(sed -n 's/^\s*DLL Name: //p' "$dump" | sort -u | tr '\n' ' ')
  echo "the emulated CUDA module imports from: $dlls"
}
timed "emulated CUDA module: build" cuda_module_build

# ---- The Linux build's transcript ------------------------------------------------
linux=$out/linux
# Four threads where the machine has them (more than the processors is refused).
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
devices=(cpu "cpu:$threads" best)
prepare_run() {  # folder: the model, a missing and a damaged one, no context file
  rm -rf "$1"
  mkdir -p "$1"
  ln -s "$model" "$1/model.ornm"
  # The first 4 KB of the model: a file cut off inside its header.
  head -c 4096 "$model" > "$1/damaged.ornm"
}
linux_transcript() {
  if [ -z "${KR_LINUX_BUILD:-}" ]; then
    "$root/scripts/build.sh" release kr_orrin > "$out/linux-build.log" 2>&1 ||
      { tail -n 40 "$out/linux-build.log"; exit 1; }
  fi
  local build=${KR_LINUX_BUILD:-$root/build/release}
  mkdir -p "$linux"
  gcc -std=c99 -pedantic -Wall -Wextra -Werror -O2 -I"$root/api" "$root/tests/windows/transcript.c" \
    -o "$linux/kr_windows_transcript" -L"$build" -lkr_orrin -Wl,-rpath,"$build"
  prepare_run "$linux/run"
  (cd "$linux/run" && "$linux/kr_windows_transcript" model.ornm missing.ornm damaged.ornm "${devices[@]}") \
    > "$linux/transcript.txt" || fail "the Linux transcript program failed"
}
timed "Linux transcript" linux_transcript

# ---- Wine -------------------------------------------------------------------------
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ] || ! command -v Xvfb >/dev/null; then
  "$root/scripts/install_deps.sh" wine
fi
icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -1)
# No prompts to install Wine's Mono or Gecko into a new prefix, and no crash
# debugger: a program that crashes ends at once with a failing status, where
# the debugger Wine starts for it would hold its output open until the
# run's time limit.
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all VK_ICD_FILENAMES="$icd" WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
# One virtual X server for every Wine run of this script and of
# windows_tests.sh, which runs programs side by side; it stops with the
# script. Wine's and Xvfb's own messages go to a log.
xvfb_display=$out/xvfb.display
rm -f "$xvfb_display"
Xvfb -displayfd 9 -nolisten tcp 9> "$xvfb_display" 2>> "$out/wine.log" &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2> /dev/null || true' EXIT
for _ in $(seq 400); do [ -s "$xvfb_display" ] && break; sleep 0.05; done
[ -s "$xvfb_display" ] || { echo "Xvfb did not start (its messages: $out/wine.log)"; exit 1; }
export DISPLAY=:$(cat "$xvfb_display")
wine_run() { timeout 900 "$wine" "$@" 2>> "$out/wine.log"; }
timed "Wine prefix" wine_run wineboot -u
# Programs that dispatch shaders run on Wine 10's Direct3D 12 (vkd3d 1.14),
# loaded as native DLLs from beside them: Wine 8's refuses every descriptor
# table on Mesa's CPU driver (scripts/wine_d3d12.sh).
wine_d3d12_dlls() { cp "$("$root/scripts/wine_d3d12.sh")"/*.dll "$out/"; }
timed "Wine 10's Direct3D 12 (wine_d3d12.sh)" wine_d3d12_dlls
wine_d3d12_run() { WINEDLLOVERRIDES="$WINEDLLOVERRIDES;d3d12,d3d12core,dxgi,wined3d=n" wine_run "$@"; }

# Two transcripts agree when their lines are equal, except lines starting
# with '#', and the last three fields of token lines (the log-probabilities
# of the token and its two alternatives), which may differ by `tolerance`.
compare() {  # expected, actual, tolerance, what
  if awk -v tolerance="$3" '
      function keep(line) { return line !~ /^#/ }
      FNR == NR { if (keep($0)) expected[++n] = $0; next }
      keep($0) { actual[++m] = $0 }
      END {
        if (n != m) { printf "%d lines instead of %d\n", m, n; bad = 1 }
        for (i = 1; i <= n && i <= m; i++) {
          a = expected[i]; b = actual[i]; same = (a == b)
          if (!same && a ~ /^\[[^]]*\] token / && b ~ /^\[[^]]*\] token /) {
            na = split(a, fa, " "); nb = split(b, fb, " ")
            same = (na == nb)
            for (k = 1; same && k <= na - 3; k++) same = (fa[k] == fb[k])
            for (k = na - 2; same && k <= na; k++) {
              d = fa[k] - fb[k]; if (d < 0) d = -d
              if (d > tolerance) same = 0
              if (d > worst) worst = d
            }
          } else if (a ~ /^\[[^]]*\] token /) {
            na = split(a, fa, " ")
          }
          if (!same) { printf "line %d differs:\n  expected %s\n  actual   %s\n", i, a, b; bad = 1 }
        }
        printf "largest log-probability difference %.6f\n", worst
        exit bad
      }' "$1" "$2"; then
    echo "ok: $4"
  else
    fail "$4"
  fi
}

# A GoogleTest program's counts from its output: "N run, N passed, N
# skipped, N failed".
gtest_counts() {  # output file
  local ran passed skipped failed_count
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$1")
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$1")
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$1")
  failed_count=$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\?$/\1/p' "$1")
  echo "${ran:-0} run, ${passed:-0} passed, ${skipped:-0} skipped, ${failed_count:-0} failed"
}

windows=$out/transcript-windows
windows_transcript() {
  prepare_run "$windows"
  (cd "$windows" && wine_run "$out/kr_windows_transcript.exe" model.ornm missing.ornm damaged.ornm "${devices[@]}") |
    tr -d '\r' > "$windows.txt" || fail "the Windows transcript program failed (its messages: $out/wine.log)"
  compare "$linux/transcript.txt" "$windows.txt" 0.0001 \
    "the Windows library's transcript is the Linux library's (${devices[*]})"
  # The file name is UTF-8 on the Linux side of Wine only if the library
  # passed it to Windows as UTF-16.
  if [ -f "$windows/orrin_cöntext_中.ctx" ]; then
    echo "ok: the context file has its non-ASCII name"
  else
    fail "no context file named orrin_cöntext_中.ctx: $(ls "$windows")"
  fi
}
timed "transcript under Wine" windows_transcript

d3d12=$out/transcript-d3d12
d3d12_transcript() {
  prepare_run "$d3d12"
  (cd "$d3d12" && wine_d3d12_run "$out/kr_windows_transcript_any_adapter.exe" model.ornm missing.ornm damaged.ornm gpu) |
    tr -d '\r' > "$d3d12.txt" || fail "the Direct3D 12 transcript program failed (its messages: $out/wine.log)"
  grep -q '^\[gpu\] init: SUCCESS' "$d3d12.txt" || fail "no Direct3D 12 device on Wine: $(grep '^\[gpu\]' "$d3d12.txt")"
  sed -n 's/^\[gpu\] \(generate\|token\|usage\|completion\|streamed\)/[cpu] \1/p' "$d3d12.txt" > "$d3d12.tokens.txt"
  grep '^\[cpu\] \(generate\|token\|usage\|completion\|streamed\)' "$linux/transcript.txt" > "$linux/cpu.tokens.txt"
  # The shaders sum in other orders and on the driver's maths.
  compare "$linux/cpu.tokens.txt" "$d3d12.tokens.txt" 0.01 "the Direct3D 12 device's tokens are the CPU's"
}
timed "Direct3D 12 transcript under Wine" d3d12_transcript

# kr_orrin.dll and the transcript program beside the emulated CUDA module:
# "gpu" must take the module's device (the list's first GPU, numbered ahead
# of the Direct3D 12 adapters) and give the tokens of "cpu:1" in the same
# process; the module's report at exit (on standard error) must show the
# model's kernels launched on its device and every allocation and stream
# released.
cuda_run=$out/transcript-cuda
cuda_module_transcript() {
  prepare_run "$cuda_run"
  cp "$out/kr_orrin.dll" "$out/kr_windows_transcript.exe" "$cuda_emulated/kr_qdev_impl_cuda_orrin.dll" "$cuda_run/"
  (cd "$cuda_run" && timeout 900 "$wine" ./kr_windows_transcript.exe model.ornm missing.ornm damaged.ornm \
     cpu:1 gpu 2> "$cuda_run.stderr") | tr -d '\r' > "$cuda_run.txt" ||
    fail "the transcript program beside the emulated CUDA module failed (its messages: $cuda_run.stderr)"
  tr -d '\r' < "$cuda_run.stderr" | grep '^emulated CUDA module:' > "$cuda_run.report" || true
  grep '^hardware device' "$cuda_run.txt" || true
  if grep -q '^\[gpu\] init: SUCCESS' "$cuda_run.txt" && grep -q '^hardware device gpu:0 - Emulated GPU$' "$cuda_run.txt"; then
    echo "ok: \"gpu\" selects the CUDA module's device gpu:0 - Emulated GPU"
  else
    fail "\"gpu\" did not select the emulated CUDA module's device: $(grep '^\[gpu\]\|^hardware' "$cuda_run.txt" | head -n 8)"
  fi
  sed -n 's/^\[gpu\] \(generate\|token\|usage\|completion\|streamed\)/[cpu:1] \1/p' "$cuda_run.txt" > "$cuda_run.gpu.txt"
  grep '^\[cpu:1\] \(generate\|token\|usage\|completion\|streamed\)' "$cuda_run.txt" > "$cuda_run.cpu.txt" || true
  if [ -s "$cuda_run.cpu.txt" ]; then
    # The kernels sum in other orders than the CPU's kernels.
    compare "$cuda_run.cpu.txt" "$cuda_run.gpu.txt" 0.01 "the CUDA module's device gives the tokens of cpu:1"
  else
    fail "no generation on cpu:1 beside the emulated CUDA module"
  fi
  head -n 1 "$cuda_run.report"
  local launches qmatmul
  launches=$(sed -n 's/^emulated CUDA module: \([0-9]*\) kernel launches.*/\1/p' "$cuda_run.report")
  qmatmul=$(awk '$4 == "launched" && $5 ~ /^qmatmul_(matvec|tile)_b[0-9]_kernel$/ {n += $6} END {print n + 0}' "$cuda_run.report")
  if [ "${launches:-0}" -gt 0 ] && [ "$qmatmul" -gt 0 ] &&
     grep -q ' 0 allocations and 0 streams live at exit$' "$cuda_run.report"; then
    echo "ok: the model ran on the CUDA module's device: $launches kernel launches ($qmatmul of the quantised product)," \
         "everything released"
  else
    fail "the emulated CUDA module's report does not show the model on its device: $(cat "$cuda_run.report")"
  fi
}
timed "emulated CUDA module under Wine" cuda_module_transcript

# Where Direct3D 12 can create its device too (the test hook accepts Wine's
# adapter), "gpu" still takes the CUDA module's device: the list numbers the
# adapter after it, and the module's report shows the model's launches.
cuda_first=$out/transcript-cuda-first
cuda_module_first() {
  prepare_run "$cuda_first"
  cp "$out/kr_windows_transcript_any_adapter.exe" "$cuda_emulated/kr_qdev_impl_cuda_orrin.dll" \
     "$out"/{d3d12,d3d12core,dxgi,wined3d}.dll "$cuda_first/"
  (cd "$cuda_first" && WINEDLLOVERRIDES="$WINEDLLOVERRIDES;d3d12,d3d12core,dxgi,wined3d=n" timeout 900 "$wine" \
     ./kr_windows_transcript_any_adapter.exe model.ornm missing.ornm damaged.ornm gpu 2> "$cuda_first.stderr") |
    tr -d '\r' > "$cuda_first.txt" ||
    fail "the Direct3D 12 transcript program beside the emulated CUDA module failed (its messages: $cuda_first.stderr)"
  local launches
  launches=$(tr -d '\r' < "$cuda_first.stderr" |
             sed -n 's/^emulated CUDA module: \([0-9]*\) kernel launches.*/\1/p')
  grep '^hardware device gpu' "$cuda_first.txt" || true
  if grep -q '^hardware device gpu:0 - Emulated GPU$' "$cuda_first.txt" &&
     grep -q '^hardware device gpu:1 - ' "$cuda_first.txt" && grep -q '^\[gpu\] init: SUCCESS' "$cuda_first.txt" &&
     [ "${launches:-0}" -gt 1 ]; then
    echo "ok: with a Direct3D 12 adapter usable too, \"gpu\" selects the CUDA module's device ($launches kernel launches)"
  else
    fail "\"gpu\" did not select the CUDA module's device ahead of Direct3D 12: $(grep '^\[gpu\]\|^hardware' "$cuda_first.txt" | head -n 8); ${launches:-no} launches"
  fi
}
timed "emulated CUDA module before D3D12" cuda_module_first

# The Windows test program's summary, its last line, is "N run, P passed, S
# skipped, F failed", as the counts of its lines of checks ("ok", "FAIL",
# "skip") give it.
windows_test_counts() {  # output file, what
  local summary counted
  summary=$(tail -n 1 "$1")
  counted=$(awk '/^ok   / {p++} /^FAIL / {f++} /^skip / {s++}
                 END {printf "%d run, %d passed, %d skipped, %d failed", p + f + s, p, s, f}' "$1")
  if [ "$summary" = "$counted" ]; then
    echo "$2: $summary"
  else
    fail "$2: its summary \"$summary\" is not its checks' count, $counted"
  fi
}
windows_test() {
  if ! (cd "$out" && wine_run "$out/kr_windows_test.exe") | tr -d '\r' > "$out/windows_test.txt"; then
    fail "the Windows test program (its messages: $out/wine.log)"
  fi
  grep -v -e '^ok  ' -e '^[0-9]* run, ' "$out/windows_test.txt" || true
  windows_test_counts "$out/windows_test.txt" kr_windows_test
}
timed "Windows test program" windows_test

# The same program beside the CUDA module stand-in that lists one device and
# refuses to create it (a GPU the kernels cannot run on, cuda_refused/):
# "gpu", "gpu:0", "gpu:1" and "best" take the Direct3D 12 adapter.
refused_cuda_test() {
  cp "$out/kr_windows_test.exe" "$out/cuda_refused/"
  if ! (cd "$out/cuda_refused" && wine_run ./kr_windows_test.exe refused-cuda-device) | tr -d '\r' \
       > "$out/refused_cuda_test.txt"; then
    fail "the Windows test program beside a refused CUDA device (its output: $out/refused_cuda_test.txt)"
  fi
  grep -v -e '^ok  ' -e '^[0-9]* run, ' "$out/refused_cuda_test.txt" || true
  windows_test_counts "$out/refused_cuda_test.txt" "kr_windows_test refused-cuda-device"
}
timed "Windows test, CUDA device refused" refused_cuda_test

# The shader bytecode on Wine's Direct3D 12: the GPU op-check table, the
# quantised product on both paths, the model's greedy tokens.
d3d12_test() {
  if ! (cd "$out" && wine_d3d12_run "$out/kr_windows_d3d12_test.exe") | tr -d '\r' > "$out/d3d12_test.txt"; then
    fail "the Direct3D 12 test program (kr_windows_d3d12_test.exe)"
    grep -B1 -A6 ': Failure$' "$out/d3d12_test.txt" | head -n 60
  fi
  grep -E '^\[  FAILED  \] [^ ]*$|quantised products' "$out/d3d12_test.txt" || true
  # Tests of ops the backend leaves to their host implementations skip.
  echo "kr_windows_d3d12_test: $(gtest_counts "$out/d3d12_test.txt")"
}
timed "Direct3D 12 tests under Wine" d3d12_test

# The add-on in Windows Node.js and the tokenizer, model and API test
# programs (a part of this script, with its variables and functions).
source "$root/scripts/windows_tests.sh"
# The npm package from its tarball in Windows Node.js and the real CUDA
# module's runtime binding (after windows_tests.sh, whose Windows Node.js and
# Linux add-on transcript it uses).
source "$root/scripts/windows_deliverables.sh"

echo "== windows: times"
printf '%s\n' "${timing[@]}"
exit $failed
