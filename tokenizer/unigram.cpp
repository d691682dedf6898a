// NFKC unigram segmentation, and the remapped tokenizer (kind 2) built on it.
#include <float.h>
#include <stdlib.h>
#include <string.h>
#include <utf8proc.h>

#include "core/error_stack.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

// Path score of a byte that no token covers; it replaces the score of the
// path instead of being added to it.
constexpr uint32_t UNKNOWN_STEP_BITS = 0xC1EFA55Au;  // -29.955738f

// memcpy reinterprets the stored bit pattern as a float. A plain cast would convert the integer's
// numeric value instead.
float unknown_step_score(void) {
    float score;
    memcpy(&score, &UNKNOWN_STEP_BITS, 4);
    return score;
}

// One entry per byte position of the prepared text. `score` is the best path score that ends
// exactly at that position.
struct lattice_entry_t {
    float score;
    int32_t prev;  // start of the best last piece into this position; -1: unreached
};

// Every segmentation failure, including a normalisation failure, is pushed and returned as out of
// memory.
kr_status_t segment_failed(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

// Returns 0 for ASCII, continuation bytes and invalid leads. The run merge below treats 0 as "not
// a multi-byte lead".
int32_t utf8_sequence_length(uint8_t lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

kr_status_t unigram_segment(const scored_vocab_t *model, const char *text, int32_t *piece_count,
                            char **pieces) {
    *piece_count = 0;
    *pieces = nullptr;
    // Normalisation: also rejects text that is not valid UTF-8.
    utf8proc_uint8_t *normalized = nullptr;
    utf8proc_ssize_t normalized_length =
        utf8proc_map((const utf8proc_uint8_t *)text, 0, &normalized,
                     (utf8proc_option_t)(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                         UTF8PROC_COMPOSE));
    // A negative length is a utf8proc error. The upper bound keeps `n + 1`, even with the added
    // leading space, within int32, so every position fits in `prev`.
    if (normalized_length < 0 || normalized_length > INT32_MAX - 2) {
        free(normalized);
        return segment_failed();
    }
    const int64_t n = normalized_length + (model->add_leading_space ? 1 : 0);
    char *prepared = (char *)tokenizer_malloc((size_t)n + 1);
    if (!prepared) {
        free(normalized);
        return segment_failed();
    }
    if (model->add_leading_space) prepared[0] = ' ';
    memcpy(prepared + (model->add_leading_space ? 1 : 0), normalized, (size_t)normalized_length);
    prepared[n] = '\0';
    free(normalized);
    // Empty input yields a block holding only "" with a piece count of 0. The caller must still
    // free it.
    if (n == 0) {
        *pieces = prepared;  // an empty block
        return KR_STATUS_SUCCESS;
    }

    lattice_entry_t *lattice =
        (lattice_entry_t *)tokenizer_malloc((size_t)(n + 1) * sizeof(lattice_entry_t));
    if (!lattice) {
        free(prepared);
        return segment_failed();
    }
    // Every position starts unreached. Position 0 is the start and is never a target, since
    // targets are `i + length` with `length` at least 1.
    for (int64_t i = 0; i <= n; i++) lattice[i] = {0.0f, -1};
    const float unknown = unknown_step_score();
    for (int64_t i = 0; i < n; i++) {
        bool single_found = false;
        // Candidate lengths are capped both by the longest token text and by the bytes left in the
        // text.
        int64_t longest = model->max_token_length < n - i ? model->max_token_length : n - i;
        for (int64_t length = 1; length <= longest; length++) {
            bool extendable = false;
            // A result of -1 with `extendable` set means a longer text may still match, so the
            // loop continues. A result of -1 without it means no entry starts with these bytes.
            int32_t k = lookup_vocab_prefix(model->entries_by_text, model->vocab_size, prepared + i,
                                            (size_t)length, &extendable);
            if (k == -1) {
                if (!extendable) break;
                continue;
            }
            // The sum is taken in double and stored back as float.
            double candidate = (double)model->scores[k] + (double)lattice[i].score;
            lattice_entry_t *target = &lattice[i + length];
            // The first path to reach a position is always taken; later paths replace it only with
            // a strictly higher score. Starts are processed in ascending order, so a tie keeps the
            // earlier start.
            if (target->prev == -1 || candidate > (double)target->score)
                *target = {(float)candidate, (int32_t)i};
            if (length == 1) single_found = true;
            if (!extendable) break;
        }
        // With no one-byte token here and position i+1 still unreached, a fallback step of one
        // byte is added. Its score replaces the path score rather than adding to it, which keeps
        // every position reachable for the backtrack.
        if (!single_found && lattice[i + 1].prev == -1) lattice[i + 1] = {unknown, (int32_t)i};
    }

    // Runs of multi-byte characters that were crossed byte by byte become one
    // piece each.
    int64_t l = 0, run = 0;
    // Character by character, multi-byte characters whose last byte was entered by a one-byte step
    // are accumulated. For example, two 3-byte characters crossed byte by byte give run 6, and
    // `lattice[6].prev` becomes 0, making them one piece.
    while (l < n) {
        int32_t length = utf8_sequence_length((uint8_t)prepared[l]);
        int64_t t = l + length;
        if (length > 0 && t <= n && lattice[t].prev == t - 1) {
            run += length;
            l = t;
            continue;
        }
        // The piece ending at `l` is made to start at `l - run`, so the backtrack skips the inner
        // byte boundaries.
        if (run > 0) lattice[l].prev = (int32_t)(l - run);
        run = 0;
        l++;
    }
    if (run > 0) lattice[n].prev = (int32_t)(n - run);

    // Backtrack: piece boundaries from the end, then the pieces in text order.
    int32_t count = 0;
    int64_t bytes = 0;
    // The first pass only counts pieces and bytes, adding one byte per piece for its NUL.
    for (int64_t position = n; position > 0; position = lattice[position].prev) {
        int64_t start = lattice[position].prev;
        if (start < 0 || start >= position) break;  // cannot happen: every position is reached
        count++;
        bytes += position - start + 1;
    }
    char *block = (char *)tokenizer_malloc((size_t)bytes);
    if (!block) {
        free(lattice);
        free(prepared);
        return segment_failed();
    }
    // Pieces are found from the end, so they are written from the back of the block. This leaves
    // them in text order.
    int64_t write = bytes;
    for (int64_t position = n; position > 0; position = lattice[position].prev) {
        int64_t start = lattice[position].prev;
        if (start < 0 || start >= position) break;
        write -= position - start + 1;
        memcpy(block + write, prepared + start, (size_t)(position - start));
        block[write + position - start] = '\0';
    }
    free(lattice);
    free(prepared);
    *piece_count = count;
    *pieces = block;
    return KR_STATUS_SUCCESS;
}

// Segments the text with the inner model, then maps each piece's text through this kind's own
// table. A piece missing from that table becomes `unknown_id`.
kr_status_t remapped_encode(const remapped_vocab_t *vocab, const char *text, bool add_bos,
                            bool add_eos, int32_t *count, int32_t **ids) {
    int32_t piece_count = 0;
    char *pieces = nullptr;
    kr_status_t status = unigram_segment(vocab->inner, text, &piece_count, &pieces);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("02dcf80");
        return status;
    }
    // The total is summed in int64 so it cannot overflow. For example, BOS, 3 pieces and EOS give
    // 5.
    int64_t total = (int64_t)add_bos + piece_count + (int64_t)add_eos;
    // When the total is 0, the outputs stay as the caller cleared them: count 0 and null ids.
    if (total == 0) {
        free(pieces);
        return KR_STATUS_SUCCESS;
    }
    int32_t *result = (int32_t *)tokenizer_malloc((size_t)total * sizeof(int32_t));
    if (!result) {
        free(pieces);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    int32_t n = 0;
    if (add_bos) result[n++] = vocab->bos_id;
    const char *piece = pieces;
    for (int32_t i = 0; i < piece_count; i++) {
        size_t length = strlen(piece);
        int32_t id = lookup_vocab_text_n(vocab->entries_by_text, vocab->vocab_size, piece, length);
        result[n++] = id == -1 ? vocab->unknown_id : id;
        // Steps over the piece and its NUL to reach the next piece in the block.
        piece += length + 1;
    }
    if (add_eos) result[n++] = vocab->eos_id;
    free(pieces);
    *count = n;
    *ids = result;
    return KR_STATUS_SUCCESS;
}
