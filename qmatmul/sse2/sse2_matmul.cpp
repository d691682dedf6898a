// SSE2 several-row members (path 1 of isa_block 4): each adds one
// bit-width region's contribution to the tile accumulator. The driver sums
// the groups of every (block column, input row) into group_buffer, then
// runs one task per block row; a task takes each block's codes out once and
// applies the block to all input rows, so every row gets bit for bit the
// one-row result. No worker scratch is used at this level.
#include "qmatmul/kernels.h"
#include "qmatmul/sse2/sse2_common.h"

namespace {

struct sse2_matmul_task_args_t {
    const float *x;          // the region's inputs, float[nbc][n][8]
    const float *sums;       // group sums, float[nbc][n]
    const uint16_t *metas;   // block (h, k) at 2 * (h * nbc + k): intercept, slope
    const uint8_t *blocks;   // the region's blocks in the SSE2 layout
    int32_t nbr;
    int32_t nbc;
    int32_t n;
    float *tile_accumulator;  // float[nbr][n][16]
};

template <int B>
void sse2_matmul_block_row(void *opaque, size_t h) {
    const sse2_matmul_task_args_t *args = static_cast<const sse2_matmul_task_args_t *>(opaque);
    const int64_t n = args->n;
    float *tile = args->tile_accumulator + static_cast<int64_t>(h) * n * 16;
    __m128 codes[4][8];
    for (int64_t k = 0; k < args->nbc; k++) {
        const int64_t entry = static_cast<int64_t>(h) * args->nbc + k;
        sse2_block_codes<B>(args->blocks + entry * 16 * B, codes);
        const float intercept = scale_word_value(args->metas[2 * entry]);
        const float slope = scale_word_value(args->metas[2 * entry + 1]);
        for (int64_t i = 0; i < n; i++) {
            float *out = tile + 16 * i;
            __m128 acc[4] = {_mm_loadu_ps(out), _mm_loadu_ps(out + 4), _mm_loadu_ps(out + 8), _mm_loadu_ps(out + 12)};
            sse2_block_term_codes(codes, args->x + (k * n + i) * 8, args->sums[k * n + i], intercept, slope, acc);
            for (int q = 0; q < 4; q++) _mm_storeu_ps(out + 4 * q, acc[q]);
        }
    }
}

template <int B>
void sse2_matmul(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,
                 int32_t nbr, int32_t n, void *group_buffer, float *tile_accumulator, pthreadpool_task_1d_t task) {
    float *sums = static_cast<float *>(group_buffer);
    sse2_group_sums(dev, x, sums, static_cast<int64_t>(nbc) * n);
    sse2_matmul_task_args_t args = {x, sums, metas, blocks, nbr, nbc, n, tile_accumulator};
    qmatmul_parallelize(dev, task, &args, static_cast<size_t>(nbr > 0 ? nbr : 0));
}

}  // namespace

#define SSE2_MATMUL_WIDTH(b)                                                                                  \
    static void sse2_matmul_b##b##_task(void *args, size_t h) { sse2_matmul_block_row<b>(args, h); }          \
    void sse2_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,    \
                          int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *,                    \
                          float *tile_accumulator) {                                                          \
        sse2_matmul<b>(dev, x, metas, blocks, nbc, nbr, n, group_buffer, tile_accumulator,                    \
                       sse2_matmul_b##b##_task);                                                              \
    }
SSE2_MATMUL_WIDTH(1)
SSE2_MATMUL_WIDTH(2)
SSE2_MATMUL_WIDTH(3)
SSE2_MATMUL_WIDTH(4)
SSE2_MATMUL_WIDTH(5)
SSE2_MATMUL_WIDTH(6)
SSE2_MATMUL_WIDTH(7)
SSE2_MATMUL_WIDTH(8)
