// The weight quantiser: scale-word rounding, block fits, and the one-width
// and mixed-width matrices it builds (read back through the test-side
// block reader, not through the quantiser's own state).
#include "tools/weight_quantiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(WeightQuantiser, ScaleWordsRoundToTheNearestRepresentableValue) {
    struct case_t {
        double value;
        double expected;
    } cases[] = {
        {0.0, 0.0},
        {1.0, 1.0},                       // 512 * 2^-9
        {-0.5, -0.5},
        {63.9375, 63.9375},               // the largest word: 1023 * 2^-4
        {1000.0, 63.9375},                // saturates
        {std::ldexp(1.0, -35), std::ldexp(1.0, -35)},  // the smallest step
        {std::ldexp(1.0, -37), 0.0},      // below half a step
        {0.1, 819 * std::ldexp(1.0, -13)},  // 0.1 * 2^13 = 819.2
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(scale_word_double(encode_scale_word(c.value)), c.expected) << c.value;
    }
    // Relative error at most half a mantissa step of 2^-10 over typical magnitudes.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> exponent(-20, 5);
    for (int i = 0; i < 1000; i++) {
        const double v = std::pow(2.0, exponent(rng)) * ((rng() & 1) ? -1 : 1);
        EXPECT_LE(std::fabs(scale_word_double(encode_scale_word(v)) - v), std::fabs(v) * std::ldexp(1.0, -10)) << v;
    }
}

TEST(WeightQuantiser, BlocksOnTheGridAreExactAndErrorsShrinkWithWidth) {
    const double ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // w = -0.25 + 2^-6 * code with codes 0..15: exact at 4 bits.
    float w[128];
    for (int i = 0; i < 128; i++) w[i] = (float)(-0.25 + std::ldexp(1.0, -6) * ((i * 7) % 16));
    const quantised_block_t exact = quantise_block(w, ones, 4);
    EXPECT_EQ(exact.error, 0.0);
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(scale_word_double(exact.intercept) + scale_word_double(exact.slope) * exact.codes[i], w[i]);
    // A constant block is exact at any width.
    std::fill(w, w + 128, 0.375f);
    EXPECT_EQ(quantise_block(w, ones, 2).error, 0.0);

    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (float &v : w) v = normal(rng);
    double previous = INFINITY;
    for (int bits = 2; bits <= 8; bits++) {
        const quantised_block_t block = quantise_block(w, ones, bits);
        EXPECT_LT(block.error, previous) << bits;
        previous = block.error;
        double check = 0;
        for (int i = 0; i < 128; i++) {
            ASSERT_LT(block.codes[i], 1 << bits);
            const double d = w[i] - (scale_word_double(block.intercept) + scale_word_double(block.slope) * block.codes[i]);
            check += d * d;
        }
        EXPECT_NEAR(block.error, check, 1e-12);
    }
    // 8 bits of a range of about 0.3: steps near 1.2e-3, errors of a few 1e-7 per weight.
    EXPECT_LT(previous / 128, 1e-6);
}

std::vector<float> random_matrix_values(int64_t rows, int64_t cols, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> values((size_t)(rows * cols));
    for (float &v : values) v = normal(rng);
    return values;
}

double squared_error(const std::vector<float> &values, const quantised_matrix_t &matrix,
                     const std::vector<double> &importance) {
    const std::vector<double> dense = dequantise_stored_matrix(matrix);
    double error = 0;
    const int64_t cols = matrix.columns();
    for (size_t i = 0; i < values.size(); i++) {
        const double d = values[i] - dense[i];
        error += (importance.empty() ? 1.0 : importance[i % cols]) * d * d;
    }
    return error;
}

TEST(WeightQuantiser, OneWidthMatrixReadsBackAsItsReportedError) {
    const int64_t rows = 48, cols = 40;
    const std::vector<float> values = random_matrix_values(rows, cols, 5);
    float_matrix_view_t view;
    view.values = values.data();
    view.rows = rows;
    view.cols = cols;
    for (int bits : {2, 4, 8}) {
        SCOPED_TRACE(bits);
        const quantise_result_t q = quantise_uniform(view, bits);
        EXPECT_EQ(q.matrix.nbr, 3);
        for (int b = 1; b <= 8; b++) EXPECT_EQ(q.matrix.nbc[b - 1], b == bits ? 5 : 0);
        for (int64_t p = 0; p < cols; p++) EXPECT_EQ(q.matrix.indices[p], p);
        EXPECT_EQ(q.matrix.blocks.size(), (size_t)(3 * 5 * 16 * bits));
        EXPECT_NEAR(squared_error(values, q.matrix, {}), q.error, 1e-9 * (1 + q.error));
    }
}

// Columns of very different scales: mixed widths at a 4-bit budget must
// spend the bits where the error is, and beat one width of 4 bits.
TEST(WeightQuantiser, MixedWidthsMeetTheBudgetAndBeatOneWidth) {
    const int64_t rows = 32, cols = 128;
    std::vector<float> values = random_matrix_values(rows, cols, 9);
    for (int64_t i = 0; i < rows; i++)
        for (int64_t j = 0; j < cols; j++)
            if (j % 5 == 0) values[i * cols + j] *= 30;  // scattered loud columns
    float_matrix_view_t view;
    view.values = values.data();
    view.rows = rows;
    view.cols = cols;
    view.importance.assign(cols, 1.0);
    view.importance[3] = 50;  // one quiet column that matters a lot

    const quantise_result_t mixed = quantise_mixed(view, 4.0, 2, 8);
    const quantise_result_t uniform = quantise_uniform(view, 4);
    int64_t width_sum = 0, previous_width = 0;
    for (int b = 1; b <= 8; b++) {
        width_sum += (int64_t)b * mixed.matrix.nbc[b - 1];
        if (mixed.matrix.nbc[b - 1] > 0) previous_width = b;
        if (b < 2) {
            EXPECT_EQ(mixed.matrix.nbc[b - 1], 0);
        }
    }
    EXPECT_EQ(mixed.matrix.block_columns(), cols / 8);
    EXPECT_LE(width_sum, 4 * (cols / 8));
    EXPECT_GT(previous_width, 4);  // some block column got more than 4 bits
    std::vector<int32_t> sorted = mixed.matrix.indices;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t p = 0; p < cols; p++) ASSERT_EQ(sorted[p], p);  // a permutation
    EXPECT_NEAR(squared_error(values, mixed.matrix, view.importance), mixed.error, 1e-9 * (1 + mixed.error));
    EXPECT_LT(mixed.error, 0.5 * uniform.error);
}

TEST(WeightQuantiser, SameInputSameBytes) {
    const std::vector<float> values = random_matrix_values(32, 64, 21);
    float_matrix_view_t view;
    view.values = values.data();
    view.rows = 32;
    view.cols = 64;
    const quantise_result_t a = quantise_mixed(view, 3.5, 2, 8), b = quantise_mixed(view, 3.5, 2, 8);
    EXPECT_EQ(a.matrix.blocks, b.matrix.blocks);
    EXPECT_EQ(a.matrix.metas, b.matrix.metas);
    EXPECT_EQ(a.matrix.indices, b.matrix.indices);
}

}  // namespace
