// Rotary embedding applied in place: threadgroup (W) per (batch, row, head),
// lanes over the pairs. Row j uses table row position + j.
#include <metal_stdlib>
using namespace metal;

static void rope_rotate(device float *x, int batch_size, int n, int num_heads, int head_dimension, int pairs,
                        int first_step, int second_offset, int rope_dimension, int position,
                        device const float *encoding, uint3 group, uint lane, uint width) {
    const long b = group.x, j = group.y, h = group.z;
    device const float *table = encoding + (position + j) * rope_dimension;
    device float *head = x + ((b * n + j) * num_heads + h) * head_dimension;
    for (int q = (int)lane; q < pairs; q += (int)width) {
        const float c = table[2 * q], s = table[2 * q + 1];
        const long i = (long)q * first_step;
        const float a = head[i], bv = head[i + second_offset];
        head[i] = c * a - s * bv;
        head[i + second_offset] = a * s + bv * c;
    }
}

kernel void rope_apply_halves_kernel(device float *x [[buffer(0)]], constant int &batch_size [[buffer(1)]],
                                     constant int &n [[buffer(2)]], constant int &num_heads [[buffer(3)]],
                                     constant int &head_dimension [[buffer(4)]],
                                     constant int &rope_dimension [[buffer(5)]], constant int &position [[buffer(6)]],
                                     device const float *encoding [[buffer(7)]],
                                     uint3 group [[threadgroup_position_in_grid]],
                                     uint lane [[thread_index_in_threadgroup]],
                                     uint3 size [[threads_per_threadgroup]]) {
    rope_rotate(x, batch_size, n, num_heads, head_dimension, rope_dimension / 2, 1, rope_dimension / 2,
                rope_dimension, position, encoding, group, lane, size.x);
}

kernel void rope_apply_interleaved_kernel(device float *x [[buffer(0)]], constant int &batch_size [[buffer(1)]],
                                          constant int &n [[buffer(2)]], constant int &num_heads [[buffer(3)]],
                                          constant int &head_dimension [[buffer(4)]],
                                          constant int &rope_dimension [[buffer(5)]],
                                          constant int &position [[buffer(6)]],
                                          device const float *encoding [[buffer(7)]],
                                          uint3 group [[threadgroup_position_in_grid]],
                                          uint lane [[thread_index_in_threadgroup]],
                                          uint3 size [[threads_per_threadgroup]]) {
    rope_rotate(x, batch_size, n, num_heads, head_dimension, head_dimension / 2, 2, 1, rope_dimension, position,
                encoding, group, lane, size.x);
}

// Grid (dimension / 2, steps): pair p of step s takes its position from
// stream 1 or 2 inside their sections, else from stream 0.
kernel void rope_table_sections_kernel(constant int &section_limit_1 [[buffer(0)]],
                                       constant int &section_limit_2 [[buffer(1)]], constant float &theta [[buffer(2)]],
                                       constant int &steps [[buffer(3)]], constant int &dimension [[buffer(4)]],
                                       device float *encoding [[buffer(5)]], device const int *positions [[buffer(6)]],
                                       uint2 q [[thread_position_in_grid]]) {
    const int p = (int)q.x, s = (int)q.y;
    if (p >= dimension / 2 || s >= steps) return;
    int stream = 0;
    if (p % 3 == 1 && p < section_limit_1) {
        stream = 1;
    } else if (p % 3 == 2 && p < section_limit_2) {
        stream = 2;
    }
    const float frequency = pow(theta, (float)(2 * p) / (float)dimension);
    const float angle = (float)positions[3 * s + stream] / frequency;
    encoding[(long)s * dimension + 2 * p] = cos(angle);
    encoding[(long)s * dimension + 2 * p + 1] = sin(angle);
}

// One threadgroup of one thread per step.
kernel void rope_table_scaled_kernel(device float *encoding [[buffer(0)]], device const float *rope_scales [[buffer(1)]],
                                     constant int &dimension [[buffer(2)]], constant int &steps [[buffer(3)]],
                                     constant float &theta [[buffer(4)]], constant float &rope_scale [[buffer(5)]],
                                     uint s [[threadgroup_position_in_grid]]) {
    if ((int)s >= steps) return;
    for (int i = 0; i < dimension; i += 2) {
        const float f = pow(theta, (float)i / (float)dimension) * rope_scales[i / 2];
        const float angle = (float)s / f;
        encoding[(long)s * dimension + i] = rope_scale * cos(angle);
        encoding[(long)s * dimension + i + 1] = sin(angle) * rope_scale;
    }
}

// Grid (pairs + odd, num_heads, rows): row r of an image in merge blocks
// rotates pair q of every head by its grid row (first quarter) or column;
// an odd head dimension's last element is copied.
kernel void rope_2d_kernel(constant int &rows [[buffer(0)]], constant int &num_heads [[buffer(1)]],
                           constant int &head_dimension [[buffer(2)]], constant float &theta [[buffer(3)]],
                           constant int &merge_size [[buffer(4)]], constant int &merge_rows [[buffer(5)]],
                           constant int &merge_cols [[buffer(6)]], device float *output [[buffer(7)]],
                           device const float *input [[buffer(8)]], uint3 p [[thread_position_in_grid]]) {
    const long q = p.x, h = p.y, r = p.z;
    const long half = head_dimension / 2, quarter = head_dimension / 4;
    if (q > half || h >= num_heads || r >= rows) return;
    const long base = (r * num_heads + h) * head_dimension;
    if (q == half) {
        if (head_dimension % 2 != 0) output[base + head_dimension - 1] = input[base + head_dimension - 1];
        return;
    }
    const long m = merge_size;
    const long cy = m * ((r / (m * m * merge_cols)) % merge_rows) + (r / m) % m;
    const long cx = m * ((r / (m * m)) % merge_cols) + r % m;
    const long index = q < quarter ? q : q - quarter;
    const float inverse = 1.0f / pow(theta, (float)(2 * index) / (float)half);
    const float angle = inverse * (float)(q < quarter ? cy : cx);
    const float s = sin(angle), c = cos(angle);
    const float a = input[base + q], b = input[base + q + half];
    output[base + q] = c * a - s * b;
    output[base + q + half] = s * a + c * b;
}
