// Widening of sixteen uint8 cache codes to floats with SSE2, which every
// instruction-set level has. Internal linkage: each file that includes it
// gets its own copy built with its own flags.
#pragma once

#include <emmintrin.h>

// Sixteen uint8 codes as four vectors of four floats, in code order.
static inline void widen_u8x16(__m128i codes, __m128 out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(codes, zero);
    const __m128i high = _mm_unpackhi_epi8(codes, zero);
    out[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero));
    out[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero));
    out[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero));
    out[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero));
}
