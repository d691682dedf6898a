// Tokenizer section readers: each kind's fields read from the model file with
// their checks, the sorted tables built from them, and their destructors.
#include <stdlib.h>
#include <string.h>

#include "core/error_stack.h"
#include "core/platform_files.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_internal.h"

// ---- Comparators (three-way, never a subtraction of file values) --------------

static int compare_int(int64_t a, int64_t b) { return (a > b) - (a < b); }

// Byte-wise strcmp order; bpe_initial_symbols binary-searches specials_by_text with the same
// strcmp, so a table sorted here and searched there agree on what comes first.
static int compare_entries_by_text(const void *a, const void *b) {
    return strcmp(((const vocab_entry_t *)a)->text, ((const vocab_entry_t *)b)->text);
}
// Shortest text first by byte count; qsort is not stable, so specials of equal length end up in no
// fixed order among themselves.
static int compare_by_length(const void *a, const void *b) {
    return compare_int((int64_t)strlen(((const text_entry_t *)a)->text),
                       (int64_t)strlen(((const text_entry_t *)b)->text));
}
static int compare_by_text(const void *a, const void *b) {
    return strcmp(((const text_entry_t *)a)->text, ((const text_entry_t *)b)->text);
}
// Goes through compare_int: ids 2000000000 and -2000000000 would overflow an int if subtracted,
// here they simply give 1.
static int compare_by_id(const void *a, const void *b) {
    return compare_int(((const text_entry_t *)a)->id, ((const text_entry_t *)b)->id);
}
// Orders merges by left id, then right id; rank and merged id take no part, so two rules with the
// same pair keep no fixed order.
static int compare_merge_pairs(const void *a, const void *b) {
    const merge_rule_t *x = (const merge_rule_t *)a, *y = (const merge_rule_t *)b;
    int c = compare_int(x->left, y->left);
    return c != 0 ? c : compare_int(x->right, y->right);
}

// ---- Section reading ----------------------------------------------------------

namespace {

// The file and the bytes left in it: every count is bounded by what the rest
// of the file could hold before it sizes an allocation.
struct section_reader_t {
    FILE *file;
    // Bytes from where the section starts to the end of the file; INT64_MAX when that could not be
    // measured, which leaves only fread to catch a short file.
    int64_t left;
};

// Measures what is left by seeking to the end and back to the starting position; if tell or either
// seek fails, the INT64_MAX default stays.
section_reader_t section_reader_open(FILE *file) {
    section_reader_t reader = {file, INT64_MAX};
    const int64_t position = platform_file_tell(file);
    if (position >= 0 && platform_file_seek(file, 0, SEEK_END)) {
        const int64_t end = platform_file_tell(file);
        if (platform_file_seek(file, position, SEEK_SET) && end >= position) reader.left = end - position;
    }
    return reader;
}

kr_status_t out_of_range(void) {
    error_stack_push(&TOKENIZER_ERROR_OUT_OF_RANGE);
    return KR_STATUS_INVALID_ARGUMENT;
}

kr_status_t out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

// The budget check and a short fread report the same read error; `left` shrinks only after a read
// succeeds.
kr_status_t read_bytes(section_reader_t *reader, void *destination, int64_t size) {
    if (size > reader->left) {
        error_stack_push(&TOKENIZER_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    if (size > 0 && fread(destination, 1, (size_t)size, reader->file) != (size_t)size) {
        error_stack_push(&TOKENIZER_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    reader->left -= size;
    return KR_STATUS_SUCCESS;
}

// Little-endian whatever the host order; a value with its top bit set comes out negative, which
// the callers' range checks then refuse.
kr_status_t read_i32(section_reader_t *reader, int32_t *value) {
    uint8_t bytes[4];
    kr_status_t status = read_bytes(reader, bytes, 4);
    if (status != KR_STATUS_SUCCESS) return status;
    *value = (int32_t)((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                       (uint32_t)bytes[3] << 24);
    return KR_STATUS_SUCCESS;
}

// A count of items that each take at least `item_bytes` of the file.
kr_status_t check_count(const section_reader_t *reader, int32_t count, int64_t minimum,
                        int64_t item_bytes) {
    // Example: 1000 tokens at 5 bytes each need at least 5000 bytes left; the product is taken in
    // int64 and cannot overflow, as count is at most INT32_MAX.
    if (count < minimum) return out_of_range();
    if ((int64_t)count * item_bytes > reader->left) return out_of_range();
    return KR_STATUS_SUCCESS;
}

// int32 array of `count` values (count already bounded) into a new block.
kr_status_t read_i32_array(section_reader_t *reader, int64_t count, int32_t **values) {
    *values = nullptr;
    // Checked again here because callers pass values such as merge_count * 2 that check_count
    // never saw.
    if (count < 0 || count * 4 > reader->left) return out_of_range();
    int32_t *array = (int32_t *)tokenizer_malloc((size_t)count * 4);
    if (!array) return out_of_memory();
    for (int64_t i = 0; i < count; i++) {
        kr_status_t status = read_i32(reader, &array[i]);
        // On a failed read the partial array is freed and *values stays null.
        if (status != KR_STATUS_SUCCESS) {
            free(array);
            return status;
        }
    }
    *values = array;
    return KR_STATUS_SUCCESS;
}

// A text block of `count` texts: int32 size, then the bytes. Kinds 0 and 2
// count the text at byte 0 and one more after every NUL at 0..size-2; kind 1
// needs size > count and counts NULs from position 1 only. Both require the
// last byte to be NUL so that no text runs past the block.
kr_status_t read_text_block(section_reader_t *reader, int32_t count, bool byte_level,
                            char **block_out, char ***texts_out) {
    *block_out = nullptr;
    *texts_out = nullptr;
    int32_t size = 0;
    kr_status_t status = read_i32(reader, &size);
    if (status != KR_STATUS_SUCCESS) return status;
    // size >= 1 so that block[size - 1] exists for the terminator check below.
    if (size < 1 || size > reader->left) return out_of_range();
    // Byte-level blocks need more bytes than texts: 2 texts need at least 3 bytes.
    if (byte_level && size <= count) return out_of_range();
    char *block = (char *)tokenizer_malloc((size_t)size);
    if (!block) return out_of_memory();
    // The text pointers point into `block`, so the block must outlive them; the destructors free
    // it through texts[0].
    char **texts = (char **)tokenizer_malloc((size_t)count * sizeof(char *));
    if (!texts) {
        free(block);
        return out_of_memory();
    }
    status = read_bytes(reader, block, size);
    if (status == KR_STATUS_SUCCESS && block[size - 1] != '\0') status = out_of_range();
    if (status == KR_STATUS_SUCCESS) {
        int32_t found = 0;
        // A count of 0 fails here, so every block that is returned has texts[0] == block, which
        // the destructors depend on.
        if (count < 1) status = out_of_range();
        else texts[found++] = block;
        // Example for kind 0, count 3, block "a\0b\0c\0" (size 6): p runs 0..4, NULs at 1 and 3
        // start texts at 2 and 4, and the final NUL at 5 starts nothing. For byte-level, count 2,
        // "ab\0c\0" (size 5): p runs 1..3, the NUL at 2 starts a text at 3.
        for (int32_t p = byte_level ? 1 : 0; status == KR_STATUS_SUCCESS && p <= size - 2; p++) {
            if (block[p] != '\0') continue;
            if (found == count) {
                status = out_of_range();
                break;
            }
            texts[found++] = block + p + 1;
        }
        // Too few separators fail too: count 3 over "a\0b\0" finds only 2 texts.
        if (status == KR_STATUS_SUCCESS && found != count) status = out_of_range();
    }
    if (status != KR_STATUS_SUCCESS) {
        free(texts);
        free(block);
        return status;
    }
    *block_out = block;
    *texts_out = texts;
    return KR_STATUS_SUCCESS;
}

// Table {i, text i} of all texts, sorted by text.
kr_status_t build_entries_by_text(char **texts, int32_t count, vocab_entry_t **table) {
    // The id stored is the array position i, so the table maps a text back to its id; entries
    // pointing into the text block are not copies.
    vocab_entry_t *entries = (vocab_entry_t *)tokenizer_malloc((size_t)count * sizeof(vocab_entry_t));
    if (!entries) return out_of_memory();
    for (int32_t i = 0; i < count; i++) entries[i] = {i, texts[i]};
    qsort(entries, (size_t)count, sizeof(vocab_entry_t), compare_entries_by_text);
    *table = entries;
    return KR_STATUS_SUCCESS;
}

// Kind-0 fields 1 to 9 (also the inner model of kind 2).
kr_status_t read_scored_fields(section_reader_t *reader, scored_vocab_t **out) {
    *out = nullptr;
    int32_t vocab_size = 0, special_count = 0, bos_id = 0, eos_id = 0, flags = 0, algorithm = 0;
    kr_status_t status;
    if ((status = read_i32(reader, &vocab_size)) != KR_STATUS_SUCCESS) return status;
    // Each token takes at least one text byte and a 4-byte score.
    if ((status = check_count(reader, vocab_size, 1, 5)) != KR_STATUS_SUCCESS) return status;
    if ((status = read_i32(reader, &special_count)) != KR_STATUS_SUCCESS) return status;
    // Each special id takes 4 bytes of the file.
    if ((status = check_count(reader, special_count, 0, 4)) != KR_STATUS_SUCCESS) return status;
    if ((status = read_i32(reader, &bos_id)) != KR_STATUS_SUCCESS) return status;
    // bos and eos must index the texts, as scored_encode emits them as ids directly.
    if (bos_id < 0 || bos_id >= vocab_size) return out_of_range();
    if ((status = read_i32(reader, &eos_id)) != KR_STATUS_SUCCESS) return status;
    if (eos_id < 0 || eos_id >= vocab_size) return out_of_range();
    if ((status = read_i32(reader, &flags)) != KR_STATUS_SUCCESS) return status;
    // The unsigned cast folds negatives into the > 3 test: -1 becomes 4294967295. Only bit 0 is
    // kept below.
    if ((uint32_t)flags > 3) return out_of_range();
    // Stored without a range check; scored_encode runs byte-pair merging for 2 and unigram
    // segmentation for any other value.
    if ((status = read_i32(reader, &algorithm)) != KR_STATUS_SUCCESS) return status;

    scored_vocab_t *vocab = (scored_vocab_t *)tokenizer_calloc(1, sizeof(scored_vocab_t));
    if (!vocab) return out_of_memory();
    vocab->algorithm = algorithm;
    vocab->vocab_size = vocab_size;
    vocab->special_count = special_count;
    vocab->bos_id = bos_id;
    vocab->eos_id = eos_id;
    vocab->add_leading_space = (uint8_t)(flags & 1);

    char *block = nullptr;  // texts[0] owns it
    int32_t *special_ids = nullptr;
    // Texts come first, then vocab_size scores, then special_count ids.
    status = read_text_block(reader, vocab_size, false, &block, &vocab->texts);
    if (status != KR_STATUS_SUCCESS) goto fail;
    // The scores take 4 bytes each, checked against what is left before allocating.
    if ((int64_t)vocab_size * 4 > reader->left) {
        status = out_of_range();
        goto fail;
    }
    vocab->scores = (float *)tokenizer_malloc((size_t)vocab_size * sizeof(float));
    if (!vocab->scores) {
        status = out_of_memory();
        goto fail;
    }
    for (int32_t i = 0; i < vocab_size; i++) {
        int32_t bits = 0;
        if ((status = read_i32(reader, &bits)) != KR_STATUS_SUCCESS) goto fail;
        // A bit copy, so the file holds raw IEEE floats; a score of -inf or NaN is what stops
        // bpe_merge.
        memcpy(&vocab->scores[i], &bits, 4);
    }
    if (special_count > 0) {
        status = read_i32_array(reader, special_count, &special_ids);
        if (status != KR_STATUS_SUCCESS) goto fail;
        for (int32_t j = 0; j < special_count; j++) {
            if (special_ids[j] < 0 || special_ids[j] >= vocab_size) {
                status = out_of_range();
                goto fail;
            }
        }
    }

    // max_token_length ends as the longest text in bytes.
    for (int32_t i = 0; i < vocab_size; i++) {
        int32_t length = (int32_t)strlen(vocab->texts[i]);
        if (length > vocab->max_token_length) vocab->max_token_length = length;
    }
    if (special_count > 0) {
        vocab->specials_by_text =
            (vocab_entry_t *)tokenizer_malloc((size_t)special_count * sizeof(vocab_entry_t));
        if (!vocab->specials_by_text) {
            status = out_of_memory();
            goto fail;
        }
        for (int32_t j = 0; j < special_count; j++)
            vocab->specials_by_text[j] = {special_ids[j], vocab->texts[special_ids[j]]};
        free(special_ids);
        special_ids = nullptr;
        qsort(vocab->specials_by_text, (size_t)special_count, sizeof(vocab_entry_t),
              compare_entries_by_text);
    }
    if ((status = build_entries_by_text(vocab->texts, vocab_size, &vocab->entries_by_text)) !=
        KR_STATUS_SUCCESS)
        goto fail;
    *out = vocab;
    return KR_STATUS_SUCCESS;

// vocab came from calloc, so destroy_scored_vocab frees only what was set; read_text_block already
// freed its own block on failure.
fail:
    free(special_ids);
    destroy_scored_vocab(vocab);
    return status;
}

// File order: eos, special count, special texts and ids, vocab count, vocab texts and ids, merge
// count, pairs, ranks, pattern, Unicode data.
kr_status_t read_byte_bpe_fields(section_reader_t *reader, byte_bpe_t **out) {
    *out = nullptr;
    kr_status_t status;
    int32_t eos_id = 0, special_count = 0, vocab_count = 0, merge_count = 0;
    int32_t pattern_length = 0, blob_size = 0;
    char *pattern = nullptr;
    void *blob = nullptr;
    int64_t logits = 0;

    if ((status = read_i32(reader, &eos_id)) != KR_STATUS_SUCCESS) return status;
    // The upper bound for eos is checked once vocab_count is known.
    if (eos_id < 0) return out_of_range();
    if ((status = read_i32(reader, &special_count)) != KR_STATUS_SUCCESS) return status;
    // Each special takes at least one text byte and a 4-byte id.
    if ((status = check_count(reader, special_count, 0, 5)) != KR_STATUS_SUCCESS) return status;

    byte_bpe_t *bpe = (byte_bpe_t *)tokenizer_calloc(1, sizeof(byte_bpe_t));
    if (!bpe) return out_of_memory();
    bpe->eos_id = eos_id;
    bpe->special_count = special_count;
    status = read_text_block(reader, special_count, true, &bpe->special_block, &bpe->special_texts);
    if (status != KR_STATUS_SUCCESS) goto fail;
    if ((status = read_i32_array(reader, special_count, &bpe->special_ids)) != KR_STATUS_SUCCESS)
        goto fail;

    if ((status = read_i32(reader, &vocab_count)) != KR_STATUS_SUCCESS) goto fail;
    if ((status = check_count(reader, vocab_count, 0, 5)) != KR_STATUS_SUCCESS) goto fail;
    // Example: 100 vocabulary texts and 2 specials allow eos ids up to 101.
    if ((int64_t)eos_id >= (int64_t)vocab_count + special_count) {
        status = out_of_range();
        goto fail;
    }
    bpe->vocab_count = vocab_count;
    status = read_text_block(reader, vocab_count, true, &bpe->vocab_block, &bpe->vocab_texts);
    if (status != KR_STATUS_SUCCESS) goto fail;
    if ((status = read_i32_array(reader, vocab_count, &bpe->vocab_ids)) != KR_STATUS_SUCCESS)
        goto fail;

    if ((status = read_i32(reader, &merge_count)) != KR_STATUS_SUCCESS) goto fail;
    // Each merge takes a pair and a rank: 12 bytes.
    if ((status = check_count(reader, merge_count, 1, 12)) != KR_STATUS_SUCCESS) goto fail;
    bpe->merge_count = merge_count;
    // Pairs are read flat as 2 * merge_count values: pair i is at 2i and 2i + 1.
    if ((status = read_i32_array(reader, (int64_t)merge_count * 2, &bpe->merge_pairs)) != KR_STATUS_SUCCESS)
        goto fail;
    if ((status = read_i32_array(reader, merge_count, &bpe->merge_ranks)) != KR_STATUS_SUCCESS)
        goto fail;

    if ((status = read_i32(reader, &pattern_length)) != KR_STATUS_SUCCESS) goto fail;
    if (pattern_length < 0 || pattern_length > reader->left) {
        status = out_of_range();
        goto fail;
    }
    // A pattern length of 0 is allowed; the +1 for the terminator keeps the allocation above zero.
    pattern = (char *)tokenizer_malloc((size_t)pattern_length + 1);
    if (!pattern) {
        status = out_of_memory();
        goto fail;
    }
    if ((status = read_bytes(reader, pattern, pattern_length)) != KR_STATUS_SUCCESS) goto fail;
    pattern[pattern_length] = '\0';

    if ((status = read_i32(reader, &blob_size)) != KR_STATUS_SUCCESS) goto fail;
    // Bounded only by the file here; its structure is checked inside icu_data_install.
    if (blob_size < 0 || blob_size > reader->left) {
        status = out_of_range();
        goto fail;
    }
    blob = tokenizer_malloc((size_t)blob_size);
    if (!blob) {
        status = out_of_memory();
        goto fail;
    }
    if ((status = read_bytes(reader, blob, blob_size)) != KR_STATUS_SUCCESS) goto fail;

    // Tables, with the checks that keep every later index inside them.
    bpe->specials_by_length =
        (text_entry_t *)tokenizer_malloc((size_t)special_count * sizeof(text_entry_t));
    bpe->specials_by_id =
        (text_entry_t *)tokenizer_malloc((size_t)special_count * sizeof(text_entry_t));
    bpe->vocab_by_text =
        (text_entry_t *)tokenizer_malloc((size_t)vocab_count * sizeof(text_entry_t));
    bpe->vocab_by_id = (text_entry_t *)tokenizer_malloc((size_t)vocab_count * sizeof(text_entry_t));
    bpe->merges = (merge_rule_t *)tokenizer_malloc((size_t)merge_count * sizeof(merge_rule_t));
    // One check covers all five tables; bpe is zero-filled, so the fail path frees whichever
    // allocations succeeded.
    if (!bpe->specials_by_length || !bpe->specials_by_id || !bpe->vocab_by_text ||
        !bpe->vocab_by_id || !bpe->merges) {
        status = out_of_memory();
        goto fail;
    }
    // Specials are emitted as ids, so they must index the logits.
    logits = (int64_t)vocab_count + special_count - 1;
    for (int32_t i = 0; i < special_count; i++) {
        if (bpe->special_ids[i] < 0 || bpe->special_ids[i] >= logits) {
            status = out_of_range();
            goto fail;
        }
        // Both special tables share text pointers into special_block.
        bpe->specials_by_length[i] = {bpe->special_texts[i], bpe->special_ids[i]};
        bpe->specials_by_id[i] = bpe->specials_by_length[i];
    }
    for (int32_t i = 0; i < vocab_count; i++) {
        bpe->vocab_by_text[i] = {bpe->vocab_texts[i], bpe->vocab_ids[i]};
        bpe->vocab_by_id[i] = bpe->vocab_by_text[i];
    }
    qsort(bpe->specials_by_length, (size_t)special_count, sizeof(text_entry_t), compare_by_length);
    qsort(bpe->vocab_by_text, (size_t)vocab_count, sizeof(text_entry_t), compare_by_text);
    qsort(bpe->vocab_by_id, (size_t)vocab_count, sizeof(text_entry_t), compare_by_id);
    qsort(bpe->specials_by_id, (size_t)special_count, sizeof(text_entry_t), compare_by_id);
    // The encoder indexes vocab_by_id with an id: the ids are exactly 0..n-1.
    for (int32_t i = 0; i < vocab_count; i++) {
        // After sorting by id, entry i must hold id i: ids {0, 2, 1} pass, {0, 0, 2} fail at
        // position 1. This makes vocab_by_id[left] below stay in range.
        if (bpe->vocab_by_id[i].id != i) {
            status = out_of_range();
            goto fail;
        }
    }
    // Every byte must have its character in the vocabulary.
    for (int b = 0; b < 256; b++) {
        // byte_ids[b] is the vocabulary id of byte b's text; a negative result means that text is
        // missing.
        bpe->byte_ids[b] = lookup_text_n(bpe->vocab_by_text, vocab_count,
                                         byte_unicode_table[b].bytes, byte_unicode_table[b].length);
        if (bpe->byte_ids[b] < 0) {
            status = out_of_range();
            goto fail;
        }
    }
    // Merges name vocabulary ids and must produce a vocabulary text.
    for (int32_t i = 0; i < merge_count; i++) {
        int32_t left = bpe->merge_pairs[2 * i], right = bpe->merge_pairs[2 * i + 1];
        // The range check comes before vocab_by_id is indexed with these ids.
        if (left < 0 || left >= vocab_count || right < 0 || right >= vocab_count) {
            status = out_of_range();
            goto fail;
        }
        const char *a = bpe->vocab_by_id[left].text, *b = bpe->vocab_by_id[right].text;
        size_t a_length = strlen(a), b_length = strlen(b);
        // The two texts joined must be a vocabulary text: "a" and "b" need "ab"; its id becomes
        // the merge result.
        int32_t merged = lookup_text_concat(bpe->vocab_by_text, vocab_count, a, a_length, b, b_length);
        if (merged < 0) {
            status = out_of_range();
            goto fail;
        }
        // Rule fields in order: left, right, rank, merged id.
        bpe->merges[i] = {left, right, bpe->merge_ranks[i], merged};
    }
    qsort(bpe->merges, (size_t)merge_count, sizeof(merge_rule_t), compare_merge_pairs);

    // The Unicode data goes to ICU only once the section is known to be sound;
    // then the pattern is compiled against it.
    status = icu_data_install(blob, (size_t)blob_size, &bpe->icu_data);
    // icu_data_install copies the blob into its own block or only compares it with the one already
    // installed, so this buffer can be freed right after.
    if (status != KR_STATUS_SUCCESS) goto fail;
    free(blob);
    blob = nullptr;
    status = regex_pattern_compile(pattern, (size_t)pattern_length, &bpe->regex);
    if (status != KR_STATUS_SUCCESS) goto fail;
    // regex_pattern_compile converts the bytes into its own UnicodeString, so the pattern buffer
    // is not needed afterwards.
    free(pattern);
    *out = bpe;
    return KR_STATUS_SUCCESS;

// pattern and blob are either still owned or already freed and null at this point, so these frees
// are never double.
fail:
    free(pattern);
    free(blob);
    destroy_byte_bpe(bpe);
    return status;
}

// File order: bos, eos, a reserved value, unknown, a full kind-0 section, the own texts, then a
// counted run of int32 values.
kr_status_t read_remapped_fields(section_reader_t *reader, remapped_vocab_t **out) {
    *out = nullptr;
    kr_status_t status;
    int32_t bos_id = 0, eos_id = 0, reserved = 0, unknown_id = 0, vocab_size = 0, n = 0;
    char *block = nullptr;
    if ((status = read_i32(reader, &bos_id)) != KR_STATUS_SUCCESS) return status;
    if (bos_id < 0) return out_of_range();
    if ((status = read_i32(reader, &eos_id)) != KR_STATUS_SUCCESS) return status;
    if (eos_id < 0) return out_of_range();
    if ((status = read_i32(reader, &reserved)) != KR_STATUS_SUCCESS) return status;
    // The reserved value is checked non-negative and then dropped; nothing stores it.
    if (reserved < 0) return out_of_range();
    if ((status = read_i32(reader, &unknown_id)) != KR_STATUS_SUCCESS) return status;
    if (unknown_id < 0) return out_of_range();

    remapped_vocab_t *vocab = (remapped_vocab_t *)tokenizer_calloc(1, sizeof(remapped_vocab_t));
    if (!vocab) return out_of_memory();
    vocab->bos_id = bos_id;
    vocab->eos_id = eos_id;
    vocab->unknown_id = unknown_id;
    // The inner model reads from the same reader, so its fields follow the four ids in the file
    // and draw on the same byte budget.
    status = read_scored_fields(reader, &vocab->inner);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("e55d655");
        goto fail;
    }
    if ((status = read_i32(reader, &vocab_size)) != KR_STATUS_SUCCESS) goto fail;
    if ((status = check_count(reader, vocab_size, 1, 1)) != KR_STATUS_SUCCESS) goto fail;
    vocab->vocab_size = vocab_size;
    status = read_text_block(reader, vocab_size, false, &block, &vocab->texts);
    if (status != KR_STATUS_SUCCESS) goto fail;
    // bos, eos and unknown are emitted as ids and decoded through texts.
    if (bos_id >= vocab_size || eos_id >= vocab_size || unknown_id >= vocab_size) {
        status = out_of_range();
        goto fail;
    }
    if ((status = read_i32(reader, &n)) != KR_STATUS_SUCCESS) goto fail;
    // Each of the n values takes 4 bytes; at least one is required.
    if ((status = check_count(reader, n, 1, 4)) != KR_STATUS_SUCCESS) goto fail;
    for (int32_t i = 0; i < n; i++) {
        int32_t value = 0;
        if ((status = read_i32(reader, &value)) != KR_STATUS_SUCCESS) goto fail;
        // The values are checked non-negative and discarded; none is kept in the vocabulary.
        if (value < 0) {
            status = out_of_range();
            goto fail;
        }
    }
    if ((status = build_entries_by_text(vocab->texts, vocab_size, &vocab->entries_by_text)) !=
        KR_STATUS_SUCCESS)
        goto fail;
    *out = vocab;
    return KR_STATUS_SUCCESS;

fail:
    destroy_remapped_vocab(vocab);
    return status;
}

}  // namespace

kr_status_t read_scored_vocab(FILE *file, scored_vocab_t **vocab) {
    // Each reader's budget starts at the file's current position, which is taken as the section
    // start.
    section_reader_t reader = section_reader_open(file);
    return read_scored_fields(&reader, vocab);
}

kr_status_t read_byte_bpe(FILE *file, byte_bpe_t **bpe) {
    section_reader_t reader = section_reader_open(file);
    return read_byte_bpe_fields(&reader, bpe);
}

kr_status_t read_remapped_vocab(FILE *file, remapped_vocab_t **vocab) {
    section_reader_t reader = section_reader_open(file);
    return read_remapped_fields(&reader, vocab);
}

// ---- Destruction --------------------------------------------------------------

void destroy_scored_vocab(scored_vocab_t *vocab) {
    if (!vocab) return;
    free(vocab->entries_by_text);
    free(vocab->specials_by_text);
    free(vocab->scores);
    // texts[0] is the text block itself, so it is freed before the pointer array; a vocab whose
    // texts were never set skips it.
    if (vocab->texts) free(vocab->texts[0]);
    free(vocab->texts);
    free(vocab);
}

void destroy_byte_bpe(byte_bpe_t *bpe) {
    if (!bpe) return;
    free(bpe->specials_by_length);
    free(bpe->vocab_by_text);
    free(bpe->vocab_by_id);
    free(bpe->merges);
    free(bpe->specials_by_id);
    // A regex left null by a failed or skipped compile is harmless, as deleting null does nothing.
    regex_pattern_free(bpe->regex);
    free(bpe->merge_pairs);
    free(bpe->merge_ranks);
    free(bpe->vocab_ids);
    free(bpe->vocab_texts);
    free(bpe->vocab_block);
    free(bpe->special_ids);
    free(bpe->special_texts);
    free(bpe->special_block);
    // icu_data is the process-wide copy that ICU may read at any later time.
    free(bpe);
}

void destroy_remapped_vocab(remapped_vocab_t *vocab) {
    if (!vocab) return;
    free(vocab->entries_by_text);
    // Same ownership as the scored vocabulary: texts[0] is the block.
    if (vocab->texts) free(vocab->texts[0]);
    free(vocab->texts);
    // The inner model is destroyed with the outer one; a null inner returns at once.
    destroy_scored_vocab(vocab->inner);
    free(vocab);
}
