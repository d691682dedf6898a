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
