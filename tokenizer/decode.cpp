// Decoding token ids to UTF-8 text, and the printable text of one token.
#include <stdlib.h>
#include <string.h>

#include "core/error_stack.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

// A growable byte string, NUL-terminated once finished.
struct text_buffer_t {
    // Stays null until the first append; buffer_finish then gives an untouched buffer its own
    // one-byte allocation, so a finished buffer always owns heap memory.
    char *bytes = nullptr;
    // length excludes the terminating NUL, so capacity must reach at least length + 1.
    int64_t length = 0, capacity = 0;
};

// Asks for room for the new bytes plus one and rewrites the NUL after every append, so after any
// successful call bytes is a complete C string.
bool buffer_append(text_buffer_t *buffer, const char *bytes, size_t length) {
    if (!tokenizer_grow((void **)&buffer->bytes, &buffer->capacity, buffer->length + (int64_t)length + 1, 1))
        return false;
    memcpy(buffer->bytes + buffer->length, bytes, length);
    buffer->length += (int64_t)length;
    buffer->bytes[buffer->length] = '\0';
    return true;
}

// Empty text as a heap string (also for a buffer nothing was appended to).
bool buffer_finish(text_buffer_t *buffer) {
    // Any buffer that was appended to already holds a terminated string.
    if (buffer->bytes) return true;
    buffer->bytes = (char *)tokenizer_malloc(1);
    if (!buffer->bytes) return false;
    buffer->bytes[0] = '\0';
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not a byte token
}

// The byte of a byte token "<0xHH>" (upper-case hex), or -1.
int byte_token_value(const char *text) {
    // Only called on texts whose strlen is 6, so indexes 0 to 6 are all within the string
    // including its NUL.
    if (text[0] != '<' || text[1] != '0' || text[2] != 'x' || text[5] != '>' ||
        text[6] != '\0')
        return -1;
    int high = hex_digit_value(text[3]), low = hex_digit_value(text[4]);
    if (high < 0 || low < 0) return -1;
    // For example "<0x41>" gives 4 * 16 + 1 = 65.
    return high * 16 + low;
}

// Appends a kind-0 token (byte tokens as their byte; <0x00> adds nothing).
bool append_scored_token(text_buffer_t *buffer, const scored_vocab_t *vocab, int32_t id,
                         bool strip_spaces) {
    // Out-of-range ids are skipped instead of failing the whole decode.
    if (id < 0 || id >= vocab->vocab_size) return true;  // no text outside the vocabulary
    const char *text = vocab->texts[id];
    // Only six-byte texts can be byte tokens; "<0x4a>" in lower case falls through and is appended
    // as literal text.
    if (strlen(text) == 6) {
        int byte = byte_token_value(text);
        // A NUL byte in the buffer would end the C string early.
        if (byte == 0) return true;
        if (byte > 0) {
            char c = (char)byte;
            return buffer_append(buffer, &c, 1);
        }
    }
    // Removes every leading space, not just one; callers ask for this only for the first id when
    // it follows the begin-of-sequence id.
    if (strip_spaces)
        while (*text == ' ') text++;
    return buffer_append(buffer, text, strlen(text));
}

// Raw decoded text of a run of ids, by kind; status 6 for an unknown kind.
kr_status_t decode_raw(const tokenizer_t *tokenizer, const int32_t *ids, int32_t count,
                       int32_t previous_id, char **text) {
    *text = nullptr;
    text_buffer_t buffer;
    bool ok = true;
    // The scored and remapped kinds build their text here, while the byte BPE kind allocates and
    // fills its own result.
    switch (tokenizer->kind) {
        case TOKENIZER_SCORED: {
            const scored_vocab_t *vocab = (const scored_vocab_t *)tokenizer->impl;
            for (int32_t i = 0; ok && i < count; i++)
                ok = append_scored_token(&buffer, vocab, ids[i], i == 0 && previous_id == vocab->bos_id);
            break;
        }
        case TOKENIZER_REMAPPED: {
            const remapped_vocab_t *vocab = (const remapped_vocab_t *)tokenizer->impl;
            for (int32_t i = 0; ok && i < count; i++) {
                // Ids outside the vocabulary add no text.
                if (ids[i] < 0 || ids[i] >= vocab->vocab_size) continue;
                const char *piece = vocab->texts[ids[i]];
                if (i == 0 && previous_id == vocab->bos_id)
                    while (*piece == ' ') piece++;
                ok = buffer_append(&buffer, piece, strlen(piece));
            }
            // Unlike the shared exit below, this branch also pushes the out-of-memory error onto
            // the error stack.
            if (!ok || !buffer_finish(&buffer)) {
                free(buffer.bytes);
                error_stack_push(&ERROR_OUT_OF_MEMORY);
                return KR_STATUS_OUT_OF_MEMORY;
            }
            *text = buffer.bytes;
            return KR_STATUS_SUCCESS;
        }
        case TOKENIZER_BYTE_BPE:
            return byte_bpe_decode((const byte_bpe_t *)tokenizer->impl, ids, count, text);
        // Nothing has been allocated yet and *text is still null.
        default: return KR_STATUS_INVALID_STATE;
    }
    if (!ok || !buffer_finish(&buffer)) {
        free(buffer.bytes);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    *text = buffer.bytes;
    return KR_STATUS_SUCCESS;
}

// Counts continuation bytes from the lead's bit pattern: 110xxxxx gives 1, 1110xxxx gives 2 and
// 11110xxx gives 3. Only the pattern is examined.
int32_t utf8_followers(uint8_t lead) {
    if ((lead & 0xE0) == 0xC0) return 1;
    if ((lead & 0xF0) == 0xE0) return 2;
    if ((lead & 0xF8) == 0xF0) return 3;
    return -1;  // a continuation byte or 11111xxx
}

}  // namespace

// Returns the byte offset of the first sequence that fails, or -1. For "A\xE2\x82" the lead at
// offset 1 needs two followers, but the NUL comes after the first, so the result is 1 with
// UTF8_FAULT_INCOMPLETE.
int32_t find_utf8_fault(const char *text, utf8_fault_t *fault) {
    const uint8_t *bytes = (const uint8_t *)text;
    *fault = UTF8_FAULT_NONE;
    int64_t i = 0;
    while (bytes[i] != 0) {
        if (bytes[i] < 0x80) {
            i++;
            continue;
        }
        int32_t followers = utf8_followers(bytes[i]);
        if (followers < 0) {
            *fault = UTF8_FAULT_INVALID;
            return (int32_t)i;
        }
        for (int32_t k = 1; k <= followers; k++) {
            // Testing for the NUL before the continuation bits keeps the scan from reading past
            // the terminator.
            if (bytes[i + k] == 0) {
                *fault = UTF8_FAULT_INCOMPLETE;
                return (int32_t)i;
            }
            if ((bytes[i + k] & 0xC0) != 0x80) {
                *fault = UTF8_FAULT_INVALID;
                return (int32_t)i;
            }
        }
        i += followers + 1;
    }
    return -1;
}

// Same offset as find_utf8_fault, with the fault kind dropped.
int32_t find_invalid_utf8(const char *text) {
    utf8_fault_t fault;
    return find_utf8_fault(text, &fault);
}

// Special ids add their text directly. Other ids' texts are made of table characters, so a run of
// them is concatenated and then mapped back one byte per character.
kr_status_t byte_bpe_decode(const byte_bpe_t *bpe, const int32_t *ids, int32_t count,
                            char **text) {
    *text = nullptr;
    text_buffer_t out, run;
    bool ok = true;
    int32_t i = 0;
    while (ok && i < count) {
        const text_entry_t *special = lookup_by_id(bpe->specials_by_id, bpe->special_count, ids[i]);
        if (special) {
            ok = buffer_append(&out, special->text, strlen(special->text));
            i++;
            continue;
        }
        // A maximal run of other ids: their texts, then the bytes back.
        run.length = 0;
        for (; ok && i < count; i++) {
            if (lookup_by_id(bpe->specials_by_id, bpe->special_count, ids[i])) break;
            if (ids[i] < 0 || ids[i] >= bpe->vocab_count) continue;  // no text
            const char *piece = bpe->vocab_by_id[ids[i]].text;
            ok = buffer_append(&run, piece, strlen(piece));
        }
        for (int64_t p = 0; ok && p < run.length;) {
            uint8_t length = 1;
            // For example "\xC4\xA0" is U+0120, which maps back to the byte 0x20 with length 2.
            int32_t byte = byte_unicode_reverse(run.bytes + p, (size_t)(run.length - p), &length);
            if (byte < 0) {
                // Not a table character: skip it whole.
                int32_t followers = utf8_followers((uint8_t)run.bytes[p]);
                // With followers -1 the loop below does not run, so only this byte is skipped.
                // Otherwise it stops at the first non-continuation byte so that the next character
                // is not swallowed.
                p += 1;
                for (int32_t k = 0; k < followers && p < run.length &&
                                    ((uint8_t)run.bytes[p] & 0xC0) == 0x80; k++)
                    p++;
                continue;
            }
            // The byte 0 adds nothing, as the scored kind's <0x00>: kept, it
            // would end the text there.
            char c = (char)byte;
            if (byte != 0) ok = buffer_append(&out, &c, 1);
            p += length;
        }
    }
    free(run.bytes);
    if (!ok || !buffer_finish(&out)) {
        free(out.bytes);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    *text = out.bytes;
    return KR_STATUS_SUCCESS;
}

// A fault cuts the text at the faulty sequence and sets *invalid, but the status is still success
// and the text before the cut is returned.
kr_status_t tokenizer_decode(const tokenizer_t *tokenizer, const int32_t *ids, int32_t count,
                             int32_t previous_id, bool *invalid, char **text,
                             utf8_fault_t *fault) {
    *invalid = false;
    *text = nullptr;
    if (fault) *fault = UTF8_FAULT_NONE;
    char *raw = nullptr;
    kr_status_t status = decode_raw(tokenizer, ids, count, previous_id, &raw);
    if (status != KR_STATUS_SUCCESS) return status;
    utf8_fault_t found;
    int32_t cut = find_utf8_fault(raw, &found);
    if (cut >= 0) {
        // An incomplete final sequence, such as half of a multi-byte character, is cut here as
        // well and reported as UTF8_FAULT_INCOMPLETE.
        raw[cut] = '\0';
        *invalid = true;
        if (fault) *fault = found;
    }
    *text = raw;
    return KR_STATUS_SUCCESS;
}

// Each invalid byte becomes U+FFFD, while an incomplete final sequence is dropped and reported
// through *incomplete_tail.
kr_status_t tokenizer_decode_lossy(const tokenizer_t *tokenizer, const int32_t *ids,
                                   int32_t count, int32_t previous_id, bool *incomplete_tail,
                                   char **text) {
    *incomplete_tail = false;
    *text = nullptr;
    char *raw = nullptr;
    kr_status_t status = decode_raw(tokenizer, ids, count, previous_id, &raw);
    if (status != KR_STATUS_SUCCESS) return status;
    text_buffer_t out;
    bool ok = true;
    const char *rest = raw;
    for (;;) {
        utf8_fault_t fault;
        int32_t cut = find_utf8_fault(rest, &fault);
        if (cut < 0) {
            ok = ok && buffer_append(&out, rest, strlen(rest));
            break;
        }
        ok = ok && buffer_append(&out, rest, (size_t)cut);
        // An incomplete fault is found only at the terminating NUL, so this is the end of the
        // text.
        if (fault == UTF8_FAULT_INCOMPLETE) {
            *incomplete_tail = true;
            break;
        }
        // One replacement character per byte that cannot start a sequence here.
        ok = ok && buffer_append(&out, "\xEF\xBF\xBD", 3);
        // Advances exactly one byte. For "\xE2\x41" the E2 becomes U+FFFD and the scan resumes at
        // "A".
        rest += cut + 1;
    }
    free(raw);
    if (!ok || !buffer_finish(&out)) {
        free(out.bytes);
        // As in decode_raw, only the remapped kind pushes the out-of-memory error.
        if (tokenizer->kind == TOKENIZER_REMAPPED) error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    *text = out.bytes;
    return KR_STATUS_SUCCESS;
}

// Text that is valid UTF-8 is returned as it is. Otherwise every byte, ASCII ones included, is
// escaped, so the scored token "<0xE2>" becomes the four characters \xE2.
kr_status_t token_to_text(const tokenizer_t *tokenizer, int32_t id, char **text) {
    *text = nullptr;
    if (tokenizer->kind != TOKENIZER_SCORED && tokenizer->kind != TOKENIZER_BYTE_BPE &&
        tokenizer->kind != TOKENIZER_REMAPPED)
        return KR_STATUS_INVALID_STATE;
    char *raw = nullptr;
    // previous_id -1 never equals a begin-of-sequence id: no space is dropped.
    kr_status_t status = decode_raw(tokenizer, &id, 1, -1, &raw);
    if (status != KR_STATUS_SUCCESS) return status;
    if (find_invalid_utf8(raw) < 0) {
        *text = raw;
        return KR_STATUS_SUCCESS;
    }
    size_t length = strlen(raw);
    // Each byte becomes four characters, plus one for the NUL.
    char *escaped = (char *)tokenizer_malloc(length * 4 + 1);
    if (!escaped) {
        free(raw);
        if (tokenizer->kind == TOKENIZER_REMAPPED) error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = (uint8_t)raw[i];
        escaped[4 * i] = '\\';
        escaped[4 * i + 1] = 'x';
        escaped[4 * i + 2] = digits[byte >> 4];
        escaped[4 * i + 3] = digits[byte & 15];
    }
    escaped[length * 4] = '\0';
    free(raw);
    *text = escaped;
    return KR_STATUS_SUCCESS;
}
