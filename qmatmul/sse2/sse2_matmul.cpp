// SSE2 several-row block kernels (path 1 of isa_block 4) and the members
// over them. A block kernel walks one block row of a band of input rows
// over a range of block columns: it takes each block's codes out once and
// applies the block to every row of the band, so every row gets bit for
// bit the one-row result. No worker scratch is used at this level.
#include "qmatmul/kernels.h"
#include "qmatmul/sse2/sse2_common.h"

namespace {

template <int B>
void sse2_band(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile) {
    const int64_t rows = band->rows;
    __m128 codes[4][8];
    for (int64_t k = k_begin; k < k_end; k++) {
        const int64_t entry = h * band->nbc + k;
        sse2_block_codes<B>(band->blocks + entry * 16 * B, codes);
        const float intercept = scale_word_value(band->metas[2 * entry]);
        const float slope = scale_word_value(band->metas[2 * entry + 1]);
        for (int64_t i = 0; i < rows; i++) {
            const int64_t g = k * rows + i;
            float *out = tile + 16 * i;
            __m128 acc[4] = {_mm_loadu_ps(out), _mm_loadu_ps(out + 4), _mm_loadu_ps(out + 8), _mm_loadu_ps(out + 12)};
            sse2_block_term_codes(codes, band->x + 8 * g, band->sums[g], intercept, slope, acc);
            for (int q = 0; q < 4; q++) _mm_storeu_ps(out + 4 * q, acc[q]);
        }
    }
}

}  // namespace

#define SSE2_MATMUL_WIDTH(b)                                                                                  \
    void sse2_band_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin,         \
                        int64_t k_end, float *tile) {                                                         \
        for (int64_t h = h_begin; h < h_end; h++)                                                             \
            sse2_band<b>(band, h, k_begin, k_end, tile + (h - h_begin) * band->rows * 16);                    \
    }                                                                                                         \
    void sse2_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,    \
                          int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *,                    \
                          float *tile_accumulator) {                                                          \
        qmatmul_matmul_by_band(dev, sse2_band_b##b, false, x, metas, blocks, nbc, nbr, n, group_buffer,       \
                               tile_accumulator);                                                             \
    }
SSE2_MATMUL_WIDTH(1)
SSE2_MATMUL_WIDTH(2)
SSE2_MATMUL_WIDTH(3)
SSE2_MATMUL_WIDTH(4)
SSE2_MATMUL_WIDTH(5)
SSE2_MATMUL_WIDTH(6)
SSE2_MATMUL_WIDTH(7)
SSE2_MATMUL_WIDTH(8)
