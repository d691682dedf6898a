// A double-precision reference of the OCR image encoder, written from its
// definition with plain loops over vectors: convolutions, the bicubic
// position resize, windowed attention with decomposed relative positions,
// the neck's channel norms, the query encoder under its mask and the
// projector; then the text side (a decoder block and mixture-of-experts
// blocks) over the image step. The weights are read out of a loaded body's
// buffers; the arithmetic uses only the layers of reference_layers.h and the
// loops below.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "model/attention.h"
#include "model/vision/image_layers.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "model/ocr/ocr_network.h"
#include "model/weights.h"
#include "tests/core/ops/op_test_buffers.h"
#include "tests/model/reference_layers.h"

namespace ocr_reference {

using reference::vec;

// ---- Weights out of the body's buffers ----------------------------------------------------

inline vec device_vector(device_context_t *context, buffer_t *buffer, int64_t n) {
    // Copies n floats from the device buffer and widens them to double; every weight the reference
    // reads goes through here.
    const std::vector<float> v = read_buffer<float>(context, buffer, static_cast<size_t>(n));
    return vec(v.begin(), v.end());
}

inline vec device_matrix_values(device_context_t *context, const weight_matrix_t *matrix) {
    // Read as a dense f32 matrix: rows x cols values in its data buffer, consumed row-major below.
    const device_f32_matrix_t *dense = reinterpret_cast<const device_f32_matrix_t *>(matrix);
    return device_vector(context, dense->data, static_cast<int64_t>(matrix->rows) * matrix->cols);
}

inline reference::matrix device_matrix(device_context_t *context, const weight_matrix_t *matrix) {
    // Keeps the shape with the values, for the reference layers that take a matrix.
    return {matrix->rows, matrix->cols, device_matrix_values(context, matrix)};
}

// y[r] = W x[r] for rows of `cols` values.
inline vec multiply_rows(const vec &x, const vec &w, int64_t rows, int64_t out, int64_t cols) {
    // w holds `out` rows of `cols` weights, so each output is the dot product of one input row
    // with one weight row, which is x times W transposed.
    vec y(static_cast<size_t>(rows * out));
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t o = 0; o < out; o++) {
            double sum = 0;
            for (int64_t c = 0; c < cols; c++) sum += x[r * cols + c] * w[o * cols + c];
            y[r * out + o] = sum;
        }
    }
    return y;
}

// Uniform floats in [-1, 1).
inline std::vector<float> random_inputs(size_t n, std::mt19937 &random) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<float> x(n);
    for (float &value : x) value = static_cast<float>(uniform(random));
    return x;
}

// ---- Resampling ---------------------------------------------------------------------------

// Half-pixel linear resampling of table rows, edges clamped.
inline vec resize_rows(const std::vector<float> &table, int64_t rows, int64_t length, int64_t width) {
    // Sample i sits at scale (i + 0.5) - 0.5 in table rows, which is exactly i when rows equals
    // length, so the table comes back unchanged. From 2 rows to 5, sample 0 lands at -0.3; both
    // neighbours clamp to row 0, and the sample copies row 0.
    vec out(static_cast<size_t>(length * width));
    const double scale = static_cast<double>(rows) / static_cast<double>(length);
    for (int64_t i = 0; i < length; i++) {
        const double s = scale * (static_cast<double>(i) + 0.5) - 0.5;
        const double f = std::floor(s);
        const double t = s - f;
        const int64_t r0 = std::clamp<int64_t>(static_cast<int64_t>(f), 0, rows - 1);
        const int64_t r1 = std::clamp<int64_t>(static_cast<int64_t>(f) + 1, 0, rows - 1);
        for (int64_t j = 0; j < width; j++) {
            // t is the distance past r0, so t = 0 takes row r0 alone.
            out[i * width + j] = table[r1 * width + j] * t + table[r0 * width + j] * (1.0 - t);
        }
    }
    return out;
}

// The cubic convolution kernel with a = -0.75 at distance d.
inline double cubic(double d) {
    // With a = -0.75 the kernel is 1 at 0 and 0 at distances 1 and 2 (at 2: -6 + 15 - 12 + 3 = 0),
    // so on exact grid positions only the centre tap counts.
    const double a = -0.75;
    d = std::fabs(d);
    if (d <= 1.0) return (a + 2.0) * d * d * d - (a + 3.0) * d * d + 1.0;
    if (d < 2.0) return a * d * d * d - 5.0 * a * d * d + 8.0 * a * d - 4.0 * a;
    return 0.0;
}

// An image [in_h][in_w][channels] resized bicubically (half-pixel centres,
// edge samples repeated, weights not renormalised) to [out_h][out_w].
inline vec resize_bicubic(const vec &image, int64_t in_h, int64_t in_w, int64_t out_h, int64_t out_w,
                          int64_t channels) {
    // Taps are accumulated, so the output starts at zero.
    vec out(static_cast<size_t>(out_h * out_w * channels), 0.0);
    for (int64_t i = 0; i < out_h; i++) {
        // The same half-pixel mapping as resize_rows, with four taps from floor - 1 to floor + 2
        // in each direction.
        const double sy = static_cast<double>(in_h) / out_h * (i + 0.5) - 0.5;
        const double fy = std::floor(sy);
        for (int64_t j = 0; j < out_w; j++) {
            const double sx = static_cast<double>(in_w) / out_w * (j + 0.5) - 0.5;
            const double fx = std::floor(sx);
            for (int64_t ty = -1; ty <= 2; ty++) {
                // Clamping repeats the edge row for taps past either border.
                const int64_t y = std::clamp<int64_t>(static_cast<int64_t>(fy) + ty, 0, in_h - 1);
                const double wy = cubic(sy - (fy + ty));
                for (int64_t tx = -1; tx <= 2; tx++) {
                    const int64_t x = std::clamp<int64_t>(static_cast<int64_t>(fx) + tx, 0, in_w - 1);
                    const double w = wy * cubic(sx - (fx + tx));
                    for (int64_t c = 0; c < channels; c++) {
                        out[(i * out_w + j) * channels + c] += w * image[(y * in_w + x) * channels + c];
                    }
                }
            }
        }
    }
    return out;
}

// ---- Window encoder -------------------------------------------------------------------------

// Windowed attention with decomposed relative positions.
inline vec vision_attention(device_context_t *context, const vision_attention_t &at, const vec &x, int64_t windows,
                            int64_t hy, int64_t hx, int64_t dim) {
    // t cells per window. The query heads share kv key-value heads in groups of heads / kv.
    const int64_t t = hy * hx, rows = windows * t, heads = at.heads, kv = at.kv_heads, d = at.head_dim;
    // q is laid out [rows][heads][d], and k and v are laid out [rows][kv][d].
    const vec q = multiply_rows(x, device_matrix_values(context, at.query), rows, heads * d, dim);
    const vec k = multiply_rows(x, device_matrix_values(context, at.key), rows, kv * d, dim);
    const vec v = multiply_rows(x, device_matrix_values(context, at.value), rows, kv * d, dim);
    const std::vector<float> th = read_buffer<float>(context, at.rel_pos_h, at.rel_pos_h_rows * d);
    const std::vector<float> tw = read_buffer<float>(context, at.rel_pos_w, at.rel_pos_w_rows * d);
    // Resized to 2 hy - 1 and 2 hx - 1 rows, one per vertical or horizontal offset; stored tables
    // of that length pass unchanged.
    const vec rh = resize_rows(th, at.rel_pos_h_rows, 2 * hy - 1, d);
    const vec rw = resize_rows(tw, at.rel_pos_w_rows, 2 * hx - 1, d);
    vec a(static_cast<size_t>(rows * heads * d));
    for (int64_t w = 0; w < windows; w++) {
        for (int64_t h = 0; h < heads; h++) {
            // Query head h reads key-value head h / (heads / kv); when heads equals kv, each head
            // reads its own.
            const int64_t g = h / (heads / kv);
            for (int64_t i = 0; i < t; i++) {
                const double *qi = &q[((w * t + i) * heads + h) * d];
                const int64_t y = i / hx, xq = i % hx;
                vec s(static_cast<size_t>(t));
                double top = -INFINITY;
                for (int64_t j = 0; j < t; j++) {
                    const double *kj = &k[((w * t + j) * kv + g) * d];
                    const int64_t ky = j / hx, kx = j % hx;
                    double dot = 0, relh = 0, relw = 0;
                    for (int64_t e = 0; e < d; e++) {
                        dot += qi[e] * kj[e];
                        // y - ky + hy - 1 maps offsets -(hy - 1) .. hy - 1 to rows 0 .. 2 hy - 2;
                        // for hy 3, a query in row 0 with a key in row 2 reads row 0.
                        relh += qi[e] * rh[(y - ky + hy - 1) * d + e];
                        relw += qi[e] * rw[(xq - kx + hx - 1) * d + e];
                    }
                    // Only the content dot product is scaled by 1 / sqrt(d); the two relative
                    // terms are added unscaled.
                    s[j] = dot / std::sqrt(static_cast<double>(d)) + relh + relw;
                    top = std::max(top, s[j]);
                }
                double total = 0;
                // Subtracting the row maximum keeps exp from overflowing; total is the normaliser
                // used next.
                for (double &value : s) total += (value = std::exp(value - top));
                for (int64_t e = 0; e < d; e++) {
                    double sum = 0;
                    for (int64_t j = 0; j < t; j++) sum += s[j] / total * v[((w * t + j) * kv + g) * d + e];
                    a[((w * t + i) * heads + h) * d + e] = sum;
                }
            }
        }
    }
    // The heads' outputs, heads x d per row, projected back to dim.
    return multiply_rows(a, device_matrix_values(context, at.output), rows, dim, heads * d);
}

// One window layer: windows cut from the zero-padded grid (the whole grid
// for a global layer).
inline vec window_layer(device_context_t *context, const ocr_window_layer_t &layer, const vec &x, int64_t count,
                        int64_t h1, int64_t w1, double eps) {
    // A pre-norm residual layer: attention on norm1 of x is added to x, then an MLP on norm2 of
    // that sum is added again.
    const int64_t dim = layer.dim, rows = count * h1 * w1;
    const vec n = reference::layer_norm(x, rows, dim, 1, device_vector(context, layer.norm1->weight, dim),
                                        device_vector(context, layer.norm1->bias, dim), eps);
    vec attended(n.size());
    const int64_t u = layer.window;
    // Window 0 makes one window the size of the whole grid, which is the global layer.
    const int64_t wy = u == 0 ? h1 : u, wx = u == 0 ? w1 : u;
    // Extents are rounded up to whole windows. 4 x 5 with 3 x 3 windows pads to 6 x 6, four
    // windows per image; 3 x 6 needs no padding.
    const int64_t hp = (h1 + wy - 1) / wy * wy, wp = (w1 + wx - 1) / wx * wx;
    for (int64_t c = 0; c < count; c++) {
        for (int64_t by = 0; by < hp / wy; by++) {
            for (int64_t bx = 0; bx < wp / wx; bx++) {
                // Each window starts at zero, so padded cells enter attention as zero vectors
                // after the norm.
                vec window(static_cast<size_t>(wy * wx * dim), 0.0);
                // Gives the cell's offset in the unpadded input and whether it lies inside the
                // real grid; padded cells are skipped both when filling and when writing back.
                auto cell = [&](int64_t y, int64_t xx, int64_t *at) {
                    const int64_t gy = by * wy + y, gx = bx * wx + xx;
                    *at = ((c * h1 + gy) * w1 + gx) * dim;
                    return gy < h1 && gx < w1;
                };
                int64_t at = 0;
                for (int64_t y = 0; y < wy; y++) {
                    for (int64_t xx = 0; xx < wx; xx++) {
                        if (!cell(y, xx, &at)) continue;
                        for (int64_t e = 0; e < dim; e++) window[(y * wx + xx) * dim + e] = n[at + e];
                    }
                }
                // One window of wy x wx cells; its relative tables are resized to this window's
                // extents.
                const vec out = vision_attention(context, *layer.attention, window, 1, wy, wx, dim);
                for (int64_t y = 0; y < wy; y++) {
                    for (int64_t xx = 0; xx < wx; xx++) {
                        if (!cell(y, xx, &at)) continue;
                        for (int64_t e = 0; e < dim; e++) attended[at + e] = out[(y * wx + xx) * dim + e];
                    }
                }
            }
        }
    }
    vec r(x.size());
    // Residual with the un-normalised input; only real cells were written back, so the padding
    // never reaches r.
    for (size_t i = 0; i < r.size(); i++) r[i] = attended[i] + x[i];
    const vec m = reference::layer_norm(r, rows, dim, 1, device_vector(context, layer.norm2->weight, dim),
                                        device_vector(context, layer.norm2->bias, dim), eps);
    // The MLP's inner width is the up matrix's row count.
    const int64_t inner = layer.mlp->up->rows;
    vec h = multiply_rows(m, device_matrix_values(context, layer.mlp->up), rows, inner, dim);
    // The erf form of GELU between the two projections.
    for (double &value : h) value = reference::activation(reference::GELU_ERF, value);
    const vec y = multiply_rows(h, device_matrix_values(context, layer.mlp->down), rows, dim, inner);
    for (size_t i = 0; i < r.size(); i++) r[i] += y[i];
    return r;
}

// A convolution with zero borders over count maps [count][in][a][b]:
// [count][out][oa][ob], plus the bias of each output channel.
inline vec convolution(device_context_t *context, const linear_layer_t &layer, const vec &x, int64_t count,
                       int64_t a, int64_t b, int64_t *oa, int64_t *ob) {
    // The layer's weight is read as a convolution record. Its rows are output channels and its
    // cols input channels, with weights laid out [out][in][kh][kw].
    const conv_matrix_t *kernels = reinterpret_cast<const conv_matrix_t *>(layer.weight);
    const int64_t out = layer.weight->rows, in = layer.weight->cols;
    const int64_t kh = kernels->kernel_height, kw = kernels->kernel_width, s = layer.stride, p = layer.padding;
    const vec w = device_vector(context, kernels->data, out * in * kh * kw);
    // A missing bias adds zero.
    const vec bias = layer.bias != nullptr ? device_vector(context, layer.bias, out) : vec(out, 0.0);
    *oa = (a + 2 * p - kh) / s + 1;
    *ob = (b + 2 * p - kw) / s + 1;
    vec y(static_cast<size_t>(count * out * *oa * *ob));
    for (int64_t c = 0; c < count; c++) {
        for (int64_t o = 0; o < out; o++) {
            for (int64_t i = 0; i < *oa; i++) {
                for (int64_t j = 0; j < *ob; j++) {
                    double sum = bias[o];
                    for (int64_t ch = 0; ch < in; ch++) {
                        for (int64_t u = 0; u < kh; u++) {
                            for (int64_t v = 0; v < kw; v++) {
                                const int64_t yy = i * s + u - p, xx = j * s + v - p;
                                // Taps outside the input are skipped, which is the same as zero
                                // padding.
                                if (yy < 0 || yy >= a || xx < 0 || xx >= b) continue;
                                sum += w[((o * in + ch) * kh + u) * kw + v] * x[((c * in + ch) * a + yy) * b + xx];
                            }
                        }
                    }
                    y[((c * out + o) * *oa + i) * *ob + j] = sum;
                }
            }
        }
    }
    return y;
}

// [count][n][m] -> [count][m][n].
inline vec transpose(const vec &x, int64_t count, int64_t n, int64_t m) {
    vec y(x.size());
    for (int64_t c = 0; c < count; c++) {
        for (int64_t i = 0; i < n; i++) {
            for (int64_t j = 0; j < m; j++) y[(c * m + j) * n + i] = x[(c * n + i) * m + j];
        }
    }
    return y;
}

// The window encoder, neck and downsampler: count images [count][3][a][b]
// to [count][query_dim][oh][ow].
inline vec window_encoder(device_context_t *context, const ocr_window_encoder_t &encoder, const vec &images,
                          int64_t count, int64_t a, int64_t b, int64_t *oh, int64_t *ow) {
    const int64_t dim = encoder.dim;
    int64_t h1 = 0, w1 = 0;
    // The patch embedding gives [count][dim][h1][w1]; the transpose makes one dim-wide row per
    // cell, image after image.
    const vec maps = convolution(context, *encoder.patch_embed, images, count, a, b, &h1, &w1);
    vec x = transpose(maps, count, dim, h1 * w1);
    const int64_t gh = encoder.grid_height, gw = encoder.grid_width;
    vec positions = device_vector(context, encoder.position_table, gh * gw * dim);
    // The stored table is gh x gw. A 16 px input under the 8 x 8 table gives a 4 x 4 grid, so the
    // table is first resized bicubically to 4 x 4.
    if (h1 != gh || w1 != gw) positions = resize_bicubic(positions, gh, gw, h1, w1, dim);
    // positions holds one image's h1 x w1 x dim values, so the modulo adds the same table to each
    // image of the batch.
    for (size_t i = 0; i < x.size(); i++) x[i] += positions[i % positions.size()];
    for (int32_t j = 0; j < encoder.layer_count; j++) {
        // Each layer uses its own norm1 eps.
        x = window_layer(context, *encoder.layers[j], x, count, h1, w1, encoder.layers[j]->norm1->eps);
    }
    // Back to channels-first layout for the convolutions.
    vec y = transpose(x, count, h1 * w1, dim);
    int64_t h = h1, w = w1;
    const ocr_neck_t &neck = *encoder.neck;
    y = convolution(context, *neck.conv1, y, count, h, w, &h, &w);
    // Normalises across the dim1 channels at each of the h x w positions.
    y = reference::layer_norm(y, count, neck.dim1, h * w, device_vector(context, neck.norm1->weight, neck.dim1),
                              device_vector(context, neck.norm1->bias, neck.dim1), neck.norm1->eps);
    y = convolution(context, *neck.conv2, y, count, h, w, &h, &w);
    y = reference::layer_norm(y, count, neck.dim2, h * w, device_vector(context, neck.norm2->weight, neck.dim2),
                              device_vector(context, neck.norm2->bias, neck.dim2), neck.norm2->eps);
    // The two stride-2 convolutions halve each extent, rounding up: 8 -> 4 -> 2 and 5 -> 3 -> 2.
    y = convolution(context, *encoder.downsampler->conv1, y, count, h, w, &h, &w);
    y = convolution(context, *encoder.downsampler->conv2, y, count, h, w, &h, &w);
    *oh = h;
    *ow = w;
    return y;
}

// ---- Layers out of the body's records ---------------------------------------------------

inline reference::attention attention_of(device_context_t *context, const attention_t &at) {
    reference::attention a;
    a.heads = at.num_heads;
    a.kv_heads = at.num_kv_heads;
    a.head_dim = at.head_dim;
    a.wq = device_matrix(context, at.wq);
    a.wk = device_matrix(context, at.wk);
    a.wv = device_matrix(context, at.wv);
    a.wo = device_matrix(context, at.wo);
    return a;
}

inline reference::gated_mlp gated_mlp_of(device_context_t *context, const gated_mlp_t &m) {
    reference::gated_mlp g;
    // Every gated MLP read here uses the SiLU gate.
    g.kind = reference::SILU;
    g.gate = device_matrix(context, m.gate);
    g.down = device_matrix(context, m.down);
    g.up = device_matrix(context, m.up);
    return g;
}

inline vec rms_norm(device_context_t *context, const rms_norm_t &norm, const vec &x, int64_t rows) {
    return reference::rms_norm(x, rows, norm.dim, device_vector(context, norm.weight, norm.dim), norm.eps, false);
}

// Split-half rotation over whole heads.
inline reference::rope rope_of(const rope_t &r) {
    reference::rope rope;
    // Rotates every dimension of a head, pairing halves instead of neighbours.
    rope.head_dim = rope.rotary_dims = r.head_dim;
    rope.base = r.base;
    rope.interleaved = false;
    return rope;
}

// ---- Query encoder ------------------------------------------------------------------------

// The query encoder and the projector: maps [count][query_dim][cells] to
// count x cells rows of the projector's width. Cells see every cell; query
// k sees the cells and the queries 0 .. k; rotary positions 0 .. 2 cells - 1.
inline vec query_encoder(device_context_t *context, const ocr_network_t &body, const vec &maps, int64_t count,
                         int64_t cells) {
    const ocr_query_encoder_t &encoder = *body.query_encoder;
    // Each image's sequence is its cells followed by as many learned queries, 2 cells rows in all.
    const int64_t dim = encoder.dim, sequence = 2 * cells;
    // The first table is used when its row count equals the cell count, and the second otherwise;
    // in the default shape, 4 cells take queries1 and 1 cell takes queries2.
    buffer_t *table = cells == encoder.queries1_rows ? encoder.queries1 : encoder.queries2;
    const vec queries = device_vector(context, table, cells * dim);
    const vec rows = transpose(maps, count, dim, cells);
    vec s;
    for (int64_t c = 0; c < count; c++) {
        // Image c contributes its cells and then the query rows, so images sit one after another
        // in s.
        s.insert(s.end(), rows.begin() + c * cells * dim, rows.begin() + (c + 1) * cells * dim);
        s.insert(s.end(), queries.begin(), queries.end());
    }
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // Cells attend to positions 0 .. cells - 1 only, while query k attends up to itself. With 4
    // cells, cell 2 sees 0..3 and the query at position 5 sees 0..5.
    for (int64_t k = 0; k < sequence; k++) ranges.emplace_back(0, k < cells ? cells - 1 : k);
    const int64_t n = count * sequence;
    for (int32_t l = 0; l < encoder.layer_count; l++) {
        const ocr_query_layer_t &layer = *encoder.layers[l];
        // Pre-norm: masked attention over count sequences of `sequence` rows with a residual, then
        // the gated MLP with a residual.
        vec a = reference::attention_masked(attention_of(context, *layer.attention), rope_of(*layer.rope),
                                            rms_norm(context, *layer.norm1, s, n), count, sequence, ranges);
        for (size_t i = 0; i < a.size(); i++) a[i] += s[i];
        const vec f =
            reference::gated_mlp_forward(gated_mlp_of(context, *layer.mlp), rms_norm(context, *layer.norm2, a, n), n);
        for (size_t i = 0; i < a.size(); i++) s[i] = a[i] + f[i];
    }
    const vec h = rms_norm(context, *encoder.final_norm, s, n);
    vec taken;
    for (int64_t c = 0; c < count; c++) {
        // Keeps only the query half of each sequence, rows cells .. 2 cells - 1, which is cells x
        // dim values per image.
        taken.insert(taken.end(), h.begin() + (c * sequence + cells) * dim, h.begin() + (c + 1) * sequence * dim);
    }
    // Projects count x cells query rows to the projector's output width.
    return reference::matmul(device_matrix(context, body.projector), taken, count * cells);
}

// The whole image encoder: count images [count][3][a][b] to count x T rows
// of hidden_size.
inline vec encode_images(device_context_t *context, const ocr_network_t &body, const vec &images, int64_t count,
                         int64_t a, int64_t b) {
    int64_t oh = 0, ow = 0;
    // maps is [count][query_dim][oh][ow], so oh x ow is the cell count per image.
    const vec maps = window_encoder(context, *body.window_encoder, images, count, a, b, &oh, &ow);
    return query_encoder(context, body, maps, count, oh * ow);
}

// ---- Text side -----------------------------------------------------------------------------

// A mixture-of-experts block in place on n rows at `position`: a softmax
// over all router logits, the top_k largest weights (not renormalised)
// times their experts, plus the shared expert, added to the attention's
// residual.
inline void moe_block(device_context_t *context, const moe_block_t &block, const reference::rope &rope,
                      reference::kv_history &history, vec &x, int64_t n, int64_t position) {
    const int64_t dim = block.dim;
    // Attention on the normed input, causal over the history from `position`, followed by the
    // residual.
    vec r = rms_norm(context, *block.attention_norm, x, n);
    r = reference::attention_causal(attention_of(context, *block.attention), rope, history, r, n, position, 0, 8);
    for (size_t i = 0; i < r.size(); i++) r[i] += x[i];
    const vec f = rms_norm(context, *block.mlp_norm, r, n);
    // One logit per expert, computed on the same normed rows the experts see.
    const vec logits = reference::matmul(device_matrix(context, block.router->matrix), f, n);
    vec out = r;
    // A shared expert, when present, is added to every row with weight 1.
    if (block.shared_expert != nullptr) {
        const vec shared = reference::gated_mlp_forward(gated_mlp_of(context, *block.shared_expert), f, n);
        for (size_t i = 0; i < out.size(); i++) out[i] += shared[i];
    }
    const int64_t experts = block.expert_count;
    for (int64_t i = 0; i < n; i++) {
        vec weights(logits.begin() + i * experts, logits.begin() + (i + 1) * experts);
        const double top = *std::max_element(weights.begin(), weights.end());
        double total = 0.0;
        // Softmax over all experts; total normalises the chosen weights below.
        for (double &w : weights) total += (w = std::exp(w - top));
        std::vector<bool> taken(static_cast<size_t>(experts), false);
        const vec row(f.begin() + i * dim, f.begin() + (i + 1) * dim);
        for (int32_t k = 0; k < block.top_k; k++) {
            int64_t best = -1;
            for (int64_t e = 0; e < experts; e++) {
                // Picks the largest remaining weight. On ties the lowest index wins, since only a
                // strictly larger weight replaces best.
                if (!taken[e] && (best < 0 || weights[e] > weights[best])) best = e;
            }
            taken[best] = true;
            const vec y = reference::gated_mlp_forward(gated_mlp_of(context, *block.experts[best]), row, 1);
            // Each weight is the expert's share of the full softmax, so the chosen weights sum to
            // less than 1 unless top_k covers every expert.
            for (int64_t c = 0; c < dim; c++) out[i * dim + c] += weights[best] / total * y[c];
        }
    }
    // x becomes the block's output.
    x = out;
}

// The text layers over n rows from position 0 (fresh histories) and the
// logits of the last row.
inline vec text_logits(device_context_t *context, const ocr_network_t &body, vec x, int64_t n) {
    const int64_t dim = body.hidden_size;
    // Layer 0 is a dense decoder block, rebuilt in the reference's form from the body's first
    // block.
    const decoder_block_t &first = *body.first_block;
    reference::decoder_block block;
    block.dim = dim;
    block.eps = first.attention_norm->eps;
    block.attention_norm = device_vector(context, first.attention_norm->weight, dim);
    block.mlp_norm = device_vector(context, first.mlp_norm->weight, dim);
    block.attn = attention_of(context, *first.attention);
    block.mlp = gated_mlp_of(context, *first.mlp);
    // One fresh history per text layer, matching a run that starts at position 0.
    std::vector<reference::kv_history> histories(static_cast<size_t>(body.layer_count));
    reference::decoder_block_forward(block, rope_of(*body.first_rope), histories[0], x, n, 0, 8);
    for (int32_t k = 1; k < body.layer_count; k++) {
        // Text layers 1 .. layer_count - 1 are the mixture-of-experts blocks moe_blocks[k - 1],
        // all sharing one rope.
        moe_block(context, *body.moe_blocks[k - 1], rope_of(*body.moe_rope), histories[k], x, n, 0);
    }
    // Only the last row goes through the final norm and the output matrix.
    const vec last(x.end() - dim, x.end());
    return reference::matmul(device_matrix(context, body.output), rms_norm(context, *body.final_norm, last, 1), 1);
}

// The logits of the image step: prompt id 0, the tiles' tokens (tile after
// tile), the global view's tokens, the separator, prompt ids 2 to 5. `view`
// holds the preprocessed global view's planes, `tiles` those of `tile_count`
// tiles of tile_size (none for an untiled image).
inline vec image_step_logits(device_context_t *context, const ocr_network_t &body, const vec &view, const vec &tiles,
                             int64_t tile_count) {
    const ocr_image_params_t &params = *body.image_params;
    const int64_t dim = body.hidden_size;
    // The embedding table is read from host memory as dense f32, dim values per id.
    const host_f32_matrix_t *embedding = reinterpret_cast<const host_f32_matrix_t *>(body.embedding);
    auto embedded = [&](int32_t id) {
        return vec(embedding->data + static_cast<int64_t>(id) * dim, embedding->data + (id + 1) * dim);
    };
    // Index 1 of OCR_PROMPT_IDS is not embedded in this sequence; the image tokens stand between
    // index 0 and the separator.
    vec x = embedded(OCR_PROMPT_IDS[0]);
    if (tile_count > 0) {
        // Tiles are square tile_size images encoded as one batch, their tokens in tile order.
        const vec tokens = encode_images(context, body, tiles, tile_count, params.tile_size, params.tile_size);
        x.insert(x.end(), tokens.begin(), tokens.end());
    }
    // The global view is one image of global_height x global_width.
    const vec tokens = encode_images(context, body, view, 1, params.global_height, params.global_width);
    x.insert(x.end(), tokens.begin(), tokens.end());
    // The separator is a learned row read from the body, not an embedded id.
    const vec separator = device_vector(context, body.separator, dim);
    x.insert(x.end(), separator.begin(), separator.end());
    for (int32_t i = 2; i < OCR_PROMPT_ID_COUNT; i++) {
        const vec row = embedded(OCR_PROMPT_IDS[i]);
        x.insert(x.end(), row.begin(), row.end());
    }
    // Every part appended above is made of whole dim-wide rows, so this is the row count of the
    // step.
    const int64_t n = static_cast<int64_t>(x.size()) / dim;
    return text_logits(context, body, x, n);
}

}  // namespace ocr_reference
