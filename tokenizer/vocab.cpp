// Shared vocabulary tables: the tokenizer's heap allocation helpers and the
// binary-search lookups of sorted text and id tables that the encoders use.
#include <stdlib.h>
#include <string.h>

#include "tokenizer/vocab.h"

// When set, the hook replaces malloc for nonzero sizes. Blocks are still released with free, so
// the hook must return memory that free accepts.
void *(*tokenizer_malloc_hook)(size_t size) = nullptr;

void *tokenizer_malloc(size_t size) {
    // A zero-size request bypasses the hook and gets a 1-byte block.
    if (size == 0) return malloc(1);  // a zero-size block is never a failure
    return tokenizer_malloc_hook ? tokenizer_malloc_hook(size) : malloc(size);
}

void *tokenizer_calloc(size_t count, size_t size) {
    // Rejects a product that would overflow. For example, count 2 with size SIZE_MAX/2+1 returns
    // null.
    if (count != 0 && size > SIZE_MAX / count) return nullptr;
    void *block = tokenizer_malloc(count * size);
    // For a zero product, one byte is cleared, which is exactly the block tokenizer_malloc
    // returned for that case.
    if (block) memset(block, 0, count * size == 0 ? 1 : count * size);
    return block;
}

// Grows geometrically from at least 16. For example, capacity 0 and needed 40 give 16, then 32,
// then 64. On failure the array and capacity are left unchanged.
bool tokenizer_grow(void **array, int64_t *capacity, int64_t needed, size_t element_size) {
    if (needed <= *capacity) return true;
    int64_t grown = *capacity < 16 ? 16 : *capacity;
    while (grown < needed) grown *= 2;
    void *bigger = tokenizer_malloc((size_t)grown * element_size);
    if (!bigger) return false;
    if (*array) memcpy(bigger, *array, (size_t)*capacity * element_size);
    free(*array);
    *array = bigger;
    *capacity = grown;
    return true;
}

void tokenizer_free(void *pointer) { free(pointer); }

// ---- Lookups ------------------------------------------------------------------

// Sign of strcmp(entry, s[0..length)) where s holds no NUL.
static inline int compare_prefix(const char *entry, const char *s, size_t length, size_t *matched) {
    // `matched` receives the common prefix length. Because `s` holds no NUL, a shorter entry
    // differs at its terminator, which sorts first, so nothing past the entry's end is read.
    size_t k = 0;
    for (; k < length; k++) {
        unsigned char e = (unsigned char)entry[k], c = (unsigned char)s[k];
        if (e != c) {
            *matched = k;
            return e < c ? -1 : 1;
        }
    }
    *matched = k;
    return 0;
}

static inline int compare_text_n(const char *entry, const char *s, size_t length) {
    size_t matched;
    int c = compare_prefix(entry, s, length, &matched);
    if (c != 0) return c;
    // An entry equal over `length` bytes but longer than that sorts after `s`.
    return entry[length] == 0 ? 0 : 1;
}

static inline int compare_concat(const char *entry, const char *a, size_t a_length, const char *b,
                                 size_t b_length) {
    size_t matched;
    int c = compare_prefix(entry, a, a_length, &matched);
    if (c != 0) return c;
    // Compares the entry against `a` followed by `b` without building the joined text.
    return compare_text_n(entry + a_length, b, b_length);
}

// Binary search of a table sorted by text; `compare` gives the sign of
// strcmp(entry text, wanted text).
template <typename Entry, typename Compare>
static int32_t search_by_text(const Entry *table, int32_t count, Compare compare) {
    // Returns the id of the matching entry, or -1 when nothing matches or the count is 0.
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = compare(table[mid].text);
        if (c == 0) return table[mid].id;
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

int32_t lookup_vocab_text(const vocab_entry_t *table, int32_t count, const char *text) {
    return lookup_vocab_text_n(table, count, text, strlen(text));
}

int32_t lookup_vocab_text_n(const vocab_entry_t *table, int32_t count, const char *s,
                            size_t length) {
    return search_by_text(table, count,
                          [&](const char *entry) { return compare_text_n(entry, s, length); });
}

int32_t lookup_vocab_prefix(const vocab_entry_t *table, int32_t count, const char *s,
                            size_t length, bool *extendable) {
    // Lower bound of s[0..length): the first entry not less than it.
    int32_t lo = 0, hi = count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (compare_text_n(table[mid].text, s, length) < 0) lo = mid + 1;
        else hi = mid;
    }
    *extendable = false;
    if (lo == count) return -1;
    size_t matched;
    // If the lower bound does not start with `s`, no entry does, and `extendable` stays false.
    if (compare_prefix(table[lo].text, s, length, &matched) != 0) return -1;
    // Entries that start with s sort right after it.
    if (table[lo].text[length] == 0) {
        *extendable = lo + 1 < count && compare_prefix(table[lo + 1].text, s, length, &matched) == 0;
        return table[lo].id;
    }
    *extendable = true;
    return -1;
}

int32_t lookup_vocab_concat(const vocab_entry_t *table, int32_t count, const char *a,
                            size_t a_length, const char *b, size_t b_length) {
    return search_by_text(table, count, [&](const char *entry) {
        return compare_concat(entry, a, a_length, b, b_length);
    });
}

int32_t lookup_text_concat(const text_entry_t *table, int32_t count, const char *a, size_t a_length,
                           const char *b, size_t b_length) {
    return search_by_text(table, count, [&](const char *entry) {
        return compare_concat(entry, a, a_length, b, b_length);
    });
}

int32_t lookup_text_n(const text_entry_t *table, int32_t count, const char *s, size_t length) {
    return search_by_text(table, count,
                          [&](const char *entry) { return compare_text_n(entry, s, length); });
}

// Binary search over a table sorted by ascending id. Returns a pointer into the table, or null
// when the id is absent.
const text_entry_t *lookup_by_id(const text_entry_t *table, int32_t count, int32_t id) {
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (table[mid].id == id) return &table[mid];
        if (table[mid].id < id) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}
