// Compares our ids with SentencePiece's for one tokenizer kind, line by line,
// and explains each differing line by one of two exact rules or fails it:
//
// - equal-score tie: the differing stretches spell the same text and no rule
//   of the model prefers either. For BPE (every piece has its own score, so
//   only overlapping copies of one pair tie) the text is a repeated unit and
//   every differing piece is a power of that unit; for unigram the two
//   stretches have the same total score.
// - run of single-byte unknown characters (unigram kinds): SentencePiece joins
//   any run of characters missing from the vocabulary into one unknown piece;
//   ours joins only runs of multi-byte characters, so each single-byte one
//   (a tab, say) is an unknown piece of its own. Each reference unknown piece
//   is expanded to exactly the pieces ours gives for its text.
//
//   node spm_compare.js <bpe|unigram|remapped> <vocab> <test> <reference ids> <reference pieces> <our ids>
//
// The vocabulary is spm_export_vocab's (piece, tab, score per line, id = line
// number). The remapped kind's ids are shifted fairseq-style (0-3 <s> <pad>
// </s> <unk>, piece i >= 3 -> i + 1) and are mapped back before comparing.
// Prints one count per rule and every unexplained line; exits 1 if any.
'use strict';
const fs = require('fs');

const [kind, vocabFile, testFile, refIdsFile, refPiecesFile, oursFile] = process.argv.slice(2);
const lines = (file) => fs.readFileSync(file, 'utf8').replace(/\n$/, '').split('\n');
const ids = (text) => (text.trim() === '' ? [] : text.trim().split(/\s+/).map(Number));

const pieces = [];
const scores = [];
for (const entry of lines(vocabFile)) {
  const tab = entry.lastIndexOf('\t');
  pieces.push(entry.slice(0, tab));
  scores.push(Number(entry.slice(tab + 1)));
}
const unknown = pieces.indexOf('<unk>');

const texts = lines(testFile);
const refIds = lines(refIdsFile).map(ids);
const refPieces = lines(refPiecesFile).map((text) => (text === '' ? [] : text.split(' ')));
let ours = lines(oursFile).map(ids);
if (kind === 'remapped') ours = ours.map((row) => row.map((v) => (v === 3 ? unknown : v >= 4 ? v - 1 : -1 - v)));
if (refIds.length !== texts.length || refPieces.length !== texts.length || ours.length !== texts.length) {
  console.log(`${kind}: line counts differ (test ${texts.length}, reference ${refIds.length}/${refPieces.length},` +
              ` ours ${ours.length})`);
  process.exit(1);
}

// The pieces ours gives for a run of unknown characters: one per single-byte
// character, one per run of multi-byte characters.
function ourUnknownPieces(text) {
  let count = 0;
  let inMultiByte = false;
  for (const character of text) {
    if (Buffer.byteLength(character) === 1) {
      count++;
      inMultiByte = false;
    } else if (!inMultiByte) {
      count++;
      inMultiByte = true;
    }
  }
  return count;
}

function sameIds(a, b) {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// The differing middles of two id rows after their common start and end.
function middles(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
  return [a.slice(start, a.length - end), b.slice(start, b.length - end)];
}

const isPiece = (id) => id >= 0 && id < pieces.length && id !== unknown && !/^<0x[0-9A-F]{2}>$/.test(pieces[id]);
const spell = (row) => row.map((id) => pieces[id]).join('');
const total = (row) => row.reduce((sum, id) => sum + scores[id], 0);

const pieceIds = new Map(pieces.map((piece, id) => [piece, id]));

// Whether text holds some unit three times in a row where the unit doubled is
// a piece: the pair (unit, unit) can then merge at two overlapping places,
// with the same score, and the order picked decides the merges after it.
function overlappingPairs(text) {
  const characters = Array.from(text);
  for (let start = 0; start < characters.length; start++) {
    for (let length = 1; start + 3 * length <= characters.length; length++) {
      const unit = characters.slice(start, start + length).join('');
      if (characters.slice(start, start + 3 * length).join('') === unit.repeat(3) && pieceIds.has(unit + unit)) {
        return true;
      }
    }
  }
  return false;
}

function equalScoreTie(ref, our) {
  const [a, b] = middles(ref, our);
  if (a.length === 0 || b.length === 0 || !a.every(isPiece) || !b.every(isPiece)) return false;
  if (spell(a) !== spell(b)) return false;
  if (kind === 'bpe') return overlappingPairs(spell(a));
  const x = total(a);
  const y = total(b);
  return Math.abs(x - y) <= 1e-6 * Math.max(1, Math.abs(x));
}

const counts = { equal: 0, ties: 0, unknownRuns: 0, otherwise: 0 };
texts.forEach((text, n) => {
  if (sameIds(refIds[n], ours[n])) {
    counts.equal++;
    return;
  }
  let expected = refIds[n];
  if (kind !== 'bpe' && refPieces[n].length === refIds[n].length) {
    expected = [];
    refIds[n].forEach((id, i) => {
      const copies = id === unknown ? ourUnknownPieces(refPieces[n][i]) : 1;
      for (let c = 0; c < copies; c++) expected.push(id);
    });
  }
  const expandedUnknowns = !sameIds(expected, refIds[n]);
  if (expandedUnknowns && sameIds(expected, ours[n])) {
    counts.unknownRuns++;
  } else if (equalScoreTie(expected, ours[n])) {
    counts.ties++;
    if (expandedUnknowns) counts.unknownRuns++;
  } else {
    counts.otherwise++;
    console.log(`${kind} line ${n + 1}: ${JSON.stringify(text.slice(0, 120))}`);
    console.log(`  reference ${refIds[n].join(' ')}`);
    console.log(`  ours      ${ours[n].join(' ')}`);
  }
});
console.log(`${kind}: ${texts.length} lines, ${counts.equal} equal, ${counts.ties} equal-score ties, ` +
            `${counts.unknownRuns} runs of single-byte unknown characters, ${counts.otherwise} otherwise`);
process.exit(counts.otherwise === 0 ? 0 : 1);
