// SSE4.1 full-block step of fused attention (head dimension a multiple of
// 16). Scores: two four-lane sums (multiply, then add) over 8-component
// chunks, added, then (x0 + x1) + (x2 + x3); values: two query rows by 16
// components per step, multiply then add, keys in order.
#include <smmintrin.h>

#include "core/cpu/attention_kernels.h"
#include "core/ops/attention.h"

// Runs three passes over a block of q query rows and k keys. First it writes dot-product scores
// into scores. Then it calls attention_block_softmax on each row, with that row's running max,
// running sum and output row. Last it adds the score-weighted value rows onto the output rows. The
// loops step 8 and 16 components with no tail, so D must divide evenly.
void attention_block_update_sse41(const float *query, const float *keys, const float *values, float *output,
                                  float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                                  int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                                  int32_t head, int32_t kv_head, int32_t head_dimension) {
    const int64_t D = head_dimension;
    const attention_block_rows_t rows_of =
        attention_block_rows(query, keys, values, output, q0, k0, num_heads, num_kv_heads, head, kv_head, head_dimension);
    const int64_t query_stride = rows_of.query_stride;
    const int64_t key_stride = rows_of.key_stride;
    const float *query_rows = rows_of.query;
    const float *key_rows = rows_of.keys;
    const float *value_rows = rows_of.values;
    float *output_rows = rows_of.output;

    for (int32_t i = 0; i < q; i++) {
        const float *x = query_rows + i * query_stride;
        for (int32_t j = 0; j < k; j++) {
            const float *key = key_rows + j * key_stride;
            __m128 acc0 = _mm_setzero_ps();
            __m128 acc1 = _mm_setzero_ps();
            // acc0 gathers components m to m+3 and acc1 gathers m+4 to m+7 of each step. With D =
            // 16, lane 0 of acc0 ends as x0*k0 + x8*k8.
            for (int64_t m = 0; m < D; m += 8) {
                acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(x + m), _mm_loadu_ps(key + m)));
                acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(x + m + 4), _mm_loadu_ps(key + m + 4)));
            }
            __m128 sum = _mm_add_ps(acc0, acc1);
            // The first hadd leaves the pairwise lane sums in lanes 0 and 1. The second adds those
            // two into lane 0, which _mm_cvtss_f32 reads.
            sum = _mm_hadd_ps(sum, sum);
            sum = _mm_hadd_ps(sum, sum);
            // Score rows are FUSED_BLOCK floats apart, so k must not exceed FUSED_BLOCK or the
            // rows overlap.
            scores[i * FUSED_BLOCK + j] = _mm_cvtss_f32(sum) * scale;
        }
    }
    // This pass finishes for every row before the value pass, which reads each scores entry as the
    // weight of key j.
    for (int32_t i = 0; i < q; i++) {
        attention_block_softmax(scores + i * FUSED_BLOCK, running_max + i, running_sum + i,
                                output_rows + i * query_stride, k, head_dimension);
    }
    for (int32_t i = 0; i < q; i += 2) {
        // With q = 5, the passes start at rows 0, 2 and 4 and take 2, 2 and 1 rows. Pairing the
        // rows lets each value load feed both of them.
        const int rows = i + 1 < q ? 2 : 1;
        for (int64_t m0 = 0; m0 < D; m0 += 16) {
            // Two rows by four vectors cover 16 components. Loading the stored output first makes
            // the pass add onto it rather than replace it.
            __m128 acc[2][4];
            for (int r = 0; r < rows; r++) {
                for (int v = 0; v < 4; v++) acc[r][v] = _mm_loadu_ps(output_rows + (i + r) * query_stride + m0 + 4 * v);
            }
            for (int32_t j = 0; j < k; j++) {
                const float *value = value_rows + j * key_stride + m0;
                for (int r = 0; r < rows; r++) {
                    const __m128 p = _mm_set1_ps(scores[(i + r) * FUSED_BLOCK + j]);
                    for (int v = 0; v < 4; v++) {
                        acc[r][v] = _mm_add_ps(acc[r][v], _mm_mul_ps(p, _mm_loadu_ps(value + 4 * v)));
                    }
                }
            }
            for (int r = 0; r < rows; r++) {
                for (int v = 0; v < 4; v++) _mm_storeu_ps(output_rows + (i + r) * query_stride + m0 + 4 * v, acc[r][v]);
            }
        }
    }
}
