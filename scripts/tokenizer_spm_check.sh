#!/usr/bin/env bash
# Compares the scored kind (BPE with byte fallback, and unigram) and the
# remapped kind with the SentencePiece tools (Debian package sentencepiece,
# installed when missing) on models trained here from a fixed corpus that
# tests/tokenizer/reference/spm_corpus.js generates from a seed, so the
# verdict is the same on every machine:
# - BPE: byte fallback, identity normalisation, dummy prefix, no whitespace
#   collapsing; ids against spm_encode.
# - unigram: NFKC, no whitespace collapsing; ids against spm_encode; the
#   remapped kind against the same ids shifted fairseq-style.
# tests/tokenizer/reference/spm_compare.js explains each differing line by an
# exact rule (equal-score ties; runs of single-byte unknown characters),
# prints each rule's count and fails on any other difference.
#
#   scripts/tokenizer_spm_check.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
jobs=${JOBS:-$(nproc)}
"$root/scripts/install_deps.sh"
cmake --build "$build" -j "$jobs" --target tokenizer_convert tokenizer_encode > /dev/null
reference="$root/tests/tokenizer/reference"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
node "$reference/spm_corpus.js" lines.txt test.txt
echo "corpus: $(wc -l < lines.txt) training lines, $(wc -l < test.txt) test lines," \
     "sha256 $(cat lines.txt test.txt | sha256sum | cut -c1-16)"
# One thread and a fixed seed: training gives the same models on every machine.
common=(--input=lines.txt --vocab_size=3000 --remove_extra_whitespaces=false --character_coverage=1.0
        --num_threads=1 --random_seed=22 --minloglevel=2)
spm_train "${common[@]}" --model_prefix=bpe --model_type=bpe --byte_fallback=true \
  --add_dummy_prefix=true --normalization_rule_name=identity > /dev/null 2>&1
spm_train "${common[@]}" --model_prefix=uni --model_type=unigram --normalization_rule_name=nfkc > /dev/null 2>&1
spm_export_vocab --model=bpe.model --output=bpe.vocab
spm_export_vocab --model=uni.model --output=uni.vocab
"$build/tokenizer_convert" spm-bpe bpe.vocab bpe.section
"$build/tokenizer_convert" spm-unigram uni.vocab unigram.section
"$build/tokenizer_convert" spm-remapped uni.vocab remapped.section
tr '\n' '\0' < test.txt > test.bin
for model in bpe uni; do
  spm_encode --model=$model.model --output_format=id < test.txt > ref_$model.ids
  spm_encode --model=$model.model --output_format=piece < test.txt > ref_$model.pieces
done
failed=0
for kind in bpe unigram remapped; do
  model=$([ $kind = bpe ] && echo bpe || echo uni)
  "$build/tokenizer_encode" $kind.section < test.bin > ours_$kind.ids
  node "$reference/spm_compare.js" $kind $model.vocab test.txt ref_$model.ids ref_$model.pieces ours_$kind.ids ||
    failed=1
done
exit $failed
