// Writer of tokenizer sections, for test models and the model-file writer.
//
// Each description holds the section's values; the writer derives counts and
// text-block sizes from them unless an override is set, so tests can also
// write sections that break one rule at a time. Output is a byte vector
// (little-endian int32 and float32, field by field).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer_internal.h"  // byte_unicode_table

using section_bytes_t = std::vector<uint8_t>;

inline void section_put_i32(section_bytes_t &out, int32_t value) {
    uint32_t bits = (uint32_t)value;
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(bits >> (8 * i)));
}

inline void section_put_f32(section_bytes_t &out, float value) {
    int32_t bits;
    memcpy(&bits, &value, 4);
    section_put_i32(out, bits);
}

inline void section_put_bytes(section_bytes_t &out, const std::string &bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Texts back to back, each followed by a NUL.
inline std::string section_text_block(const std::vector<std::string> &texts) {
    std::string block;
    for (const std::string &text : texts) {
        block += text;
        block.push_back('\0');
    }
    return block;
}

// int32 size, then the bytes (the raw block when given).
inline void section_put_text_block(section_bytes_t &out, const std::vector<std::string> &texts,
                                   const std::optional<std::string> &raw_block) {
    std::string block = raw_block ? *raw_block : section_text_block(texts);
    section_put_i32(out, (int32_t)block.size());
    section_put_bytes(out, block);
}

// Kind 0 (and the inner model of kind 2).
struct scored_section_t {
    std::vector<std::string> texts;  // token i has text i
    std::vector<float> scores;       // one per token
    std::vector<int32_t> special_ids;
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t flags = 0;      // bit 0: add a leading space
    int32_t algorithm = 2;  // 2: scored BPE; other: unigram
    std::optional<int32_t> vocab_size;     // override of texts.size()
    std::optional<int32_t> special_count;  // override of special_ids.size()
    std::optional<std::string> raw_block;  // override of the text block bytes
};

// Kind 1.
struct byte_bpe_section_t {
    int32_t eos_id = 0;
    std::vector<std::string> special_texts;
    std::vector<int32_t> special_ids;
    std::vector<std::string> vocab_texts;  // in byte-to-character form
    std::vector<int32_t> vocab_ids;        // empty: 0, 1, 2, ...
    std::vector<std::pair<int32_t, int32_t>> merges;  // (left id, right id)
    std::vector<int32_t> ranks;                       // empty: merge index
    std::string pattern;
    std::string icu_blob;
    std::optional<int32_t> special_count, vocab_count, merge_count, pattern_length, blob_size;
    std::optional<std::string> raw_special_block, raw_vocab_block;
};

// Kind 2.
struct remapped_section_t {
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t reserved = 0;
    int32_t unknown_id = 0;
    scored_section_t inner;
    std::vector<std::string> texts;  // the kind's own vocabulary
    std::vector<int32_t> checked_values = {0};
    std::optional<int32_t> vocab_size;
    std::optional<std::string> raw_block;
};

inline void write_scored_fields(section_bytes_t &out, const scored_section_t &s) {
    section_put_i32(out, s.vocab_size.value_or((int32_t)s.texts.size()));
    section_put_i32(out, s.special_count.value_or((int32_t)s.special_ids.size()));
    section_put_i32(out, s.bos_id);
    section_put_i32(out, s.eos_id);
    section_put_i32(out, s.flags);
    section_put_i32(out, s.algorithm);
    section_put_text_block(out, s.texts, s.raw_block);
    for (float score : s.scores) section_put_f32(out, score);
    for (int32_t id : s.special_ids) section_put_i32(out, id);
}

inline section_bytes_t scored_section_bytes(const scored_section_t &s) {
    section_bytes_t out;
    section_put_i32(out, 0);
    write_scored_fields(out, s);
    return out;
}

inline section_bytes_t byte_bpe_section_bytes(const byte_bpe_section_t &s) {
    section_bytes_t out;
    section_put_i32(out, 1);
    section_put_i32(out, s.eos_id);
    section_put_i32(out, s.special_count.value_or((int32_t)s.special_texts.size()));
    section_put_text_block(out, s.special_texts, s.raw_special_block);
    for (int32_t id : s.special_ids) section_put_i32(out, id);
    section_put_i32(out, s.vocab_count.value_or((int32_t)s.vocab_texts.size()));
    section_put_text_block(out, s.vocab_texts, s.raw_vocab_block);
    for (size_t i = 0; i < s.vocab_texts.size(); i++)
        section_put_i32(out, s.vocab_ids.empty() ? (int32_t)i : s.vocab_ids[i]);
    section_put_i32(out, s.merge_count.value_or((int32_t)s.merges.size()));
    for (const auto &pair : s.merges) {
        section_put_i32(out, pair.first);
        section_put_i32(out, pair.second);
    }
    for (size_t i = 0; i < s.merges.size(); i++)
        section_put_i32(out, s.ranks.empty() ? (int32_t)i : s.ranks[i]);
    section_put_i32(out, s.pattern_length.value_or((int32_t)s.pattern.size()));
    section_put_bytes(out, s.pattern);
    section_put_i32(out, s.blob_size.value_or((int32_t)s.icu_blob.size()));
    section_put_bytes(out, s.icu_blob);
    return out;
}

inline section_bytes_t remapped_section_bytes(const remapped_section_t &s) {
    section_bytes_t out;
    section_put_i32(out, 2);
    section_put_i32(out, s.bos_id);
    section_put_i32(out, s.eos_id);
    section_put_i32(out, s.reserved);
    section_put_i32(out, s.unknown_id);
    write_scored_fields(out, s.inner);
    section_put_i32(out, s.vocab_size.value_or((int32_t)s.texts.size()));
    section_put_text_block(out, s.texts, s.raw_block);
    section_put_i32(out, (int32_t)s.checked_values.size());
    for (int32_t value : s.checked_values) section_put_i32(out, value);
    return out;
}

// The smallest sound Unicode data package: a "CmnD" common-data header
// (little-endian, ASCII, two-byte UChar, format 1) and an empty table of
// contents. ICU accepts it and finds nothing in it.
inline std::string inert_icu_data_blob() {
    static const uint8_t bytes[36] = {
        0x20, 0x00, 0xDA, 0x27,  // header size 32, magic
        0x14, 0x00, 0x00, 0x00,  // info size 20, reserved
        0x00, 0x00, 0x02, 0x00,  // little-endian, ASCII, sizeof(UChar) 2
        'C',  'm',  'n',  'D',   // data format
        0x01, 0x00, 0x00, 0x00,  // format version 1
        0x00, 0x00, 0x00, 0x00,  // data version
        0, 0, 0, 0, 0, 0, 0, 0,  // header padding
        0x00, 0x00, 0x00, 0x00,  // table of contents: 0 items
    };
    return std::string((const char *)bytes, sizeof bytes);
}

// The 256 byte characters of byte-level vocabularies, in byte order (UTF-8).
inline std::vector<std::string> byte_level_characters() {
    std::vector<std::string> chars;
    for (int b = 0; b < 256; b++)
        chars.emplace_back(byte_unicode_table[b].bytes, byte_unicode_table[b].length);
    return chars;
}

// Writes the bytes to a stdio stream; false on a short write.
inline bool write_section(FILE *file, const section_bytes_t &bytes) {
    return fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}
