'use strict';
// Streams a completion from a model file through the Node.js add-on.
//
//   node platform/node/example.js [model.ornm] [prompt] [device]
//
// Without arguments it uses the scripture model under models/, the prompt
// "And God said" and one CPU thread (a model of a few million weights runs
// fastest on one). The library is build/release/libkr_orrin.so
// (scripts/build.sh release).
const fs = require('node:fs');
const path = require('node:path');
const orrin = require('../../index.js');

function defaultModel() {
  const folder = path.resolve(__dirname, '..', '..', 'models');
  const files = fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => name.endsWith('.ornm')) : [];
  const scripture = files.filter((name) => name.includes('scripture'));
  const chosen = (scripture.length > 0 ? scripture : files).sort()[0];
  return chosen === undefined ? null : path.join(folder, chosen);
}

async function main() {
  const modelPath = process.argv[2] || defaultModel();
  const prompt = process.argv[3] || 'And God said';
  const device = process.argv[4] || 'cpu:1';
  if (modelPath === null) {
    console.error('usage: node platform/node/example.js <model.ornm> [prompt] [device]');
    process.exit(2);
  }
  const { handle, status } = orrin.init(modelPath, device, false);
  if (status !== 0) {
    console.error(`could not load ${modelPath} (status ${status}):`);
    console.error((orrin.get_error_stack().message_stack || []).join('\n'));
    process.exit(1);
  }
  try {
    process.stdout.write(prompt);
    const started = process.hrtime.bigint();
    const result = await orrin.generate(handle, prompt, 64, ['\n\n'], 1, -1, 0, 0, 0.8, 0.9, 0,
                                        (piece) => process.stdout.write(piece));
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    if (result.status !== 0) {
      console.error(`\ngeneration failed (status ${result.status}):\n${result.errorStack.join('\n')}`);
      process.exitCode = 1;
      return;
    }
    const { usage, endpoint } = result.completion;
    console.log(`\n\n${usage.prompt_tokens} prompt tokens, ${usage.completion_tokens} generated ` +
                `in ${seconds.toFixed(2)} s, endpoint ${endpoint}`);
  } finally {
    orrin.delete(handle);
  }
}

main();
