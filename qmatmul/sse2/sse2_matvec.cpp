// SSE2 one-row members (path 0 of isa_block 4) and the one-row block
// kernels: each adds one bit-width region's contribution to the output row. The driver sums the block
// columns' inputs, then splits the block rows into at most thread_count
// contiguous slices; a block row's 16 outputs stay in four registers while
// its blocks are added in ascending block column.
#include "qmatmul/kernels.h"
#include "qmatmul/sse2/sse2_common.h"

namespace {

// Record of the block-row tasks: block columns [first_column, end_column)
// of the region, for the block rows of item a.
struct sse2_matvec_task_args_t {
    const float *x;          // the region's permuted inputs, 8 per block column
    const float *sums;       // group sums of block columns [first_column, end_column)
    const uint16_t *metas;   // the region's scale-word pairs, block (h, k) at 2 * (h * nbc + k)
    const uint8_t *blocks;   // the region's blocks in the SSE2 layout
    float *y;                // the output row, 16 * nbr floats
    int32_t nbc;
    int32_t nbr;
    int32_t slices;
    int32_t first_column;
    int32_t end_column;
};

// Block rows [h_begin, h_end), block columns [first_column, end_column)
// added to y; sums holds the group sums from first_column on.
template <int B>
void sse2_block_rows(const float *x, const float *sums, const uint16_t *metas, const uint8_t *blocks, int64_t nbc,
                     int64_t first_column, int64_t end_column, int64_t h_begin, int64_t h_end, float *y_row) {
    for (int64_t h = h_begin; h < h_end; h++) {
        float *y = y_row + 16 * h;
        __m128 acc[4] = {_mm_loadu_ps(y), _mm_loadu_ps(y + 4), _mm_loadu_ps(y + 8), _mm_loadu_ps(y + 12)};
        for (int64_t k = first_column; k < end_column; k++) {
            const int64_t entry = h * nbc + k;
            qmatmul_prefetch_ahead(blocks + entry * 16 * B, B);
            sse2_block_term<B>(blocks + entry * 16 * B, x + 8 * k, sums[k - first_column],
                               scale_word_value(metas[2 * entry]), scale_word_value(metas[2 * entry + 1]), acc);
        }
        for (int q = 0; q < 4; q++) _mm_storeu_ps(y + 4 * q, acc[q]);
    }
}

template <int B>
void sse2_matvec_rows(void *opaque, size_t a) {
    const sse2_matvec_task_args_t *args = static_cast<const sse2_matvec_task_args_t *>(opaque);
    const uint64_t nbr = static_cast<uint64_t>(args->nbr), slices = static_cast<uint64_t>(args->slices);
    const int64_t h_begin = static_cast<int64_t>(a * nbr / slices);
    const int64_t h_end = static_cast<int64_t>((a * nbr + nbr) / slices);
    sse2_block_rows<B>(args->x, args->sums, args->metas, args->blocks, args->nbc, args->first_column, args->end_column,
                       h_begin, h_end, args->y);
}

template <int B>
void sse2_matvec(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,
                 int32_t nbr, float *y, pthreadpool_task_1d_t task) {
    // The group sums live on this stack, a bounded chunk of block columns
    // at a time; each output still receives its terms in ascending column.
    float sums[QMATMUL_MATVEC_SUMS_CHUNK];
    const int64_t threads = dev->threadpool != nullptr ? dev->thread_count : 1;
    sse2_matvec_task_args_t args = {x, sums, metas, blocks, y, nbc, nbr,
                                    static_cast<int32_t>(nbr < threads ? nbr : threads), 0, 0};
    if (args.slices < 1) return;
    for (int32_t first = 0; first < nbc; first += QMATMUL_MATVEC_SUMS_CHUNK) {
        const int32_t columns = nbc - first < QMATMUL_MATVEC_SUMS_CHUNK ? nbc - first : QMATMUL_MATVEC_SUMS_CHUNK;
        sse2_group_sums(dev, x + 8 * static_cast<int64_t>(first), sums, columns);
        args.first_column = first;
        args.end_column = first + columns;
        qmatmul_parallelize(dev, task, &args, static_cast<size_t>(args.slices));
    }
}

}  // namespace

#define SSE2_MATVEC_WIDTH(b)                                                                                  \
    static void sse2_matvec_b##b##_task(void *args, size_t a) { sse2_matvec_rows<b>(args, a); }               \
    void sse2_row_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, float *y) {                \
        sse2_block_rows<b>(band->x, band->sums, band->metas, band->blocks, band->nbc, 0, band->nbc, h_begin,    \
                           h_end, y);                                                                         \
    }                                                                                                         \
    void sse2_matvec_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks,    \
                          int32_t nbc, int32_t nbr, float *y) {                                               \
        sse2_matvec<b>(dev, x, metas, blocks, nbc, nbr, y, sse2_matvec_b##b##_task);                          \
    }
SSE2_MATVEC_WIDTH(1)
SSE2_MATVEC_WIDTH(2)
SSE2_MATVEC_WIDTH(3)
SSE2_MATVEC_WIDTH(4)
SSE2_MATVEC_WIDTH(5)
SSE2_MATVEC_WIDTH(6)
SSE2_MATVEC_WIDTH(7)
SSE2_MATVEC_WIDTH(8)
