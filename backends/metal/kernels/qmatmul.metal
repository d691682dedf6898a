// The quantised matrix product y = x W^T and the in-place repack of its
// weight blocks.
//
// A block holds 128 codes of b bits (code 8 r + c: row r, column c) in 16 b
// bytes, read here as 32-bit words (every region and block starts at a
// multiple of 16 bytes). Widths 1, 2, 4 and 8 keep the stored layout: row r
// is the b-byte little-endian word at byte b r, column c at bits b c. The
// repack kernels split widths 3, 5, 6 and 7 into sub-blocks for the binary
// digits of b, largest first (3 = 2 + 1, 5 = 4 + 1, 6 = 4 + 2, 7 = 4 + 2 + 1),
// each laid out like a plain block of its width: a 4-bit sub-block (64
// bytes) holds bits 0-3 of every code, a 2-bit one (32 bytes) the next two,
// a 1-bit one (16 bytes) the top bit. A row of any width is then one word
// per sub-block.
//
// One input row: the permuted input is gathered once, y is cleared, and one
// thread per output and group of 4 block columns adds its partial sum into y
// with an atomic add (the order of those adds is not fixed). Several rows:
// the gathered input is laid out block column by block column, and
// threadgroups of 16 block rows by 32 input rows add into an accumulator of
// n x m floats that the untile kernel copies into y.
#include <metal_stdlib>
using namespace metal;

// A scale word: sign bit 15, exponent bits 10-14, mantissa bits 0-9; value
// (-1)^s m 2^(e - 35), exactly.
static float scale_word(ushort word) {
    const float magnitude = (float)(word & 0x3FF) * as_type<float>((uint)(((word >> 10) & 31) + 92) << 23);
    return (word & 0x8000) != 0 ? -magnitude : magnitude;
}

// Sub-blocks of width B: whether each is present, its first word, and the
// bit of the code its digits go to.
template <int B>
struct split_t {
    static constexpr int four = (B == 5 || B == 6 || B == 7) ? 1 : 0;
    static constexpr int two = (B == 3 || B == 6 || B == 7) ? 1 : 0;
    static constexpr int one = (B == 3 || B == 5 || B == 7) ? 1 : 0;
    static constexpr int two_word = 16 * four;
    static constexpr int one_word = 16 * four + 8 * two;
    static constexpr int two_shift = 4 * four;
    static constexpr int one_shift = 4 * four + 2 * two;
};

// The eight codes of row r of a block in the device layout.
template <int B>
static void row_codes(device const uint *block, int r, thread uint *codes) {
    if (B == 1 || B == 2 || B == 4) {
        const uint word = block[(B * r) / 4] >> (8 * ((B * r) % 4));
        for (int c = 0; c < 8; c++) codes[c] = (word >> (B * c)) & ((1u << B) - 1u);
    } else if (B == 8) {
        const uint low = block[2 * r], high = block[2 * r + 1];
        for (int c = 0; c < 4; c++) {
            codes[c] = (low >> (8 * c)) & 255u;
            codes[c + 4] = (high >> (8 * c)) & 255u;
        }
    } else {
        const uint four = split_t<B>::four ? block[r] : 0u;
        const uint two = split_t<B>::two ? block[split_t<B>::two_word + r / 2] >> (16 * (r % 2)) : 0u;
        const uint one = split_t<B>::one ? block[split_t<B>::one_word + r / 4] >> (8 * (r % 4)) : 0u;
        for (int c = 0; c < 8; c++) {
            uint code = (four >> (4 * c)) & 15u;
            if (!split_t<B>::four) code = 0u;
            code |= ((two >> (2 * c)) & 3u) << split_t<B>::two_shift;
            code |= ((one >> c) & 1u) << split_t<B>::one_shift;
            codes[c] = code;
        }
    }
}

// slope * (codes . x) + intercept * sum(x) over eight inputs, in the host's
// order of operations.
static float block_term(thread const uint *codes, float slope, float intercept, float x0, float x1, float x2,
                        float x3, float x4, float x5, float x6, float x7) {
    const float sum = x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7;
    float dot = 0.0f;
    dot = dot + (float)codes[0] * x0;
    dot = dot + (float)codes[1] * x1;
    dot = dot + (float)codes[2] * x2;
    dot = dot + (float)codes[3] * x3;
    dot = dot + (float)codes[4] * x4;
    dot = dot + (float)codes[5] * x5;
    dot = dot + (float)codes[6] * x6;
    dot = dot + (float)codes[7] * x7;
    return slope * dot + intercept * sum;
}

// Thread (o, g): output o, block columns 4 g .. 4 g + 3 of the width's region.
template <int B>
static void matvec(device const float *x, device const ushort *metas, device const uint *blocks, int count, int nbr,
                   device atomic_float *y, uint2 p) {
    const int o = (int)p.x;
    if (o >= 16 * nbr) return;
    const int h = o / 16, r = o % 16;
    const int first = 4 * (int)p.y, last = min(first + 4, count);
    float partial = 0.0f;
    uint codes[8];
    for (int q = first; q < last; q++) {
        const long entry = (long)h * count + q;
        row_codes<B>(blocks + entry * 4 * B, r, codes);
        device const float *v = x + 8 * (long)q;
        partial = block_term(codes, scale_word(metas[2 * entry + 1]), scale_word(metas[2 * entry]), v[0], v[1], v[2],
                             v[3], v[4], v[5], v[6], v[7]) +
                  partial;
    }
    atomic_fetch_add_explicit(y + o, partial, memory_order_relaxed);
}

// Threadgroup (X, Y): outputs 256 X .. 256 X + 255 and input rows
// 32 Y .. 32 Y + 31. The 32 x 8 inputs of each block column are staged in
// the kernel's threadgroup memory; a threadgroup smaller than 256 threads
// takes its outputs in turns. Each (output, row) is owned by one thread, so its
// accumulator entry acc[o n + row] is added to without atomics.
template <int B>
static void tile(device const float *x, device const ushort *metas, device const uint *blocks, int count, int nbr,
                 int n, device float *acc, threadgroup float *inputs, uint2 group, uint tid, uint size) {
    const int m = 16 * nbr;
    const int row0 = 32 * (int)group.y;
    const int rows = min(32, n - row0);
    uint codes[8];
    for (int base = 0; base < 256; base += (int)size) {
        const int o = 256 * (int)group.x + base + (int)tid;
        const bool active = base + (int)tid < 256 && o < m;
        const int h = o / 16, r = o % 16;
        float a[32];
        for (int i = 0; i < 32; i++) a[i] = 0.0f;
        if (active) {
            for (int i = 0; i < rows; i++) a[i] = acc[(long)o * n + row0 + i];
        }
        for (int q = 0; q < count; q++) {
            threadgroup_barrier(mem_flags::mem_threadgroup);
            for (int e = (int)tid; e < 8 * rows; e += (int)size) inputs[e] = x[((long)q * n + row0) * 8 + e];
            threadgroup_barrier(mem_flags::mem_threadgroup);
            if (!active) continue;
            const long entry = (long)h * count + q;
            row_codes<B>(blocks + entry * 4 * B, r, codes);
            const float slope = scale_word(metas[2 * entry + 1]), intercept = scale_word(metas[2 * entry]);
            for (int i = 0; i < rows; i++) {
                threadgroup const float *v = inputs + 8 * i;
                a[i] = block_term(codes, slope, intercept, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]) + a[i];
            }
        }
        if (active) {
            for (int i = 0; i < rows; i++) acc[(long)o * n + row0 + i] = a[i];
        }
    }
}

// Converts one block of width B from the stored layout (code i at bits B i of
// a little-endian stream) into the sub-block layout, reading all of it
// before writing any of it.
template <int B>
static void repack(device uint *blocks, int offset, int count, int nbr, uint2 p) {
    if ((int)p.x >= nbr || (int)p.y >= count) return;
    device uint *block = blocks + offset / 4 + ((long)p.x * count + p.y) * 4 * B;
    uint words[4 * B + 2];
    for (int i = 0; i < 4 * B; i++) words[i] = block[i];
    words[4 * B] = 0u;
    words[4 * B + 1] = 0u;
    uint four[16], two[16], one[16];
    for (int r = 0; r < 16; r++) {
        // Row r: bits 8 B r .. 8 B r + 8 B - 1 of the stream (at most 56).
        const int bit = 8 * B * r, word = bit / 32, shift = bit % 32;
        const ulong row = ((ulong)words[word] | ((ulong)words[word + 1] << 32)) >> shift |
                          (shift + 8 * B > 64 ? (ulong)words[word + 2] << (64 - shift) : 0ul);
        four[r] = 0u;
        two[r] = 0u;
        one[r] = 0u;
        for (int c = 0; c < 8; c++) {
            const uint code = (uint)(row >> (B * c)) & ((1u << B) - 1u);
            four[r] |= (code & 15u) << (4 * c);
            two[r] |= ((code >> split_t<B>::two_shift) & 3u) << (2 * c);
            one[r] |= ((code >> split_t<B>::one_shift) & 1u) << c;
        }
    }
    if (split_t<B>::four) {
        for (int r = 0; r < 16; r++) block[r] = four[r];
    }
    if (split_t<B>::two) {
        for (int r = 0; r < 16; r += 2) block[split_t<B>::two_word + r / 2] = two[r] | (two[r + 1] << 16);
    }
    if (split_t<B>::one) {
        for (int r = 0; r < 16; r += 4) {
            block[split_t<B>::one_word + r / 4] = one[r] | (one[r + 1] << 8) | (one[r + 2] << 16) | (one[r + 3] << 24);
        }
    }
}

// gathered[i] = x[indices[i]].
kernel void qmatmul_gather_input_kernel(device const float *x [[buffer(0)]], device const int *indices [[buffer(1)]],
                                        constant int &cols [[buffer(2)]], device float *gathered [[buffer(3)]],
                                        uint i [[thread_position_in_grid]]) {
    if ((int)i < cols) gathered[i] = x[indices[i]];
}

// gathered[(bc n + r) 8 + c] = x[r][indices[8 bc + c]]: block column major.
kernel void qmatmul_gather_input_columns_kernel(device const float *x [[buffer(0)]],
                                                device const int *indices [[buffer(1)]], constant int &n [[buffer(2)]],
                                                constant int &cols [[buffer(3)]], device float *gathered [[buffer(4)]],
                                                uint2 p [[thread_position_in_grid]]) {
    const int i = (int)p.x, r = (int)p.y;
    if (i >= cols || r >= n) return;
    gathered[((long)(i / 8) * n + r) * 8 + i % 8] = x[(long)r * cols + indices[i]];
}

// Sixteen floats per thread.
kernel void qmatmul_zero_output_kernel(device float *y [[buffer(0)]], constant int &count [[buffer(1)]],
                                       uint i [[thread_position_in_grid]]) {
    const long first = 16 * (long)i;
    for (long j = first; j < first + 16 && j < count; j++) y[j] = 0.0f;
}

// y[r][o] = acc[o n + r].
kernel void qmatmul_untile_output_kernel(device const float *acc [[buffer(0)]], constant int &n [[buffer(1)]],
                                         constant int &m [[buffer(2)]], device float *y [[buffer(3)]],
                                         uint2 p [[thread_position_in_grid]]) {
    const int o = (int)p.x, r = (int)p.y;
    if (o < m && r < n) y[(long)r * m + o] = acc[(long)o * n + r];
}

// One kernel per width (the name selects the width).

kernel void qmatmul_matvec_b1_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<1>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b2_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<2>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b3_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<3>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b4_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<4>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b5_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<5>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b6_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<6>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b7_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<7>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_matvec_b8_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                     device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                     constant int &nbr [[buffer(4)]], device atomic_float *y [[buffer(5)]],
                                     uint2 p [[thread_position_in_grid]]) {
    matvec<8>(x, metas, blocks, count, nbr, y, p);
}

kernel void qmatmul_tile_b1_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<1>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b2_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<2>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b3_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<3>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b4_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<4>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b5_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<5>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b6_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<6>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b7_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<7>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void qmatmul_tile_b8_kernel(device const float *x [[buffer(0)]], device const ushort *metas [[buffer(1)]],
                                   device const uint *blocks [[buffer(2)]], constant int &count [[buffer(3)]],
                                   constant int &nbr [[buffer(4)]], constant int &n [[buffer(5)]],
                                   device float *acc [[buffer(6)]], uint2 group [[threadgroup_position_in_grid]],
                                   uint tid [[thread_index_in_threadgroup]], uint size [[threads_per_threadgroup]]) {
    threadgroup float inputs[256];
    tile<8>(x, metas, blocks, count, nbr, n, acc, inputs, group, tid, size);
}

kernel void repack_weights_b3_kernel(device uint *blocks [[buffer(0)]], constant int &offset [[buffer(1)]],
                                     constant int &count [[buffer(2)]], constant int &nbr [[buffer(3)]],
                                     uint2 p [[thread_position_in_grid]]) {
    repack<3>(blocks, offset, count, nbr, p);
}

kernel void repack_weights_b5_kernel(device uint *blocks [[buffer(0)]], constant int &offset [[buffer(1)]],
                                     constant int &count [[buffer(2)]], constant int &nbr [[buffer(3)]],
                                     uint2 p [[thread_position_in_grid]]) {
    repack<5>(blocks, offset, count, nbr, p);
}

kernel void repack_weights_b6_kernel(device uint *blocks [[buffer(0)]], constant int &offset [[buffer(1)]],
                                     constant int &count [[buffer(2)]], constant int &nbr [[buffer(3)]],
                                     uint2 p [[thread_position_in_grid]]) {
    repack<6>(blocks, offset, count, nbr, p);
}

kernel void repack_weights_b7_kernel(device uint *blocks [[buffer(0)]], constant int &offset [[buffer(1)]],
                                     constant int &count [[buffer(2)]], constant int &nbr [[buffer(3)]],
                                     uint2 p [[thread_position_in_grid]]) {
    repack<7>(blocks, offset, count, nbr, p);
}
