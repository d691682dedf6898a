// Tokenizer: text to token ids and back, for the three tokenizer kinds a
// model file can carry.
//
// kind 0 (scored): scored byte-pair merging with byte-token fallback, or
//   NFKC unigram segmentation, over one vocabulary with a score per token.
// kind 1 (byte-level BPE): special split, regular-expression pre-split,
//   byte-to-character mapping and ranked merges.
// kind 2 (remapped): unigram segmentation with an inner scored model whose
//   pieces are mapped to ids of the kind's own vocabulary.
//
// A tokenizer is built once by read_tokenizer and is read-only afterwards;
// every operation may run on several threads at once.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/status.h"

enum tokenizer_kind : int32_t {
    TOKENIZER_SCORED = 0,
    TOKENIZER_BYTE_BPE = 1,
    TOKENIZER_REMAPPED = 2,
};

// Codes of this subsystem (no text).
enum : int64_t {
    ERROR_CODE_READ_PARAMETER = 202,
    ERROR_CODE_VALUE_OUT_OF_RANGE = 210,
    ERROR_CODE_SCORED_ENCODE_FAILED = 311,
    ERROR_CODE_ICU_DATA_REFUSED = 560,
    ERROR_CODE_PATTERN_COMPILE = 561,
    ERROR_CODE_REGEX_FIND = 562,
    ERROR_CODE_REGEX_GROUP = 563,
};

struct tokenizer_t {
    int32_t kind;  // tokenizer_kind
    void *impl;    // scored_vocab_t, byte_bpe_t or remapped_vocab_t
};

// Table entries; `text` points into the record's text block.
struct vocab_entry_t {
    int32_t id;
    const char *text;
};
struct text_entry_t {
    const char *text;
    int32_t id;
};
struct merge_rule_t {
    int32_t left;
    int32_t right;
    int32_t rank;
    int32_t merged;  // id of the text left + right, resolved and checked at load
};

// Kind 0, and the inner segmentation model of kind 2.
struct scored_vocab_t {
    int32_t algorithm;  // 2: scored BPE; anything else: unigram segmentation
    int32_t vocab_size;
    int32_t special_count;
    int32_t bos_id;
    int32_t eos_id;
    uint8_t add_leading_space;
    int32_t max_token_length;          // longest token text in bytes
    char **texts;                      // [vocab_size], texts[0] starts the block
    float *scores;                     // [vocab_size]
    vocab_entry_t *entries_by_text;    // [vocab_size], strcmp order
    vocab_entry_t *specials_by_text;   // [special_count], strcmp order; null when 0
};

// Kind 1.
struct byte_bpe_t {
    int32_t eos_id;
    int32_t special_count;
    char *special_block;
    char **special_texts;  // [special_count], file order
    int32_t *special_ids;  // [special_count], file order
    int32_t vocab_count;
    char *vocab_block;
    char **vocab_texts;  // [vocab_count], file order
    int32_t *vocab_ids;  // [vocab_count], file order
    int32_t merge_count;
    int32_t *merge_pairs;  // [merge_count][2]: left id, right id
    int32_t *merge_ranks;  // [merge_count]
    const void *icu_data;  // the process-wide copy of the Unicode data blob; not owned
    void *regex;           // the compiled pre-split pattern (icu::RegexPattern)
    text_entry_t *specials_by_length;  // [special_count], shortest first
    text_entry_t *vocab_by_text;       // [vocab_count], strcmp order
    text_entry_t *vocab_by_id;         // [vocab_count], entry i has id i
    merge_rule_t *merges;              // [merge_count], by (left, right)
    text_entry_t *specials_by_id;      // [special_count], by id
    int32_t byte_ids[256];             // vocabulary id of each byte's character
};

// Kind 2.
struct remapped_vocab_t {
    int32_t vocab_size;
    char **texts;  // [vocab_size], texts[0] starts the block
    int32_t bos_id;
    int32_t eos_id;
    int32_t unknown_id;
    scored_vocab_t *inner;           // segmentation only; its ids never leave
    vocab_entry_t *entries_by_text;  // [vocab_size], strcmp order
};

// What follows the first defect of a UTF-8 text.
enum utf8_fault_t : int32_t {
    UTF8_FAULT_NONE = 0,        // the whole text is valid
    UTF8_FAULT_INCOMPLETE = 1,  // it ends in a sequence that more bytes can complete
    UTF8_FAULT_INVALID = 2,     // it holds a sequence that no later byte can mend
};

// Reads a tokenizer section (int32 kind, then the kind's data) from the
// file's current position. Every count, size and id is checked: a short read
// gives 202 and status 2, a value out of range 210 and status 3, a memory
// failure 200 and status 1; an unknown kind gives status 3. A kind-1 Unicode
// data blob that fails validation gives 560 and a pattern that does not
// compile 561 (status 7). `*tokenizer` is written only on success.
kr_status_t read_tokenizer(FILE *file, tokenizer_t **tokenizer);
kr_status_t read_scored_vocab(FILE *file, scored_vocab_t **vocab);
kr_status_t read_byte_bpe(FILE *file, byte_bpe_t **bpe);
kr_status_t read_remapped_vocab(FILE *file, remapped_vocab_t **vocab);

// NULL is ignored.
void destroy_tokenizer(tokenizer_t *tokenizer);
void destroy_scored_vocab(scored_vocab_t *vocab);
void destroy_byte_bpe(byte_bpe_t *bpe);
void destroy_remapped_vocab(remapped_vocab_t *vocab);

// Length of the logits (kind 1: vocab_count + special_count - 1), and the
// end-of-sequence id; -1 for an unknown kind.
int32_t tokenizer_vocab_size(const tokenizer_t *tokenizer);
int32_t tokenizer_eos_id(const tokenizer_t *tokenizer);

// Encodes NUL-terminated UTF-8 text. On success `*ids` is a malloc'd array of
// `*count` ids (NULL when the count is 0) that the caller frees. Kinds 0 and 2
// put the begin-of-sequence id first with add_bos and the end-of-sequence id
// last with add_eos; kind 1 ignores both. Every id handed out is below
// tokenizer_vocab_size. An unknown kind gives status 6.
kr_status_t tokenizer_encode(const tokenizer_t *tokenizer, const char *text, bool add_bos,
                             bool add_eos, int32_t *count, int32_t **ids);

// Decodes a run of ids that followed `previous_id` (-1: none) into malloc'd
// UTF-8 text, cut at its first invalid or incomplete sequence; `*invalid` says
// whether a cut was made, and `fault` (may be NULL) what kind of defect was
// cut: an incomplete tail that later tokens may complete, or an invalid
// sequence. Ids outside the tables contribute nothing.
kr_status_t tokenizer_decode(const tokenizer_t *tokenizer, const int32_t *ids, int32_t count,
                             int32_t previous_id, bool *invalid, char **text,
                             utf8_fault_t *fault = nullptr);

// Decoding for streaming: every invalid sequence becomes U+FFFD and only an
// incomplete tail is cut off (`*incomplete_tail` then true), so text after a
// stray byte is never held back.
kr_status_t tokenizer_decode_lossy(const tokenizer_t *tokenizer, const int32_t *ids,
                                   int32_t count, int32_t previous_id, bool *incomplete_tail,
                                   char **text);

// Printable text of one token (malloc'd): the text itself when it is valid
// UTF-8, else every byte as \xHH.
kr_status_t token_to_text(const tokenizer_t *tokenizer, int32_t id, char **text);

// Byte index of the first invalid or incomplete UTF-8 sequence, or -1. Loose
// check: overlong forms, surrogates and values above U+10FFFF pass.
int32_t find_invalid_utf8(const char *text);

// As find_invalid_utf8, also telling an incomplete tail from an invalid sequence.
int32_t find_utf8_fault(const char *text, utf8_fault_t *fault);
