// AVX-512F several-row block kernels (path 1 of isa_block 0) and the
// members over them. A block kernel walks one block row of a band of input
// rows over a range of block columns: it takes each block's codes out once
// and applies the block to every row of the band with the one-row
// arithmetic, so every row gets bit for bit the one-row result. The
// driver (qmatmul/cpu_qmatmul.cpp) lays out the inputs and the group sums
// and keeps the band's tile.
#include "qmatmul/avx512f/avx512f_common.h"
#include "qmatmul/kernels.h"

namespace {

// Block row h, block columns [k_begin, k_end) of one band: each block's
// codes are taken out once and applied to every row of the band with the
// one-row arithmetic. Four rows at a time, so that four independent
// chains of multiply-adds are in flight.
template <int B>
void avx512f_band(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile) {
    const int64_t rows = band->rows, nbc = band->nbc;
    __m512 codes[8];
    for (int64_t k = k_begin; k < k_end; k++) {
        const int64_t entry = h * nbc + k;
        avx512f_block_codes<B>(band->blocks + entry * 16 * B, codes);
        // A * S of a row as a vector product of the broadcast intercept and
        // the broadcast sum (the same float32 product in every lane): one
        // multiply with a broadcast operand rather than a scalar multiply
        // and a shuffle.
        const __m512 intercept = _mm512_set1_ps(scale_word_value(band->metas[2 * entry]));
        const __m512 slope = _mm512_set1_ps(scale_word_value(band->metas[2 * entry + 1]));
        const float *x = band->x + k * rows * 8;
        const float *sums = band->sums + k * rows;
        int64_t i = 0;
        for (; i + 4 <= rows; i += 4) {
            float *out = tile + 16 * i;
            __m512 acc[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                const __m512 offset = _mm512_mul_ps(intercept, _mm512_set1_ps(sums[i + j]));
                acc[j] = avx512f_block_term(codes, x + 8 * (i + j), slope, offset, _mm512_loadu_ps(out + 16 * j));
            }
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) _mm512_storeu_ps(out + 16 * j, acc[j]);
        }
        for (; i < rows; i++) {
            float *out = tile + 16 * i;
            const __m512 offset = _mm512_mul_ps(intercept, _mm512_set1_ps(sums[i]));
            _mm512_storeu_ps(out, avx512f_block_term(codes, x + 8 * i, slope, offset, _mm512_loadu_ps(out)));
        }
    }
}

}  // namespace

#define AVX512F_MATMUL_WIDTH(b)                                                                                  \
    void avx512f_band_b##b(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile) { \
        avx512f_band<b>(band, h, k_begin, k_end, tile);                                                          \
    }                                                                                                            \
    void avx512f_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,    \
                             int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *,                    \
                             float *tile_accumulator) {                                                          \
        qmatmul_matmul_by_band(dev, avx512f_band_b##b, false, x, metas, blocks, nbc, nbr, n, group_buffer,       \
                               tile_accumulator);                                                                \
    }
AVX512F_MATMUL_WIDTH(1)
AVX512F_MATMUL_WIDTH(2)
AVX512F_MATMUL_WIDTH(3)
AVX512F_MATMUL_WIDTH(4)
AVX512F_MATMUL_WIDTH(5)
AVX512F_MATMUL_WIDTH(6)
AVX512F_MATMUL_WIDTH(7)
AVX512F_MATMUL_WIDTH(8)
