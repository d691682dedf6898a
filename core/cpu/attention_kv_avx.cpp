// AVX members of the cache attention kernels: eight lanes, no fused
// multiply-add.
#include "core/cpu/attention_kv_kernels.h"
#include "core/cpu/attention_kv_lanes.h"

// Multiply and add stay separate here. Without FMA the shared kernel's fused path is compiled out,
// and its static_assert rejects fused. Keys go four per pass and the rest one at a time, so count
// 6 gives one pass of four and then two singles. Each score is added onto row's prior value before
// scaling.
void avx_kv_scores_u8(const float *query, int32_t d, const uint8_t *codes, const float *intercepts,
                      const float *slopes, int32_t count, float scale, float *row) {
    lanes_scores<uint8_t, false>(query, d, codes, intercepts, slopes, count, scale, row);
}

void avx_kv_scores_u16(const float *query, int32_t d, const uint16_t *codes, const float *intercepts,
                       const float *slopes, int32_t count, float scale, float *row) {
    lanes_scores<uint16_t, false>(query, d, codes, intercepts, slopes, count, scale, row);
}

// The output is kept in registers 32 components at a time, then 8 at a time: d = 40 gives one
// group of four vectors and then one single.
void avx_kv_values_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                      const float *probabilities, float *output) {
    lanes_values<uint8_t>(codes, intercepts, slopes, count, d, probabilities, output);
}

void avx_kv_values_u16(const uint16_t *codes, const float *intercepts, const float *slopes, int32_t count,
                       int32_t d, const float *probabilities, float *output) {
    lanes_values<uint16_t>(codes, intercepts, slopes, count, d, probabilities, output);
}
