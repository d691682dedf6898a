// Type declarations of the kr_orrin Node.js add-on, for `require('kr_orrin')`
// and `import { init } from 'kr_orrin'` alike. Self-contained: image bytes
// are a Uint8Array (a Buffer is one), so no @types/node is needed.
//
// Conventions:
// - An instance is a BigInt `handle` from `init` (0n when `init` failed),
//   valid until `delete`.
// - The add-on's own failures (an argument it cannot read, a result it cannot
//   build, a handle that is not live, a handle busy with a running request)
//   throw an `OrrinError` whose `code` is a status name and whose message
//   begins with "Unable to".
// - Failures of the library call come back as the number `status` (see
//   `Status`), never thrown; `get_error_stack()` then returns the messages
//   (for the synchronous functions; the generation functions return theirs
//   in `errorStack`).
// - While a generation runs on a handle, only `interrupt` may be called with
//   it; any other function throws INVALID_STATE.
// - Whole-number arguments (`token`, `completionTokenLimit`, `numStopPhrases`,
//   `seed`, `numTopChoices`, `imageWidth`, `imageHeight`) are truncated toward
//   zero: 5.5 reads as 5, -2.7 as -2. NaN, Infinity, -Infinity and numbers
//   whose truncation lies outside the 32-bit signed range (-2147483648 to
//   2147483647; 2147483647.9 reads as 2147483647, 2 ** 31 throws) throw
//   INVALID_ARGUMENT.
// - The penalties, `temperature` and `topP` are narrowed to 32-bit floats; a
//   value that is then not finite (NaN, ±Infinity, or a number beyond about
//   3.4e38) comes back as status 3 (INVALID_ARGUMENT), as do values out of
//   their ranges.

/** Status of a library call. */
export type Status =
  | 0 // SUCCESS
  | 1 // OUT_OF_MEMORY
  | 2 // IO_ERROR
  | 3 // INVALID_ARGUMENT
  | 4 // STOP_ITERATION
  | 5 // KEY_ERROR
  | 6 // INVALID_STATE
  | 7; // RUNTIME_ERROR

export type StatusName =
  | 'SUCCESS'
  | 'OUT_OF_MEMORY'
  | 'IO_ERROR'
  | 'INVALID_ARGUMENT'
  | 'STOP_ITERATION'
  | 'KEY_ERROR'
  | 'INVALID_STATE'
  | 'RUNTIME_ERROR';

/** What the add-on throws, and what a generation promise rejects with. */
export interface OrrinError extends Error {
  code: StatusName;
  /** For "Unable to call JS callback": what the stream or progress callback threw. */
  cause?: unknown;
}

/** Why a generation stopped. */
export type Endpoint =
  | 0 // the end-of-sequence token
  | 1 // the completion-token limit or the context length
  | 2 // a stop phrase
  | 3; // interrupted

/** An instance handle; 0n when `init` failed. */
export type Handle = bigint;

export interface StatusResult {
  status: Status;
}

export interface InitResult {
  handle: Handle;
  status: Status;
}

export interface TokenizeResult {
  tokens: number[];
  status: Status;
}

export interface ForwardResult {
  /** One raw logit per vocabulary entry; empty when status is not 0. */
  logits: number[];
  status: Status;
}

export interface ModelResult {
  /** The model's name; absent when status is not 0. */
  model?: string;
  status: Status;
}

export interface ContextLengthResult {
  context_length: number;
  status: Status;
}

export interface HardwareDevicesResult {
  /** Device strings such as "cpu:[0-8] - CPU (8 threads)". */
  hardware_devices: string[];
  status: Status;
}

export interface ErrorStackResult {
  /** 6 when the thread has no messages since its last fetch. */
  status: Status;
  /** Present only when status is 0. */
  message_stack?: string[];
}

export interface EmbeddingsResult {
  embeddings: number[];
  status: Status;
}

export interface TopChoice {
  token: string;
  /** Natural logarithm of the token's probability. */
  log_prob: number;
}

export interface CompletionToken {
  token: TopChoice;
  top_choices: TopChoice[];
}

export interface Usage {
  prompt_tokens: number;
  completion_tokens: number;
}

export interface Completion {
  usage: Usage;
  endpoint: Endpoint;
  completion_tokens: CompletionToken[];
  /** The generated text; empty when there is none. */
  completion: string;
  status: Status;
}

export interface OcrCompletion {
  endpoint: Endpoint;
  completion: string;
  status: Status;
}

/**
 * What a generation promise resolves to, also when the library call failed
 * (then `status` is not 0, `errorStack` holds the messages and the completion
 * is empty).
 */
export interface GenerateResult {
  completion: Completion;
  errorStack: string[];
  status: Status;
}

export interface OcrResult {
  completion: OcrCompletion;
  errorStack: string[];
  status: Status;
}

/** Receives each new piece of text; all pieces arrive before the promise settles. */
export type StreamCallback = (piece: string) => void;

/** Receives the image-encoding progress in percent. */
export type ProgressCallback = (progress: number) => void;

/** Loads a model file (".ornm") on a device ("best", "cpu", "cpu:N", "gpu", "gpu:N"). */
export function init(modelPath: string, device: string, enable_context_caching: boolean): InitResult;

/** Frees an instance; 0n does nothing. Throws INVALID_STATE while a generation runs on it. */
declare function _delete(handle: Handle): void;
export { _delete as delete };

/**
 * Generates a completion of `prompt` on a worker thread. A stream callback
 * that throws rejects the promise (RUNTIME_ERROR "Unable to call JS callback",
 * with what the callback threw as the error's `cause`) and stops the generation.
 *
 * @param completionTokenLimit -1 for no limit besides the context length, else at least 1
 * @param stopPhrases phrases that end the generation (the first numStopPhrases are used)
 * @param numStopPhrases 0 to use none
 * @param seed -1 to keep the generator's state
 * @param temperature 0 for greedy choice
 * @param topP in (0, 1]
 * @param numTopChoices alternatives reported per token, 0 to 128
 */
export function generate(
  handle: Handle,
  prompt: string,
  completionTokenLimit: number,
  stopPhrases: string[],
  numStopPhrases: number,
  seed: number,
  presencePenalty: number,
  frequencyPenalty: number,
  temperature: number,
  topP: number,
  numTopChoices: number,
  streamCallback?: StreamCallback,
): Promise<GenerateResult>;

/**
 * Generates a completion of `prompt` about an image with a vision-language
 * model. `image` holds imageHeight rows of imageWidth RGB pixels, 3 bytes each;
 * the add-on copies it, so the bytes (a Buffer or any Uint8Array) may be reused at once.
 */
export function generate_with_image(
  handle: Handle,
  prompt: string,
  imageWidth: number,
  imageHeight: number,
  image: Uint8Array,
  completionTokenLimit: number,
  stopPhrases: string[],
  numStopPhrases: number,
  seed: number,
  presencePenalty: number,
  frequencyPenalty: number,
  temperature: number,
  topP: number,
  numTopChoices: number,
  streamCallback?: StreamCallback,
  progressCallback?: ProgressCallback,
): Promise<GenerateResult>;

/** Reads the text of an RGB image with an OCR model. */
export function generate_ocr(
  handle: Handle,
  imageWidth: number,
  imageHeight: number,
  image: Uint8Array,
  completionTokenLimit: number,
  streamCallback?: StreamCallback,
  progressCallback?: ProgressCallback,
): Promise<OcrResult>;

/** One embedding vector of `prompt` (embedding models). */
export function generate_embeddings(handle: Handle, prompt: string): EmbeddingsResult;

export function tokenize(handle: Handle, text: string, bos: boolean, eos: boolean): TokenizeResult;

/** Ends the running generation of the handle after its current token (endpoint 3). */
export function interrupt(handle: Handle): StatusResult;

/** Runs one token at the current position and returns its logits. */
export function forward(handle: Handle, token: number): ForwardResult;

/** Returns the network to position 0. */
export function reset(handle: Handle): StatusResult;

export function model(handle: Handle): ModelResult;

export function context_length(handle: Handle): ContextLengthResult;

/** "2.1.0" */
export function version(): string;

/** 128 */
export function max_top_choices(): number;

/** Reads a context file written by `context_save` (context caching enabled). */
export function context_load(handle: Handle, contextPath: string): StatusResult;

/** Writes the conversation state to a context file (context caching enabled). */
export function context_save(handle: Handle, contextPath: string): StatusResult;

export function list_hardware_devices(): HardwareDevicesResult;

/** The messages the last failing synchronous call left on this thread. */
export function get_error_stack(): ErrorStackResult;
