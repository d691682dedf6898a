// AVX-512F one-row members (path 0 of isa_block 0) and the one-row block
// kernels: each adds one bit-width region's contribution to the output row.
// The driver sums the block columns' inputs, then splits the block rows
// into contiguous slices; a block row's 16 outputs stay in one register
// while its blocks are added in ascending block column, a few block rows
// side by side.
#include "qmatmul/avx512f/avx512f_common.h"
#include "qmatmul/kernels.h"

// Block rows shorter than this (the narrow regions of a mixed matrix) are
// read three side by side: there each group starts cold, and six cold rows
// measured slower than three.
#define QMATMUL_SHORT_ROW_BYTES 4096
#define QMATMUL_SHORT_ROW_GROUP 3

namespace {

// Record of the block-row tasks: block columns [first_column, end_column)
// of the region, for the block rows of item a.
struct matvec_rows_args_t {
    const float *x;         // the region's permuted inputs, 8 per block column
    const float *sums;      // group sums of block columns [first_column, end_column)
    const uint16_t *metas;  // the region's scale-word pairs, block (h, k) at 2 * (h * nbc + k)
    const uint8_t *blocks;  // the region's blocks in the AVX-512F layout
    int32_t nbc;
    int32_t nbr;
    float *y;  // the output row, 16 * nbr floats
    int32_t task_count;
    int32_t first_column;
    int32_t end_column;
};

// The 64 bytes at `block`, a multiple of 16 bytes into a cache line, from
// the two whole lines they touch: a load across two lines costs more than
// the two loads and the permute that joins them. The blocks of widths 5, 6
// and 7 (80, 96 and 112 bytes) start at every such offset. Reads up to 48
// bytes before the block and up to 64 after its first 64, so the caller
// uses it only between a block before and a block after in the same row.
inline __m512i avx512f_dwords_from_lines(const uint8_t *block) {
    alignas(64) static const int32_t starts[4][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
        {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
        {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27},
    };
    const uintptr_t offset = reinterpret_cast<uintptr_t>(block) & 63;
    const uint8_t *line = block - offset;
    const __m512i index = _mm512_load_si512(starts[offset >> 4]);
    return _mm512_permutex2var_epi32(_mm512_load_si512(line), index, _mm512_load_si512(line + 64));
}

// The codes of block column `column` of a region of nbc block columns;
// `lines`: the region's blocks start a multiple of 16 bytes into a line.
template <int B>
inline void avx512f_row_block_codes(const uint8_t *block, int64_t column, int64_t nbc, bool lines, __m512 codes[8]) {
    if constexpr (B >= 5 && B <= 7) {
        if (lines && column > 0 && column + 1 < nbc) {
            avx512f_block_codes_with<B>(block, avx512f_dwords_from_lines(block), codes);
            return;
        }
    }
    avx512f_block_codes<B>(block, codes);
}

// Block rows [h, h + R), block columns [first_column, end_column) added to
// y; sums holds the group sums from first_column on; the caller goes on
// with rows [h + R, h_end) (a shorter group at the end). The R block rows'
// blocks of one column are taken in turn, so R independent chains are in
// flight; each output still gets its terms in ascending block column.
// Near the end of the rows the hints go to the next group's rows where
// that group has a row in the same place.
template <int B, int R>
inline void avx512f_block_row_group(const float *x, const float *sums, const uint16_t *metas, const uint8_t *blocks,
                                    int64_t nbc, int64_t first_column, int64_t end_column, int64_t h, int64_t h_end,
                                    float *y_row) {
    alignas(64) float slopes[R][16], offsets[R][16];
    const bool lines = (reinterpret_cast<uintptr_t>(blocks) & 15) == 0;
    // Hints reach rows of later groups only within [h, h_end); a row whose
    // place there lies beyond takes the plain distance instead.
    const qmatmul_group_prefetch_t plan = qmatmul_group_prefetch_ahead(nbc, B, R, QMATMUL_GROUP_PREFETCH_BYTES);
    const int64_t left = h_end - h;
    const bool switched = first_column >= plan.switch_column;
    int64_t ahead = switched ? plan.far : plan.near;
    int64_t ahead_rows = (switched ? plan.near_groups + 1 : plan.near_groups) * R;
    __m512 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) acc[r] = _mm512_loadu_ps(y_row + 16 * (h + r));
    for (int64_t k0 = first_column; k0 < end_column; k0 += 16) {
        const int count = end_column - k0 < 16 ? static_cast<int>(end_column - k0) : 16;
        // The scale words as many blocks ahead as the blocks: a block row's
        // words are a short stream (1 KB at 256 block columns) that the
        // hardware prefetchers barely learn before it ends.
        const bool meta_switched = k0 >= plan.switch_column;
        const int64_t meta_ahead = (meta_switched ? plan.far : plan.near) / (16 * B);
        const int64_t meta_rows = (meta_switched ? plan.near_groups + 1 : plan.near_groups) * R;
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const int64_t entry =
                (h + r) * nbc + k0 + (r + meta_rows < left ? meta_ahead : QMATMUL_GROUP_PREFETCH_BYTES / (16 * B));
            __builtin_prefetch(metas + 2 * entry, 0, 3);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            avx512f_block_scales(metas + 2 * ((h + r) * nbc + k0), sums + (k0 - first_column), count, slopes[r],
                                 offsets[r]);
        }
        const float *xk = x + 8 * k0;
        for (int j = 0; j < count; j++, xk += 8) {
            if (k0 + j == plan.switch_column) {
                ahead = plan.far;
                ahead_rows += R;
            }
#pragma GCC unroll 8
            for (int r = 0; r < R; r++) {
                const uint8_t *block = blocks + ((h + r) * nbc + k0 + j) * 16 * B;
                if (qmatmul_prefetch_due((k0 + j) * 16 * B, B)) {
                    qmatmul_prefetch_at(block, B, r + ahead_rows < left ? ahead : QMATMUL_GROUP_PREFETCH_BYTES);
                }
                __m512 codes[8];
                avx512f_row_block_codes<B>(block, k0 + j, nbc, lines, codes);
                acc[r] = avx512f_block_term(codes, xk, _mm512_set1_ps(slopes[r][j]), _mm512_set1_ps(offsets[r][j]),
                                            acc[r]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) _mm512_storeu_ps(y_row + 16 * (h + r), acc[r]);
}

// Block rows [h_begin, h_end), QMATMUL_ROW_GROUP at a time; the last
// one to QMATMUL_ROW_GROUP - 1 rows as one shorter group.
template <int B, int R = QMATMUL_ROW_GROUP>
void avx512f_block_rows(const float *x, const float *sums, const uint16_t *metas, const uint8_t *blocks, int64_t nbc,
                        int64_t first_column, int64_t end_column, int64_t h_begin, int64_t h_end, float *y_row) {
    int64_t h = h_begin;
    for (; h + R <= h_end; h += R) {
        avx512f_block_row_group<B, R>(x, sums, metas, blocks, nbc, first_column, end_column, h, h_end, y_row);
    }
    if constexpr (R > 1) {
        if (h < h_end) {
            avx512f_block_rows<B, R - 1>(x, sums, metas, blocks, nbc, first_column, end_column, h, h_end, y_row);
        }
    }
}

// The one-row block kernel: rows shorter than QMATMUL_SHORT_ROW_BYTES (the
// narrow regions of a mixed matrix) QMATMUL_SHORT_ROW_GROUP at a time.
template <int B>
void avx512f_block_row_kernel(const float *x, const float *sums, const uint16_t *metas, const uint8_t *blocks,
                              int64_t nbc, int64_t first_column, int64_t end_column, int64_t h_begin, int64_t h_end,
                              float *y_row) {
    if (16 * B * nbc < QMATMUL_SHORT_ROW_BYTES) {
        avx512f_block_rows<B, QMATMUL_SHORT_ROW_GROUP>(x, sums, metas, blocks, nbc, first_column, end_column, h_begin,
                                                       h_end, y_row);
    } else {
        avx512f_block_rows<B>(x, sums, metas, blocks, nbc, first_column, end_column, h_begin, h_end, y_row);
    }
}

template <int B>
void avx512f_matvec_rows(void *opaque, size_t a) {
    const matvec_rows_args_t *args = static_cast<const matvec_rows_args_t *>(opaque);
    int64_t h_begin, h_end;
    threadpool_slice(args->nbr, args->task_count, static_cast<int64_t>(a), &h_begin, &h_end);
    avx512f_block_row_kernel<B>(args->x, args->sums, args->metas, args->blocks, args->nbc, args->first_column,
                                args->end_column, h_begin, h_end, args->y);
}

template <int B>
void avx512f_matvec(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,
                    int32_t nbr, float *y, pthreadpool_task_1d_t task) {
    // The group sums live on this stack, a bounded chunk of block columns
    // at a time; each output still receives its terms in ascending column.
    float sums[QMATMUL_MATVEC_SUMS_CHUNK];
    // Up to thread_count squared slices of block rows rather than one per
    // thread: the pool hands them out as threads come free, so a thread
    // that the system holds back delays only its own slice. Every output is
    // still computed by one task, so the result is the same for any count.
    if (nbr <= 0) return;
    const int64_t threads = dev->threadpool != nullptr ? dev->thread_count : 1;
    const int64_t slices = nbr < threads * threads ? nbr : threads * threads;
    matvec_rows_args_t args = {x, sums, metas, blocks, nbc, nbr, y, static_cast<int32_t>(slices), 0, 0};
    for (int32_t first = 0; first < nbc; first += QMATMUL_MATVEC_SUMS_CHUNK) {
        const int32_t columns = nbc - first < QMATMUL_MATVEC_SUMS_CHUNK ? nbc - first : QMATMUL_MATVEC_SUMS_CHUNK;
        // At most one chunk of groups: summing them here costs less than
        // a parallel loop (whose every thread must wake and check in), and
        // gives the same values as any split.
        group_sums_args_t group_args = {x + 8 * static_cast<int64_t>(first), sums, columns, 1};
        group_sums_task(&group_args, 0);
        args.first_column = first;
        args.end_column = first + columns;
        qmatmul_parallelize(dev, task, &args, static_cast<size_t>(args.task_count));
    }
}

}  // namespace

#define AVX512F_MATVEC_WIDTH(b)                                                                               \
    static void avx512f_matvec_rows_b##b(void *args, size_t a) { avx512f_matvec_rows<b>(args, a); }           \
    void avx512f_row_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, float *y) {             \
        avx512f_block_row_kernel<b>(band->x, band->sums, band->metas, band->blocks, band->nbc, 0, band->nbc,    \
                                    h_begin, h_end, y);                                                       \
    }                                                                                                         \
    void avx512f_matvec_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas, const uint8_t *blocks, \
                             int32_t nbc, int32_t nbr, float *y) {                                            \
        avx512f_matvec<b>(dev, x, metas, blocks, nbc, nbr, y, avx512f_matvec_rows_b##b);                      \
    }
AVX512F_MATVEC_WIDTH(1)
AVX512F_MATVEC_WIDTH(2)
AVX512F_MATVEC_WIDTH(3)
AVX512F_MATVEC_WIDTH(4)
AVX512F_MATVEC_WIDTH(5)
AVX512F_MATVEC_WIDTH(6)
AVX512F_MATVEC_WIDTH(7)
AVX512F_MATVEC_WIDTH(8)
