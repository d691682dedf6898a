#!/usr/bin/env bash
# The main job: builds the command-line program and the library (nothing
# else) and generates text with the committed scripture model, streaming it
# to standard output (timings on standard error).
# Extra arguments go to the command-line program, for example:
#   bash scripts/run.sh --prompt "In the beginning" --tokens 100 --temp 0
#   bash scripts/run.sh --model path/to/other.ornm
# (bash scripts/run.sh --help lists every option). JOBS sets the number of
# parallel compile jobs (default: the processor count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
jobs=${JOBS:-$(nproc)}
log="$root/build-release.log"
echo "run.sh: building orrin_cli and the library in build/release with $jobs jobs (log: build-release.log) ..." >&2
start=$SECONDS
# The build's percentage every tenth on standard error, the whole output in the log.
JOBS=$jobs "$root/scripts/build.sh" release orrin_cli 2>&1 | tee "$log" |
  awk '/^\[ *[0-9]+%\] Building/ { p = substr($0, 2, 3) + 0
                          if (p >= next_p) {
                            print "run.sh: " p "% built" > "/dev/stderr"; fflush("/dev/stderr"); next_p = p + 10 } }' ||
  { tail -n 60 "$log"; exit 1; }
echo "run.sh: built in $((SECONDS - start)) s; generating" >&2

model=()
has_model=0
for argument in "$@"; do
  case "$argument" in
    -m|-m*|--model|--model=*) has_model=1 ;;
    -h|--help|--version|-l|--list-devices) has_model=1 ;;
  esac
done
if (( ! has_model )); then
  shopt -s nullglob
  models=("$root"/models/*.ornm)
  if (( ${#models[@]} == 0 )); then
    echo "run.sh: no model file in $root/models; pass one with --model FILE" >&2
    exit 1
  fi
  model=(--model "${models[0]}")
fi
# The scripture model is small enough that one thread runs it fastest (a
# later --threads or --device overrides this).
exec "$root/build/release/orrin_cli" "${model[@]}" --device cpu:1 "$@"
