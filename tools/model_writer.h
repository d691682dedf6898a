// Writer of model files (".ornm"), for the converter and for test fixtures.
//
// A model file is the enciphered header block followed by the body: the
// tokenizer section (tools/tokenizer_section_writer.h) and the network
// section (tools/network_writer.h builds it from the primitives here).
//
//   model_bytes_t file = assemble_model_file(header, tokenizer_section, network_section);
//
// Every piece is described by a record of its values; the writer derives
// lengths, counts and tables from them unless an override is set, so tests
// can write files that break one rule at a time. All integers are
// little-endian int32 and all floats float32, field by field.
//
// The header is enciphered under the key of model/header_key.h through the
// library's own XXTEA (model/xxtea.h): reader and writer share the key and
// the cipher through that one header. Header-only; tools and tests that
// include it link the internal library.
#pragma once

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "api/kr_orrin.h"  // KR_ORRIN_VERSION
#include "model/weights.h"
#include "model/xxtea.h"
#include "tests/support/weight_blocks.h"
#include "tools/tokenizer_section_writer.h"

using model_bytes_t = std::vector<uint8_t>;

// ---- Primitives ------------------------------------------------------------------

inline void put_i32(model_bytes_t &out, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

inline void put_u16(model_bytes_t &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put_f32(model_bytes_t &out, float value) {
    int32_t bits;
    memcpy(&bits, &value, 4);
    put_i32(out, bits);
}

inline void put_bytes(model_bytes_t &out, const void *data, size_t size) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    out.insert(out.end(), bytes, bytes + size);
}

inline void put_bytes(model_bytes_t &out, const model_bytes_t &bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// int32 length, then the text's bytes (no NUL).
inline void put_text(model_bytes_t &out, const std::string &text) {
    put_i32(out, static_cast<int32_t>(text.size()));
    put_bytes(out, text.data(), text.size());
}

inline void put_f32_values(model_bytes_t &out, const std::vector<float> &values) {
    for (float value : values) put_f32(out, value);
}

// ---- Weight matrices ------------------------------------------------------------

// One tagged matrix, serialised: `bytes` starts with the tag.
struct writer_matrix_t {
    int32_t tag = WEIGHT_TAG_F32;
    int64_t rows = 0;
    int64_t cols = 0;
    model_bytes_t bytes;
    int64_t payload_bytes = 0;  // bytes of weight data: floats, scale words, codes, permutation, bias
};

inline void put_matrix(model_bytes_t &out, const writer_matrix_t &matrix) { put_bytes(out, matrix.bytes); }

inline int64_t writer_matrix_payload_bytes(const writer_matrix_t &matrix) { return matrix.payload_bytes; }

// Tag 0: rows, cols, rows x cols float32 (the count of `values` is not
// checked, so a test can write a short block).
inline writer_matrix_t writer_f32_matrix(int64_t rows, int64_t cols, const std::vector<float> &values) {
    writer_matrix_t matrix;
    matrix.tag = WEIGHT_TAG_F32;
    matrix.rows = rows;
    matrix.cols = cols;
    put_i32(matrix.bytes, WEIGHT_TAG_F32);
    put_i32(matrix.bytes, static_cast<int32_t>(rows));
    put_i32(matrix.bytes, static_cast<int32_t>(cols));
    put_f32_values(matrix.bytes, values);
    matrix.payload_bytes = 4 * static_cast<int64_t>(values.size());
    return matrix;
}

// Tag -666: the name, then the tag-0 layout.
inline writer_matrix_t writer_named_f32_matrix(const std::string &name, int64_t rows, int64_t cols,
                                               const std::vector<float> &values) {
    writer_matrix_t matrix = writer_f32_matrix(rows, cols, values);
    matrix.tag = WEIGHT_TAG_NAMED_F32;
    model_bytes_t bytes;
    put_i32(bytes, WEIGHT_TAG_NAMED_F32);
    put_text(bytes, name);
    bytes.insert(bytes.end(), matrix.bytes.begin() + 4, matrix.bytes.end());
    matrix.bytes = std::move(bytes);
    return matrix;
}

// Every field of a quantised layout (-665 or -664), as written. The
// builders below fill it from a quantised_matrix_t; tests change fields to
// write malformed matrices.
struct quant_fields_t {
    int32_t tag = WEIGHT_TAG_QUANT;
    std::string name;
    int32_t rows = 0, cols = 0;
    int32_t block_height = 16, block_width = 8;  // the block shape of device matrices
    int32_t bits = 0;                            // -665: the one width
    std::vector<int32_t> indices;                // -664: the column permutation (cols entries)
    std::vector<int32_t> widths;                 // -664: the width table
    std::vector<int32_t> starts;                 // -664: first block column of each width
    std::optional<int32_t> width_count;          // -664: override of widths.size()
    int32_t reserved = 0;
    std::vector<uint16_t> metas;          // (intercept, slope) per block
    model_bytes_t codes;                  // packed blocks
    std::optional<writer_matrix_t> bias;  // a host matrix (one row of `rows` values), or none
    std::optional<int32_t> bias_flag;     // override of the flag (1 when `bias` is set, else 0)
};

inline writer_matrix_t writer_quant_fields(const quant_fields_t &f) {
    writer_matrix_t matrix;
    matrix.tag = f.tag;
    matrix.rows = f.rows;
    matrix.cols = f.cols;
    model_bytes_t &out = matrix.bytes;
    put_i32(out, f.tag);
    put_text(out, f.name);
    put_i32(out, f.rows);
    put_i32(out, f.cols);
    put_i32(out, f.block_height);
    put_i32(out, f.block_width);
    if (f.tag == WEIGHT_TAG_QUANT_MIXED) {
        for (int32_t index : f.indices) put_i32(out, index);
        put_i32(out, f.width_count.value_or(static_cast<int32_t>(f.widths.size())));
        for (int32_t width : f.widths) put_i32(out, width);
        for (int32_t start : f.starts) put_i32(out, start);
    } else {
        put_i32(out, f.bits);
    }
    put_i32(out, f.reserved);
    for (uint16_t word : f.metas) put_u16(out, word);
    put_bytes(out, f.codes);
    put_i32(out, f.bias_flag.value_or(f.bias ? 1 : 0));
    if (f.bias) put_matrix(out, *f.bias);
    matrix.payload_bytes = 2 * static_cast<int64_t>(f.metas.size()) + static_cast<int64_t>(f.codes.size()) +
                           4 * static_cast<int64_t>(f.indices.size()) + (f.bias ? f.bias->payload_bytes : 0);
    return matrix;
}

// The fields of a stored quantised matrix (16 x 8 blocks). A matrix of one
// width with the identity permutation becomes tag -665, anything else -664
// (`mixed` forces -664).
inline quant_fields_t quant_fields_of(const std::string &name, const quantised_matrix_t &q, bool mixed) {
    quant_fields_t f;
    f.name = name;
    f.rows = static_cast<int32_t>(q.rows());
    f.cols = static_cast<int32_t>(q.columns());
    f.metas = q.metas;
    f.codes = q.blocks;
    int32_t start = 0;
    for (int w = 1; w <= 8; w++) {
        if (q.nbc[w - 1] <= 0) continue;
        f.widths.push_back(w);
        f.starts.push_back(start);
        start += q.nbc[w - 1];
    }
    bool identity = q.indices.empty();
    if (!identity) {
        identity = true;
        for (size_t i = 0; i < q.indices.size(); i++) identity = identity && q.indices[i] == static_cast<int32_t>(i);
    }
    if (!mixed && f.widths.size() == 1 && identity) {
        f.tag = WEIGHT_TAG_QUANT;
        f.bits = f.widths[0];
        f.widths.clear();
        f.starts.clear();
    } else {
        f.tag = WEIGHT_TAG_QUANT_MIXED;
        f.indices = q.indices;
        if (f.indices.empty()) {
            for (int32_t i = 0; i < f.cols; i++) f.indices.push_back(i);
        }
    }
    return f;
}

// Tag -665 from a matrix of one width (its permutation is ignored: the
// layout has none).
inline writer_matrix_t writer_quant_matrix(const std::string &name, const quantised_matrix_t &q,
                                           const std::optional<writer_matrix_t> &bias = std::nullopt) {
    quant_fields_t f = quant_fields_of(name, q, false);
    if (f.tag != WEIGHT_TAG_QUANT) {
        // One width written as -665 whatever the permutation says.
        f.tag = WEIGHT_TAG_QUANT;
        f.bits = f.widths.empty() ? 0 : f.widths[0];
        f.indices.clear();
        f.widths.clear();
        f.starts.clear();
    }
    f.bias = bias;
    return writer_quant_fields(f);
}

// Tag -664 with the matrix's permutation and width regions.
inline writer_matrix_t writer_quant_mixed_matrix(const std::string &name, const quantised_matrix_t &q,
                                                 const std::optional<writer_matrix_t> &bias = std::nullopt) {
    quant_fields_t f = quant_fields_of(name, q, true);
    f.bias = bias;
    return writer_quant_fields(f);
}

// A host quantised matrix (-665) of any block shape: codes[r * cols + c]
// of `bits` bits, scale words per block ([block row][block column],
// intercept then slope).
inline writer_matrix_t writer_host_quant_matrix(const std::string &name, int32_t rows, int32_t cols,
                                                int32_t block_height, int32_t block_width, int32_t bits,
                                                const std::vector<uint8_t> &codes,
                                                const std::vector<uint16_t> &scale_words) {
    quant_fields_t f;
    f.tag = WEIGHT_TAG_QUANT;
    f.name = name;
    f.rows = rows;
    f.cols = cols;
    f.block_height = block_height;
    f.block_width = block_width;
    f.bits = bits;
    f.metas = scale_words;
    const int32_t block_rows = rows / block_height, block_columns = cols / block_width;
    const int64_t block_bits = static_cast<int64_t>(block_height) * block_width * bits;
    for (int32_t h = 0; h < block_rows; h++) {
        for (int32_t k = 0; k < block_columns; k++) {
            model_bytes_t block(static_cast<size_t>((block_bits + 7) / 8), 0);
            for (int32_t r = 0; r < block_height; r++) {
                for (int32_t c = 0; c < block_width; c++) {
                    const uint8_t code = codes[static_cast<size_t>(h * block_height + r) * cols + k * block_width + c];
                    const int64_t first = static_cast<int64_t>(bits) * (r * block_width + c);
                    for (int32_t t = 0; t < bits; t++) {
                        if ((code >> t) & 1) block[(first + t) / 8] |= static_cast<uint8_t>(1 << ((first + t) % 8));
                    }
                }
            }
            put_bytes(f.codes, block);
        }
    }
    return writer_quant_fields(f);
}

// Tag -656: name, two unused int32, output and input channels, kernel
// height and width, then the kernels as float32
// [output][input][kernel row][kernel column].
inline writer_matrix_t writer_conv_matrix(const std::string &name, int32_t out_channels, int32_t in_channels,
                                          int32_t kernel_height, int32_t kernel_width,
                                          const std::vector<float> &values) {
    writer_matrix_t matrix;
    matrix.tag = WEIGHT_TAG_CONV;
    matrix.rows = out_channels;
    matrix.cols = in_channels;
    model_bytes_t &out = matrix.bytes;
    put_i32(out, WEIGHT_TAG_CONV);
    put_text(out, name);
    put_i32(out, 0);
    put_i32(out, 0);
    put_i32(out, out_channels);
    put_i32(out, in_channels);
    put_i32(out, kernel_height);
    put_i32(out, kernel_width);
    put_f32_values(out, values);
    matrix.payload_bytes = 4 * static_cast<int64_t>(values.size());
    return matrix;
}

// ---- Header block -----------------------------------------------------------------

// The values of the header. Offsets and expected bytes are derived from the
// body when left empty; the overrides write inconsistent headers.
struct model_header_fields_t {
    std::string version = KR_ORRIN_VERSION;
    std::string name = "model";
    std::vector<int32_t> spot_offsets;  // empty: up to spot_count_default offsets spread over the body
    std::vector<uint8_t> spot_bytes;    // empty: the body's bytes at the offsets (0 past its end)
    int32_t spot_count_default = 8;
    std::optional<int32_t> version_length, name_length, spot_count;  // overrides of the written lengths
    model_bytes_t spare;                   // bytes after the table (the reader accepts up to four)
    std::optional<uint32_t> pad_count;     // override of the pad count word
    std::optional<model_bytes_t> payload;  // override of the whole payload
    std::optional<int32_t> block_length;   // override of the int32 H written before the block
};

// Offsets spread evenly over a body of `body_size` bytes.
inline std::vector<int32_t> spread_spot_offsets(size_t body_size, int32_t count) {
    std::vector<int32_t> offsets;
    if (body_size == 0) return offsets;
    const int64_t n = count < static_cast<int64_t>(body_size) ? count : static_cast<int64_t>(body_size);
    for (int64_t i = 0; i < n; i++) offsets.push_back(static_cast<int32_t>(i * static_cast<int64_t>(body_size) / n));
    return offsets;
}

// The deciphered payload: version, name and spot-check table.
inline model_bytes_t model_header_payload(const model_header_fields_t &h, const model_bytes_t &body) {
    if (h.payload) return *h.payload;
    std::vector<int32_t> offsets = h.spot_offsets;
    if (offsets.empty()) offsets = spread_spot_offsets(body.size(), h.spot_count_default);
    std::vector<uint8_t> expected = h.spot_bytes;
    if (expected.empty()) {
        for (int32_t offset : offsets)
            expected.push_back(offset >= 0 && static_cast<size_t>(offset) < body.size() ? body[offset] : 0);
    }
    model_bytes_t out;
    put_i32(out, h.version_length.value_or(static_cast<int32_t>(h.version.size())));
    put_bytes(out, h.version.data(), h.version.size());
    put_i32(out, h.name_length.value_or(static_cast<int32_t>(h.name.size())));
    put_bytes(out, h.name.data(), h.name.size());
    put_i32(out, h.spot_count.value_or(static_cast<int32_t>(offsets.size())));
    for (int32_t offset : offsets) put_i32(out, offset);
    put_bytes(out, expected);
    put_bytes(out, h.spare);
    return out;
}

// Frames a payload (pad count word, payload, pad to whole words) and
// enciphers it under the header key: the H bytes of the header block.
inline model_bytes_t encipher_header_payload(const model_bytes_t &payload, std::optional<uint32_t> pad_count = {}) {
    const uint32_t pad = static_cast<uint32_t>((4 - payload.size() % 4) % 4);
    model_bytes_t plain;
    put_i32(plain, static_cast<int32_t>(pad_count.value_or(pad)));
    put_bytes(plain, payload);
    plain.resize(plain.size() + pad, 0);
    if (plain.size() < 8) plain.resize(8, 0);
    std::vector<uint32_t> words(plain.size() / 4);
    for (size_t i = 0; i < words.size(); i++) {
        words[i] = static_cast<uint32_t>(plain[4 * i]) | static_cast<uint32_t>(plain[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(plain[4 * i + 2]) << 16 | static_cast<uint32_t>(plain[4 * i + 3]) << 24;
    }
    xxtea_encipher_words(words.data(), static_cast<int32_t>(words.size()), model_header_key);
    model_bytes_t block;
    for (uint32_t word : words) put_i32(block, static_cast<int32_t>(word));
    return block;
}

// int32 H and the enciphered header block for a file whose body is `body`.
inline model_bytes_t model_header_block(const model_header_fields_t &h, const model_bytes_t &body) {
    const model_bytes_t block = encipher_header_payload(model_header_payload(h, body), h.pad_count);
    model_bytes_t out;
    put_i32(out, h.block_length.value_or(static_cast<int32_t>(block.size())));
    put_bytes(out, block);
    return out;
}

// ---- Whole files ------------------------------------------------------------------

// The header block, then the body: the tokenizer section and the network
// section back to back.
inline model_bytes_t assemble_model_file(const model_header_fields_t &header, const model_bytes_t &tokenizer_section,
                                         const model_bytes_t &network_section) {
    model_bytes_t body = tokenizer_section;
    put_bytes(body, network_section);
    model_bytes_t file = model_header_block(header, body);
    put_bytes(file, body);
    return file;
}

// Writes bytes to a path; false when the file cannot be written whole.
inline bool write_bytes_to_path(const std::string &path, const model_bytes_t &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool complete = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && complete;
}
