// Test-side writer and reader of quantised weight matrices in the stored
// layout (the layout of the model file): from codes, scale words and a
// column permutation to `blocks`, `metas` and `indices`. Independent of the
// library's own unpacking, so tests can check one against the other.
// Header-only, so tools (model-file writers) can include it as well.
#pragma once

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <vector>

// A quantised matrix in the stored layout.
struct quantised_matrix_t {
    int32_t nbr = 0;                    // block rows (M / 16)
    int32_t nbc[8] = {};                // block columns of width 1 .. 8
    std::vector<uint8_t> blocks;        // regions by width ascending, [block row][block column]
    std::vector<uint16_t> metas;        // per block in the same order: intercept, slope
    std::vector<int32_t> indices;       // K entries: permuted column p reads input column indices[p]

    int64_t block_columns() const {
        int64_t total = 0;
        for (int32_t count : nbc) total += count;
        return total;
    }
    int64_t rows() const { return 16 * static_cast<int64_t>(nbr); }  // M
    int64_t columns() const { return 8 * block_columns(); }          // K
    // Width of block column q (numbered across the matrix, widths ascending).
    int block_column_width(int64_t q) const {
        for (int b = 1; b <= 8; b++) {
            if (q < nbc[b - 1]) return b;
            q -= nbc[b - 1];
        }
        return 0;
    }
};

// Packs 128 codes (code i = 8r + c, each below 2^bits) of one block into
// 16 * bits bytes: one little-endian bit stream, code i at bits
// [bits*i, bits*i + bits).
inline void pack_weight_block(int bits, const uint8_t codes[128], uint8_t *out) {
    memset(out, 0, 16 * static_cast<size_t>(bits));
    for (int i = 0; i < 128; i++) {
        for (int t = 0; t < bits; t++) {
            const int bit = bits * i + t;
            if ((codes[i] >> t) & 1) out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (1 << (bit % 8)));
        }
    }
}

// Reads the 128 codes of a stored block back, bit by bit.
inline void read_weight_block(int bits, const uint8_t *block, uint8_t codes[128]) {
    for (int i = 0; i < 128; i++) {
        int code = 0;
        for (int t = 0; t < bits; t++) {
            const int bit = bits * i + t;
            code |= ((block[bit / 8] >> (bit % 8)) & 1) << t;
        }
        codes[i] = static_cast<uint8_t>(code);
    }
}

// Builds the stored matrix.
//   codes[j * K + p]: code of output row j at permuted column p (below
//     2^width of p's block column)
//   scale_words[2 * (h * NBC + q)], [... + 1]: intercept and slope words of
//     block row h, block column q (all block columns, widths ascending)
//   indices: K entries (a permutation of 0 .. K-1 for a valid matrix)
inline quantised_matrix_t write_quantised_matrix(int32_t nbr, const int32_t nbc[8], const std::vector<uint8_t> &codes,
                                                 const std::vector<uint16_t> &scale_words,
                                                 const std::vector<int32_t> &indices) {
    quantised_matrix_t matrix;
    matrix.nbr = nbr;
    memcpy(matrix.nbc, nbc, sizeof(matrix.nbc));
    matrix.indices = indices;
    const int64_t total = matrix.block_columns(), k_columns = matrix.columns();
    int64_t bytes = 0;
    for (int b = 1; b <= 8; b++) bytes += 16 * static_cast<int64_t>(b) * nbc[b - 1] * nbr;
    matrix.blocks.assign(static_cast<size_t>(bytes), 0);
    matrix.metas.reserve(static_cast<size_t>(2 * total * nbr));
    uint8_t block_codes[128];
    int64_t block_byte = 0, first_column = 0;
    for (int b = 1; b <= 8; b++) {
        for (int64_t h = 0; h < nbr; h++) {
            for (int64_t k = 0; k < nbc[b - 1]; k++) {
                const int64_t q = first_column + k;
                for (int r = 0; r < 16; r++) {
                    for (int c = 0; c < 8; c++) block_codes[8 * r + c] = codes[(16 * h + r) * k_columns + 8 * q + c];
                }
                pack_weight_block(b, block_codes, matrix.blocks.data() + block_byte);
                block_byte += 16 * b;
                matrix.metas.push_back(scale_words[2 * (h * total + q)]);
                matrix.metas.push_back(scale_words[2 * (h * total + q) + 1]);
            }
        }
        first_column += nbc[b - 1];
    }
    return matrix;
}

// The value of a scale word, in double: (-1)^s * m * 2^(e - 35).
inline double scale_word_double(uint16_t word) {
    const double magnitude = std::ldexp(static_cast<double>(word & 0x3FF), ((word >> 10) & 31) - 35);
    return (word >> 15) != 0 ? -magnitude : magnitude;
}

// Walks the blocks of the stored matrix in stored order: visit(h, q, bits,
// intercept word, slope word, codes[128]) for block row h and block column q
// (numbered across the matrix, widths ascending).
template <typename Visit>
void for_each_stored_block(const quantised_matrix_t &matrix, Visit visit) {
    int64_t block_byte = 0, meta = 0, first_column = 0;
    uint8_t codes[128];
    for (int b = 1; b <= 8; b++) {
        for (int64_t h = 0; h < matrix.nbr; h++) {
            for (int64_t k = 0; k < matrix.nbc[b - 1]; k++) {
                read_weight_block(b, matrix.blocks.data() + block_byte, codes);
                visit(h, first_column + k, b, matrix.metas[meta], matrix.metas[meta + 1], codes);
                block_byte += 16 * b;
                meta += 2;
            }
        }
        first_column += matrix.nbc[b - 1];
    }
}

// The dense matrix the stored one stands for, in double: element
// [j * K + indices[p]] is the weight of output row j at permuted column p.
inline std::vector<double> dequantise_stored_matrix(const quantised_matrix_t &matrix) {
    const int64_t k_columns = matrix.columns();
    std::vector<double> dense(static_cast<size_t>(matrix.rows() * k_columns), 0.0);
    for_each_stored_block(matrix, [&](int64_t h, int64_t q, int, uint16_t a_word, uint16_t b_word, const uint8_t *codes) {
        const double intercept = scale_word_double(a_word), slope = scale_word_double(b_word);
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 8; c++)
                dense[static_cast<size_t>((16 * h + r) * k_columns + matrix.indices[8 * q + c])] =
                    intercept + slope * codes[8 * r + c];
    });
    return dense;
}
