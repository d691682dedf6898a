#!/usr/bin/env bash
# The main job: builds the library and generates text with the committed
# scripture model, streaming it to standard output (timings on standard error).
# Extra arguments go to the command-line program, for example:
#   bash scripts/run.sh --prompt "In the beginning" --tokens 100 --temperature 0
#   bash scripts/run.sh --model path/to/other.ornm
# (bash scripts/run.sh --help lists every option).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" release > "$root/build-release.log" 2>&1 || { tail -n 60 "$root/build-release.log"; exit 1; }

model=()
if [[ " $* " != *" --model "* && " $* " != *" -m "* ]]; then
  shopt -s nullglob
  models=("$root"/models/*.ornm)
  if (( ${#models[@]} == 0 )); then
    echo "run.sh: no model file in $root/models; pass one with --model FILE" >&2
    exit 1
  fi
  model=(--model "${models[0]}")
fi
# The scripture model is small enough that one thread runs it fastest (a
# later --device overrides this).
exec "$root/build/release/orrin_cli" "${model[@]}" --device cpu:1 "$@"
