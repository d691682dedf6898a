// The tokenizer record: reading and destroying it by kind, and the by-kind
// dispatch of the public operations to the kinds' encoders.
#include "tokenizer/tokenizer.h"

#include <stdlib.h>

#include "tokenizer/tokenizer_internal.h"

// Reads the 4-byte kind, then lets the kind's reader fill `holder->impl`. On any failure only the
// holder itself is freed here, and `*tokenizer` is left untouched.
kr_status_t read_tokenizer(FILE *file, tokenizer_t **tokenizer) {
    uint8_t bytes[4];
    if (fread(bytes, 1, 4, file) != 4) return KR_STATUS_IO_ERROR;
    // Building the value byte by byte reads it as little-endian on any host. For example, bytes 01
    // 00 00 00 give kind 1 (TOKENIZER_BYTE_BPE).
    int32_t kind = (int32_t)((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 |
                             (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24);
    // The kind is checked before anything is allocated, so an unknown kind returns with nothing to
    // release.
    if (kind != TOKENIZER_SCORED && kind != TOKENIZER_BYTE_BPE && kind != TOKENIZER_REMAPPED)
        return KR_STATUS_INVALID_ARGUMENT;
    // Zeroed, so `impl` stays null until the kind's reader stores its record.
    tokenizer_t *holder = (tokenizer_t *)tokenizer_calloc(1, sizeof(tokenizer_t));
    if (!holder) return KR_STATUS_OUT_OF_MEMORY;
    holder->kind = kind;
    kr_status_t status;
    switch (kind) {
        case TOKENIZER_SCORED:
            status = read_scored_vocab(file, (scored_vocab_t **)&holder->impl);
            break;
        case TOKENIZER_BYTE_BPE:
            status = read_byte_bpe(file, (byte_bpe_t **)&holder->impl);
            break;
        // Only TOKENIZER_REMAPPED reaches this branch, because the check above has already
        // rejected every other value.
        default:
            status = read_remapped_vocab(file, (remapped_vocab_t **)&holder->impl);
            break;
    }
    if (status != KR_STATUS_SUCCESS) {
        free(holder);
        return status;
    }
    *tokenizer = holder;
    return KR_STATUS_SUCCESS;
}

// ---- Destruction --------------------------------------------------------------

void destroy_tokenizer(tokenizer_t *tokenizer) {
    // There is no record to release for null.
    if (!tokenizer) return;
    switch (tokenizer->kind) {
        case TOKENIZER_SCORED: destroy_scored_vocab((scored_vocab_t *)tokenizer->impl); break;
        case TOKENIZER_BYTE_BPE: destroy_byte_bpe((byte_bpe_t *)tokenizer->impl); break;
        case TOKENIZER_REMAPPED: destroy_remapped_vocab((remapped_vocab_t *)tokenizer->impl); break;
        default: break;
    }
    free(tokenizer);
}

// ---- Values by kind and dispatch ----------------------------------------------

int32_t tokenizer_vocab_size(const tokenizer_t *tokenizer) {
    // There is no null check, so the tokenizer must be non-null, as in the other dispatchers
    // below.
    switch (tokenizer->kind) {
        case TOKENIZER_SCORED: return ((const scored_vocab_t *)tokenizer->impl)->vocab_size;
        case TOKENIZER_BYTE_BPE: {
            const byte_bpe_t *bpe = (const byte_bpe_t *)tokenizer->impl;
            // The kind-1 length is derived from both tables. For example, 50000 vocabulary entries
            // and 3 specials give 50002.
            return bpe->vocab_count + bpe->special_count - 1;
        }
        case TOKENIZER_REMAPPED: return ((const remapped_vocab_t *)tokenizer->impl)->vocab_size;
        default: return -1;
    }
}

int32_t tokenizer_eos_id(const tokenizer_t *tokenizer) {
    switch (tokenizer->kind) {
        case TOKENIZER_SCORED: return ((const scored_vocab_t *)tokenizer->impl)->eos_id;
        case TOKENIZER_BYTE_BPE: return ((const byte_bpe_t *)tokenizer->impl)->eos_id;
        case TOKENIZER_REMAPPED: return ((const remapped_vocab_t *)tokenizer->impl)->eos_id;
        default: return -1;
    }
}

// Both outputs are cleared first, so every path, including the unknown kind, starts from count 0
// and null ids. The kind encoders rely on this.
kr_status_t tokenizer_encode(const tokenizer_t *tokenizer, const char *text, bool add_bos,
                             bool add_eos, int32_t *count, int32_t **ids) {
    *count = 0;
    *ids = nullptr;
    switch (tokenizer->kind) {
        case TOKENIZER_SCORED:
            return scored_encode((const scored_vocab_t *)tokenizer->impl, text, add_bos, add_eos,
                                 count, ids);
        case TOKENIZER_BYTE_BPE:
            // The byte-level encoder takes no flags, so add_bos and add_eos are dropped for this
            // kind.
            return byte_bpe_encode((const byte_bpe_t *)tokenizer->impl, text, count, ids);
        case TOKENIZER_REMAPPED:
            return remapped_encode((const remapped_vocab_t *)tokenizer->impl, text, add_bos,
                                   add_eos, count, ids);
        default: return KR_STATUS_INVALID_STATE;
    }
}
