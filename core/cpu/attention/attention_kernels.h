// Task members of the CPU attention score and value kernels and the
// full-block fused attention kernels, one set per instruction-set level.
//
// A score or value member handles one (batch, head) pair: all its queries
// against all its keys. Members differ only in how their float sums are
// formed; every member handles any head dimension, query and key count.
#pragma once

#include <stdint.h>

struct attention_rel_pos_rows_t;  // core/ops/attention.h

// Op OP_ATTENTION_SCORES for one (batch, head):
// output[i][k] = (sum over m of query_i[m] * key_k[m]) * scale.
struct attention_scores_item_t {
    const float *query;    // query row i at query + i * query_stride
    int64_t query_stride;  // num_heads * head_dimension
    const float *keys;     // key k at keys + k * key_stride
    int64_t key_stride;    // num_kv_heads * head_dimension
    float *output;         // [n][num_keys]
    int32_t n;
    int32_t num_keys;
    int32_t head_dimension;
    float scale;
};

// Op OP_ATTENTION_SCORES_U8 for one (batch, head): keys dequantised as
// (float)code * slope + intercept of their position.
struct attention_scores_u8_item_t {
    const float *query;
    int64_t query_stride;
    const uint8_t *codes;  // codes of key k at codes + k * code_stride
    int64_t code_stride;   // num_kv_heads * head_dimension
    const float *params;   // (slope, intercept) of key k at params[2k]
    float *output;         // [n][num_keys]
    int32_t n;
    int32_t num_keys;
    int32_t head_dimension;
    float scale;
};

// Op OP_ATTENTION_VALUES for one (batch, head):
// output_i[m] = sum over keys, in key order, of probs[i][k] * value_k[m].
struct attention_values_item_t {
    const float *probs;     // [n][num_keys]
    const float *values;    // value k at values + k * value_stride
    int64_t value_stride;
    float *output;          // output row i at output + i * output_stride
    int64_t output_stride;  // num_heads * head_dimension
    int32_t n;
    int32_t num_keys;
    int32_t head_dimension;
};

// Op OP_ATTENTION_VALUES_U8 for one (batch, head).
struct attention_values_u8_item_t {
    const float *probs;
    const uint8_t *codes;  // codes of value k at codes + k * code_stride
    int64_t code_stride;
    const float *params;   // (slope, intercept) of value k at params[2k]
    float *output;
    int64_t output_stride;
    int32_t n;
    int32_t num_keys;
    int32_t head_dimension;
};

// Components [from, d) of a uint8 score sum added to `sum` one at a time,
// with a separate multiply and add as the host implementation does.
static inline float attention_scores_u8_tail(const uint8_t *code, float slope, float intercept, const float *q,
                                             int32_t from, int32_t d, float sum) {
    for (int32_t m = from; m < d; m++) sum = sum + (static_cast<float>(code[m]) * slope + intercept) * q[m];
    return sum;
}

// Output component m of query row i of a uint8 value sum, keys in order,
// as the host implementation computes it.
static inline float attention_values_u8_component(const attention_values_u8_item_t *item, int64_t i, int32_t m) {
    const float *p = item->probs + i * item->num_keys;
    float sum = 0.0f;
    for (int64_t k = 0; k < item->num_keys; k++) {
        const float code = static_cast<float>(item->codes[k * item->code_stride + m]);
        sum = sum + (code * item->params[2 * k] + item->params[2 * k + 1]) * p[k];
    }
    return sum;
}

// Baseline (SSE2), SSE4.1 and AVX2 members. The baseline score members
// equal the host implementation bit for bit, as do the baseline and SSE4.1
// value members (lanes are output components, keys summed in order).
void attention_scores_baseline(const attention_scores_item_t *item);
void attention_scores_sse41(const attention_scores_item_t *item);
void attention_scores_avx2(const attention_scores_item_t *item);
void attention_scores_u8_baseline(const attention_scores_u8_item_t *item);
void attention_scores_u8_sse41(const attention_scores_u8_item_t *item);
void attention_scores_u8_avx2(const attention_scores_u8_item_t *item);
void attention_values_baseline(const attention_values_item_t *item);
void attention_values_sse41(const attention_values_item_t *item);
void attention_values_avx2(const attention_values_item_t *item);
void attention_values_u8_baseline(const attention_values_u8_item_t *item);
void attention_values_u8_sse41(const attention_values_u8_item_t *item);
void attention_values_u8_avx2(const attention_values_u8_item_t *item);

// Block steps of fused attention for any block (q, k <= 256), arguments as
// attention_block_update (core/ops/attention.h). The AVX2 kernel needs a
// head dimension that is a multiple of 32, the SSE4.1 kernel of 16. Both may
// write -infinity into score row i past column k, up to the next multiple
// of their vector width (8 or 4), inside the 256-float row.
void attention_block_update_avx2(const float *query, const float *keys, const float *values, float *output,
                                 float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                                 int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                                 int32_t head, int32_t kv_head, int32_t head_dimension,
                                 const attention_rel_pos_rows_t *rel_pos);
void attention_block_update_sse41(const float *query, const float *keys, const float *values, float *output,
                                  float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                                  int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                                  int32_t head, int32_t kv_head, int32_t head_dimension,
                                  const attention_rel_pos_rows_t *rel_pos);
