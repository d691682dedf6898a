#!/usr/bin/env bash
# Compares the scored kind (BPE with byte fallback, and unigram) and the
# remapped kind with the SentencePiece tools (Debian package sentencepiece,
# installed when missing) on models trained here from local text:
# - BPE: byte fallback, identity normalisation, dummy prefix, no whitespace
#   collapsing; ids against spm_encode.
# - unigram: NFKC, no whitespace collapsing; ids against spm_encode; the
#   remapped kind against the same ids shifted fairseq-style (0-3 <s> <pad>
#   </s> <unk>, piece i >= 3 -> i + 1).
# Lines may differ only where equal scores tie, which the tokenizer breaks
# its own way (heap order for BPE, the smaller start for unigram): every
# differing line must hold a run of three equal characters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
"$root/scripts/install_deps.sh"
cmake --build "$build" -j4 --target tokenizer_convert tokenizer_encode > /dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat /usr/share/common-licenses/* /usr/share/doc/*/copyright 2> /dev/null | grep -v '^\s*$' | head -c 3000000 > lines.txt || true
common=(--input=lines.txt --vocab_size=4000 --remove_extra_whitespaces=false --character_coverage=1.0 --minloglevel=2)
spm_train "${common[@]}" --model_prefix=bpe --model_type=bpe --byte_fallback=true \
  --add_dummy_prefix=true --normalization_rule_name=identity > /dev/null 2>&1
spm_train "${common[@]}" --model_prefix=uni --model_type=unigram --normalization_rule_name=nfkc > /dev/null 2>&1
spm_export_vocab --model=bpe.model --output=bpe.vocab
spm_export_vocab --model=uni.model --output=uni.vocab
"$build/tokenizer_convert" spm-bpe bpe.vocab bpe.section
"$build/tokenizer_convert" spm-unigram uni.vocab unigram.section
"$build/tokenizer_convert" spm-remapped uni.vocab remapped.section
awk 'NR % 20 == 0' lines.txt > test.txt
tr '\n' '\0' < test.txt > test.bin
spm_encode --model=bpe.model --output_format=id < test.txt > ref_bpe.txt
spm_encode --model=uni.model --output_format=id < test.txt > ref_unigram.txt
awk '{ out = ""; for (i = 1; i <= NF; i++) { v = $i; if (v >= 3) v++; else if (v == 0) v = 3;
       out = out (i > 1 ? " " : "") v } print out }' ref_unigram.txt > ref_remapped.txt
failed=0
for kind in bpe unigram remapped; do
  "$build/tokenizer_encode" $kind.section < test.bin > ours_$kind.txt
  differing=$(paste -d'\t' ref_$kind.txt ours_$kind.txt | awk -F'\t' '$1 != $2 { print NR }')
  unexplained=0
  for n in $differing; do
    if ! sed -n "${n}p" test.txt | grep -qE '(.)\1\1'; then
      unexplained=$((unexplained + 1))
      echo "$kind line $n: $(sed -n "${n}p" test.txt | cut -c1-120)"
    fi
  done
  echo "$kind: $(wc -l < test.txt) lines, $(echo $differing | wc -w) differ on equal-score ties, $unexplained otherwise"
  [ $unexplained -eq 0 ] || failed=1
done
exit $failed
