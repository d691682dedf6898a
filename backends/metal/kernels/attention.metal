// Attention building blocks outside the cache: scores, values, the range
// mask and the relative-position terms. One thread per output element; sums
// start at 0 and run in increasing index order.
//
// Layouts: queries and outputs [B][N][H][D], keys and values [B][K][G][D],
// scores [B][H][N][K]; uint8 codes [B][capacity][G][D] with a (slope,
// intercept) pair per position. Query head h reads key-value head h / group.
#include <metal_stdlib>
using namespace metal;

kernel void attention_scores_kernel(constant int &batch_size [[buffer(0)]], constant int &n [[buffer(1)]],
                                    constant int &num_keys [[buffer(2)]], constant int &num_heads [[buffer(3)]],
                                    constant int &num_kv_heads [[buffer(4)]], constant int &group [[buffer(5)]],
                                    constant int &head_dimension [[buffer(6)]], constant float &scale [[buffer(7)]],
                                    device float *output [[buffer(8)]], device const float *query [[buffer(9)]],
                                    device const float *keys [[buffer(10)]], uint2 p [[thread_position_in_grid]]) {
    const long index = p.y;
    if (index >= (long)batch_size * num_heads * n * num_keys) return;
    const long k = index % num_keys, i = index / num_keys % n, h = index / ((long)num_keys * n) % num_heads,
               b = index / ((long)num_keys * n * num_heads);
    device const float *q = query + ((b * n + i) * num_heads + h) * head_dimension;
    device const float *key = keys + ((b * num_keys + k) * num_kv_heads + h / group) * head_dimension;
    float sum = 0.0f;
    for (int m = 0; m < head_dimension; m++) sum = sum + key[m] * q[m];
    output[index] = sum * scale;
}

kernel void attention_scores_u8_kernel(constant int &batch_size [[buffer(0)]], constant int &n [[buffer(1)]],
                                       constant int &num_keys [[buffer(2)]], constant int &capacity [[buffer(3)]],
                                       constant int &num_heads [[buffer(4)]], constant int &num_kv_heads [[buffer(5)]],
                                       constant int &group [[buffer(6)]], constant int &head_dimension [[buffer(7)]],
                                       constant float &scale [[buffer(8)]], device float *output [[buffer(9)]],
                                       device const float *query [[buffer(10)]],
                                       device const uchar *key_codes [[buffer(11)]],
                                       device const float *key_params [[buffer(12)]],
                                       uint2 p [[thread_position_in_grid]]) {
    const long index = p.y;
    if (index >= (long)batch_size * num_heads * n * num_keys) return;
    const long k = index % num_keys, i = index / num_keys % n, h = index / ((long)num_keys * n) % num_heads,
               b = index / ((long)num_keys * n * num_heads);
    device const float *q = query + ((b * n + i) * num_heads + h) * head_dimension;
    const long position = b * capacity + k;
    device const uchar *key = key_codes + (position * num_kv_heads + h / group) * head_dimension;
    const float slope = key_params[2 * position], intercept = key_params[2 * position + 1];
    float sum = 0.0f;
    for (int m = 0; m < head_dimension; m++) sum = sum + ((float)key[m] * slope + intercept) * q[m];
    output[index] = sum * scale;
}

kernel void attention_values_kernel(constant int &batch_size [[buffer(0)]], constant int &n [[buffer(1)]],
                                    constant int &num_keys [[buffer(2)]], constant int &num_heads [[buffer(3)]],
                                    constant int &num_kv_heads [[buffer(4)]], constant int &group [[buffer(5)]],
                                    constant int &head_dimension [[buffer(6)]], device const float *probs [[buffer(7)]],
                                    device float *output [[buffer(8)]], device const float *values [[buffer(9)]],
                                    uint2 p [[thread_position_in_grid]]) {
    const long index = p.y;
    if (index >= (long)batch_size * n * num_heads * head_dimension) return;
    const long m = index % head_dimension, h = index / head_dimension % num_heads,
               i = index / ((long)head_dimension * num_heads) % n, b = index / ((long)head_dimension * num_heads * n);
    device const float *row = probs + ((b * num_heads + h) * n + i) * num_keys;
    float sum = 0.0f;
    for (int k = 0; k < num_keys; k++) {
        sum = sum + row[k] * values[((b * num_keys + k) * num_kv_heads + h / group) * head_dimension + m];
    }
    output[index] = sum;
}

kernel void attention_values_u8_kernel(constant int &batch_size [[buffer(0)]], constant int &n [[buffer(1)]],
                                       constant int &num_keys [[buffer(2)]], constant int &capacity [[buffer(3)]],
                                       constant int &num_heads [[buffer(4)]], constant int &num_kv_heads [[buffer(5)]],
                                       constant int &group [[buffer(6)]], constant int &head_dimension [[buffer(7)]],
                                       device const float *probs [[buffer(8)]], device float *output [[buffer(9)]],
                                       device const uchar *value_codes [[buffer(10)]],
                                       device const float *value_params [[buffer(11)]],
                                       uint2 p [[thread_position_in_grid]]) {
    const long index = p.y;
    if (index >= (long)batch_size * n * num_heads * head_dimension) return;
    const long m = index % head_dimension, h = index / head_dimension % num_heads,
               i = index / ((long)head_dimension * num_heads) % n, b = index / ((long)head_dimension * num_heads * n);
    device const float *row = probs + ((b * num_heads + h) * n + i) * num_keys;
    float sum = 0.0f;
    for (int k = 0; k < num_keys; k++) {
        const long position = b * capacity + k;
        const float code = (float)value_codes[(position * num_kv_heads + h / group) * head_dimension + m];
        sum = sum + (code * value_params[2 * position] + value_params[2 * position + 1]) * row[k];
    }
    output[index] = sum;
}

// Grid (row_length, outer_count x rows): -infinity outside the row's range.
kernel void attention_mask_kernel(constant int &rows [[buffer(0)]], constant int &row_length [[buffer(1)]],
                                  device float *scores [[buffer(2)]], device const int *ranges [[buffer(3)]],
                                  uint2 p [[thread_position_in_grid]]) {
    const int k = (int)p.x, r = (int)(p.y % (uint)rows);
    if (k >= row_length) return;
    if (k < ranges[2 * r] || k > ranges[2 * r + 1]) scores[(long)p.y * row_length + k] = -INFINITY;
}

// Grid (row_length, k_size, q_size): output row i k_size + j copies a
// clamped table row (zeros without a table); 4-byte words.
kernel void rel_pos_gather_kernel(constant int &q_size [[buffer(0)]], constant int &k_size [[buffer(1)]],
                                  constant int &row_length [[buffer(2)]], constant int &table_rows [[buffer(3)]],
                                  device uint *output [[buffer(4)]], device const uint *table [[buffer(5)]],
                                  uint3 p [[thread_position_in_grid]]) {
    const long w = p.x, j = p.y, i = p.z;
    if (w >= row_length || j >= k_size || i >= q_size) return;
    const long a = k_size / q_size > 1 ? k_size / q_size : 1;
    const long c = q_size / k_size > 1 ? q_size / k_size : 1;
    if (table_rows <= 0) {
        // No table row to copy: the row reads as zeros.
        output[(i * k_size + j) * row_length + w] = 0;
        return;
    }
    long t = i * a - j * c + (long)(k_size - 1) * c;
    t = t < 0 ? 0 : (t > table_rows - 1 ? table_rows - 1 : t);
    output[(i * k_size + j) * row_length + w] = table[t * row_length + w];
}

// Grid (key_width, key_height, rows).
kernel void add_rel_pos_bias_kernel(constant int &rows [[buffer(0)]], constant int &key_height [[buffer(1)]],
                                    constant int &key_width [[buffer(2)]], device float *scores [[buffer(3)]],
                                    device const float *rel_h [[buffer(4)]], device const float *rel_w [[buffer(5)]],
                                    uint3 p [[thread_position_in_grid]]) {
    const long kw = p.x, kh = p.y, r = p.z;
    if (kw >= key_width || kh >= key_height || r >= rows) return;
    const long at = (r * key_height + kh) * key_width + kw;
    scores[at] = (rel_h[r * key_height + kh] + rel_w[r * key_width + kw]) + scores[at];
}

// Fused attention without a score matrix: a threadgroup of S SIMD groups
// per block of 32 queries of one head; each SIMD group takes queries
// sg, sg + S, ... of the block and walks the keys with a running maximum
// and sum, its lanes over the head dimension. The 32 output rows of the
// block live in threadgroup memory (head_dimension x 128 bytes).
kernel void attention_fused_kernel(constant int &batch_size [[buffer(0)]], constant int &n [[buffer(1)]],
                                   constant int &num_keys [[buffer(2)]], constant int &num_heads [[buffer(3)]],
                                   constant int &num_kv_heads [[buffer(4)]], constant int &head_dimension [[buffer(5)]],
                                   constant int &simd_groups [[buffer(6)]], device float *output [[buffer(7)]],
                                   device const float *query [[buffer(8)]], device const float *keys [[buffer(9)]],
                                   device const float *values [[buffer(10)]],
                                   threadgroup float *rows [[threadgroup(0)]],
                                   uint3 group [[threadgroup_position_in_grid]],
                                   uint lane [[thread_index_in_simdgroup]], uint sg [[simdgroup_index_in_threadgroup]],
                                   uint width [[threads_per_simdgroup]]) {
    const long h = group.z % num_heads, b = group.z / num_heads;
    const long g = h / (num_heads / num_kv_heads);
    const int first = (int)group.y * 32;
    const float scale = 1.0f / sqrt((float)head_dimension);
    for (int local = (int)sg; local < 32 && first + local < n; local += simd_groups) {
        const long i = first + local;
        device const float *q = query + ((b * n + i) * num_heads + h) * head_dimension;
        threadgroup float *out = rows + (long)local * head_dimension;
        for (int m = (int)lane; m < head_dimension; m += (int)width) out[m] = 0.0f;
        float running_max = -INFINITY, running_sum = 0.0f;
        for (int k = 0; k < num_keys; k++) {
            device const float *key = keys + ((b * num_keys + k) * num_kv_heads + g) * head_dimension;
            device const float *value = values + ((b * num_keys + k) * num_kv_heads + g) * head_dimension;
            float partial = 0.0f;
            for (int m = (int)lane; m < head_dimension; m += (int)width) partial = partial + q[m] * key[m];
            const float score = simd_sum(partial) * scale;
            const float new_max = fmax(running_max, score);
            const float factor = exp(running_max - new_max);
            const float p = exp(score - new_max);
            running_sum = running_sum * factor + p;
            running_max = new_max;
            for (int m = (int)lane; m < head_dimension; m += (int)width) out[m] = out[m] * factor + p * value[m];
        }
        device float *target = output + ((b * n + i) * num_heads + h) * head_dimension;
        for (int m = (int)lane; m < head_dimension; m += (int)width) {
            target[m] = num_keys > 0 ? out[m] / running_sum : 0.0f;
        }
    }
}
