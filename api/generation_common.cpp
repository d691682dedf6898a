// The completion text and the streaming shared by the generation loops.
#include "api/generation_common.h"

#include <stdlib.h>
#include <string.h>

#include "api/instance.h"
#include "core/error_stack.h"
#include "tokenizer/tokenizer.h"

kr_status_t start_completion(completion_text_t *completion, int64_t tokens) {
    *completion = {};
    // The block size is clamped to 1..COMPLETION_INITIAL_BYTES, so tokens 0 gives 1 byte, tokens
    // 40 gives 40 and tokens 5000 gives 256.
    const size_t bytes = static_cast<size_t>(tokens < 1 ? 1 : tokens < COMPLETION_INITIAL_BYTES ? tokens
                                                                                             : COMPLETION_INITIAL_BYTES);
    completion->text = static_cast<char *>(api_calloc(bytes, 1));
    if (completion->text == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    completion->capacity = bytes;
    return KR_STATUS_SUCCESS;
}

kr_status_t append_to_completion(completion_text_t *completion, const char *piece, size_t length) {
    // The extra byte leaves room for the NUL terminator written after every append.
    const size_t needed = completion->length + length + 1;
    if (needed > completion->capacity) {
        const size_t doubled = 2 * completion->capacity;
        // Growth takes the larger of double the capacity and what is needed: capacity 256 with
        // length 250 and a 300-byte piece needs 551, which is more than 512, so 551 bytes are
        // allocated.
        const size_t capacity = needed > doubled ? needed : doubled;
        char *grown = static_cast<char *>(api_realloc(completion->text, capacity));
        if (grown == nullptr) return KR_STATUS_OUT_OF_MEMORY;
        completion->text = grown;
        completion->capacity = capacity;
    }
    memcpy(completion->text + completion->length, piece, length);
    completion->length += length;
    completion->text[completion->length] = '\0';
    return KR_STATUS_SUCCESS;
}

kr_status_t stream_pending_text(const tokenizer_t *tokenizer, const int32_t *history, int32_t last,
                                int32_t previous_id, pending_text_t *pending, completion_text_t *completion,
                                kr_orrin_stream_callback_t stream_callback, void *stream_callback_context) {
    // Every pending token is decoded again: invalid bytes become U+FFFD, and
    // only an incomplete character at the very end is held back.
    bool incomplete_tail = false;
    char *text = nullptr;
    kr_status_t status = tokenizer_decode_lossy(tokenizer, history + pending->first, last + 1 - pending->first,
                                                previous_id, &incomplete_tail, &text);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("2b5bc58");
        return status;
    }
    const size_t text_length = strlen(text);
    // Clamping keeps the subtraction below from wrapping if the re-decoded text is shorter than
    // what was already streamed; in that case nothing is appended.
    const size_t start = pending->emitted_bytes < text_length ? pending->emitted_bytes : text_length;
    const size_t piece_start = completion->length;
    if (text_length > start) {
        status = append_to_completion(completion, text + start, text_length - start);
        if (status != KR_STATUS_SUCCESS) {
            free(text);
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            return status;
        }
        // The callback sees only the new piece, because the pointer starts at the old length and
        // the append left a NUL after it.
        if (stream_callback != nullptr) stream_callback(completion->text + piece_start, stream_callback_context);
    }
    free(text);
    if (incomplete_tail) {
        // The tokens stay pending, so the next call decodes them again together with the new token
        // and skips the bytes already streamed.
        pending->emitted_bytes = text_length;
    } else {
        // All the text is out, so the next call starts at the following token with nothing emitted
        // yet.
        pending->first = last + 1;
        pending->emitted_bytes = 0;
    }
    return KR_STATUS_SUCCESS;
}
