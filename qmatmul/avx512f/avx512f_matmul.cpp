// AVX-512F several-row block kernels (path 1 of isa_block 0) and the
// members over them. A block kernel walks a few block rows of a band of
// input rows over a range of block columns: it takes each block's codes out
// once and applies the block to every row of the band with the one-row
// arithmetic, so every row gets bit for bit the one-row result. Block rows
// go two at a time (avx512f_band_pair), so each input value loaded feeds
// two multiply-adds; a last odd block row goes alone (avx512f_band). The
// driver (qmatmul/cpu_qmatmul.cpp) lays out the inputs and the group sums
// and keeps the band's tile.
#include "qmatmul/avx512f/avx512f_common.h"
#include "qmatmul/kernels.h"

namespace {

// Asks for the block BAND_PREFETCH_BLOCKS further along its block row: the
// driver hands a kernel a few block columns at a time and comes back for
// the next ones after the other block rows of its group, by which time
// these are in the cache. The hardware prefetchers, tracking many short
// runs at once, leave some of these reads to wait on the last-level cache
// or memory, which a block's loads cannot hide. Past a row's end the hint
// reaches the next row (or nothing the product reads), which is harmless.
constexpr int64_t BAND_PREFETCH_BLOCKS = 8;
template <int B>
inline void avx512f_prefetch_band_block(const uint8_t *block) {
    qmatmul_prefetch_at(block, B, BAND_PREFETCH_BLOCKS * 16 * B);
}

// Block row h, block columns [k_begin, k_end) of one band: each block's
// codes are taken out once and applied to every row of the band with the
// one-row arithmetic. Eight rows at a time, so that eight independent
// chains of multiply-adds are in flight; the rows' A * S products are
// formed sixteen at a time in one vector product (lane j: the same float32
// product A * S of row i + j) and read back broadcast by the multiply-adds.
template <int B>
void avx512f_band(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile) {
    const int64_t rows = band->rows, nbc = band->nbc;
    __m512 codes[8];
    alignas(64) float offsets[16];
    for (int64_t k = k_begin; k < k_end; k++) {
        const int64_t entry = h * nbc + k;
        avx512f_prefetch_band_block<B>(band->blocks + entry * 16 * B);
        avx512f_block_codes<B>(band->blocks + entry * 16 * B, codes);
        const __m512 intercept = _mm512_set1_ps(scale_word_value(band->metas[2 * entry]));
        const __m512 slope = _mm512_set1_ps(scale_word_value(band->metas[2 * entry + 1]));
        const float *x = band->x + k * rows * 8;
        const float *sums = band->sums + k * rows;
        for (int64_t i0 = 0; i0 < rows; i0 += 16) {
            const int64_t count = rows - i0 < 16 ? rows - i0 : 16;
            const __mmask16 live = count >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
            _mm512_store_ps(offsets, _mm512_mul_ps(intercept, _mm512_maskz_loadu_ps(live, sums + i0)));
            int64_t j = 0;
            for (; j + 8 <= count; j += 8) {
                float *out = tile + 16 * (i0 + j);
                const float *xr = x + 8 * (i0 + j);
                // avx512f_block_term for eight rows, column by column, so
                // that the eight chains stay interleaved in program order.
                __m512 dot[8];
#pragma GCC unroll 8
                for (int r = 0; r < 8; r++) dot[r] = _mm512_mul_ps(codes[0], _mm512_set1_ps(xr[8 * r]));
#pragma GCC unroll 7
                for (int c = 1; c < 8; c++) {
#pragma GCC unroll 8
                    for (int r = 0; r < 8; r++) dot[r] = _mm512_fmadd_ps(codes[c], _mm512_set1_ps(xr[8 * r + c]), dot[r]);
                }
#pragma GCC unroll 8
                for (int r = 0; r < 8; r++) {
                    const __m512 term = _mm512_fmadd_ps(dot[r], slope, _mm512_set1_ps(offsets[j + r]));
                    _mm512_storeu_ps(out + 16 * r, _mm512_add_ps(_mm512_loadu_ps(out + 16 * r), term));
                }
            }
            for (; j < count; j++) {
                float *out = tile + 16 * (i0 + j);
                _mm512_storeu_ps(out, avx512f_block_term(codes, x + 8 * (i0 + j), slope, _mm512_set1_ps(offsets[j]),
                                                         _mm512_loadu_ps(out)));
            }
        }
    }
}

// R rows of two block rows a and b (same block column): each broadcast
// input feeds both blocks' multiply-adds, so 2R independent chains run on
// half the loads. Every output keeps the one-row arithmetic.
template <int R>
inline void avx512f_rows_pair(const __m512 a[8], const __m512 b[8], const float *x, __m512 slope_a, __m512 slope_b,
                              const float *offsets_a, const float *offsets_b, float *out_a, float *out_b) {
    __m512 dot_a[R], dot_b[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        const __m512 xc = _mm512_set1_ps(x[8 * r]);
        dot_a[r] = _mm512_mul_ps(a[0], xc);
        dot_b[r] = _mm512_mul_ps(b[0], xc);
    }
#pragma GCC unroll 7
    for (int c = 1; c < 8; c++) {
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const __m512 xc = _mm512_set1_ps(x[8 * r + c]);
            dot_a[r] = _mm512_fmadd_ps(a[c], xc, dot_a[r]);
            dot_b[r] = _mm512_fmadd_ps(b[c], xc, dot_b[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        const __m512 term_a = _mm512_fmadd_ps(dot_a[r], slope_a, _mm512_set1_ps(offsets_a[r]));
        _mm512_storeu_ps(out_a + 16 * r, _mm512_add_ps(_mm512_loadu_ps(out_a + 16 * r), term_a));
        const __m512 term_b = _mm512_fmadd_ps(dot_b[r], slope_b, _mm512_set1_ps(offsets_b[r]));
        _mm512_storeu_ps(out_b + 16 * r, _mm512_add_ps(_mm512_loadu_ps(out_b + 16 * r), term_b));
    }
}

// Block rows h and h + 1 together, block columns [k_begin, k_end); their
// tiles at tile_a and tile_b.
template <int B>
void avx512f_band_pair(const qmatmul_band_t *band, int64_t h, int64_t k_begin, int64_t k_end, float *tile_a,
                       float *tile_b) {
    constexpr int64_t CHUNK = 64;
    const int64_t rows = band->rows, nbc = band->nbc;
    alignas(64) float offsets[2][CHUNK];
    for (int64_t k = k_begin; k < k_end; k++) {
        const int64_t entry_a = h * nbc + k, entry_b = entry_a + nbc;
        __m512 a[8], b[8];
        avx512f_prefetch_band_block<B>(band->blocks + entry_a * 16 * B);
        avx512f_prefetch_band_block<B>(band->blocks + entry_b * 16 * B);
        avx512f_block_codes<B>(band->blocks + entry_a * 16 * B, a);
        avx512f_block_codes<B>(band->blocks + entry_b * 16 * B, b);
        const __m512 intercept_a = _mm512_set1_ps(scale_word_value(band->metas[2 * entry_a]));
        const __m512 slope_a = _mm512_set1_ps(scale_word_value(band->metas[2 * entry_a + 1]));
        const __m512 intercept_b = _mm512_set1_ps(scale_word_value(band->metas[2 * entry_b]));
        const __m512 slope_b = _mm512_set1_ps(scale_word_value(band->metas[2 * entry_b + 1]));
        const float *x = band->x + k * rows * 8;
        const float *sums = band->sums + k * rows;
        for (int64_t r0 = 0; r0 < rows; r0 += CHUNK) {
            const int64_t count = rows - r0 < CHUNK ? rows - r0 : CHUNK;
            for (int64_t i = 0; i < count; i += 16) {
                const __mmask16 live = count - i >= 16 ? static_cast<__mmask16>(0xFFFF)
                                                       : static_cast<__mmask16>((1u << (count - i)) - 1);
                const __m512 group_sums = _mm512_maskz_loadu_ps(live, sums + r0 + i);
                _mm512_store_ps(offsets[0] + i, _mm512_mul_ps(intercept_a, group_sums));
                _mm512_store_ps(offsets[1] + i, _mm512_mul_ps(intercept_b, group_sums));
            }
            const float *xr = x + 8 * r0;
            float *out_a = tile_a + 16 * r0, *out_b = tile_b + 16 * r0;
            int64_t j = 0;
            for (; j + 6 <= count; j += 6) {
                avx512f_rows_pair<6>(a, b, xr + 8 * j, slope_a, slope_b, offsets[0] + j, offsets[1] + j,
                                     out_a + 16 * j, out_b + 16 * j);
            }
            if (j + 4 <= count) {
                avx512f_rows_pair<4>(a, b, xr + 8 * j, slope_a, slope_b, offsets[0] + j, offsets[1] + j,
                                     out_a + 16 * j, out_b + 16 * j);
                j += 4;
            }
            for (; j < count; j++) {
                avx512f_rows_pair<1>(a, b, xr + 8 * j, slope_a, slope_b, offsets[0] + j, offsets[1] + j,
                                     out_a + 16 * j, out_b + 16 * j);
            }
        }
    }
}

// Block rows [h_begin, h_end): two at a time, a last odd one alone.
template <int B>
void avx512f_band_rows(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin, int64_t k_end,
                       float *tile) {
    const int64_t stride = band->rows * 16;
    int64_t h = h_begin;
    for (; h + 2 <= h_end; h += 2) {
        float *tile_a = tile + (h - h_begin) * stride;
        avx512f_band_pair<B>(band, h, k_begin, k_end, tile_a, tile_a + stride);
    }
    if (h < h_end) avx512f_band<B>(band, h, k_begin, k_end, tile + (h - h_begin) * stride);
}

}  // namespace

#define AVX512F_MATMUL_WIDTH(b)                                                                                  \
    void avx512f_band_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin,           \
                           int64_t k_end, float *tile) {                                                          \
        avx512f_band_rows<b>(band, h_begin, h_end, k_begin, k_end, tile);                                        \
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
