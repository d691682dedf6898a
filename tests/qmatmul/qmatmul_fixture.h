// Shared fixture of the quantised-product tests: a deterministic generator
// of stored matrices, CPU contexts with a chosen thread count and level,
// buffers, and two scalar oracles written from the stored format alone.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "qmatmul/qmatmul.h"
#include "tests/core/ops/op_test_buffers.h"  // make_buffer, read_buffer
#include "support/weight_blocks.h"

// isa_flags masks that force each level on this machine.
inline int32_t isa_mask_for_level(int32_t isa_block) {
    switch (isa_block) {
        case QMATMUL_ISA_AVX512F: return ISA_AVX512F | ISA_AVX2 | ISA_AVX | ISA_SSE4_1;
        case QMATMUL_ISA_AVX2: return ISA_AVX2 | ISA_AVX | ISA_SSE4_1;
        case QMATMUL_ISA_AVX: return ISA_AVX | ISA_SSE4_1;
        case QMATMUL_ISA_SSE41: return ISA_SSE4_1;
        default: return 0;
    }
}

// A CPU context of `threads` threads forced to `isa_block` (null, with a
// skip reason, when the machine lacks the level).
struct cpu_context_t {
    device_context_t *context = nullptr;
    cpu_device_t *dev = nullptr;
    cpu_context_t(int threads, int32_t isa_block) {
        // Directly rather than through a device string: tests use more
        // threads than this machine has processors.
        EXPECT_EQ(cpu_device_create(threads, &dev), KR_STATUS_SUCCESS);
        EXPECT_EQ(device_context_create(BACKEND_CPU, dev, &context), KR_STATUS_SUCCESS);
        const int32_t mask = isa_mask_for_level(isa_block);
        if ((dev->isa_flags & mask) != mask) {
            device_context_destroy(context);
            context = nullptr;
            dev = nullptr;
            return;
        }
        dev->isa_flags &= mask;
    }
    ~cpu_context_t() { device_context_destroy(context); }
    cpu_context_t(const cpu_context_t &) = delete;
    cpu_context_t &operator=(const cpu_context_t &) = delete;
};

// Scale words that cover the sign, exponent 0, exponent 31 and typical
// magnitudes (slopes around 2^-6, intercepts around -2^-3).
inline uint16_t random_scale_word(std::mt19937 &rng, bool slope) {
    const uint32_t pick = rng() % 16;
    const uint16_t mantissa = static_cast<uint16_t>(rng() % 1024);
    const uint16_t sign = (rng() & 1) ? 0x8000 : 0;
    if (pick == 0) return static_cast<uint16_t>(sign | mantissa);                // exponent 0
    if (pick == 1) return static_cast<uint16_t>(sign | (31 << 10) | mantissa);   // exponent 31
    if (pick == 2) return sign;                                                   // +-0
    const int exponent = slope ? 19 + static_cast<int>(rng() % 4) : 22 + static_cast<int>(rng() % 4);
    return static_cast<uint16_t>(sign | (exponent << 10) | mantissa);
}

// A random stored matrix: random codes, scale words and (if `permute`) a
// random permutation of the input columns, identity otherwise.
inline quantised_matrix_t random_matrix(uint32_t seed, int32_t nbr, const std::vector<int32_t> &nbc8, bool permute) {
    std::mt19937 rng(seed);
    int32_t nbc[8];
    for (int b = 0; b < 8; b++) nbc[b] = nbc8[b];
    quantised_matrix_t shape;
    shape.nbr = nbr;
    memcpy(shape.nbc, nbc, sizeof(nbc));
    const int64_t m = shape.rows(), k = shape.columns(), total = shape.block_columns();
    std::vector<uint8_t> codes(static_cast<size_t>(m * k));
    for (int64_t j = 0; j < m; j++) {
        for (int64_t p = 0; p < k; p++) {
            const int bits = shape.block_column_width(p / 8);
            codes[j * k + p] = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
        }
    }
    std::vector<uint16_t> scales(static_cast<size_t>(2 * total * nbr));
    for (size_t i = 0; i < scales.size(); i++) scales[i] = random_scale_word(rng, (i & 1) != 0);
    std::vector<int32_t> indices(static_cast<size_t>(k));
    for (int64_t p = 0; p < k; p++) indices[p] = static_cast<int32_t>(p);
    if (permute) std::shuffle(indices.begin(), indices.end(), rng);
    return write_quantised_matrix(nbr, nbc, codes, scales, indices);
}

// The op 52 record of a piece of `matrix` (width 0: the whole matrix).
inline repack_args_t repack_record(buffer_t *blocks, const quantised_matrix_t &matrix, int32_t width = 0,
                                   int32_t first_row = 0, int32_t row_count = 0) {
    repack_args_t args = {};
    args.blocks = blocks;
    args.nbr = matrix.nbr;
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    args.width = width;
    args.first_row = first_row;
    args.row_count = row_count;
    return args;
}

inline std::vector<float> random_inputs(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::vector<float> x(count);
    for (float &v : x) v = uniform(rng);
    return x;
}

// The float model of the one-row product, in the stated order: per block,
// dot = 0 + c0*x0 + ... + c7*x7, S = x0 + ... + x7, a = (B*dot + A*S) + a,
// widths ascending, block columns ascending. y has M entries.
// `start` (M entries, or null for zeros) is what the outputs hold before.
inline std::vector<float> oracle_one_row(const quantised_matrix_t &matrix, const float *x,
                                         const float *start = nullptr) {
    const int64_t m = matrix.rows();
    std::vector<float> y(static_cast<size_t>(m), 0.0f);
    if (start != nullptr) y.assign(start, start + m);
    for_each_stored_block(matrix, [&](int64_t h, int64_t q, int, uint16_t a_word, uint16_t b_word, const uint8_t *codes) {
        const float intercept = static_cast<float>(scale_word_double(a_word));
        const float slope = static_cast<float>(scale_word_double(b_word));
        float xs[8];
        for (int c = 0; c < 8; c++) xs[c] = x[matrix.indices[8 * q + c]];
        float s = xs[0];
        for (int c = 1; c < 8; c++) s = s + xs[c];
        for (int r = 0; r < 16; r++) {
            float dot = 0.0f;
            for (int c = 0; c < 8; c++) dot = dot + static_cast<float>(codes[8 * r + c]) * xs[c];
            float &out = y[static_cast<size_t>(16 * h + r)];
            const float term = slope * dot + intercept * s;
            out = term + out;
        }
    });
    return y;
}

// The exact product in double, and sum |w * x| per output (for tolerances).
inline void oracle_double(const quantised_matrix_t &matrix, const float *x, std::vector<double> *y,
                          std::vector<double> *magnitude) {
    const int64_t m = matrix.rows();
    y->assign(static_cast<size_t>(m), 0.0);
    magnitude->assign(static_cast<size_t>(m), 0.0);
    for_each_stored_block(matrix, [&](int64_t h, int64_t q, int, uint16_t a_word, uint16_t b_word, const uint8_t *codes) {
        const double intercept = scale_word_double(a_word), slope = scale_word_double(b_word);
        for (int r = 0; r < 16; r++) {
            for (int c = 0; c < 8; c++) {
                const double w = intercept + slope * codes[8 * r + c];
                const double v = w * x[matrix.indices[8 * q + c]];
                (*y)[static_cast<size_t>(16 * h + r)] += v;
                (*magnitude)[static_cast<size_t>(16 * h + r)] += fabs(v) + fabs(intercept * x[matrix.indices[8 * q + c]]);
            }
        }
    });
}

// Equal as the product defines it: the same float, +0 == -0, NaN == NaN.
inline bool same_result(float a, float b) { return a == b || (isnan(a) && isnan(b)); }

// A matrix's buffers on a context, in the stored layout.
struct matrix_buffers_t {
    device_context_t *context;
    buffer_t *indices, *metas, *blocks;
    matrix_buffers_t(device_context_t *c, const quantised_matrix_t &matrix) : context(c) {
        indices = make_buffer(c, matrix.indices);
        metas = make_buffer(c, matrix.metas);
        blocks = make_buffer(c, matrix.blocks);
    }
    ~matrix_buffers_t() {
        memory_ops.buffer_free[context->backend_kind](context->backend, blocks);
        memory_ops.buffer_free[context->backend_kind](context->backend, metas);
        memory_ops.buffer_free[context->backend_kind](context->backend, indices);
    }
    matrix_buffers_t(const matrix_buffers_t &) = delete;
    matrix_buffers_t &operator=(const matrix_buffers_t &) = delete;
};

// The shapes the product tests walk: every width alone, mixed widths with
// gaps, all eight widths, one block and many.
struct matrix_shape_t {
    const char *name;
    int32_t nbr;
    std::vector<int32_t> nbc;
};
inline std::vector<matrix_shape_t> product_shapes() {
    std::vector<matrix_shape_t> shapes;
    static const char *const width_names[8] = {"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"};
    for (int b = 0; b < 8; b++) {
        std::vector<int32_t> nbc(8, 0);
        nbc[b] = 5;  // not a multiple of 4: the group sums' one-by-one tail
        shapes.push_back({width_names[b], 3, nbc});
    }
    shapes.push_back({"one block", 1, {0, 0, 0, 1, 0, 0, 0, 0}});
    shapes.push_back({"all widths", 3, {1, 2, 3, 4, 1, 2, 3, 1}});
    shapes.push_back({"gaps", 20, {0, 3, 0, 0, 6, 0, 1, 0}});
    // More block columns than the one-row members sum at once on their stack.
    shapes.push_back({"many columns", 1, {QMATMUL_MATVEC_SUMS_CHUNK + 3, 0, 0, 0, 0, 0, 0, 2}});
    return shapes;
}
