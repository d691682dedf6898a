// AVX-512F several-row members (path 1 of isa_block 0): each adds one
// bit-width region's contribution to the tile accumulator. The driver sums
// the groups of every (block column, input row) into group_buffer, then
// runs one item per block row through the pool's loop with a thread index.
// The item copies its block row's tile into that thread's slot of
// worker_scratch, takes each block's codes out once, applies the block to
// every input row with the one-row arithmetic and copies the tile back, so
// every row gets bit for bit the one-row result.
#include "qmatmul/avx512f/avx512f_common.h"
#include "qmatmul/kernels.h"

namespace {

// Input rows per band of a tile task (64 rows: 4 KB of tile, 2 KB of inputs
// per block column).
#define AVX512F_ROW_BAND 64

struct matmul_tile_args_t {
    const float *x;          // the region's inputs, float[nbc][n][8]
    const float *sums;       // group sums, float[nbc][n]
    const uint16_t *metas;   // block (h, k) at 2 * (h * nbc + k): intercept, slope
    const uint8_t *blocks;   // the region's blocks in the AVX-512F layout
    int32_t nbc;
    int32_t nbr;
    int32_t n;
    float *worker_scratch;  // slot t: n * 16 floats at t * n * 16, 64-byte aligned
    float *acc;             // the tile accumulator, float[nbr][n][16]
};

template <int B>
void avx512f_matmul_tile(void *opaque, size_t t, size_t h) {
    const matmul_tile_args_t *args = static_cast<const matmul_tile_args_t *>(opaque);
    const int64_t n = args->n, nbc = args->nbc;
    float *tile = args->acc + static_cast<int64_t>(h) * n * 16;
    float *slot = args->worker_scratch + static_cast<int64_t>(t) * n * 16;
    for (int64_t i = 0; i < n; i++) _mm512_store_ps(slot + 16 * i, _mm512_loadu_ps(tile + 16 * i));

    // The input rows in bands of AVX512F_ROW_BAND: a band's tile and inputs
    // stay in the first-level cache while it walks the block columns. Each
    // output still receives its blocks in ascending block column; only the
    // codes are taken out again per band.
    __m512 codes[8];
    for (int64_t first = 0; first < n; first += AVX512F_ROW_BAND) {
        const int64_t end = n - first < AVX512F_ROW_BAND ? n : first + AVX512F_ROW_BAND;
        for (int64_t k = 0; k < nbc; k++) {
            const int64_t entry = static_cast<int64_t>(h) * nbc + k;
            avx512f_block_codes<B>(args->blocks + entry * 16 * B, codes);
            const float intercept = scale_word_value(args->metas[2 * entry]);
            const __m512 slope = _mm512_set1_ps(scale_word_value(args->metas[2 * entry + 1]));
            const float *x = args->x + k * n * 8;
            const float *sums = args->sums + k * n;
            for (int64_t i = first; i < end; i++) {
                float *out = slot + 16 * i;
                const __m512 offset = _mm512_set1_ps(intercept * sums[i]);
                _mm512_store_ps(out, avx512f_block_term(codes, x + 8 * i, slope, offset, _mm512_load_ps(out)));
            }
        }
    }

    for (int64_t i = 0; i < n; i++) _mm512_storeu_ps(tile + 16 * i, _mm512_load_ps(slot + 16 * i));
}

template <int B>
void avx512f_matmul(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,
                    int32_t nbr, int32_t n, void *group_buffer, void *worker_scratch, float *acc,
                    pthreadpool_task_1d_with_thread_t task) {
    if (n <= 0 || nbr <= 0) return;
    float *sums = static_cast<float *>(group_buffer);
    avx512f_group_sums(dev, x, sums, static_cast<int64_t>(nbc) * n);
    matmul_tile_args_t args = {x, sums, metas, blocks, nbc, nbr, n, static_cast<float *>(worker_scratch), acc};
    // The loop runs its items on the caller with thread index 0 when the
    // device has no pool, one thread or a single block row.
    pthreadpool_t pool = dev->thread_count > 1 ? dev->threadpool : nullptr;
    pthreadpool_parallelize_1d_with_thread(pool, task, &args, static_cast<size_t>(nbr), 0);
}

}  // namespace

#define AVX512F_MATMUL_WIDTH(b)                                                                                  \
    static void avx512f_matmul_tile_b##b(void *args, size_t t, size_t h) { avx512f_matmul_tile<b>(args, t, h); } \
    void avx512f_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,    \
                             int32_t nbc, int32_t nbr, int32_t n, void *group_buffer, void *worker_scratch,      \
                             float *tile_accumulator) {                                                          \
        avx512f_matmul<b>(dev, x, metas, blocks, nbc, nbr, n, group_buffer, worker_scratch, tile_accumulator,    \
                          avx512f_matmul_tile_b##b);                                                             \
    }
AVX512F_MATMUL_WIDTH(1)
AVX512F_MATMUL_WIDTH(2)
AVX512F_MATMUL_WIDTH(3)
AVX512F_MATMUL_WIDTH(4)
AVX512F_MATMUL_WIDTH(5)
AVX512F_MATMUL_WIDTH(6)
AVX512F_MATMUL_WIDTH(7)
AVX512F_MATMUL_WIDTH(8)
