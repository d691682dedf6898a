// Shared vocabulary tables: the tokenizer's allocation helpers and the
// lookups of its sorted tables, used by the section readers and the encoders.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tokenizer/tokenizer.h"

// Every heap block of the tokenizer goes through these, so tests can make the
// N-th allocation fail. tokenizer_malloc(0) never fails.
extern void *(*tokenizer_malloc_hook)(size_t size);
void *tokenizer_malloc(size_t size);
void *tokenizer_calloc(size_t count, size_t size);
// Grows `*array` of `*capacity` elements to at least `needed` (doubling);
// false on failure (the old array stays valid).
bool tokenizer_grow(void **array, int64_t *capacity, int64_t needed, size_t element_size);
void tokenizer_free(void *pointer);

// Binary searches of sorted tables; -1 when absent or the table is empty.
// The _n forms compare the bytes [s, s + length) (no NUL inside) as strcmp
// would compare them as a NUL-terminated text.
int32_t lookup_vocab_text(const vocab_entry_t *table, int32_t count, const char *text);
int32_t lookup_vocab_text_n(const vocab_entry_t *table, int32_t count, const char *s,
                            size_t length);
// As lookup_vocab_text_n; `*extendable` tells whether a longer entry starts
// with the same bytes (when not, no longer text from here can be a token).
int32_t lookup_vocab_prefix(const vocab_entry_t *table, int32_t count, const char *s,
                            size_t length, bool *extendable);
int32_t lookup_vocab_concat(const vocab_entry_t *table, int32_t count, const char *a,
                            size_t a_length, const char *b, size_t b_length);
int32_t lookup_text_concat(const text_entry_t *table, int32_t count, const char *a, size_t a_length,
                           const char *b, size_t b_length);
int32_t lookup_text_n(const text_entry_t *table, int32_t count, const char *s, size_t length);
// Entry with the id, or NULL, in a table sorted by id.
const text_entry_t *lookup_by_id(const text_entry_t *table, int32_t count, int32_t id);
