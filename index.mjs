// The kr_orrin Node.js add-on for ES modules: the same functions as
// `require('kr_orrin')` (index.js), from the same library (KR_ORRIN_LIBRARY,
// else on Windows prebuilds/win32-x64/kr_orrin.dll or build/windows/kr_orrin.dll,
// build/release/libkr_orrin.so elsewhere), as named exports and as the
// default export.
//
//   import { init, generate } from 'kr_orrin';
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const {
  init,
  generate,
  generate_with_image,
  generate_ocr,
  generate_embeddings,
  tokenize,
  interrupt,
  forward,
  reset,
  model,
  context_length,
  version,
  max_top_choices,
  context_load,
  context_save,
  list_hardware_devices,
  get_error_stack,
} = addon;
// `delete` is a reserved word: it cannot be a variable, only an export name.
const { delete: delete_ } = addon;
export { delete_ as delete };
export default addon;
