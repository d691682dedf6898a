// Writes the fixed corpus of the SentencePiece comparison: training lines and
// test lines, generated from a seeded pseudo-random sequence so every machine
// trains and compares on the same bytes.
//
//   node spm_corpus.js <training file> <test file>
//
// The lines mix Latin words with and without diacritics, Greek, Cyrillic,
// Japanese and Chinese phrases, emoji, numbers, punctuation, forms that NFKC
// changes (ligatures, full-width letters, superscripts), runs of equal
// characters and repeated pairs (where equal scores tie) and tabs. The test
// lines are every 20th training line and a few written out below: runs of two
// and three tabs (characters the trained vocabularies leave out) and
// characters that never occur in training.
'use strict';
const fs = require('fs');

const SEED = 22;
const TRAINING_LINES = 6000;

// mulberry32: a small generator with the same sequence on every platform.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const random = generator(SEED);
const pick = (list) => list[Math.floor(random() * list.length)];
const below = (n) => Math.floor(random() * n);

const onsets = ['b', 'c', 'd', 'f', 'g', 'h', 'k', 'l', 'm', 'n', 'p', 'r', 's', 't', 'v', 'w', 'th', 'sh', 'ch',
                'st', 'tr', 'pl', 'gr', ''];
const vowels = ['a', 'e', 'i', 'o', 'u', 'ea', 'ou', 'ai', 'oo', 'é', 'ü', 'ø', 'å', 'ñ', 'è'];
const codas = ['', '', 'n', 'r', 's', 't', 'l', 'nd', 'st', 'ng', 'ss', 'ß'];
const foreign = ['Γειά σου κόσμε', 'λόγος και ήθος', 'Привет, мир', 'съешь ещё этих булок', 'こんにちは世界',
                 'カタカナとひらがな', '今天天气很好', '我们去公园散步', '東京と大阪', 'Größe und Maß'];
const nfkc = ['ﬁne', 'ﬂow', 'ｆｕｌｌ', 'Ｗｉｄｔｈ', 'x²', 'm³', '①', '½', 'Ⅻ', 'ｶﾀｶﾅ', '…', 'ℌ'];
const symbols = ['😀', '👍', '🎉', '❤', '✓', '€', '©', '™', '→', '∑', '≈', '√'];
const repeats = ['aaa', 'zzz', 'ooo', 'eeee', '!!!', '...', '----', '====', 'ababab', 'lalala', 'nanana', 'hmmm',
                 'xxxxx', '1111', '0000'];
const punctuation = [',', ',', '.', ';', ':', '!', '?', ' -', ' (so)', ' "quoted"'];

function word() {
  let text = '';
  const syllables = 1 + below(3);
  for (let i = 0; i < syllables; i++) text += pick(onsets) + pick(vowels) + pick(codas);
  return random() < 0.1 ? text[0].toUpperCase() + text.slice(1) : text;
}

function line() {
  const parts = [];
  const count = 4 + below(14);
  for (let i = 0; i < count; i++) {
    const r = random();
    let part;
    if (r < 0.72) part = word();
    else if (r < 0.77) part = pick(foreign);
    else if (r < 0.81) part = pick(nfkc);
    else if (r < 0.84) part = pick(symbols);
    else if (r < 0.90) part = pick(repeats);
    else if (r < 0.95) part = String(below(100000));
    else part = word() + pick(punctuation);
    parts.push(part);
  }
  let text = parts.join(' ');
  if (random() < 0.03) text = text.replace(' ', '\t');
  if (random() < 0.02) text = '  ' + text;
  return text;
}

const training = [];
for (let i = 0; i < TRAINING_LINES; i++) training.push(line());
const test = training.filter((_, i) => (i + 1) % 20 === 0);
test.push(
    'two tabs\t\tbetween words',
    'three tabs\t\t\tbetween words',
    'a tab run and a rare letter\t\tǂ after it',
    'letters never trained: ǂǁ Ꙭ and ꙮ between words',
);

const [trainingFile, testFile] = process.argv.slice(2);
fs.writeFileSync(trainingFile, training.join('\n') + '\n');
fs.writeFileSync(testFile, test.join('\n') + '\n');
