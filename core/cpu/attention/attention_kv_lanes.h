// The eight-lane cache attention kernels shared by the AVX and AVX2 files.
// Each includer compiles them with its own level's flags; everything here has
// internal linkage, so no copy built for one level can serve another.
//
// Contract (both members): head_dimension % 8 == 0; code rows are read in
// whole groups of eight codes, never past a row's end.
#pragma once

#include <assert.h>
#include <immintrin.h>
#include <stdint.h>

#include "core/cpu/attention/attention_kv_kernels.h"

namespace {

// Eight codes as eight floats (exact: codes are below 2^24).
inline __m256 load_codes8(const uint8_t *codes) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(codes));
#ifdef __AVX2__
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
#else
    const __m128i lo = _mm_cvtepu8_epi32(bytes);
    const __m128i hi = _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4));
    return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
#endif
}

inline __m256 load_codes8(const uint16_t *codes) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
#ifdef __AVX2__
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(words));
#else
    const __m128i lo = _mm_cvtepu16_epi32(words);
    const __m128i hi = _mm_cvtepu16_epi32(_mm_srli_si128(words, 8));
    return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
#endif
}

// Keys taken together per pass: eight independent lane sums hide the add
// latency, and their lanes fold into the row after one 8x8 transpose. Each
// key's arithmetic is the same as when taken alone.
constexpr int32_t KEYS_PER_PASS = 8;

// The dequantised component group [m, m + 8) of cache row s, a multiply
// then an add; either from the codes (coded_rows_t) or from rows a
// dequantise member wrote before (float_rows_t), which hold the same values.
template <typename code_t>
struct coded_rows_t {
    const code_t *codes;
    const float *intercepts, *slopes;
    int32_t d;
    __m256 group(int32_t s, int32_t m) const {
        const __m256 codes8 = load_codes8(codes + static_cast<int64_t>(s) * d + m);
        return _mm256_add_ps(_mm256_mul_ps(codes8, _mm256_set1_ps(slopes[s])), _mm256_set1_ps(intercepts[s]));
    }
};
struct float_rows_t {
    const float *rows;
    int32_t d;
    __m256 group(int32_t s, int32_t m) const { return _mm256_loadu_ps(rows + static_cast<int64_t>(s) * d + m); }
};

// For `keys` consecutive keys from `s`: eight lane sums per key (lane =
// component mod 8), each step adding dequant * query, dequant rounded after
// the multiply and after the add; `fused` accumulates with one rounding.
template <bool fused, int32_t keys, typename rows_t>
inline void lane_sums(const float *query, int32_t d, const rows_t &source, int32_t s, __m256 acc[keys]) {
    KR_UNROLL
    for (int32_t k = 0; k < keys; k++) acc[k] = _mm256_setzero_ps();
    for (int32_t m = 0; m < d; m += 8) {
        const __m256 q = _mm256_loadu_ps(query + m);
        KR_UNROLL
        for (int32_t k = 0; k < keys; k++) {
            const __m256 dequant = source.group(s + k, m);
#ifdef __FMA__
            if constexpr (fused) {
                acc[k] = _mm256_fmadd_ps(dequant, q, acc[k]);
                continue;
            }
#else
            static_assert(!fused, "fused lane sums need FMA");
#endif
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(dequant, q));
        }
    }
}

// rows[k][l] -> rows[l][k] for an 8x8 block of floats.
inline void transpose_8x8_ps(__m256 rows[8]) {
    __m256 t[8], u[8];
    KR_UNROLL
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm256_unpacklo_ps(rows[2 * i], rows[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(rows[2 * i], rows[2 * i + 1]);
    }
    KR_UNROLL
    for (int i = 0; i < 2; i++) {
        u[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    KR_UNROLL
    for (int i = 0; i < 4; i++) {
        rows[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        rows[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// row[s] = ((((a0 + row[s]) + a1) + ...) + a7) * scale for every key.
template <bool fused, typename rows_t>
void lanes_scores(const float *query, int32_t d, const rows_t &source, int32_t count, float scale, float *row) {
    assert(d % 8 == 0 && "eight-lane kernels take whole groups of eight components");
    const __m256 scale8 = _mm256_set1_ps(scale);
    int32_t s = 0;
    for (; s + KEYS_PER_PASS <= count; s += KEYS_PER_PASS) {
        __m256 acc[KEYS_PER_PASS];
        lane_sums<fused, KEYS_PER_PASS>(query, d, source, s, acc);
        // After the transpose acc[l] holds lane l of the eight keys, so the
        // left-to-right fold runs for eight keys at once.
        transpose_8x8_ps(acc);
        __m256 sum = _mm256_add_ps(acc[0], _mm256_loadu_ps(row + s));
        KR_UNROLL
        for (int lane = 1; lane < 8; lane++) sum = _mm256_add_ps(sum, acc[lane]);
        _mm256_storeu_ps(row + s, _mm256_mul_ps(sum, scale8));
    }
    for (; s < count; s++) {
        __m256 acc[1];
        lane_sums<fused, 1>(query, d, source, s, acc);
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc[0]);
        float sum = lanes[0] + row[s];
        KR_UNROLL
        for (int lane = 1; lane < 8; lane++) sum = sum + lanes[lane];
        row[s] = sum * scale;
    }
}

// output[m .. m + 8 * groups) += dequant * p over every key in order, the
// output held in registers across the keys.
template <int32_t groups, typename rows_t>
inline void lane_values(const rows_t &source, int32_t count, const float *probabilities, int32_t m, float *output) {
    __m256 acc[groups];
    KR_UNROLL
    for (int32_t g = 0; g < groups; g++) acc[g] = _mm256_loadu_ps(output + m + 8 * g);
    for (int32_t s = 0; s < count; s++) {
        const __m256 probability = _mm256_set1_ps(probabilities[s]);
        KR_UNROLL
        for (int32_t g = 0; g < groups; g++) {
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(source.group(s, m + 8 * g), probability));
        }
    }
    KR_UNROLL
    for (int32_t g = 0; g < groups; g++) _mm256_storeu_ps(output + m + 8 * g, acc[g]);
}

template <typename rows_t>
void lanes_values(const rows_t &source, int32_t count, int32_t d, const float *probabilities, float *output) {
    assert(d % 8 == 0 && "eight-lane kernels take whole groups of eight components");
    int32_t m = 0;
    for (; m + 32 <= d; m += 32) lane_values<4>(source, count, probabilities, m, output);
    for (; m < d; m += 8) lane_values<1>(source, count, probabilities, m, output);
}

// rows[s][m] = dequant of cache row s, component m, for `count` rows.
template <typename code_t>
void lanes_dequantize(const code_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                      float *rows) {
    assert(d % 8 == 0 && "eight-lane kernels take whole groups of eight components");
    const coded_rows_t<code_t> source = {codes, intercepts, slopes, d};
    for (int32_t s = 0; s < count; s++) {
        for (int32_t m = 0; m < d; m += 8) _mm256_storeu_ps(rows + static_cast<int64_t>(s) * d + m, source.group(s, m));
    }
}

}  // namespace

// Defines the members of one level: `fused_u8` says whether the uint8
// scores accumulate by fused multiply-add; uint16 scores never do.
#define KR_KV_LANE_MEMBERS(level, fused_u8)                                                                        \
    void level##_kv_scores_u8(const float *query, int32_t d, const uint8_t *codes, const float *intercepts,        \
                              const float *slopes, int32_t count, float scale, float *row) {                       \
        lanes_scores<fused_u8>(query, d, coded_rows_t<uint8_t>{codes, intercepts, slopes, d}, count, scale, row);  \
    }                                                                                                              \
    void level##_kv_scores_u16(const float *query, int32_t d, const uint16_t *codes, const float *intercepts,      \
                               const float *slopes, int32_t count, float scale, float *row) {                      \
        lanes_scores<false>(query, d, coded_rows_t<uint16_t>{codes, intercepts, slopes, d}, count, scale, row);    \
    }                                                                                                              \
    void level##_kv_values_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count,   \
                              int32_t d, const float *probabilities, float *output) {                              \
        lanes_values(coded_rows_t<uint8_t>{codes, intercepts, slopes, d}, count, d, probabilities, output);        \
    }                                                                                                              \
    void level##_kv_values_u16(const uint16_t *codes, const float *intercepts, const float *slopes, int32_t count, \
                               int32_t d, const float *probabilities, float *output) {                             \
        lanes_values(coded_rows_t<uint16_t>{codes, intercepts, slopes, d}, count, d, probabilities, output);       \
    }                                                                                                              \
    void level##_kv_dequantize_u8(const uint8_t *codes, const float *intercepts, const float *slopes,              \
                                  int32_t count, int32_t d, float *rows) {                                         \
        lanes_dequantize(codes, intercepts, slopes, count, d, rows);                                               \
    }                                                                                                              \
    void level##_kv_dequantize_u16(const uint16_t *codes, const float *intercepts, const float *slopes,            \
                                   int32_t count, int32_t d, float *rows) {                                        \
        lanes_dequantize(codes, intercepts, slopes, count, d, rows);                                               \
    }                                                                                                              \
    void level##_kv_scores_rows_u8(const float *query, int32_t d, const float *rows, int32_t count, float scale,    \
                                   float *row) {                                                                   \
        lanes_scores<fused_u8>(query, d, float_rows_t{rows, d}, count, scale, row);                                \
    }                                                                                                              \
    void level##_kv_scores_rows_u16(const float *query, int32_t d, const float *rows, int32_t count, float scale,   \
                                    float *row) {                                                                  \
        lanes_scores<false>(query, d, float_rows_t{rows, d}, count, scale, row);                                   \
    }                                                                                                              \
    void level##_kv_values_rows(const float *rows, int32_t count, int32_t d, const float *probabilities,           \
                                float *output) {                                                                   \
        lanes_values(float_rows_t{rows, d}, count, d, probabilities, output);                                      \
    }
