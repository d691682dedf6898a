// Quantiser of float weight matrices into the stored block format: blocks of
// 16 output rows x 8 input columns, each with an intercept and a slope
// (two scale words) and 128 codes of one bit width, weight = intercept +
// slope * code.
//
// - One width for the whole matrix: every block is fitted on its own.
// - Mixed widths: the input columns are sorted by sensitivity and grouped
//   eight at a time into block columns; every block column is quantised at
//   every allowed width, and the widths are then chosen to minimise the
//   total error under a budget of average bits per weight (a greedy
//   marginal-gain allocation: each step widens the block column whose error
//   falls most per added bit).
//
// The error of a weight counts with the importance of its input column
// (for example the square of the norm weight that scales that input), so
// columns whose inputs are large get the finer steps. Everything is
// deterministic: one input gives the same bytes on every build.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/weight_blocks.h"

// The nearest scale word of a value: (-1)^s * m * 2^(e - 35), 10-bit
// mantissa m without an implicit one, exponent e in 0..31. The smallest
// exponent whose mantissa fits keeps the most precision; values beyond the
// largest word saturate at it.
inline uint16_t encode_scale_word(double value) {
    const uint16_t sign = value < 0 ? 0x8000 : 0;
    const double magnitude = std::fabs(value);
    if (!(magnitude > 0)) return 0;
    for (int e = 0; e < 32; e++) {
        const double mantissa = std::nearbyint(std::ldexp(magnitude, 35 - e));
        if (mantissa <= 1023) return (uint16_t)(sign | (e << 10) | (int)mantissa);
    }
    return (uint16_t)(sign | (31 << 10) | 1023);
}

// Runs body(i) for every i < count on all the processor's cores (items
// handed out one at a time as threads come free). Each item must write only
// its own outputs, so the result does not depend on the thread count.
inline void quantise_parallel_for(int64_t count, const std::function<void(int64_t)> &body) {
    const int64_t cores = std::max<int64_t>(1, (int64_t)std::thread::hardware_concurrency());
    const int64_t threads = std::min(cores, count);
    if (threads <= 1) {
        for (int64_t i = 0; i < count; i++) body(i);
        return;
    }
    std::atomic<int64_t> next(0);
    auto work = [&] {
        for (int64_t i = next++; i < count; i = next++) body(i);
    };
    std::vector<std::thread> pool;
    for (int64_t t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (std::thread &thread : pool) thread.join();
}

// One block fitted at one width.
struct quantised_block_t {
    uint16_t intercept = 0, slope = 0;  // scale words
    uint8_t codes[128] = {};            // code 8r + c: row r, column c
    double error = 0;                   // sum of importance * squared error
};

// Fits a block: w[8r + c] is the weight of row r, column c; importance[c]
// weighs the squared error of column c. Tries a few clipped ranges, each
// followed by least-squares refits of intercept and slope to the codes, and
// keeps the fit with the least error after the words are rounded. `quick`
// tries the full range and one clipped range only (for error estimates).
inline quantised_block_t quantise_block(const float w[128], const double importance[8], int bits,
                                        bool quick = false) {
    const int top = (1 << bits) - 1;
    double lo = w[0], hi = w[0];
    for (int i = 1; i < 128; i++) {
        lo = std::min(lo, (double)w[i]);
        hi = std::max(hi, (double)w[i]);
    }
    quantised_block_t best;
    best.error = INFINITY;
    auto evaluate = [&](uint16_t a_word, uint16_t s_word, quantised_block_t *out) {
        const double a = scale_word_double(a_word), s = scale_word_double(s_word);
        out->intercept = a_word;
        out->slope = s_word;
        out->error = 0;
        for (int i = 0; i < 128; i++) {
            double q = s > 0 ? std::nearbyint((w[i] - a) / s) : 0;
            q = std::min(std::max(q, 0.0), (double)top);
            out->codes[i] = (uint8_t)q;
            const double d = w[i] - (a + s * q);
            out->error += importance[i & 7] * d * d;
        }
    };
    static const double shrink[] = {1.0, 0.97, 0.93, 0.88, 0.82, 0.75};
    const double middle = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
    quantised_block_t trial;
    for (double f : shrink) {
        if (quick && f != 1.0 && f != 0.88) continue;
        const double a0 = middle - f * half, s0 = 2 * f * half / top;
        evaluate(encode_scale_word(a0), encode_scale_word(s0), &trial);
        for (int refit = 0; refit < 2; refit++) {
            // Least squares of w ~ a + s * code over the current codes.
            double n = 0, sq = 0, sqq = 0, sw = 0, sqw = 0;
            for (int i = 0; i < 128; i++) {
                const double v = importance[i & 7], q = trial.codes[i];
                n += v;
                sq += v * q;
                sqq += v * q * q;
                sw += v * w[i];
                sqw += v * q * w[i];
            }
            const double det = n * sqq - sq * sq;
            if (!(det > 0)) break;
            const double s = (n * sqw - sq * sw) / det;
            if (!(s > 0)) break;
            const uint16_t s_word = encode_scale_word(s);
            // The intercept that fits best with the rounded slope.
            const double a = (sw - scale_word_double(s_word) * sq) / n;
            quantised_block_t refitted;
            evaluate(encode_scale_word(a), s_word, &refitted);
            if (!(refitted.error < trial.error)) break;
            trial = refitted;
        }
        if (trial.error < best.error) best = trial;
    }
    return best;
}

// A float matrix to quantise: rows x cols, row-major; importance per input
// column (empty: all 1).
struct float_matrix_view_t {
    const float *values = nullptr;
    int64_t rows = 0, cols = 0;
    std::vector<double> importance;
};

inline double column_importance(const float_matrix_view_t &m, int64_t column) {
    return m.importance.empty() ? 1.0 : m.importance[(size_t)column];
}

// Quantises the block column made of input columns `columns` (8 of them)
// at `bits`; writes codes (rows x 8, row-major) and 2 words per block row.
inline double quantise_block_column(const float_matrix_view_t &m, const int64_t columns[8], int bits,
                                    uint8_t *codes, uint16_t *words, bool quick = false) {
    double importance[8], error = 0;
    for (int c = 0; c < 8; c++) importance[c] = column_importance(m, columns[c]);
    float w[128];
    for (int64_t h = 0; h < m.rows / 16; h++) {
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 8; c++) w[8 * r + c] = m.values[(16 * h + r) * m.cols + columns[c]];
        const quantised_block_t block = quantise_block(w, importance, bits, quick);
        if (codes)
            for (int r = 0; r < 16; r++) memcpy(codes + (16 * h + r) * 8, block.codes + 8 * r, 8);
        if (words) {
            words[2 * h] = block.intercept;
            words[2 * h + 1] = block.slope;
        }
        error += block.error;
    }
    return error;
}

// Result of a quantisation: the stored matrix and its total error.
struct quantise_result_t {
    quantised_matrix_t matrix;
    double error = 0;  // sum of importance * squared error
};

// Builds the stored matrix from per-block-column choices: order[p] is the
// input column at permuted position p (block column g = positions 8g..8g+7),
// width[g] the width of block column g. Block columns are placed by width
// ascending (ties keep their order), as the stored format requires.
inline quantise_result_t quantise_with_widths(const float_matrix_view_t &m, const std::vector<int64_t> &order,
                                              const std::vector<int> &width) {
    const int64_t groups = m.cols / 8, nbr = m.rows / 16;
    std::vector<int64_t> placed(groups);
    for (int64_t g = 0; g < groups; g++) placed[g] = g;
    std::stable_sort(placed.begin(), placed.end(), [&](int64_t a, int64_t b) { return width[a] < width[b]; });
    int32_t nbc[8] = {};
    for (int64_t g = 0; g < groups; g++) nbc[width[g] - 1]++;
    std::vector<uint8_t> codes((size_t)(m.rows * m.cols));
    std::vector<uint16_t> words((size_t)(2 * nbr * groups));
    std::vector<int32_t> indices((size_t)m.cols);
    // Block columns on all cores, each into its own place; the errors are
    // added in block-column order afterwards.
    std::vector<double> errors((size_t)groups);
    quantise_parallel_for(groups, [&](int64_t q) {
        const int64_t g = placed[q];
        const int64_t *columns = order.data() + 8 * g;
        std::vector<uint8_t> column_codes((size_t)(m.rows * 8));
        std::vector<uint16_t> column_words((size_t)(2 * nbr));
        errors[q] = quantise_block_column(m, columns, width[g], column_codes.data(), column_words.data());
        for (int c = 0; c < 8; c++) indices[8 * q + c] = (int32_t)columns[c];
        for (int64_t j = 0; j < m.rows; j++) memcpy(&codes[j * m.cols + 8 * q], &column_codes[j * 8], 8);
        for (int64_t h = 0; h < nbr; h++) {
            words[2 * (h * groups + q)] = column_words[2 * h];
            words[2 * (h * groups + q) + 1] = column_words[2 * h + 1];
        }
    });
    quantise_result_t result;
    for (int64_t q = 0; q < groups; q++) result.error += errors[q];
    result.matrix = write_quantised_matrix((int32_t)nbr, nbc, codes, words, indices);
    return result;
}

// One width for every block, identity column order. rows must be a
// multiple of 16 and cols of 8.
inline quantise_result_t quantise_uniform(const float_matrix_view_t &m, int bits) {
    std::vector<int64_t> order((size_t)m.cols);
    for (int64_t j = 0; j < m.cols; j++) order[j] = j;
    return quantise_with_widths(m, order, std::vector<int>((size_t)(m.cols / 8), bits));
}

// Mixed widths from `min_bits` to `max_bits` with an average code width of
// at most `budget_bits` per weight (scale words not counted).
inline quantise_result_t quantise_mixed(const float_matrix_view_t &m, double budget_bits, int min_bits,
                                        int max_bits) {
    const int64_t groups = m.cols / 8;
    // Sensitivity of a column: its importance times the energy of its
    // weights. Sorting by it puts columns of like sensitivity together, so a
    // wide block column spends its bits on columns that need them.
    // Each column's energy is summed over the rows in ascending order; the
    // columns are split in ranges of 64 over the cores and walked row by
    // row, so the matrix is read in order.
    std::vector<double> sensitivity((size_t)m.cols, 0.0);
    quantise_parallel_for((m.cols + 63) / 64, [&](int64_t range) {
        const int64_t first = 64 * range, end = std::min(m.cols, first + 64);
        double energy[64] = {};
        for (int64_t i = 0; i < m.rows; i++) {
            const float *row = m.values + i * m.cols;
            for (int64_t j = first; j < end; j++) energy[j - first] += (double)row[j] * row[j];
        }
        for (int64_t j = first; j < end; j++) sensitivity[j] = column_importance(m, j) * energy[j - first];
    });
    std::vector<int64_t> order((size_t)m.cols);
    for (int64_t j = 0; j < m.cols; j++) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return sensitivity[a] > sensitivity[b]; });
    // error[g][b - min_bits]: the error block column g adds at width b
    // (estimated with the quick fit; the chosen widths get the full one).
    const int choices = max_bits - min_bits + 1;
    std::vector<double> error((size_t)(groups * choices));
    quantise_parallel_for(groups, [&](int64_t g) {
        for (int b = min_bits; b <= max_bits; b++)
            error[g * choices + b - min_bits] =
                quantise_block_column(m, order.data() + 8 * g, b, nullptr, nullptr, true);
    });
    // Greedy allocation: every block column starts at min_bits; each step
    // adds one bit to the column with the largest error reduction.
    std::vector<int> width((size_t)groups, min_bits);
    int64_t spare = (int64_t)std::floor(budget_bits * groups + 1e-9) - (int64_t)min_bits * groups;
    while (spare > 0) {
        int64_t pick = -1;
        double gain = 0;
        for (int64_t g = 0; g < groups; g++) {
            if (width[g] >= max_bits) continue;
            const double* e = &error[g * choices + width[g] - min_bits];
            if (pick < 0 || e[0] - e[1] > gain) {
                pick = g;
                gain = e[0] - e[1];
            }
        }
        if (pick < 0) break;
        width[pick]++;
        spare--;
    }
    return quantise_with_widths(m, order, width);
}
