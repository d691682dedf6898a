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

// Keys taken together per pass: independent lane sums that hide the add
// latency. Each key's arithmetic is the same as when taken alone.
constexpr int32_t KEYS_PER_PASS = 4;

// For `keys` consecutive keys from `s`: eight lane sums per key (lane =
// component mod 8), each step adding dequant * query, dequant rounded after
// the multiply and after the add; `fused` accumulates with one rounding.
// Then row[s] = ((((a0 + row[s]) + a1) + ...) + a7) * scale.
template <typename code_t, bool fused, int32_t keys>
inline void lane_scores(const float *query, int32_t d, const code_t *codes, const float *intercepts,
                        const float *slopes, int32_t s, float scale, float *row) {
    __m256 acc[keys], slope[keys], intercept[keys];
    for (int32_t k = 0; k < keys; k++) {
        acc[k] = _mm256_setzero_ps();
        slope[k] = _mm256_set1_ps(slopes[s + k]);
        intercept[k] = _mm256_set1_ps(intercepts[s + k]);
    }
    for (int32_t m = 0; m < d; m += 8) {
        const __m256 q = _mm256_loadu_ps(query + m);
        for (int32_t k = 0; k < keys; k++) {
            const __m256 codes8 = load_codes8(codes + static_cast<int64_t>(s + k) * d + m);
            const __m256 dequant = _mm256_add_ps(_mm256_mul_ps(codes8, slope[k]), intercept[k]);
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
    for (int32_t k = 0; k < keys; k++) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc[k]);
        float sum = lanes[0] + row[s + k];
        for (int lane = 1; lane < 8; lane++) sum = sum + lanes[lane];
        row[s + k] = sum * scale;
    }
}

template <typename code_t, bool fused>
void lanes_scores(const float *query, int32_t d, const code_t *codes, const float *intercepts, const float *slopes,
                  int32_t count, float scale, float *row) {
    assert(d % 8 == 0 && "eight-lane kernels take whole groups of eight components");
    int32_t s = 0;
    for (; s + KEYS_PER_PASS <= count; s += KEYS_PER_PASS) {
        lane_scores<code_t, fused, KEYS_PER_PASS>(query, d, codes, intercepts, slopes, s, scale, row);
    }
    for (; s < count; s++) lane_scores<code_t, fused, 1>(query, d, codes, intercepts, slopes, s, scale, row);
}

// output[m .. m + 8 * groups) += ((float)code * slope + intercept) * p over
// every key in order, the output held in registers across the keys.
template <typename code_t, int32_t groups>
inline void lane_values(const code_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                        const float *probabilities, int32_t m, float *output) {
    __m256 acc[groups];
    for (int32_t g = 0; g < groups; g++) acc[g] = _mm256_loadu_ps(output + m + 8 * g);
    for (int32_t s = 0; s < count; s++) {
        const code_t *value = codes + static_cast<int64_t>(s) * d + m;
        const __m256 probability = _mm256_set1_ps(probabilities[s]);
        const __m256 slope = _mm256_set1_ps(slopes[s]);
        const __m256 intercept = _mm256_set1_ps(intercepts[s]);
        for (int32_t g = 0; g < groups; g++) {
            const __m256 dequant = _mm256_add_ps(_mm256_mul_ps(load_codes8(value + 8 * g), slope), intercept);
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(dequant, probability));
        }
    }
    for (int32_t g = 0; g < groups; g++) _mm256_storeu_ps(output + m + 8 * g, acc[g]);
}

template <typename code_t>
void lanes_values(const code_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                  const float *probabilities, float *output) {
    assert(d % 8 == 0 && "eight-lane kernels take whole groups of eight components");
    int32_t m = 0;
    for (; m + 32 <= d; m += 32) lane_values<code_t, 4>(codes, intercepts, slopes, count, d, probabilities, m, output);
    for (; m < d; m += 8) lane_values<code_t, 1>(codes, intercepts, slopes, count, d, probabilities, m, output);
}

}  // namespace
