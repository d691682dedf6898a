// A straightforward double-precision attention for the tests, with an
// error bound for float implementations derived from the sums they form.
#pragma once

#include <math.h>
#include <stdint.h>

#include <vector>

struct attention_problem_t {
    int32_t B, N, K, H, G, D;
    std::vector<float> query;   // [B][N][H][D]
    std::vector<float> keys;    // [B][K][G][D] (dequantised for the u8 ops)
    std::vector<float> values;  // [B][K][G][D]
    std::vector<float> rel_h;   // [B*H*N][key_height], empty without terms
    std::vector<float> rel_w;   // [B*H*N][key_width]
    int32_t key_height = 0, key_width = 0;
    std::vector<int32_t> ranges;  // [N][2], empty without a mask
    // Scores further below the row maximum than this are dropped by the
    // implementation under test (fused attention); 0 for none.
    double dropped_below = 0.0;
};

struct attention_expectation_t {
    std::vector<double> output;     // [B][N][H][D]
    std::vector<double> tolerance;  // per output element
};

inline attention_expectation_t attention_reference(const attention_problem_t &p) {
    attention_expectation_t e;
    const size_t out_count = static_cast<size_t>(p.B) * p.N * p.H * p.D;
    e.output.assign(out_count, 0.0);
    e.tolerance.assign(out_count, 0.0);
    const double scale = 1.0 / sqrt(static_cast<double>(p.D));
    const double unit = ldexp(1.0, -24);
    std::vector<double> scores(p.K), probs(p.K);
    for (int32_t b = 0; b < p.B; b++) {
        for (int32_t h = 0; h < p.H; h++) {
            const int32_t g = h / (p.H / p.G);
            for (int32_t i = 0; i < p.N; i++) {
                const float *q = &p.query[((static_cast<size_t>(b) * p.N + i) * p.H + h) * p.D];
                double score_error = 0.0;
                const size_t row = (static_cast<size_t>(b) * p.H + h) * p.N + i;
                for (int32_t k = 0; k < p.K; k++) {
                    const float *key = &p.keys[((static_cast<size_t>(b) * p.K + k) * p.G + g) * p.D];
                    double sum = 0.0, magnitude = 0.0;
                    for (int32_t m = 0; m < p.D; m++) {
                        sum += static_cast<double>(q[m]) * key[m];
                        magnitude += fabs(static_cast<double>(q[m]) * key[m]);
                    }
                    scores[k] = sum * scale;
                    double error = (p.D + 2) * unit * magnitude * scale;
                    if (!p.rel_h.empty()) {
                        const double bias_h = p.rel_h[row * p.key_height + k / p.key_width];
                        const double bias_w = p.rel_w[row * p.key_width + k % p.key_width];
                        scores[k] += bias_h + bias_w;
                        error += 2 * unit * (fabs(bias_h) + fabs(bias_w) + fabs(scores[k]));
                    }
                    if (!p.ranges.empty() && (k < p.ranges[2 * i] || k > p.ranges[2 * i + 1])) {
                        scores[k] = -INFINITY;
                        error = 0.0;
                    }
                    score_error = fmax(score_error, error);
                }
                double maximum = -INFINITY, sum = 0.0;
                for (int32_t k = 0; k < p.K; k++) maximum = fmax(maximum, scores[k]);
                for (int32_t k = 0; k < p.K; k++) sum += (probs[k] = exp(scores[k] - maximum));
                for (int32_t k = 0; k < p.K; k++) probs[k] /= sum;
                // Weight the implementation may drop: each dropped key below
                // e^-dropped_below of the maximum's weight.
                const double dropped = p.dropped_below > 0.0 ? p.K * exp(-p.dropped_below) : 0.0;
                for (int32_t m = 0; m < p.D; m++) {
                    double value = 0.0, magnitude = 0.0;
                    for (int32_t k = 0; k < p.K; k++) {
                        const double v = p.values[((static_cast<size_t>(b) * p.K + k) * p.G + g) * p.D + m];
                        value += probs[k] * v;
                        magnitude += probs[k] * fabs(v);
                    }
                    double largest = 0.0;
                    for (int32_t k = 0; k < p.K; k++) {
                        largest = fmax(largest, fabs(p.values[((static_cast<size_t>(b) * p.K + k) * p.G + g) * p.D + m]));
                    }
                    const size_t at = ((static_cast<size_t>(b) * p.N + i) * p.H + h) * p.D + m;
                    e.output[at] = value;
                    // Probabilities: relative error 2 * (score error) from the
                    // scores, (K + 8) units from exp, sum and scaling; output:
                    // K more units from its own sum. Twice that as margin.
                    e.tolerance[at] = 2.0 * ((2.0 * score_error + (2.0 * p.K + 16) * unit) * magnitude +
                                             2.0 * dropped * largest) +
                                      1e-37;
                }
            }
        }
    }
    return e;
}
