// Compares the byte-level tokenizer with the published GPT-2 reference
// encoder on a corpus of several languages, code, numbers, whitespace runs
// and emoji.
//
//   node gpt2_compare.js <tokenizer_encode> <gpt2.section> [text files...]
//
// The corpus leaves out "<|endoftext|>" (the reference encodes it as plain
// text; the byte-level kind splits it off as a special, pinned by the unit
// tests), U+0085 and U+FEFF (JavaScript's \s differs from the engine's there)
// and characters newer than Unicode 15.0.
'use strict';
const fs = require('fs');
const { execFileSync } = require('child_process');
const reference = require('gpt-3-encoder');

const [tool, section, ...files] = process.argv.slice(2);

const corpus = [
  'Hello, world! It\'s a test: we\'ll see what they\'ve done, isn\'t it? I\'m sure you\'d agree.',
  'The quick brown fox jumps over the lazy dog.',
  'def f(x):\n    return x ** 2  # square\n\n\tprint(f(12))\n',
  'for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; } // dot product',
  '3.14159 + 2,718 = 5.85959; 1e-9; 0x1F; 1,000,000; 2024-12-14T10:09:21Z',
  '    leading spaces, trailing spaces    ',
  'runs   of   spaces\t\ttabs\n\n\nnewlines\r\nand CRLF',
  ' '.repeat(100) + 'x' + '\n'.repeat(50),
  '你好，世界。今天天气很好，我们去公园散步吧。',
  'こんにちは世界、カタカナとひらがな。',
  '안녕하세요 세계! 한국어 텍스트입니다.',
  'Привет, мир! Съешь же ещё этих мягких французских булок.',
  'Γειά σου Κόσμε! Ελληνικά γράμματα.',
  'مرحبا بالعالم! هذا نص عربي.',
  'שלום עולם! זה טקסט בעברית.',
  'नमस्ते दुनिया! यह हिंदी पाठ है।',
  'Größe, Maß, Bücher über schöne Städte; café, naïve, résumé, jalapeño.',
  'emoji 😀👍🏽🎉 ❤️ 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 and ✓ ✗ € © ® ™',
  'math: ∀x∈ℝ, x² ≥ 0; ∑_{i=1}^{n} i = n(n+1)/2; √2 ≈ 1.414',
  'soft\u00adhyphen, no\u00a0break space, zero\u200bwidth, em—dash – en',
  "'s'll've're'd'm 'S 'LL contractions'", 
  '<html><body class="main">&amp; &lt;tag&gt;</body></html>',
  '{"key": [1, 2, 3], "nested": {"a": null, "b": true}}',
  'URL: https://example.org/path?query=1&x=y#frag  email: someone@example.com',
  'ALL CAPS TEXT AND MiXeD cAsE WoRdS',
  '!!!???...---===***+++___~~~```',
  '\u0001control\u0002chars\u001f\u007f',
];

for (const file of files) {
  const text = fs.readFileSync(file, 'utf8');
  for (const part of text.split(/\n\s*\n/)) if (part.length > 0) corpus.push(part);
}

const texts = corpus.filter((t) => !t.includes('<|endoftext|>') && !/[\u0085\ufeff\u0000]/.test(t));
const input = Buffer.concat(texts.map((t) => Buffer.concat([Buffer.from(t, 'utf8'), Buffer.from([0])])));
const output = execFileSync(tool, [section], { input, maxBuffer: 1 << 30 }).toString('utf8');
const lines = output.split('\n');

let mismatches = 0, tokens = 0;
texts.forEach((text, i) => {
  const expected = reference.encode(text).join(' ');
  tokens += reference.encode(text).length;
  if (lines[i] !== expected) {
    mismatches++;
    if (mismatches <= 10) {
      console.log(`text ${i}: ${JSON.stringify(text.slice(0, 200))}`);
      console.log(`  reference: ${expected.slice(0, 300)}`);
      console.log(`  ours:      ${(lines[i] || '').slice(0, 300)}`);
    }
  }
});
console.log(`${texts.length} texts, ${tokens} tokens, ${mismatches} mismatches`);

// Encoding speed of the reference on 64 KB of the corpus (it is slow enough
// that a megabyte takes minutes).
let big = '';
while (big.length < 1 << 16) big += texts.join('\n');
big = big.slice(0, 1 << 16);
const start = process.hrtime.bigint();
const count = reference.encode(big).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`reference: ${(Buffer.byteLength(big) / seconds / 1e3).toFixed(1)} KB/s, ` +
            `${(count / seconds).toFixed(0)} tokens/s`);
process.exit(mismatches === 0 ? 0 : 1);
