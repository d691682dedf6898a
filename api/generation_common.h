// Pieces the generation loops share (kr_orrin_generate and
// kr_orrin_generate_ocr): the completion text and the streaming of the
// generated tokens' text, complete UTF-8 characters only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "api/kr_orrin.h"

struct tokenizer_t;

// The completion text of one generation: NUL-terminated, heap-allocated with
// api_calloc / api_realloc, handed to the caller on success.
struct completion_text_t {
    char *text;
    size_t capacity;  // bytes allocated
    size_t length;    // bytes of text (without the NUL)
};

// The largest first block of a completion; it doubles as text arrives, so
// a long context (or no token limit) costs memory only for text that exists.
#define COMPLETION_INITIAL_BYTES 256

// Starts an empty completion ("") in a block of min(tokens,
// COMPLETION_INITIAL_BYTES) bytes (at least 1), `tokens` being the most
// tokens the generation may produce. Status 1 when it cannot be allocated
// (nothing pushed).
kr_status_t start_completion(completion_text_t *completion, int64_t tokens);

// Appends a piece, doubling the block (or more, to the size needed) when it
// is full; on failure the old block stays the record's. Status 1 on failure
// (nothing pushed).
kr_status_t append_to_completion(completion_text_t *completion, const char *piece, size_t length);

// The generated tokens whose text has not been wholly streamed.
struct pending_text_t {
    int32_t first;         // index of the first such token in the history
    size_t emitted_bytes;  // bytes of their decoded text already streamed
};

// Decodes history[pending->first .. last] after previous_id (invalid
// sequences as U+FFFD), appends the text beyond what was already streamed to
// the completion and passes that piece to stream_callback when it is not
// null. An incomplete character at the end keeps its tokens pending (the
// text before it is streamed now); otherwise every token up to `last` is
// done. A decoding failure is passed up after 310 "2b5bc58"; a completion
// that cannot grow gives 200 and status 1.
kr_status_t stream_pending_text(const tokenizer_t *tokenizer, const int32_t *history, int32_t last,
                                int32_t previous_id, pending_text_t *pending, completion_text_t *completion,
                                kr_orrin_stream_callback_t stream_callback, void *stream_callback_context);
