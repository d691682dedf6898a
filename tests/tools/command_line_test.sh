#!/usr/bin/env bash
# The command-line programs' conventions: options in both forms, usage errors
# reported in the program's words with exit status 2 before any model is
# loaded, the prompt from a file, from "-p -" and from a pipe, --help and
# --version, and one plain line before the library's messages on failures.
#
#   command_line_test.sh <build folder> <model file>
set -uo pipefail
build=$1
model=$2
cli="$build/orrin_cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check STATUS TEXT COMMAND...: the command exits with STATUS and its output
# (standard output and standard error) contains TEXT.
check() {
  local status=$1 text=$2
  shift 2
  local output
  output=$("$@" < "${STDIN:-/dev/null}" 2>&1)
  local got=$?
  if [ "$got" -ne "$status" ] || [[ "$output" != *"$text"* ]]; then
    echo "FAILED: $* (stdin ${STDIN:-/dev/null}): exit $got (expected $status), output:"
    echo "$output" | head -n 12 | sed 's/^/  | /'
    echo "  expected to contain: $text"
    failures=$((failures + 1))
  fi
}

# Usage errors: exit 2, the program's own words, nothing loaded.
check 2 "unknown option -i" "$cli" -m "$model" -i
check 2 "unknown option --bogus" "$cli" -m "$model" --bogus
check 2 "unexpected argument \`word\`" "$cli" -m "$model" word
check 2 "-n/--tokens needs a value" "$cli" -m "$model" -n
check 2 "-n/--tokens \`abc\`: expected a whole number" "$cli" -m "$model" --tokens=abc
check 2 "-n/--tokens \`0\`" "$cli" -m "$model" -n 0
check 2 "-t/--threads \`abc\`" "$cli" -m "$model" -t abc
check 2 "-t/--threads \`0\`" "$cli" -m "$model" -t 0
check 2 "-t/--threads \`100000\`" "$cli" -m "$model" --threads 100000
check 2 "-t/--threads \`1025\`: expected a whole number from 1 to 1024" "$cli" -m "$model" -t 1025
check 2 "-d/--device \`cpu:1025\`" "$cli" -m "$model" -d cpu:1025
check 2 "--temp \`-1\`" "$cli" -m "$model" --temp -1
check 2 "--temp \`nan\`" "$cli" -m "$model" --temperature=nan
check 2 "--top-p \`1.5\`" "$cli" -m "$model" --top-p 1.5
check 2 "-s/--seed \`-2\`" "$cli" -m "$model" -s -2
check 2 "--top-choices \`129\`" "$cli" -m "$model" --top-choices 129
check 2 "--stop \`\`" "$cli" -m "$model" --stop ""
check 2 "-d/--device \`gpux\`" "$cli" -m "$model" -d gpux
check 2 "no model file given" "$cli" -p hello
check 2 "no such model file: $work/missing.ornm" "$cli" -m "$work/missing.ornm"
check 2 "is a folder, not a model file" "$cli" -m "$work"
check 2 "cannot read the prompt file $work/missing.txt" "$cli" -m "$model" -f "$work/missing.txt"
: > "$work/empty.txt"
STDIN="$work/empty.txt" check 2 "the prompt from standard input is empty" "$cli" -m "$model" -p -

# --help and --version, also for the tools.
check 0 "-t, --threads N" "$cli" --help
check 0 "orrin_cli 2.1.0" "$cli" --version
for tool in ornm_convert ornm_perplexity tokenizer_convert tokenizer_encode; do
  check 0 "Usage: $tool" "$build/$tool" --help
  check 0 "$tool 2.1.0" "$build/$tool" --version
done
check 2 "--bits \`abc\`: expected a whole number from 2 to 8" "$build/ornm_convert" --bits abc in out
check 2 "--mixed \`x\`" "$build/ornm_convert" --mixed x in out
check 2 "--threads \`abc\`" "$build/ornm_perplexity" --threads abc val.txt "$model"

# The prompt from a file, from "-p -" and from a pipe (one final line break
# dropped), echoed before the completion (standard error, with the timings,
# left out so it cannot come between).
printf 'In the beginning\n' > "$work/prompt.txt"
echoed='"$1" -m "$2" -n 1 --temp 0 -t 1 "${@:3}" 2> /dev/null | head -c 16; echo X'
check 0 "In the beginningX" bash -c "$echoed" _ "$cli" "$model" -f "$work/prompt.txt"
STDIN="$work/prompt.txt" check 0 "In the beginningX" bash -c "$echoed" _ "$cli" "$model" -p -
check 0 "In the beginningX" bash -c "printf 'In the beginning\n' | { $echoed; }" _ "$cli" "$model"
check 0 "loaded on cpu:1" "$cli" -m "$model" -n 1 -t 1
check 0 "loaded on cpu:2" "$cli" -m "$model" -n 1 -t 1 --device=cpu:2
# More threads than the processors run, oversubscribed.
more=$(( $(getconf _NPROCESSORS_CONF) + 1 ))
check 0 "loaded on cpu:$more" "$cli" -m "$model" -n 1 -t "$more"
check 0 "loaded on cpu:$more" "$cli" -m "$model" -n 1 -d "cpu:$more"
# A prompt longer than the context: both token counts.
yes 'And God said unto Abraham' | head -n 200 > "$work/long.txt"
check 2 "but the model's context holds 256 tokens" "$cli" -m "$model" -f "$work/long.txt"

# Files that are no model: one plain line first, the library's messages under it.
printf 'hello\n' > "$work/text.ornm"
: > "$work/empty.ornm"
head -c 100000 "$model" > "$work/short.ornm"
check 1 "orrin_cli: \`$work/text.ornm\` is not a model file of this format" "$cli" -m "$work/text.ornm"
check 1 "loading the model failed: INVALID_ARGUMENT (3)" "$cli" -m "$work/text.ornm"
check 1 "orrin_cli: \`$work/empty.ornm\` is empty, not a model file" "$cli" -m "$work/empty.ornm"
check 1 "orrin_cli: \`$work/short.ornm\` is cut short" "$cli" -m "$work/short.ornm"
check 1 "Failed to read from file." "$cli" -m "$work/short.ornm"
if ! "$cli" -l | grep -q '^gpu'; then
  check 1 "orrin_cli: no GPU can be reached for device \`gpu\`" "$cli" -m "$model" -d gpu
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
