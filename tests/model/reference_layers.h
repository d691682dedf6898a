// A double-precision reference of the transformer layers, written from their
// mathematical definitions with plain loops over vectors (no engine code):
// RMS norm, layer norm, rotary embedding (interleaved and split-half pairs,
// partial rotation, per-pair factors, magnitude), gated and plain MLPs,
// causal attention with grouped-query heads and a sliding window over a
// history of every key and value, masked attention over explicit ranges, and
// the decoder block.
//
// The engine stores keys and values as 8- or 16-bit codes with a minimum
// and a step per head and position; the reference can apply the same row
// quantisation to its history (`kv_bits`), so a comparison isolates the
// engine's arithmetic from the cache's deliberate rounding.
//
// Layouts: activations are [rows][features] row-major; a matrix is
// [rows = outputs][cols = inputs]; per-head tensors are [rows][heads][D].
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace reference {

using vec = std::vector<double>;

struct matrix {
    int64_t rows = 0;  // outputs
    int64_t cols = 0;  // inputs
    vec w;             // [rows][cols]
};

// y[i][r] = sum_c x[i][c] * w[r][c] (+ bias[r] when given).
inline vec matmul(const matrix &m, const vec &x, int64_t n, const vec *bias = nullptr) {
    vec y(static_cast<size_t>(n * m.rows), 0.0);
    for (int64_t i = 0; i < n; i++) {
        for (int64_t r = 0; r < m.rows; r++) {
            double sum = bias != nullptr ? (*bias)[r] : 0.0;
            for (int64_t c = 0; c < m.cols; c++) sum += x[i * m.cols + c] * m.w[r * m.cols + c];
            y[i * m.rows + r] = sum;
        }
    }
    return y;
}

// Sum over inputs of |x| * |w| for each output, the scale of its rounding
// error when the product is computed in float.
inline vec matmul_magnitude(const matrix &m, const vec &x, int64_t n) {
    matrix a = m;
    for (double &v : a.w) v = std::fabs(v);
    vec ax = x;
    for (double &v : ax) v = std::fabs(v);
    return matmul(a, ax, n);
}

// ---- Norms -----------------------------------------------------------------------

// Each row of dim values: x / sqrt(mean(x^2) + eps) * scale, where scale is
// the stored weight, or 1 + the stored weight with `unit_offset`.
inline vec rms_norm(const vec &x, int64_t rows, int64_t dim, const vec &weight, double eps, bool unit_offset) {
    vec y(x.size());
    for (int64_t i = 0; i < rows; i++) {
        double squares = 0.0;
        for (int64_t j = 0; j < dim; j++) squares += x[i * dim + j] * x[i * dim + j];
        const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(dim) + eps);
        for (int64_t j = 0; j < dim; j++) {
            const double scale = unit_offset ? 1.0 + weight[j] : weight[j];
            y[i * dim + j] = x[i * dim + j] * inverse * scale;
        }
    }
    return y;
}

// Normalises the dim values x[(o * dim + t) * inner + k], t < dim, of every
// (o, k): zero mean, unit variance, then * weight[t] + bias[t]. With inner
// = 1 this is the per-row layer norm.
inline vec layer_norm(const vec &x, int64_t outer, int64_t dim, int64_t inner, const vec &weight, const vec &bias,
                      double eps) {
    vec y(x.size());
    for (int64_t o = 0; o < outer; o++) {
        for (int64_t k = 0; k < inner; k++) {
            auto at = [&](int64_t t) { return (o * dim + t) * inner + k; };
            double mean = 0.0;
            for (int64_t t = 0; t < dim; t++) mean += x[at(t)];
            mean /= static_cast<double>(dim);
            double variance = 0.0;
            for (int64_t t = 0; t < dim; t++) variance += (x[at(t)] - mean) * (x[at(t)] - mean);
            variance /= static_cast<double>(dim);
            const double inverse = 1.0 / std::sqrt(variance + eps);
            for (int64_t t = 0; t < dim; t++) y[at(t)] = (x[at(t)] - mean) * inverse * weight[t] + bias[t];
        }
    }
    return y;
}

// ---- Activations and MLPs ----------------------------------------------------------

enum { GELU_ERF = 1, GELU_TANH = 2, SILU = 3 };

// Kinds outside 1..3 are the identity.
inline double activation(int kind, double x) {
    switch (kind) {
        case GELU_ERF: return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        case GELU_TANH: return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
        case SILU: return x / (1.0 + std::exp(-x));
        default: return x;
    }
}

struct gated_mlp {
    int kind = SILU;
    matrix gate, down, up;  // gate, up: [inner][dim]; down: [dim][inner]
};

// down(act(gate x) * up x).
inline vec gated_mlp_forward(const gated_mlp &mlp, const vec &x, int64_t n) {
    vec g = matmul(mlp.gate, x, n);
    const vec u = matmul(mlp.up, x, n);
    for (size_t i = 0; i < g.size(); i++) g[i] = activation(mlp.kind, g[i]) * u[i];
    return matmul(mlp.down, g, n);
}

struct plain_mlp {
    int kind = GELU_TANH;
    matrix up, down;
};

// down(act(up x)).
inline vec plain_mlp_forward(const plain_mlp &mlp, const vec &x, int64_t n) {
    vec h = matmul(mlp.up, x, n);
    for (double &v : h) v = activation(mlp.kind, v);
    return matmul(mlp.down, h, n);
}

// ---- Rotary embedding -------------------------------------------------------------

struct rope {
    int64_t head_dim = 0;
    int64_t rotary_dims = 0;    // leading features rotated (even)
    double base = 10000.0;
    bool interleaved = true;    // pairs (2i, 2i+1); else (i, i + rotary_dims / 2)
    vec factors;                // per pair, empty = all 1
    double magnitude = 1.0;     // scales cos and sin
};

// The (cos, sin) of pair p at position s, both times the magnitude.
inline std::pair<double, double> rope_entry(const rope &r, int64_t s, int64_t p) {
    const double factor = r.factors.empty() ? 1.0 : r.factors[p];
    const double angle =
        static_cast<double>(s) / (std::pow(r.base, 2.0 * static_cast<double>(p) / r.rotary_dims) * factor);
    return {r.magnitude * std::cos(angle), r.magnitude * std::sin(angle)};
}

// Rotates rows x[j][h][:] in place, row j at position first + j.
inline void apply_rope(const rope &r, vec &x, int64_t rows, int64_t heads, int64_t first) {
    const int64_t pairs = r.rotary_dims / 2;
    for (int64_t j = 0; j < rows; j++) {
        for (int64_t h = 0; h < heads; h++) {
            double *head = &x[(j * heads + h) * r.head_dim];
            for (int64_t p = 0; p < pairs; p++) {
                const auto [c, s] = rope_entry(r, first + j, p);
                const int64_t a = r.interleaved ? 2 * p : p;
                const int64_t b = r.interleaved ? 2 * p + 1 : p + pairs;
                const double x0 = head[a], x1 = head[b];
                head[a] = c * x0 - s * x1;
                head[b] = s * x0 + c * x1;
            }
        }
    }
}

// ---- Attention ----------------------------------------------------------------------

struct attention {
    int64_t heads = 0;     // H
    int64_t kv_heads = 0;  // K, divides H
    int64_t head_dim = 0;  // D
    matrix wq, wk, wv, wo;
    vec q_norm, k_norm;    // stored weights over D; empty = no Q/K norms
    bool norm_unit_offset = false;
    double eps = 1e-6;
};

// Rounds each row of `length` values the way the cache stores it: minimum
// lo, step (max - lo) / (2^bits - 1), value lo + step * round((x - lo) / step).
inline void quantise_rows(vec &x, int64_t rows, int64_t length, int bits) {
    const double levels = static_cast<double>((1 << bits) - 1);
    for (int64_t i = 0; i < rows; i++) {
        double *row = &x[i * length];
        const double lo = *std::min_element(row, row + length), hi = *std::max_element(row, row + length);
        const double step = (hi - lo) / levels;
        if (!(step > 0.0)) {
            for (int64_t k = 0; k < length; k++) row[k] = lo;
            continue;
        }
        for (int64_t k = 0; k < length; k++) row[k] = lo + step * std::nearbyint((row[k] - lo) / step);
    }
}

// Every key and value a causal layer has seen, by absolute position:
// [positions][K][D], after the norms and the rotation, and the code step of
// each stored row ([positions][K]; 0 when the rows are kept exact).
struct kv_history {
    vec keys, values;
    vec key_steps, value_steps;
};

// Softmax attention of one query over keys `first .. last` of one head
// (key p at keys[p * stride]); writes D outputs and returns the softmax
// weights.
inline vec attend_range(const double *query, const double *keys, const double *values, int64_t first, int64_t last,
                        int64_t stride, int64_t head_dim, double *out) {
    vec weights;
    double largest = -INFINITY;
    for (int64_t p = first; p <= last; p++) {
        double dot = 0.0;
        for (int64_t d = 0; d < head_dim; d++) dot += query[d] * keys[p * stride + d];
        weights.push_back(dot / std::sqrt(static_cast<double>(head_dim)));
        largest = std::max(largest, weights.back());
    }
    double total = 0.0;
    for (double &w : weights) total += (w = std::exp(w - largest));
    for (double &w : weights) w /= total;
    for (int64_t d = 0; d < head_dim; d++) out[d] = 0.0;
    for (int64_t p = first; p <= last; p++) {
        for (int64_t d = 0; d < head_dim; d++) out[d] += weights[p - first] * values[p * stride + d];
    }
    return weights;
}

// Q, K, V of n input rows with the Q/K norms and the rotation applied (the
// rows at positions first .. first + n - 1).
inline void project(const attention &a, const rope &r, const vec &x, int64_t n, int64_t first, vec *q, vec *k,
                    vec *v) {
    *q = matmul(a.wq, x, n);
    *k = matmul(a.wk, x, n);
    *v = matmul(a.wv, x, n);
    if (!a.q_norm.empty()) {
        *q = rms_norm(*q, n * a.heads, a.head_dim, a.q_norm, a.eps, a.norm_unit_offset);
        *k = rms_norm(*k, n * a.kv_heads, a.head_dim, a.k_norm, a.eps, a.norm_unit_offset);
    }
    apply_rope(r, *q, n, a.heads, first);
    apply_rope(r, *k, n, a.kv_heads, first);
}

// The code step (max - min) / (2^bits - 1) of each row.
inline vec row_steps(const vec &x, int64_t rows, int64_t length, int bits) {
    vec steps(static_cast<size_t>(rows), 0.0);
    if (bits <= 0) return steps;
    for (int64_t i = 0; i < rows; i++) {
        const double *row = &x[i * length];
        steps[i] = (*std::max_element(row, row + length) - *std::min_element(row, row + length)) /
                   static_cast<double>((1 << bits) - 1);
    }
    return steps;
}

// Relative rounding error allowed per element of the float32 projections,
// norms and rotations of a layer with inputs of width `dim` (a sum of dim
// products, a norm over head_dim values, a rotation: well under
// 16 * (dim + head_dim) roundings of 2^-24 each).
inline double float_error(int64_t dim, int64_t head_dim) {
    return 16.0 * static_cast<double>(dim + head_dim + 16) * std::ldexp(1.0, -24);
}

inline double max_abs(const vec &x) {
    double m = 0.0;
    for (double v : x) m = std::max(m, std::fabs(v));
    return m;
}

// Causal attention of n new rows at positions position .. position + n - 1:
// appends their keys and values to `history` (which must hold exactly
// `position` positions), then query p attends to positions
// max(0, p + 1 - window) .. p. window <= 0 means unlimited.
//
// kv_bits 8 or 16 describes the engine's cache codes. Without `bound` the
// stored rows are rounded the way the cache rounds them. With `bound` they
// stay exact and `bound` receives, per output element, a bound on the
// engine's deviation: each cached element is off by at most half its row's
// step, each float32 projection by float_error of the largest element; a
// score moves by at most ds = sum |q| dk + sum |k| dq over sqrt(D), an
// output by the value error plus 2 ds e^(2 ds) times the softmax-weighted
// distance of the values from it; wo carries that through its |weights|.
inline vec attention_causal(const attention &a, const rope &r, kv_history &history, const vec &x, int64_t n,
                            int64_t position, int64_t window, int kv_bits, vec *bound = nullptr) {
    const int64_t H = a.heads, K = a.kv_heads, D = a.head_dim;
    vec q, k, v;
    project(a, r, x, n, position, &q, &k, &v);
    const vec k_steps = row_steps(k, n * K, D, kv_bits), v_steps = row_steps(v, n * K, D, kv_bits);
    if (kv_bits > 0 && bound == nullptr) {
        quantise_rows(k, n * K, D, kv_bits);
        quantise_rows(v, n * K, D, kv_bits);
    }
    history.keys.insert(history.keys.end(), k.begin(), k.end());
    history.values.insert(history.values.end(), v.begin(), v.end());
    history.key_steps.insert(history.key_steps.end(), k_steps.begin(), k_steps.end());
    history.value_steps.insert(history.value_steps.end(), v_steps.begin(), v_steps.end());

    const double relative = float_error(a.wq.cols, D);
    const double dq = relative * max_abs(q), dk_float = relative * max_abs(history.keys),
                 dv_float = relative * max_abs(history.values);
    const int64_t stride = K * D, group = H / K;
    vec out(static_cast<size_t>(n * H * D)), out_error(out.size(), 0.0);
    for (int64_t j = 0; j < n; j++) {
        const int64_t p = position + j;
        const int64_t first = window > 0 ? std::max<int64_t>(0, p + 1 - window) : 0;
        for (int64_t h = 0; h < H; h++) {
            const int64_t g = h / group;
            const double *query = &q[(j * H + h) * D];
            double *o = &out[(j * H + h) * D];
            const vec weights =
                attend_range(query, &history.keys[g * D], &history.values[g * D], first, p, stride, D, o);
            if (bound == nullptr) continue;
            double ds = 0.0;
            for (int64_t t = first; t <= p; t++) {
                const double dk = 0.5 * history.key_steps[t * K + g] + dk_float;
                double s = 0.0;
                for (int64_t d = 0; d < D; d++) s += std::fabs(query[d]) * dk + std::fabs(history.keys[t * stride + g * D + d]) * dq;
                ds = std::max(ds, s / std::sqrt(static_cast<double>(D)));
            }
            const double spread = 2.0 * ds * std::exp(2.0 * ds);
            for (int64_t d = 0; d < D; d++) {
                double e = 0.0;
                for (int64_t t = first; t <= p; t++) {
                    const double value = history.values[t * stride + g * D + d];
                    e += weights[t - first] *
                         (0.5 * history.value_steps[t * K + g] + dv_float + spread * std::fabs(value - o[d]));
                }
                out_error[(j * H + h) * D + d] = e + relative * std::fabs(o[d]);
            }
        }
    }
    if (bound != nullptr) {
        *bound = matmul_magnitude(a.wo, out_error, n);
        const vec magnitude = matmul_magnitude(a.wo, out, n);
        for (size_t i = 0; i < bound->size(); i++) (*bound)[i] += relative * magnitude[i] + 1e-7;
    }
    return matmul(a.wo, out, n);
}

// Attention of batch sequences of seq_len rows, positions from 0 in each;
// row i attends to keys ranges[i].first .. ranges[i].second of its sequence.
inline vec attention_masked(const attention &a, const rope &r, const vec &x, int64_t batch, int64_t seq_len,
                            const std::vector<std::pair<int64_t, int64_t>> &ranges) {
    const int64_t width = a.wq.cols;
    const int64_t stride = a.kv_heads * a.head_dim, group = a.heads / a.kv_heads;
    vec out(static_cast<size_t>(batch * seq_len * a.heads * a.head_dim));
    for (int64_t b = 0; b < batch; b++) {
        const vec xs(x.begin() + b * seq_len * width, x.begin() + (b + 1) * seq_len * width);
        vec q, k, v;
        project(a, r, xs, seq_len, 0, &q, &k, &v);
        for (int64_t i = 0; i < seq_len; i++) {
            for (int64_t h = 0; h < a.heads; h++) {
                const int64_t g = h / group;
                attend_range(&q[(i * a.heads + h) * a.head_dim], &k[g * a.head_dim], &v[g * a.head_dim],
                             ranges[i].first, ranges[i].second, stride, a.head_dim,
                             &out[((b * seq_len + i) * a.heads + h) * a.head_dim]);
            }
        }
    }
    return matmul(a.wo, out, batch * seq_len);
}

// The inclusive ranges {max(0, i - window), min(i + window, n - 1)}.
inline std::vector<std::pair<int64_t, int64_t>> window_ranges(int64_t n, int64_t window) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t i = 0; i < n; i++) ranges.emplace_back(std::max<int64_t>(0, i - window), std::min(i + window, n - 1));
    return ranges;
}

// ---- Decoder block ------------------------------------------------------------------

struct decoder_block {
    int64_t dim = 0;
    double eps = 1e-6;
    bool sandwich = false;       // post norms present; pre norms and Q/K norms use 1 + w
    bool bidirectional = false;  // masked path with half width `window`
    int64_t window = 0;          // masked path: half width; causal path: the cache window (<= 0 unlimited)
    vec attention_norm, post_attention_norm, mlp_norm, post_mlp_norm;  // stored weights
    attention attn;              // its norm_unit_offset must equal `sandwich`
    gated_mlp mlp;
};

// h = x + [post](attention(norm x)); x' = h + [post](mlp(norm h)), in place
// on n rows of x.
inline void decoder_block_forward(const decoder_block &b, const rope &r, kv_history &history, vec &x, int64_t n,
                                  int64_t position, int kv_bits) {
    vec a = rms_norm(x, n, b.dim, b.attention_norm, b.eps, b.sandwich);
    a = b.bidirectional ? attention_masked(b.attn, r, a, 1, n, window_ranges(n, b.window))
                        : attention_causal(b.attn, r, history, a, n, position, b.window, kv_bits);
    if (b.sandwich) a = rms_norm(a, n, b.dim, b.post_attention_norm, b.eps, true);
    for (size_t i = 0; i < a.size(); i++) a[i] += x[i];
    vec f = gated_mlp_forward(b.mlp, rms_norm(a, n, b.dim, b.mlp_norm, b.eps, b.sandwich), n);
    if (b.sandwich) f = rms_norm(f, n, b.dim, b.post_mlp_norm, b.eps, true);
    for (size_t i = 0; i < a.size(); i++) x[i] = a[i] + f[i];
}

}  // namespace reference
