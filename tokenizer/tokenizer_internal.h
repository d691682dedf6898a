// Helpers shared by the tokenizer's translation units.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/error_stack.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/vocab.h"

static constexpr error_descriptor_t TOKENIZER_ERROR_READ_PARAMETER = {
    ERROR_CODE_READ_PARAMETER, "Failed to read parameter from file."};
static constexpr error_descriptor_t TOKENIZER_ERROR_OUT_OF_RANGE = {ERROR_CODE_VALUE_OUT_OF_RANGE,
                                                                    nullptr};
static constexpr error_descriptor_t TOKENIZER_ERROR_SCORED_ENCODE = {
    ERROR_CODE_SCORED_ENCODE_FAILED, nullptr};
static constexpr error_descriptor_t TOKENIZER_ERROR_ICU_DATA = {ERROR_CODE_ICU_DATA_REFUSED,
                                                                nullptr};
static constexpr error_descriptor_t TOKENIZER_ERROR_PATTERN = {ERROR_CODE_PATTERN_COMPILE,
                                                               nullptr};
static constexpr error_descriptor_t TOKENIZER_ERROR_REGEX_FIND = {ERROR_CODE_REGEX_FIND, nullptr};
static constexpr error_descriptor_t TOKENIZER_ERROR_REGEX_GROUP = {ERROR_CODE_REGEX_GROUP,
                                                                   nullptr};

// Pieces of the NFKC unigram segmentation: NUL-separated texts in one block.
kr_status_t unigram_segment(const scored_vocab_t *model, const char *text, int32_t *piece_count,
                            char **pieces);

// Per-kind encoders (count and ids already cleared by the caller).
kr_status_t scored_encode(const scored_vocab_t *vocab, const char *text, bool add_bos,
                          bool add_eos, int32_t *count, int32_t **ids);
kr_status_t remapped_encode(const remapped_vocab_t *vocab, const char *text, bool add_bos,
                            bool add_eos, int32_t *count, int32_t **ids);
kr_status_t byte_bpe_encode(const byte_bpe_t *bpe, const char *text, int32_t *count,
                            int32_t **ids);

// Kind-1 decoding of a run of ids into malloc'd NUL-terminated bytes (a
// decoded byte 0 ends the text, as for the other kinds).
kr_status_t byte_bpe_decode(const byte_bpe_t *bpe, const int32_t *ids, int32_t count,
                            char **text);

// The byte-to-character table of byte-level vocabularies: the UTF-8 text of
// the character that stands for each byte value (1 or 2 bytes).
struct byte_unicode_char_t {
    char bytes[3];
    uint8_t length;
};
extern const byte_unicode_char_t *const byte_unicode_table;
// The byte a table character stands for, from UTF-8 at `s` with `available`
// bytes; -1 when `s` does not start with a table character.
int32_t byte_unicode_reverse(const char *s, size_t available, uint8_t *length);

// Unicode data blob of the byte-level kind: full validation of the package
// layout (true when the blob is a sound common-data package).
bool icu_data_validate(const void *blob, size_t size);
// Validates and installs the blob process-wide at most once, from a copy kept
// until the process ends; a later identical blob is accepted without a second
// install, a later different one is not installed (warning). Invalid blob or
// ICU refusal: pushes 560 and returns status 7. `*installed` is the kept copy.
kr_status_t icu_data_install(const void *blob, size_t size, const void **installed);
// The pre-split pattern, compiled (561 and status 7 on failure); freed with
// regex_pattern_free.
kr_status_t regex_pattern_compile(const char *pattern, size_t length, void **compiled);
void regex_pattern_free(void *compiled);
