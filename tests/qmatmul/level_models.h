// Scalar models of the fused instruction-set levels of the quantised
// product, written from the stored format alone: each model performs, per
// output, the operations of its level in the level's order, with fmaf
// exactly where the level fuses. Built with -ffp-contract=off like the
// library, so nothing else is fused. `fused` false gives the same model
// with every fmaf written as a rounded product and a rounded sum; tests use
// it to prove that their inputs tell the two apart.
#pragma once

#include <math.h>
#include <stdint.h>

#include <vector>

#include "qmatmul_fixture.h"

// The group sum x0 + x1 + ... + x7, left to right.
inline float model_group_sum(const float xs[8]) {
    float s = xs[0];
    for (int c = 1; c < 8; c++) s = s + xs[c];
    return s;
}

inline float model_fma(float a, float b, float c, bool fused) { return fused ? fmaf(a, b, c) : a * b + c; }

// Float-path block term of one row: dot = c0*x0, dot = fma(c_k, x_k, dot);
// acc + fma(dot, B, A*S).
inline float model_float_block(const uint8_t row_codes[8], const float xs[8], float intercept, float slope, float sum,
                               float acc, bool fused) {
    float dot = static_cast<float>(row_codes[0]) * xs[0];
    for (int c = 1; c < 8; c++) dot = model_fma(static_cast<float>(row_codes[c]), xs[c], dot, fused);
    const float offset = intercept * sum;
    return acc + model_fma(dot, slope, offset, fused);
}

// The activation quantiser of the integer path: fminf and fmaxf chains
// left to right, scale = (max - min) / 255 as a division, code = low 8 bits
// of lroundf((x - min) / scale), 0 when that quotient is not finite.
struct model_group_t {
    uint8_t codes[8];
    float min, scale, sum;
};
inline model_group_t model_quantize(const float xs[8]) {
    model_group_t group;
    float low = xs[0], high = xs[0];
    for (int c = 1; c < 8; c++) {
        low = fminf(low, xs[c]);
        high = fmaxf(high, xs[c]);
    }
    group.min = low;
    group.scale = (high - low) / 255.0f;
    group.sum = model_group_sum(xs);
    for (int c = 0; c < 8; c++) {
        const float quotient = (xs[c] - low) / group.scale;
        group.codes[c] = isfinite(quotient) ? static_cast<uint8_t>(lroundf(quotient) & 0xFF) : 0;
    }
    return group;
}

// AVX2 integer-path block term of one row: Z and C exact,
// F = fma(C, m*B, Z*(B*s)), acc + (F + A*S).
inline float model_int_block(const uint8_t row_codes[8], const model_group_t &group, float intercept, float slope,
                             float acc, bool fused) {
    int32_t z = 0, c_sum = 0;
    for (int c = 0; c < 8; c++) {
        z += row_codes[c] * group.codes[c];
        c_sum += row_codes[c];
    }
    const float fz = slope * group.scale, fc = group.min * slope, fa = intercept * group.sum;
    const float f = model_fma(static_cast<float>(c_sum), fc, static_cast<float>(z) * fz, fused);
    return acc + (f + fa);
}

// One input row (x: K floats, unpermuted) at `isa_block`, starting from
// `start` (M floats, null for zeros): regions by width ascending, block
// columns ascending, as the level's kernels add them.
inline std::vector<float> model_level_row(int32_t isa_block, const quantised_matrix_t &matrix, const float *x,
                                          const float *start, bool fused = true) {
    const int64_t m = matrix.rows();
    std::vector<float> y(static_cast<size_t>(m), 0.0f);
    if (start != nullptr) y.assign(start, start + m);
    for_each_stored_block(matrix, [&](int64_t h, int64_t q, int bits, uint16_t a_word, uint16_t b_word, const uint8_t *codes) {
        const float intercept = static_cast<float>(scale_word_double(a_word));
        const float slope = static_cast<float>(scale_word_double(b_word));
        float xs[8];
        for (int c = 0; c < 8; c++) xs[c] = x[matrix.indices[8 * q + c]];
        const float sum = model_group_sum(xs);
        for (int r = 0; r < 16; r++) {
            float &out = y[static_cast<size_t>(16 * h + r)];
            switch (isa_block) {
                case QMATMUL_ISA_AVX512F:
                    out = model_float_block(codes + 8 * r, xs, intercept, slope, sum, out, fused);
                    break;
                case QMATMUL_ISA_AVX2:
                    out = bits <= 4 ? model_int_block(codes + 8 * r, model_quantize(xs), intercept, slope, out, fused)
                                    : model_float_block(codes + 8 * r, xs, intercept, slope, sum, out, fused);
                    break;
                default:
                    ADD_FAILURE() << "no model for isa_block " << isa_block;
                    return;
            }
        }
    });
    return y;
}
