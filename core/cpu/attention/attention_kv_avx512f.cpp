// AVX-512F members of the cache attention over rows dequantised once for the
// query heads that share them. They give the AVX2 members' results bit for
// bit with half the instructions:
//   - values: sixteen components per register, each still a multiply then
//     an add per key, keys in order;
//   - keys: the scores keep the AVX2 summation order (eight lane sums per
//     key, lane = component mod 8, folded into the row left to right), so a
//     register holds the eight lanes of two keys. The keys' dequantise
//     member writes each whole block of 16 rows in that pairing (see
//     pair_offset), so every register is one load; the rows after the last
//     whole block keep the plain layout and take the eight-lane code.

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (_mm512_undefined_*), which its own flow analysis reports once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "core/cpu/attention/attention_kv_kernels.h"
#include "core/cpu/attention/attention_kv_lanes.h"

namespace {

// Keys per pass of the paired scores: eight registers of two keys.
constexpr int32_t PAIRED_KEYS = 16;

// Where component group g (components 8g .. 8g + 7) of row r of a block of
// PAIRED_KEYS rows starts, in floats from the block's start: rows k and
// k + 8 share 16 floats per group, row k in the low half.
inline int64_t pair_offset(int32_t r, int32_t g, int32_t d) {
    return static_cast<int64_t>(r % 8) * 2 * d + 16 * g + 8 * (r / 8);
}

// Sixteen codes as sixteen floats (exact: codes are below 2^24).
inline __m512 load_codes16(const uint8_t *codes) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes))));
}
inline __m512 load_codes16(const uint16_t *codes) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes))));
}

// Eight codes of each of two rows, the first row's in the low half.
inline __m512 load_code_pair(const uint8_t *low, const uint8_t *high) {
    const __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(low)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(high)));
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
}
inline __m512 load_code_pair(const uint16_t *low, const uint16_t *high) {
    const __m256i words = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(words));
}

// a in the low eight lanes, b in the high eight.
inline __m512 halves(__m256 a, __m256 b) {
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(a)), _mm256_castps_pd(b), 1));
}

// Eight floats in both halves.
inline __m512 both_halves(const float *eight) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(eight))));
}

// rows[s][m] = (float)code[s][m] * slope[s] + intercept[s] in the plain
// layout.
template <typename code_t>
void dequantize_plain(const code_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                      float *rows) {
    for (int32_t s = 0; s < count; s++) {
        const code_t *row_codes = codes + static_cast<int64_t>(s) * d;
        float *row = rows + static_cast<int64_t>(s) * d;
        const __m512 slope = _mm512_set1_ps(slopes[s]), intercept = _mm512_set1_ps(intercepts[s]);
        int32_t m = 0;
        for (; m + 16 <= d; m += 16) {
            _mm512_storeu_ps(row + m, _mm512_add_ps(_mm512_mul_ps(load_codes16(row_codes + m), slope), intercept));
        }
        if (m < d) {
            _mm256_storeu_ps(row + m, _mm256_add_ps(_mm256_mul_ps(load_codes8(row_codes + m), _mm512_castps512_ps256(slope)),
                                                    _mm512_castps512_ps256(intercept)));
        }
    }
}

// The keys' rows: whole blocks of PAIRED_KEYS rows paired, the rest plain.
template <typename code_t>
void dequantize_paired(const code_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                       float *rows) {
    const int32_t paired = count / PAIRED_KEYS * PAIRED_KEYS;
    for (int32_t s = 0; s < paired; s += PAIRED_KEYS) {
        float *block = rows + static_cast<int64_t>(s) * d;
        for (int32_t k = 0; k < 8; k++) {
            const int32_t low = s + k, high = s + k + 8;
            const __m512 slope = halves(_mm256_set1_ps(slopes[low]), _mm256_set1_ps(slopes[high]));
            const __m512 intercept = halves(_mm256_set1_ps(intercepts[low]), _mm256_set1_ps(intercepts[high]));
            const code_t *low_codes = codes + static_cast<int64_t>(low) * d;
            const code_t *high_codes = codes + static_cast<int64_t>(high) * d;
            for (int32_t g = 0; g < d / 8; g++) {
                const __m512 pair = load_code_pair(low_codes + 8 * g, high_codes + 8 * g);
                _mm512_storeu_ps(block + pair_offset(k, g, d), _mm512_add_ps(_mm512_mul_ps(pair, slope), intercept));
            }
        }
    }
    dequantize_plain(codes + static_cast<int64_t>(paired) * d, intercepts + paired, slopes + paired, count - paired,
                     d, rows + static_cast<int64_t>(paired) * d);
}

// The eight-lane transpose of lanes_scores in each half at once: afterwards
// acc[l] holds lane l of keys 0-7 (low half) and of keys 8-15 (high half).
inline void transpose_halves(__m512 acc[8]) {
    __m512 t[8], u[8];
    KR_UNROLL
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm512_unpacklo_ps(acc[2 * i], acc[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(acc[2 * i], acc[2 * i + 1]);
    }
    KR_UNROLL
    for (int i = 0; i < 2; i++) {
        u[4 * i + 0] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    // The 128-bit pieces (a0 b0 a2 b2) and (a1 b1 a3 b3) of u[i], u[i + 4].
    const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512i second = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    KR_UNROLL
    for (int i = 0; i < 4; i++) {
        acc[i] = _mm512_permutex2var_ps(u[i], first, u[i + 4]);
        acc[i + 4] = _mm512_permutex2var_ps(u[i], second, u[i + 4]);
    }
}

// The scores of lanes_scores over the keys' rows of dequantize_paired.
template <bool fused>
void scores_paired(const float *query, int32_t d, const float *rows, int32_t count, float scale, float *row) {
    const __m512 scale16 = _mm512_set1_ps(scale);
    const int32_t paired = count / PAIRED_KEYS * PAIRED_KEYS;
    for (int32_t s = 0; s < paired; s += PAIRED_KEYS) {
        const float *block = rows + static_cast<int64_t>(s) * d;
        __m512 acc[8];
        KR_UNROLL
        for (int k = 0; k < 8; k++) acc[k] = _mm512_setzero_ps();
        for (int32_t g = 0; g < d / 8; g++) {
            const __m512 q = both_halves(query + 8 * g);
            KR_UNROLL
            for (int k = 0; k < 8; k++) {
                const __m512 dequant = _mm512_loadu_ps(block + pair_offset(k, g, d));
                acc[k] = fused ? _mm512_fmadd_ps(dequant, q, acc[k]) : _mm512_add_ps(acc[k], _mm512_mul_ps(dequant, q));
            }
        }
        transpose_halves(acc);
        __m512 sum = _mm512_add_ps(acc[0], _mm512_loadu_ps(row + s));
        KR_UNROLL
        for (int lane = 1; lane < 8; lane++) sum = _mm512_add_ps(sum, acc[lane]);
        _mm512_storeu_ps(row + s, _mm512_mul_ps(sum, scale16));
    }
    lanes_scores<fused>(query, d, float_rows_t{rows + static_cast<int64_t>(paired) * d, d}, count - paired, scale,
                        row + paired);
}

// output[m .. m + 16 * groups) += row[s][m] * p[s], key by key.
template <int32_t groups>
inline void values_block(const float *rows, int32_t count, int32_t d, const float *probabilities, int32_t m,
                         float *output) {
    __m512 acc[groups];
    KR_UNROLL
    for (int32_t g = 0; g < groups; g++) acc[g] = _mm512_loadu_ps(output + m + 16 * g);
    for (int32_t s = 0; s < count; s++) {
        const __m512 probability = _mm512_set1_ps(probabilities[s]);
        const float *row = rows + static_cast<int64_t>(s) * d + m;
        KR_UNROLL
        for (int32_t g = 0; g < groups; g++) {
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(_mm512_loadu_ps(row + 16 * g), probability));
        }
    }
    KR_UNROLL
    for (int32_t g = 0; g < groups; g++) _mm512_storeu_ps(output + m + 16 * g, acc[g]);
}

}  // namespace

void avx512f_kv_dequantize_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count,
                              int32_t d, float *rows) {
    dequantize_plain(codes, intercepts, slopes, count, d, rows);
}

void avx512f_kv_dequantize_u16(const uint16_t *codes, const float *intercepts, const float *slopes, int32_t count,
                               int32_t d, float *rows) {
    dequantize_plain(codes, intercepts, slopes, count, d, rows);
}

void avx512f_kv_dequantize_keys_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count,
                                   int32_t d, float *rows) {
    dequantize_paired(codes, intercepts, slopes, count, d, rows);
}

void avx512f_kv_dequantize_keys_u16(const uint16_t *codes, const float *intercepts, const float *slopes,
                                    int32_t count, int32_t d, float *rows) {
    dequantize_paired(codes, intercepts, slopes, count, d, rows);
}

void avx512f_kv_scores_rows_u8(const float *query, int32_t d, const float *rows, int32_t count, float scale,
                               float *row) {
    scores_paired<true>(query, d, rows, count, scale, row);
}

void avx512f_kv_scores_rows_u16(const float *query, int32_t d, const float *rows, int32_t count, float scale,
                                float *row) {
    scores_paired<false>(query, d, rows, count, scale, row);
}

void avx512f_kv_values_rows(const float *rows, int32_t count, int32_t d, const float *probabilities, float *output) {
    int32_t m = 0;
    for (; m + 64 <= d; m += 64) values_block<4>(rows, count, d, probabilities, m, output);
    for (; m + 16 <= d; m += 16) values_block<1>(rows, count, d, probabilities, m, output);
    // A last group of eight components: the eight-lane code on that group.
    if (m < d) lane_values<1>(float_rows_t{rows, d}, count, probabilities, m, output);
}
