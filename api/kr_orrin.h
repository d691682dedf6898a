/*
 * kr_orrin: on-device inference of quantised language models.
 *
 * The public C interface of the library (plain C99; also valid C++).
 *
 * Conventions shared by every function:
 * - Every function that can fail returns a kr_status_t. On failure the
 *   calling thread's error stack holds human-readable messages, origin first,
 *   fetched with kr_get_error_stack on the same thread. Outputs are written
 *   only on success.
 * - Functions that start a request (kr_orrin_init, the generate functions,
 *   kr_orrin_tokenize, kr_orrin_forward, kr_orrin_reset, kr_orrin_model,
 *   kr_orrin_context_length, kr_orrin_context_save, kr_orrin_context_load,
 *   kr_orrin_list_hardware_devices) drop the thread's older messages when they
 *   push their first one. All other functions never touch the error stack.
 * - Arguments are checked in parameter order (the instance first, then
 *   whether the model serves the call, then the other parameters, outputs
 *   last). A NULL pointer gives status 3 and the message
 *   "Argument `name` is NULL."; a value out of range gives status 3 and a
 *   message naming the argument, its value and the accepted range; a model
 *   that does not serve the call gives status 3 and
 *   "This Orrin model doesn't support `function`".
 * - Memory handed to the caller is allocated with malloc and released with
 *   the matching delete function or kr_free. Strings returned as const char*
 *   belong to the library.
 * - An instance serves one call at a time. Only kr_orrin_interrupt may be
 *   called from another thread while a call on the instance runs. Different
 *   instances are independent and may be used from different threads at once.
 */
#ifndef KR_ORRIN_H
#define KR_ORRIN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define KR_EXTERN_C extern "C"
#else
#define KR_EXTERN_C
#endif

#if defined(KR_ORRIN_NO_EXPORTS)
/* The library's code built into another module (the Windows CUDA module),
   which exports only the names of its own definition file. */
#define KR_API KR_EXTERN_C
#elif defined(_WIN32)
#define KR_API KR_EXTERN_C __declspec(dllexport)
#else
#define KR_API KR_EXTERN_C __attribute__((visibility("default")))
#endif

/* Status of every fallible call. */
typedef int32_t kr_status_t;

#define KR_STATUS_SUCCESS 0
#define KR_STATUS_OUT_OF_MEMORY 1
#define KR_STATUS_IO_ERROR 2
#define KR_STATUS_INVALID_ARGUMENT 3
#define KR_STATUS_STOP_ITERATION 4
#define KR_STATUS_KEY_ERROR 5
#define KR_STATUS_INVALID_STATE 6
#define KR_STATUS_RUNTIME_ERROR 7

/* Version of the library and of the model files it reads. */
#define KR_ORRIN_VERSION "2.1.0"

/* Most alternatives a completion-token record can list. */
#define KR_ORRIN_MAX_TOP_CHOICES 128

/* Most threads a "cpu:N" device string may ask for. More threads than the
 * machine's processors run (oversubscribed); this bound only refuses counts
 * no machine holds, whose threads and per-thread buffers would exhaust the
 * process. */
#define KR_ORRIN_MAX_CPU_THREADS 1024

/* Why a generation ended. */
typedef int32_t kr_orrin_endpoint_t;

#define ENDPOINT_END_OF_SEQUENCE 0        /* the model produced its end-of-sequence token */
#define ENDPOINT_COMPLETION_TOKEN_LIMIT 1 /* the token limit or the context length was reached */
#define ENDPOINT_STOP_PHRASE 2            /* the completion text contains a stop phrase */
#define ENDPOINT_INTERRUPTED 3            /* kr_orrin_interrupt was called during the generation */

/* An instance: one loaded model on one compute device. Opaque. */
typedef struct kr_orrin_t kr_orrin_t;

/* A token with its probability. */
typedef struct kr_orrin_top_choice_t {
    char *token;    /* NUL-terminated UTF-8 text of the token (bytes that are not
                       valid UTF-8 appear as \xHH); library memory */
    float log_prob; /* natural logarithm of the token's probability under the
                       model's raw distribution (temperature 1, no penalties) */
} kr_orrin_top_choice_t;

/* One generated token. */
typedef struct kr_orrin_completion_token_t {
    kr_orrin_top_choice_t token;        /* the generated token and its log-probability */
    int32_t num_top_choices;            /* entries of top_choices */
    kr_orrin_top_choice_t *top_choices; /* the most likely tokens of the raw distribution, by
                                           descending log_prob (need not contain `token`);
                                           NULL when num_top_choices is 0 */
} kr_orrin_completion_token_t;

/* Token counts of one generation. */
typedef struct kr_orrin_usage_t {
    int32_t prompt_tokens;     /* tokens of the encoded prompt */
    int32_t completion_tokens; /* tokens generated */
} kr_orrin_usage_t;

/* Receives a piece of newly generated text: NUL-terminated, valid UTF-8,
 * valid only during the call. Called on the generating thread; a callback that
 * blocks stalls the generation. It may call kr_orrin_interrupt. */
typedef void (*kr_orrin_stream_callback_t)(const char *text, void *context);

/* Receives the progress of a long preparation (image encoding), in percent
 * from 0 to 100, on the generating thread. */
typedef void (*kr_orrin_progress_callback_t)(float progress, void *context);

/* ---- Instances -------------------------------------------------------------- */

/* Creates an instance: selects the compute device named by device_string,
 * reads the model file at model_path (UTF-8) and allocates the buffers that
 * generation needs.
 *
 * device_string: "best" (a GPU when one is usable, else the CPU); "cpu" or
 * "cpu:N" (N worker threads; 0 or none: half the processors the process may
 * use, at least 1: its affinity, a container's cpuset or a cgroup CPU limit
 * count; N may exceed the processors, which then share the threads, up to
 * KR_ORRIN_MAX_CPU_THREADS, 1024: a larger N gives status 3); "gpu" or
 * "gpu:N" (GPU number N, default 0). enable_context_caching lets a
 * later prompt reuse the leading tokens that the previous request left in the
 * model's key-value caches, and enables kr_orrin_context_save/_load.
 *
 * On success *object receives the instance, released with kr_orrin_delete.
 * A device that cannot be selected leaves *object unchanged (status 3 for an
 * unusable device string, else the device's status); every later failure
 * sets *object to NULL: a file that cannot be opened gives
 * status 2, a damaged or foreign model file its reader's status, exhausted
 * memory status 1. The instance runs every later call on the caller's thread
 * (and the device's worker threads). */
KR_API kr_status_t kr_orrin_init(const char *model_path, const char *device_string, bool enable_context_caching,
                                 kr_orrin_t **object);

/* Releases an instance and everything it owns (model, buffers, device).
 * NULL is ignored. Must not run while another call on the instance runs.
 * The pointer is invalid afterwards: as with free, deleting the same instance
 * twice (or passing it to any other function) is not allowed and is not
 * detected. */
KR_API void kr_orrin_delete(kr_orrin_t *object);

/* Generates a completion of prompt, one token at a time, on the caller's
 * thread.
 *
 * The prompt is encoded (with the model's begin-of-sequence token where it
 * has one); its length must be smaller than the context length. Generation
 * then repeats: penalties lower the logits of tokens already generated in this
 * call (presence_penalty once per such token, frequency_penalty times its
 * count; 0 disables each); the next token is the most likely one at
 * temperature 0, else drawn from the softmax at the temperature restricted to
 * the smallest set of most likely tokens whose probabilities reach top_p;
 * the token is recorded with its log-probability and the num_top_choices most
 * likely alternatives (0 to KR_ORRIN_MAX_TOP_CHOICES), both from the model's
 * raw distribution.
 *
 * Text is streamed as soon as it is complete UTF-8: a character split over
 * tokens arrives in one piece when its last token is generated, and bytes
 * that can never form valid UTF-8 arrive as U+FFFD. stream_callback (may be
 * NULL) gets each piece with stream_callback_context.
 *
 * The generation ends after the token at which, in this order of precedence
 * (a later one wins): any of the num_stop_phrases stop_phrases appears in the
 * completion (ENDPOINT_STOP_PHRASE; the completion keeps the phrase);
 * completion_token_limit tokens were generated (-1: no limit) or the context
 * is full (ENDPOINT_COMPLETION_TOKEN_LIMIT); the token is the model's
 * end-of-sequence token (ENDPOINT_END_OF_SEQUENCE); kr_orrin_interrupt was
 * called during this call (ENDPOINT_INTERRUPTED; an interrupt issued before
 * the call is discarded).
 *
 * seed: -1 continues the instance's random stream, any other value >= 0
 * restarts it, so equal seeds and prompts give equal completions.
 * Argument ranges: completion_token_limit -1 or >= 1; num_stop_phrases >= 0,
 * stop_phrases non-NULL with non-empty strings exactly when it is > 0; seed
 * >= -1; penalties and temperature finite and >= 0; top_p in (0, 1]; NaN and
 * the infinities are refused.
 *
 * On success: *usage, *endpoint, *completion_tokens (*num_completion_tokens
 * records, one per generated token, released with
 * kr_orrin_delete_completion_tokens) and *completion (the streamed text,
 * possibly empty, released with kr_orrin_delete_completion). Text still
 * incomplete at the end is neither streamed nor in the completion, but its
 * tokens are counted and recorded. On failure nothing is written. Either way
 * the model's position is 0 afterwards. Models for images, embeddings or OCR
 * refuse the call with status 3. */
KR_API kr_status_t kr_orrin_generate(kr_orrin_t *object, const char *prompt, int32_t completion_token_limit,
                                     const char **stop_phrases, int32_t num_stop_phrases, int32_t seed,
                                     float presence_penalty, float frequency_penalty, float temperature,
                                     float top_p, int32_t num_top_choices,
                                     kr_orrin_stream_callback_t stream_callback, void *stream_callback_context,
                                     kr_orrin_usage_t *usage, kr_orrin_endpoint_t *endpoint,
                                     kr_orrin_completion_token_t **completion_tokens,
                                     int32_t *num_completion_tokens, char **completion);

/* kr_orrin_generate for vision-language models: the prompt is answered about
 * an image of image_width x image_height pixels, RGB8, interleaved, rows
 * stored back to back. The buffer must hold image_width * image_height * 3
 * bytes (the library cannot check its length); it is read during the call
 * only. The image is resized to the model's patch grid, encoded, and put
 * in the model's chat template with the prompt. progress_callback (may be
 * NULL) reports the image's progress in percent, up to 100, on the calling
 * thread. Sizes below 1, an image above INT32_MAX bytes and a prompt whose
 * image, template and ids reach the context length are refused with status
 * 3 before anything runs; generation stops at the context length. Usage
 * counts the prompt's ids only. With context caching on, asking about the
 * same image again reuses the earlier encoding. Other models refuse the call
 * with status 3. Otherwise as kr_orrin_generate. */
KR_API kr_status_t kr_orrin_generate_with_image(
    kr_orrin_t *object, const char *prompt, int32_t image_width, int32_t image_height, const uint8_t *image,
    int32_t completion_token_limit, const char **stop_phrases, int32_t num_stop_phrases, int32_t seed,
    float presence_penalty, float frequency_penalty, float temperature, float top_p, int32_t num_top_choices,
    kr_orrin_stream_callback_t stream_callback, void *stream_callback_context,
    kr_orrin_progress_callback_t progress_callback, void *progress_callback_context, kr_orrin_usage_t *usage,
    kr_orrin_endpoint_t *endpoint, kr_orrin_completion_token_t **completion_tokens, int32_t *num_completion_tokens,
    char **completion);

/* Asks a running generation on the instance to stop after its current token
 * (endpoint ENDPOINT_INTERRUPTED). Safe to call from any thread, including a
 * stream callback. NULL gives status 3 (no message); otherwise 0. */
KR_API kr_status_t kr_orrin_interrupt(kr_orrin_t *object);

/* Release the records and the text of a generation. For each of the first
 * count records: its token text, the texts of its top choices, its top-choice
 * array; then the array. NULL is ignored. */
KR_API void kr_orrin_delete_completion_tokens(kr_orrin_completion_token_t *tokens, int32_t count);
KR_API void kr_orrin_delete_completion(char *completion);

/* Reads the text in an image with an OCR model. image holds image_width x
 * image_height RGB8 pixels, interleaved, rows back to back (image_width *
 * image_height * 3 bytes, read during the call only). Every call starts a new
 * sequence (the model's position is set to 0 first). The image step runs the
 * image tokens and the fixed prompt; then greedy decoding produces at most
 * completion_token_limit tokens (-1: as many as the context length leaves),
 * streaming each complete UTF-8 piece to stream_callback (may be NULL); text
 * still incomplete at the end is neither streamed nor in the completion.
 * progress_callback (may be NULL) reports the image step in percent.
 * Endpoints: ENDPOINT_END_OF_SEQUENCE, ENDPOINT_COMPLETION_TOKEN_LIMIT,
 * ENDPOINT_INTERRUPTED. An image whose step alone does not fit the context
 * length is refused with status 3 ("Prompt length is not smaller than model's
 * context length"). On success *endpoint and *completion (freed with
 * kr_orrin_delete_completion); on failure nothing is written. Other models
 * refuse the call with status 3. */
KR_API kr_status_t kr_orrin_generate_ocr(kr_orrin_t *object, int32_t image_width, int32_t image_height,
                                         const uint8_t *image, int32_t completion_token_limit,
                                         kr_orrin_stream_callback_t stream_callback, void *stream_callback_context,
                                         kr_orrin_progress_callback_t progress_callback,
                                         void *progress_callback_context, kr_orrin_endpoint_t *endpoint,
                                         char **completion);

/* One embedding vector of the prompt, from an embedding model: on success
 * *num_embeddings floats (the model's hidden size) in *embeddings, freed with
 * kr_orrin_delete_embeddings. The prompt is encoded with the begin- and
 * end-of-sequence tokens; an empty prompt is refused like a NULL one, and a
 * prompt whose ids reach the context length with status 3. Other models
 * refuse the call with status 3. */
KR_API kr_status_t kr_orrin_generate_embeddings(kr_orrin_t *object, const char *prompt, int32_t *num_embeddings,
                                                float **embeddings);
KR_API void kr_orrin_delete_embeddings(float *embeddings);

/* Encodes text (UTF-8) with the model's tokenizer, with the begin- and
 * end-of-sequence tokens when bos and eos are set (tokenizers that have none
 * ignore the flags). On success *num_tokens ids in *tokens (NULL when the
 * count is 0), freed with kr_orrin_delete_tokens. An empty text is accepted.
 * Does not change the model's position. */
KR_API kr_status_t kr_orrin_tokenize(kr_orrin_t *object, const char *text, bool bos, bool eos,
                                     int32_t *num_tokens, int32_t **tokens);
KR_API void kr_orrin_delete_tokens(int32_t *tokens);

/* Runs one token (0 to vocabulary size - 1) through the model at its current
 * position and advances the position by one. On success *num_logits (the
 * vocabulary size) raw logits in *logits, freed with kr_orrin_delete_logits.
 * A full context gives status 6 ("The model has reached it's context
 * length") and allocates nothing. A vision-language model runs the token
 * through its text layers, without an image, after the positions it holds.
 * Embedding and OCR models refuse the call with status 3. */
KR_API kr_status_t kr_orrin_forward(kr_orrin_t *object, int32_t token, int32_t *num_logits, float **logits);
KR_API void kr_orrin_delete_logits(float *logits);

/* Returns the model's position to 0 (the next forward step starts a new
 * sequence). With context caching the cached tokens stay reusable. Status 0
 * for any instance, 3 for NULL. */
KR_API kr_status_t kr_orrin_reset(kr_orrin_t *object);

/* Saves the model's token history and key-value caches (and, for a
 * vision-language model, the digest of its last image) to a file, or
 * restores them from one saved by the same model; the next prompt that
 * starts with the saved tokens runs only the rest. Only for instances created
 * with context caching, of text models without a sliding or local window
 * (mixture-of-experts models included) or of vision-language models; other
 * instances are refused with status 3.
 *
 * A save writes a complete file or leaves the path as it was: the file is
 * written under a temporary name in the same folder, written through to the
 * storage device, and then put in the path's place in one step (on POSIX
 * systems the folder is then written through too), so that a reader, a process killed during
 * the save or a power loss finds the old file or the complete new one. The
 * replacement needs room for the new file beside the old one: a save that
 * does not fit returns status 2 and leaves the old file whole. A save killed
 * before it completes leaves no partial file behind where the file system
 * can create a file without a name (Linux's O_TMPFILE); elsewhere its
 * temporary (".kr_orrin-PID-N.tmp") stays until a later save in that folder
 * finds its process gone and removes it (on POSIX systems a save of the
 * same user).
 *
 * The new file keeps the permission bits of the one it replaces, and its
 * owner and group where the process may set them (Windows: its security
 * descriptor and attributes). On Linux it also keeps the replaced file's
 * access ACL exactly, or, where that file had none, has none either (an ACL
 * the folder's default ACL would hand down is not given to it). Where the
 * group or the owner of a file without an ACL cannot be kept, the bits that
 * would now reach other users are narrowed so that no one gains access: a
 * group that cannot be kept keeps only those of its bits that all other
 * users have too, so a file of mode 0640 becomes one of mode 0600 in the
 * caller's group. A new
 * path gets what fopen would give it (the bits, or the folder's default
 * ACL). A file the caller may not write is refused (status 2) as fopen
 * refuses it, and so is a read-only file on Windows. On POSIX systems so is
 * a regular file or a pipe in a sticky, world-writable folder that belongs
 * neither to the caller nor to the folder's owner, whatever the system's own
 * setting for such files (another user may have put it there to read what
 * the save writes; a replacement would keep that user as its owner).
 *
 * Written in place instead (opened as fopen(path, "wb") opens it, so a save
 * that fails part way leaves a part of the new file): a pipe or a device; a
 * file the caller may write in a folder that takes no temporary (a folder
 * the caller may not write, or a sticky folder such as /tmp where the
 * caller owns neither the folder nor the file); on Linux a file whose
 * rights a new file cannot take whole: one with an access ACL whose owner
 * or group the process cannot keep, or whose ACL cannot be read or given to
 * the new file. A file written in place keeps everything but its contents.
 *
 * On POSIX systems a save writes only into the file it looked at: a path
 * that stands for another file (or for none) by the time the file is opened
 * to read its ACL or to be written in place, for instance because another
 * process put a link to a file elsewhere in its place, fails with status 2
 * and "File `path` changed during the save.", with nothing written.
 *
 * A symbolic link at the path is kept and the file it names is written,
 * except a link in a sticky, world-writable folder that belongs neither to
 * the caller nor to the folder's owner, which is refused (status 2) whatever
 * the system's own setting for such links: another user may have planted it
 * to make the save overwrite a file elsewhere. The same holds for every link
 * on the way, in the path's folders too and in the targets links lead to.
 * Other hard links to a replaced file keep its old contents: only the name
 * saved to gets the new file.
 *
 * A load opens the path as a save does, so every path a save writes loads
 * (also a path longer than the system's limit whose folder and name each
 * fit), and a link a save refuses is refused by a load too (status 2). A
 * file saved by another model is refused with status 2 or 3. */
KR_API kr_status_t kr_orrin_context_save(kr_orrin_t *object, const char *context_path);
KR_API kr_status_t kr_orrin_context_load(kr_orrin_t *object, const char *context_path);

/* The network's name as stored in the model file; the string belongs to the
 * instance and lives as long as it. */
KR_API kr_status_t kr_orrin_model(kr_orrin_t *object, const char **model);

/* The most positions (prompt plus generated tokens) the model can hold. */
KR_API kr_status_t kr_orrin_context_length(kr_orrin_t *object, int32_t *context_length);

/* ---- General functions --------------------------------------------------- */

/* KR_ORRIN_VERSION as a static string. Thread-safe. */
KR_API const char *kr_orrin_version(void);

/* KR_ORRIN_MAX_TOP_CHOICES. Thread-safe. */
KR_API int32_t kr_orrin_max_top_choices(void);

/* The name of a status ("SUCCESS", "OUT_OF_MEMORY", ...), or NULL for a value
 * that is not a status. The string is the library's. Thread-safe. */
KR_API const char *kr_status_to_string(kr_status_t status);

/* Hands the calling thread's error messages to the caller: an array of 8
 * strings of which the first *message_stack_depth hold message lines
 * ("<build> <code>: <text>", origin first, then trace entries) and the rest
 * are empty. The caller frees the array with kr_free_error_stack.
 *
 * Returns 6 (INVALID_STATE) when the thread has no messages since its last
 * fetch, or when no hand-out buffer exists (no request was started); 1 when
 * the messages were handed out but the next hand-out buffer could not be
 * allocated. The messages of a request that succeeded without pushing stay
 * from the previous failure and are handed out. Thread-safe. */
KR_API kr_status_t kr_get_error_stack(char ***message_stack, int32_t *message_stack_depth);

/* Frees an array from kr_get_error_stack (its 8 strings, then the array).
 * NULL is ignored. */
KR_API void kr_free_error_stack(char **message_stack);

/* Frees memory that the library handed out. NULL is ignored. */
KR_API void kr_free(void *pointer);

/* Switch the library's warning output on standard output on or off for the
 * whole process. Logging is on at load. */
KR_API void kr_log_enable(void);
KR_API void kr_log_disable(void);

/* The audio sample rate the library works with: 16000. */
KR_API int32_t kr_sample_rate(void);

/* Lists the compute devices of every backend of this build, in backend order:
 * "cpu:[0-P] - CPU (U threads)" for the processor (P: its processors, every
 * processor group counted on Windows; U: those the process may use, which
 * "cpu" halves, P unless the process is confined; "cpu:N" also runs a larger
 * N, up to KR_ORRIN_MAX_CPU_THREADS), "gpu:N - name" for each GPU. The caller
 * frees the list with kr_orrin_free_hardware_devices. A GPU backend that cannot
 * reach its driver lists nothing (and leaves a message on the error stack)
 * without failing the call. */
KR_API kr_status_t kr_orrin_list_hardware_devices(char ***hardware_devices, int32_t *num_hardware_devices);

/* Frees a list from kr_orrin_list_hardware_devices. NULL is ignored. */
KR_API void kr_orrin_free_hardware_devices(char **hardware_devices, int32_t num_hardware_devices);

#endif /* KR_ORRIN_H */
