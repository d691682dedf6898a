// Key-value cache ops: quantised row appends into a ring cache (ops 48, 49),
// attention of new queries over that cache (ops 4, 5), and the general row
// quantiser (op 29).
//
// Row code scheme: a row of L uint8 or uint16 codes with a float `slope` and
// `intercept`; code c stands for intercept + slope * c. A row is quantised
// with intercept = its minimum and slope = (max - min) / 255 (or / 65535);
// a row whose slope comes out 0 (constant, or a range too small to divide)
// stores codes 0 and reads back as the minimum exactly.
//
// Cache layout (one layer, keys or values): codes [num_kv_heads][window_length]
// [head_dimension], one slope and one intercept per cache row (two float
// arrays of num_kv_heads * window_length). Absolute position p lives in slot
// p mod window_length of its head's rows.
#pragma once

#include <stdint.h>

#include "core/backend.h"

// Ops 48 (uint8 codes) and 49 (uint16 codes): quantise `n` new rows per
// key-value head into their ring slots. No byte offsets: every buffer is
// used from its start.
struct kv_append_args_t {
    buffer_t *xq;            // codes [num_kv_heads][window_length][head_dimension], uint8 or uint16
    buffer_t *slope;         // float [num_kv_heads][window_length]
    buffer_t *intercept;     // float [num_kv_heads][window_length]
    buffer_t *xf;            // float [n][num_kv_heads][head_dimension], the new rows
    int32_t num_kv_heads;    // key-value heads, >= 1
    int32_t n;               // new positions, >= 0
    int32_t head_dimension;  // row length, >= 1
    int32_t position;        // absolute position of the first new row, >= 0
    int32_t window_length;   // ring slots per head, >= 1
};

// Ops 4 (uint8 codes) and 5 (uint16 codes): attention of `n` new queries
// over the cache, grouped-query heads (query head h reads key-value head
// h / (num_heads / num_kv_heads)), scale 1/sqrtf(head_dimension). Query j
// sees positions max(0, position + j + 1 - window_length) .. position + j.
// No byte offsets.
struct kv_attention_args_t {
    buffer_t *output;            // float [n][num_heads][head_dimension] (token-major)
    buffer_t *query;             // float [num_heads][n][head_dimension] (head-major)
    buffer_t *keys;              // codes [num_kv_heads][window_length][head_dimension]
    buffer_t *key_intercepts;    // float [num_kv_heads][window_length]
    buffer_t *key_slopes;        // float [num_kv_heads][window_length]
    buffer_t *values;            // codes [num_kv_heads][window_length][head_dimension]
    buffer_t *value_intercepts;  // float [num_kv_heads][window_length]
    buffer_t *value_slopes;      // float [num_kv_heads][window_length]
    int32_t n;                   // new queries, >= 0
    int32_t window_length;       // ring slots per head, >= 1
    int32_t position;            // absolute position of the first new query, >= 0
    int32_t num_heads;           // query heads, a multiple of num_kv_heads
    int32_t num_kv_heads;        // key-value heads, >= 1
    int32_t head_dimension;      // >= 1
};

// The eight buffers of an attention record in record order.
static inline void kv_attention_buffers(const kv_attention_args_t *args, buffer_t *buffers[8]) {
    buffers[0] = args->output;
    buffers[1] = args->query;
    buffers[2] = args->keys;
    buffers[3] = args->key_intercepts;
    buffers[4] = args->key_slopes;
    buffers[5] = args->values;
    buffers[6] = args->value_intercepts;
    buffers[7] = args->value_slopes;
}

// Op 29: input row (i, j), i < outer_count, j < inner_count, read at row
// i * inner_count + j of `input` (from input_offset), is quantised with the
// uint8 scheme into output row i * row_stride + row_start + j. Output rows
// not addressed keep their contents.
struct quantize_rows_args_t {
    buffer_t *codes;       // uint8 [rows][n]
    buffer_t *params;      // float [rows][2]: (slope, intercept) per output row
    buffer_t *input;       // float rows of n
    int32_t row_stride;    // output rows per outer index, >= 0
    int32_t row_start;     // output row of inner index 0, >= 0
    int32_t outer_count;   // >= 0
    int32_t inner_count;   // >= 0
    int32_t n;             // row length, >= 1
    int32_t input_offset;  // byte offset of the first input row, >= 0
};

// The most new positions that one append-then-attend step may take at
// `position` without a later new row overwriting a ring slot that an
// earlier new query still has to see: window_length - position while the
// ring has not wrapped, then 1. Ops 4/5 refuse larger steps (status 3), so
// the caller runs a long prompt over a sliding-window cache in steps of at
// most this size.
static inline int32_t kv_attention_max_step(int32_t position, int32_t window_length) {
    const int64_t room = static_cast<int64_t>(window_length) - position;
    return room > 1 ? static_cast<int32_t>(room) : 1;
}

// Row quantisers of the code scheme. Codes are clamped to the code range
// and a NaN quotient gives code 0, so degenerate rows (an infinite range, NaN
// elements) still store codes in range. `length` >= 1.
void kv_quantize_row_u8(const float *x, int32_t length, uint8_t *codes, float *slope, float *intercept);
void kv_quantize_row_u16(const float *x, int32_t length, uint16_t *codes, float *slope, float *intercept);

// Argument checks of ops 4/5 shared by the host and CPU implementations.
// On success `bytes` holds the byte count each of the eight buffers (in
// record order) must hold from its start, -1 for a count past 32 bits; the
// caller checks them against its buffers. With `report` set a failure
// pushes its message. Status 3 on failure (null buffer, counts out of range,
// or a step larger than kv_attention_max_step).
kr_status_t kv_attention_check(const kv_attention_args_t *args, int32_t code_bytes, int64_t bytes[8], bool report);
