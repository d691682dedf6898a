// Byte-level BPE encoding (kind 1): special split, regular-expression
// pre-split, byte-to-character mapping and ranked merges.
#include <stdlib.h>
#include <string.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "core/error_stack.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

// Bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF stand for the character with the
// same code point; the other 68 bytes, in ascending order, for U+0100 onwards.
constexpr bool byte_is_printable(int b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

struct byte_tables_t {
    byte_unicode_char_t chars[256];
    int16_t byte_of_code_point[0x144];  // -1 where no byte maps to the code point
};

constexpr byte_tables_t make_byte_tables() {
    byte_tables_t t{};
    for (int cp = 0; cp < 0x144; cp++) t.byte_of_code_point[cp] = -1;
    int next = 0x100;
    for (int b = 0; b < 256; b++) {
        int cp = byte_is_printable(b) ? b : next++;
        t.byte_of_code_point[cp] = (int16_t)b;
        if (cp < 0x80) {
            t.chars[b].bytes[0] = (char)cp;
            t.chars[b].length = 1;
        } else {
            t.chars[b].bytes[0] = (char)(0xC0 | (cp >> 6));
            t.chars[b].bytes[1] = (char)(0x80 | (cp & 0x3F));
            t.chars[b].length = 2;
        }
    }
    return t;
}

constexpr byte_tables_t byte_tables = make_byte_tables();
static_assert(byte_tables.byte_of_code_point[0x120] == 0x20, "space is U+0120");
static_assert(byte_tables.byte_of_code_point[0x143] == 0xAD, "soft hyphen is U+0143");

}  // namespace

const byte_unicode_char_t *const byte_unicode_table = byte_tables.chars;

int32_t byte_unicode_reverse(const char *s, size_t available, uint8_t *length) {
    const uint8_t *u = (const uint8_t *)s;
    if (available >= 1 && u[0] < 0x80) {
        *length = 1;
        return byte_tables.byte_of_code_point[u[0]];
    }
    if (available >= 2 && (u[0] & 0xE0) == 0xC0 && (u[1] & 0xC0) == 0x80) {
        int cp = (u[0] & 0x1F) << 6 | (u[1] & 0x3F);
        *length = 2;
        return cp < 0x144 ? byte_tables.byte_of_code_point[cp] : -1;
    }
    return -1;
}

namespace {

// One pending merge: the pair at `position` (the left symbol's first byte)
// with the ids it had when it was queued.
struct merge_pending_t {
    int32_t rank;
    int32_t position;
    int32_t left;
    int32_t right;
};

// Lowest rank first, and on equal rank the leftmost pair.
struct pending_after {
    bool operator()(const merge_pending_t &a, const merge_pending_t &b) const {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.position > b.position;
    }
};

struct piece_symbol_t {
    int32_t id;
    int32_t prev;  // -1 at the start of the piece
    int32_t next;  // -1 at the end
};

// Working memory of one encoding call.
struct byte_bpe_call_t {
    const byte_bpe_t *bpe;
    int32_t *result = nullptr;
    int64_t result_count = 0, result_capacity = 0;
    piece_symbol_t *symbols = nullptr;
    int64_t symbol_capacity = 0;
    merge_pending_t *heap = nullptr;
    int64_t heap_capacity = 0;
    char *utf8 = nullptr;
    int64_t utf8_capacity = 0;
    icu::RegexMatcher *matcher = nullptr;
};

const merge_rule_t *find_merge(const byte_bpe_t *bpe, int32_t left, int32_t right) {
    int32_t lo = 0, hi = bpe->merge_count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        const merge_rule_t *rule = &bpe->merges[mid];
        if (rule->left == left && rule->right == right) return rule;
        if (rule->left < left || (rule->left == left && rule->right < right)) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

kr_status_t out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

kr_status_t append_id(byte_bpe_call_t *call, int32_t id) {
    if (!tokenizer_grow((void **)&call->result, &call->result_capacity, call->result_count + 1,
                        sizeof(int32_t)))
        return out_of_memory();
    call->result[call->result_count++] = id;
    return KR_STATUS_SUCCESS;
}

kr_status_t queue_pair(byte_bpe_call_t *call, int64_t *heap_count, int32_t position) {
    const piece_symbol_t *left = &call->symbols[position];
    if (left->next < 0) return KR_STATUS_SUCCESS;
    int32_t right_id = call->symbols[left->next].id;
    const merge_rule_t *rule = find_merge(call->bpe, left->id, right_id);
    if (!rule) return KR_STATUS_SUCCESS;
    if (!tokenizer_grow((void **)&call->heap, &call->heap_capacity, *heap_count + 1,
                        sizeof(merge_pending_t)))
        return out_of_memory();
    call->heap[(*heap_count)++] = {rule->rank, position, left->id, right_id};
    std::push_heap(call->heap, call->heap + *heap_count, pending_after());
    return KR_STATUS_SUCCESS;
}

// Maps the bytes of one piece to ids and merges the lowest-rank adjacent pair
// (leftmost on equal rank) until no adjacent pair has a merge. A queue of
// pairs with lazy invalidation gives the same merges as rescanning all pairs
// after each merge, in O(n log n).
kr_status_t encode_piece(byte_bpe_call_t *call, const char *bytes, int32_t length) {
    const byte_bpe_t *bpe = call->bpe;
    if (length == 1) return append_id(call, bpe->byte_ids[(uint8_t)bytes[0]]);
    if (!tokenizer_grow((void **)&call->symbols, &call->symbol_capacity, length,
                        sizeof(piece_symbol_t)))
        return out_of_memory();
    piece_symbol_t *symbols = call->symbols;
    for (int32_t i = 0; i < length; i++)
        symbols[i] = {bpe->byte_ids[(uint8_t)bytes[i]], i - 1, i + 1 < length ? i + 1 : -1};
    int64_t heap_count = 0;
    kr_status_t status;
    for (int32_t i = 0; i + 1 < length; i++)
        if ((status = queue_pair(call, &heap_count, i)) != KR_STATUS_SUCCESS) return status;
    while (heap_count > 0) {
        std::pop_heap(call->heap, call->heap + heap_count, pending_after());
        merge_pending_t best = call->heap[--heap_count];
        piece_symbol_t *left = &symbols[best.position];
        // A queued pair is stale once either symbol changed: merged symbols
        // take their left symbol's place, removed ones get id -1.
        if (left->id != best.left || left->next < 0 || symbols[left->next].id != best.right)
            continue;
        const merge_rule_t *rule = find_merge(bpe, best.left, best.right);
        piece_symbol_t *right = &symbols[left->next];
        left->id = rule->merged;
        left->next = right->next;
        if (right->next >= 0) symbols[right->next].prev = best.position;
        right->id = -1;
        if (left->prev >= 0 && (status = queue_pair(call, &heap_count, left->prev)) != KR_STATUS_SUCCESS)
            return status;
        if ((status = queue_pair(call, &heap_count, best.position)) != KR_STATUS_SUCCESS)
            return status;
    }
    for (int32_t i = 0; i >= 0; i = symbols[i].next)
        if ((status = append_id(call, symbols[i].id)) != KR_STATUS_SUCCESS) return status;
    return KR_STATUS_SUCCESS;
}

// Pre-splits a text run with the pattern and encodes every match in order;
// text no match covers produces nothing.
kr_status_t encode_run(byte_bpe_call_t *call, const char *text, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    if (!call->matcher) {
        call->matcher = ((const icu::RegexPattern *)call->bpe->regex)->matcher(status);
        if (U_FAILURE(status) || !call->matcher) return out_of_memory();
    }
    // The matcher keeps a reference to the string: it lives through the loop.
    icu::UnicodeString run = icu::UnicodeString::fromUTF8(icu::StringPiece(text, length));
    if (run.isBogus()) return out_of_memory();
    call->matcher->reset(run);
    // ICU's backtracking stack is limited to 8 MB by default, which a pattern
    // like \s+(?!\S) exceeds on a few hundred thousand spaces; the limit grows
    // with the run so that long runs split instead of failing.
    int64_t stack_limit = (int64_t)run.length() * 64;
    if (stack_limit < 8 << 20) stack_limit = 8 << 20;
    if (stack_limit > INT32_MAX) stack_limit = INT32_MAX;
    call->matcher->setStackLimit((int32_t)stack_limit, status);
    if (U_FAILURE(status)) return out_of_memory();
    const UChar *units = run.getBuffer();
    kr_status_t result;
    for (;;) {
        bool found = call->matcher->find(status);
        if (U_FAILURE(status)) {
            // For example the backtracking stack limit on a very long run.
            error_stack_push(&TOKENIZER_ERROR_REGEX_FIND);
            return KR_STATUS_RUNTIME_ERROR;
        }
        if (!found) break;
        int32_t start = call->matcher->start(status);
        int32_t end = call->matcher->end(status);
        if (U_FAILURE(status) || start < 0 || end < start || end > run.length()) {
            error_stack_push(&TOKENIZER_ERROR_REGEX_GROUP);
            return KR_STATUS_RUNTIME_ERROR;
        }
        if (end == start) continue;
        // Each UTF-16 unit becomes at most 3 UTF-8 bytes.
        int64_t needed = (int64_t)(end - start) * 3 + 1;
        if (!tokenizer_grow((void **)&call->utf8, &call->utf8_capacity, needed, 1))
            return out_of_memory();
        int32_t utf8_length = 0;
        u_strToUTF8(call->utf8, (int32_t)call->utf8_capacity, &utf8_length, units + start,
                    end - start, &status);
        if (U_FAILURE(status)) {
            error_stack_push(&TOKENIZER_ERROR_REGEX_GROUP);
            return KR_STATUS_RUNTIME_ERROR;
        }
        if ((result = encode_piece(call, call->utf8, utf8_length)) != KR_STATUS_SUCCESS)
            return result;
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t encode_text(byte_bpe_call_t *call, const char *text, size_t length) {
    const byte_bpe_t *bpe = call->bpe;
    if (length > INT32_MAX) return out_of_memory();
    kr_status_t status;
    size_t run_start = 0, p = 0;
    while (p < length) {
        int32_t matched = -1;
        size_t matched_length = 0;
        for (int32_t s = 0; s < bpe->special_count; s++) {
            const char *special = bpe->specials_by_length[s].text;
            // An empty special would match everywhere without advancing.
            if (special[0] != text[p]) continue;
            size_t special_length = strlen(special);
            if (special_length <= length - p && memcmp(special, text + p, special_length) == 0) {
                matched = bpe->specials_by_length[s].id;
                matched_length = special_length;
                break;
            }
        }
        if (matched < 0) {
            p++;
            continue;
        }
        if (p > run_start &&
            (status = encode_run(call, text + run_start, (int32_t)(p - run_start))) != KR_STATUS_SUCCESS)
            return status;
        if ((status = append_id(call, matched)) != KR_STATUS_SUCCESS) return status;
        p += matched_length;
        run_start = p;
    }
    if (run_start < length)
        return encode_run(call, text + run_start, (int32_t)(length - run_start));
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t byte_bpe_encode(const byte_bpe_t *bpe, const char *text, int32_t *count,
                            int32_t **ids) {
    byte_bpe_call_t call;
    call.bpe = bpe;
    kr_status_t status = encode_text(&call, text, strlen(text));
    delete call.matcher;
    free(call.symbols);
    free(call.heap);
    free(call.utf8);
    if (status != KR_STATUS_SUCCESS || call.result_count == 0) {
        free(call.result);
        return status;
    }
    *count = (int32_t)call.result_count;
    *ids = call.result;
    return KR_STATUS_SUCCESS;
}
