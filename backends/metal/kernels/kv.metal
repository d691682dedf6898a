// The key-value cache: quantised appends into the ring, and attention of one
// new query over the visible ring slots in three kernels (scores, softmax,
// values).
#include <metal_stdlib>
using namespace metal;

// Rows of `n` new positions per head, quantised as intercept + slope * code.
// A row whose slot a later new row takes again is skipped (the later wins).
template <typename code_t>
static void kv_append(int num_kv_heads, int n, int head_dimension, device const float *xf, device code_t *xq,
                      device float *intercept, device float *slope, int window_length, int position, float top,
                      uint2 p) {
    const int h = (int)p.x, j = (int)p.y;
    if (h >= num_kv_heads || j >= n || j + window_length < n) return;
    device const float *x = xf + ((long)j * num_kv_heads + h) * head_dimension;
    const long r = (long)h * window_length + (position + j) % window_length;
    device code_t *codes = xq + r * head_dimension;
    float lo = x[0], hi = x[0];
    for (int k = 1; k < head_dimension; k++) {
        lo = fmin(lo, x[k]);
        hi = fmax(hi, x[k]);
    }
    const float step = (hi - lo) / top;
    slope[r] = step;
    intercept[r] = lo;
    for (int k = 0; k < head_dimension; k++) {
        float code = 0.0f;
        if (step != 0.0f) {
            const float t = (x[k] - lo) / step;
            if (t > 0.0f) code = round(fmin(t, top));
        }
        codes[k] = (code_t)code;
    }
}

kernel void kv_append_u8_kernel(constant int &num_kv_heads [[buffer(0)]], constant int &n [[buffer(1)]],
                                constant int &head_dimension [[buffer(2)]], device const float *xf [[buffer(3)]],
                                device uchar *xq [[buffer(4)]], device float *intercept [[buffer(5)]],
                                device float *slope [[buffer(6)]], constant int &window_length [[buffer(7)]],
                                constant int &position [[buffer(8)]], uint2 p [[thread_position_in_grid]]) {
    kv_append<uchar>(num_kv_heads, n, head_dimension, xf, xq, intercept, slope, window_length, position, 255.0f, p);
}

kernel void kv_append_u16_kernel(constant int &num_kv_heads [[buffer(0)]], constant int &n [[buffer(1)]],
                                 constant int &head_dimension [[buffer(2)]], device const float *xf [[buffer(3)]],
                                 device ushort *xq [[buffer(4)]], device float *intercept [[buffer(5)]],
                                 device float *slope [[buffer(6)]], constant int &window_length [[buffer(7)]],
                                 constant int &position [[buffer(8)]], uint2 p [[thread_position_in_grid]]) {
    kv_append<ushort>(num_kv_heads, n, head_dimension, xf, xq, intercept, slope, window_length, position, 65535.0f,
                      p);
}

// The general row quantiser: grid (inner_count, outer_count); input row
// (i, j) goes to output row i row_stride + row_start + j with its (slope,
// intercept) pair.
kernel void quantize_rows_u8_kernel(constant int &row_stride [[buffer(0)]], constant int &row_start [[buffer(1)]],
                                    constant int &outer_count [[buffer(2)]], constant int &inner_count [[buffer(3)]],
                                    constant int &n [[buffer(4)]], device uchar *codes [[buffer(5)]],
                                    device float *params [[buffer(6)]], device const float *input [[buffer(7)]],
                                    uint2 p [[thread_position_in_grid]]) {
    const int j = (int)p.x, i = (int)p.y;
    if (j >= inner_count || i >= outer_count) return;
    device const float *x = input + ((long)i * inner_count + j) * n;
    const long r = (long)i * row_stride + row_start + j;
    device uchar *row = codes + r * n;
    float lo = x[0], hi = x[0];
    for (int k = 1; k < n; k++) {
        lo = fmin(lo, x[k]);
        hi = fmax(hi, x[k]);
    }
    const float step = (hi - lo) / 255.0f;
    params[2 * r] = step;
    params[2 * r + 1] = lo;
    for (int k = 0; k < n; k++) {
        float code = 0.0f;
        if (step != 0.0f) {
            const float t = (x[k] - lo) / step;
            if (t > 0.0f) code = round(fmin(t, 255.0f));
        }
        row[k] = (uchar)code;
    }
}

// Ring slot of the t-th visible position (oldest first): `first` slots from
// `start`, then from slot 0.
static int ring_slot(int t, int start, int first) { return t < first ? start + t : t - first; }

// Threadgroup (W), groups (num_heads, visible): one SIMD group per score.
template <typename code_t>
static void kv_scores(device const float *query, device const code_t *keys, device const float *key_intercepts,
                      device const float *key_slopes, int n, int d, int head_dimension, int num_heads,
                      int num_kv_heads, int window_length, int start, float scale, int first,
                      int visible, device float *scores, uint2 group, uint lane, uint width) {
    const int q = (int)group.x, t = (int)group.y;
    const long r = (long)(q / (num_heads / num_kv_heads)) * window_length + ring_slot(t, start, first);
    device const float *query_row = query + ((long)q * n + d) * head_dimension;
    device const code_t *key = keys + r * head_dimension;
    const float key_slope = key_slopes[r], key_intercept = key_intercepts[r];
    float sum = 0.0f;
    for (int m = (int)lane; m < head_dimension; m += (int)width) {
        sum = sum + ((float)key[m] * key_slope + key_intercept) * query_row[m];
    }
    sum = simd_sum(sum);
    if (lane == 0) scores[(long)q * visible + t] = scale * sum;
}

kernel void attention_kv_u8_scores_kernel(
    device const float *query [[buffer(0)]], device const uchar *keys [[buffer(1)]],
    device const float *key_intercepts [[buffer(2)]], device const float *key_slopes [[buffer(3)]],
    constant int &n [[buffer(4)]], constant int &d [[buffer(5)]], constant int &head_dimension [[buffer(6)]],
    constant int &num_heads [[buffer(7)]], constant int &num_kv_heads [[buffer(8)]],
    constant int &window_length [[buffer(9)]], constant int &start [[buffer(10)]], constant int &end [[buffer(11)]],
    constant float &scale [[buffer(12)]], constant int &first [[buffer(13)]], constant int &second [[buffer(14)]],
    constant int &visible [[buffer(15)]], device float *scores [[buffer(16)]],
    uint2 group [[threadgroup_position_in_grid]], uint lane [[thread_index_in_simdgroup]],
    uint width [[threads_per_simdgroup]]) {
    kv_scores<uchar>(query, keys, key_intercepts, key_slopes, n, d, head_dimension, num_heads, num_kv_heads,
                     window_length, start, scale, first, visible, scores, group, lane, width);
}

kernel void attention_kv_u16_scores_kernel(
    device const float *query [[buffer(0)]], device const ushort *keys [[buffer(1)]],
    device const float *key_intercepts [[buffer(2)]], device const float *key_slopes [[buffer(3)]],
    constant int &n [[buffer(4)]], constant int &d [[buffer(5)]], constant int &head_dimension [[buffer(6)]],
    constant int &num_heads [[buffer(7)]], constant int &num_kv_heads [[buffer(8)]],
    constant int &window_length [[buffer(9)]], constant int &start [[buffer(10)]], constant int &end [[buffer(11)]],
    constant float &scale [[buffer(12)]], constant int &first [[buffer(13)]], constant int &second [[buffer(14)]],
    constant int &visible [[buffer(15)]], device float *scores [[buffer(16)]],
    uint2 group [[threadgroup_position_in_grid]], uint lane [[thread_index_in_simdgroup]],
    uint width [[threads_per_simdgroup]]) {
    kv_scores<ushort>(query, keys, key_intercepts, key_slopes, n, d, head_dimension, num_heads, num_kv_heads,
                      window_length, start, scale, first, visible, scores, group, lane, width);
}

// One threadgroup per head over its `visible` scores (rows of `visible`
// floats). The scores already carry the scale: it is applied once, by the
// scores kernel. Partial results meet in threadgroup memory and thread 0
// combines them in order.
kernel void attention_kv_softmax_kernel(device float *scores [[buffer(0)]], constant float &scale [[buffer(1)]],
                                        constant int &visible [[buffer(2)]],
                                        threadgroup float *shared [[threadgroup(0)]],
                                        uint q [[threadgroup_position_in_grid]],
                                        uint tid [[thread_index_in_threadgroup]],
                                        uint size [[threads_per_threadgroup]]) {
    device float *row = scores + (long)q * visible;
    float hi = -INFINITY;
    for (int t = (int)tid; t < visible; t += (int)size) hi = fmax(hi, row[t]);
    shared[tid] = hi;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tid == 0) {
        for (uint i = 1; i < size; i++) hi = fmax(hi, shared[i]);
        shared[0] = hi;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    hi = shared[0];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float sum = 0.0f;
    for (int t = (int)tid; t < visible; t += (int)size) {
        const float e = exp(row[t] - hi);
        row[t] = e;
        sum += e;
    }
    shared[tid] = sum;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tid == 0) {
        for (uint i = 1; i < size; i++) sum += shared[i];
        shared[0] = sum;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    const float inverse = 1.0f / shared[0];
    for (int t = (int)tid; t < visible; t += (int)size) row[t] = row[t] * inverse;
}

// Threadgroup (head_dimension), one per head: output element m of query d.
template <typename code_t>
static void kv_values(device const code_t *values, device const float *value_intercepts,
                      device const float *value_slopes, int first, int second, int d, int head_dimension,
                      int num_heads, int num_kv_heads, int window_length, int start, device const float *scores,
                      device float *output, uint q, uint m) {
    const int visible = first + second;
    device const float *probabilities = scores + (long)q * visible;
    const long base = (long)(q / (num_heads / num_kv_heads)) * window_length;
    float sum = 0.0f;
    for (int t = 0; t < visible; t++) {
        const long r = base + ring_slot(t, start, first);
        sum = sum + ((float)values[r * head_dimension + m] * value_slopes[r] + value_intercepts[r]) * probabilities[t];
    }
    output[((long)d * num_heads + q) * head_dimension + m] = sum;
}

kernel void attention_kv_u8_values_kernel(
    device const uchar *values [[buffer(0)]], device const float *value_intercepts [[buffer(1)]],
    device const float *value_slopes [[buffer(2)]], constant int &first [[buffer(3)]],
    constant int &second [[buffer(4)]], constant int &d [[buffer(5)]], constant int &head_dimension [[buffer(6)]],
    constant int &num_heads [[buffer(7)]], constant int &num_kv_heads [[buffer(8)]],
    constant int &window_length [[buffer(9)]], constant int &start [[buffer(10)]], constant int &end [[buffer(11)]],
    device const float *scores [[buffer(12)]], device float *output [[buffer(13)]],
    uint q [[threadgroup_position_in_grid]], uint m [[thread_index_in_threadgroup]]) {
    kv_values<uchar>(values, value_intercepts, value_slopes, first, second, d, head_dimension, num_heads,
                     num_kv_heads, window_length, start, scores, output, q, m);
}

kernel void attention_kv_u16_values_kernel(
    device const ushort *values [[buffer(0)]], device const float *value_intercepts [[buffer(1)]],
    device const float *value_slopes [[buffer(2)]], constant int &first [[buffer(3)]],
    constant int &second [[buffer(4)]], constant int &d [[buffer(5)]], constant int &head_dimension [[buffer(6)]],
    constant int &num_heads [[buffer(7)]], constant int &num_kv_heads [[buffer(8)]],
    constant int &window_length [[buffer(9)]], constant int &start [[buffer(10)]], constant int &end [[buffer(11)]],
    device const float *scores [[buffer(12)]], device float *output [[buffer(13)]],
    uint q [[threadgroup_position_in_grid]], uint m [[thread_index_in_threadgroup]]) {
    kv_values<ushort>(values, value_intercepts, value_slopes, first, second, d, head_dimension, num_heads,
                      num_kv_heads, window_length, start, scores, output, q, m);
}
