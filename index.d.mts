// Types of the ES-module entry (index.mjs): the declarations of index.d.ts as
// named exports, and the whole module as the default export.
export * from './index.js';
import * as orrin from './index.js';
export default orrin;
