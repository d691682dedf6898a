// Repacking of quantised weight blocks of width 3, 5, 6 and 7 from the
// stored layout (one little-endian bit stream, code i at bits b * i) into the
// sub-block layout the product kernels read (qmatmul_layout.cuh). Thread
// (x, y) of a 16 x 16 block rewrites block (block row 16 * X + x, block
// column 16 * Y + y) of the region in place; it reads all of the block
// before writing any of it. A region must be repacked exactly once.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/qmatmul_layout.cuh"

// Word i of a block of `count` 32-bit words, 0 past the end.
template <int COUNT>
__device__ inline uint64_t repack_word(const uint32_t (&words)[COUNT], int i) {
    return i < COUNT ? words[i] : 0u;
}

template <int B>
__device__ void repack_block(uint8_t *block) {
    using split = qmatmul_split_t<B>;
    uint32_t words[4 * B];
#pragma unroll
    for (int i = 0; i < 4 * B; i++) words[i] = reinterpret_cast<const uint32_t *>(block)[i];

    uint32_t four[16];
    uint32_t two[16];
    uint32_t one[16];
#pragma unroll
    for (int r = 0; r < 16; r++) {
        // Row r: bits 8Br .. 8Br + 8B - 1 of the stream (at most 56 bits).
        const int bit = 8 * B * r;
        const int word = bit / 32;
        const int shift = bit % 32;
        uint64_t row = (repack_word(words, word) | (repack_word(words, word + 1) << 32)) >> shift;
        if (shift + 8 * B > 64) row |= repack_word(words, word + 2) << (64 - shift);
        four[r] = 0;
        two[r] = 0;
        one[r] = 0;
#pragma unroll
        for (int c = 0; c < 8; c++) {
            const uint32_t code = static_cast<uint32_t>(row >> (B * c)) & ((1u << B) - 1u);
            if (split::four) four[r] |= (code & 15u) << (4 * c);
            if (split::two) two[r] |= ((code >> split::two_shift) & 3u) << (2 * c);
            if (split::one) one[r] |= ((code >> split::one_shift) & 1u) << c;
        }
    }

#pragma unroll
    for (int r = 0; r < 16; r++) {
        if (split::four) reinterpret_cast<uint32_t *>(block)[r] = four[r];
        if (split::two) reinterpret_cast<uint16_t *>(block + split::two_byte)[r] = static_cast<uint16_t>(two[r]);
        if (split::one) block[split::one_byte + r] = static_cast<uint8_t>(one[r]);
    }
}

template <int B>
__device__ void repack_region(uint8_t *blocks, int32_t nbc, int32_t nbr) {
    for (int64_t x = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; x < nbr;
         x += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        for (int64_t y = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y; y < nbc;
             y += static_cast<int64_t>(gridDim.y) * blockDim.y) {
            repack_block<B>(blocks + (x * nbc + y) * 16 * B);
        }
    }
}

#define KR_REPACK_WEIGHTS(B)                                                                         \
    __global__ void repack_weights_b##B##_kernel(uint8_t *blocks, int32_t nbc, int32_t nbr) {        \
        repack_region<B>(blocks, nbc, nbr);                                                          \
    }
KR_REPACK_WEIGHTS(3)
KR_REPACK_WEIGHTS(5)
KR_REPACK_WEIGHTS(6)
KR_REPACK_WEIGHTS(7)
#undef KR_REPACK_WEIGHTS
