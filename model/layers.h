// The small layers that networks are assembled from: the RMS norm, the layer
// norm with bias, the rotary-embedding table, the gated MLP and the plain
// two-matrix MLP.
//
// Each layer has a reader (or, for the rotary table, a constructor) that
// builds it from the network section of a model file, a forward that runs it
// on device buffers through run_op, and a destructor. Activations are
// float32 rows, one per token, stored one after another in device buffers.
// Forwards take their working buffers from the context's scratch cache and
// give them back before they return, on success and on failure.
//
// Readers set their out-parameter to null on entry, check every value they
// read (an out-of-range value: code 210, status 3), and free everything they
// built when they fail. Records keep the device context they were built on;
// the context outlives them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"
#include "model/kv_cache.h"

struct weight_matrix_t;

// ---- RMS norm ------------------------------------------------------------------

struct rms_norm_t {
    device_context_t *context;
    int32_t dim;        // features normalised together (row length)
    float eps;          // added to the mean square
    buffer_t *weight;   // float [dim]; stored weights + 1 when read with the unit offset
};

// Reads one stored vector (a host matrix of exactly 1 x dim, any host tag)
// and uploads it as the norm's weight. With `unit_offset` the weight becomes
// 1 + the stored value. `dim` >= 1 and a finite `eps` >= 0, else 210 / 3.
kr_status_t read_rms_norm(FILE *file, device_context_t *context, int32_t dim, bool unit_offset, float eps,
                          rms_norm_t **out);

// y = x / sqrt(mean(x^2) + eps) * weight for each of `rows` rows of `dim`
// values. Input and output may be the same range.
kr_status_t rms_norm_forward(const rms_norm_t *norm, int32_t rows, buffer_t *input, buffer_t *output,
                             int32_t input_offset, int32_t output_offset);

// Frees the weight buffer and the record; null is ignored.
void destroy_rms_norm(rms_norm_t *norm);

// ---- Layer norm ----------------------------------------------------------------

enum layer_norm_mode : int32_t {
    LAYER_NORM_CHANNELS = 0,  // along the channel axis of [outer][dim][inner]
    LAYER_NORM_ROWS = 1,      // each row of dim values
};

struct layer_norm_t {
    device_context_t *context;
    int32_t dim;       // normalised length
    float eps;         // added to the variance
    int32_t mode;      // LAYER_NORM_ROWS; any other value normalises channels
    buffer_t *weight;  // float [dim]
    buffer_t *bias;    // float [dim]
};

// Reads the weight vector, then the bias vector (each exactly dim values).
kr_status_t read_layer_norm(FILE *file, device_context_t *context, int32_t dim, int32_t mode, float eps,
                            layer_norm_t **out);

// Mode LAYER_NORM_ROWS: normalises outer x inner rows of dim values. Other
// modes: normalises each of the outer x inner positions of a
// [outer][dim][inner] map over its dim channels (spaced inner apart).
kr_status_t layer_norm_forward(const layer_norm_t *norm, int32_t outer, int32_t inner, buffer_t *input,
                               buffer_t *output, int32_t input_offset, int32_t output_offset);

void destroy_layer_norm(layer_norm_t *norm);

// ---- Rotary position embedding ---------------------------------------------------

// The first table length: the positions a key-value cache starts with. The
// table doubles from there as positions are used, in the caches' steps
// (grown_capacity), so a long declared context costs memory only once it is
// used.
#define ROPE_INITIAL_POSITIONS KV_CACHE_INITIAL_CAPACITY

struct rope_t {
    device_context_t *context;
    int32_t max_positions;  // the most rows the table may grow to (the context length)
    int32_t capacity;       // table rows now: min(max_positions, ROPE_INITIAL_POSITIONS), doubled on demand
    int32_t head_dim;       // features of one attention head
    int32_t rotary_dims;    // leading features of a head that are rotated (even, <= head_dim)
    float base;             // frequency base (theta)
    uint8_t interleaved;    // 1: pairs (2i, 2i+1); 0: pairs (i, i + rotary_dims / 2)
    uint8_t computed;       // 1 once fill_rope_table ran: growth computes the longer table; 0: growth copies the rows
    float magnitude;        // of fill_rope_table
    float *factors;         // [rotary_dims / 2] of fill_rope_table, or null (every factor 1)
    buffer_t *table;        // float, capacity rows of rotary_dims: (cos, sin) per pair (room for head_dim per row)
};

// Allocates the record and its table of min(max_positions,
// ROPE_INITIAL_POSITIONS) rows (empty until fill_rope_table).
// Refused with 210 / 3: max_positions < 1, head_dim odd or < 2,
// rotary_dims odd or outside 2..head_dim, interleaved rotation of only part
// of a head, a base that is not finite and positive. A table that could not
// grow to max_positions rows within INT32_MAX bytes: 804, status 1.
kr_status_t create_rope(device_context_t *context, int32_t max_positions, int32_t head_dim, int32_t rotary_dims,
                        uint8_t interleaved, float base, rope_t **out);

// Computes the table: position s, pair p gets magnitude * (cos a, sin a) with
// a = s / (base^(2p / rotary_dims) * factors[p]). `factors` is null (every
// factor 1) or holds at least rotary_dims / 2 values, of which the first
// rotary_dims / 2 are used. The record keeps a copy of
// the factors and the magnitude: rows added when the table grows are
// computed the same way, bit for bit.
kr_status_t fill_rope_table(rope_t *rope, const float *factors, float magnitude);

// Makes the table hold at least `needed` rows as far as max_positions
// allows: doubles the capacity until it is >= needed (capped at
// max_positions). A computed table is computed again at its new length; the
// rows of a table its owner writes (never filled) are copied. Does nothing
// when the capacity suffices. On failure (804, status 1) the table is as it
// was.
kr_status_t grow_rope(rope_t *rope, int32_t needed);

// Rotates in place batch x n rows of heads x head_dim floats (from byte 0 of
// x); row j of every batch uses table row position + j. Refused with status
// 3 when position + n passes max_positions; grows the table to position + n
// rows first.
kr_status_t apply_rope(rope_t *rope, buffer_t *x, int32_t batch, int32_t n, int32_t heads, int32_t position);

void destroy_rope(rope_t *rope);

// ---- MLPs ----------------------------------------------------------------------

enum activation_kind : int32_t {
    ACTIVATION_GELU_ERF = 1,
    ACTIVATION_GELU_TANH = 2,
    ACTIVATION_SILU = 3,
};

// down(act(gate x) * up x).
struct gated_mlp_t {
    device_context_t *context;
    int32_t activation;     // ACTIVATION_GELU_ERF or ACTIVATION_SILU as read; any other value read becomes GELU_TANH
    weight_matrix_t *gate;  // [intermediate][dim]
    weight_matrix_t *down;  // [dim][intermediate]
    weight_matrix_t *up;    // [intermediate][dim]
};

// down(act(up x)).
struct mlp_t {
    device_context_t *context;
    int32_t activation;   // an activation_kind; any other value applies none
    weight_matrix_t *up;  // [intermediate][inputs]
    weight_matrix_t *down;  // [outputs][intermediate]
};

// Reads gate, down and up (their file order). Refused with 210 / 3 unless
// gate and up have the same shape [intermediate][dim] and down is
// [dim][intermediate].
kr_status_t read_gated_mlp(FILE *file, device_context_t *context, int32_t activation, gated_mlp_t **out);

// n rows of dim values from `input` at `input_offset` to n rows of dim
// values at byte 0 of `output` (which must not overlap the input).
kr_status_t gated_mlp_forward(const gated_mlp_t *mlp, int32_t n, buffer_t *input, buffer_t *output,
                              int32_t input_offset);

// Destroys up, down, gate, then the record; null is ignored.
void destroy_gated_mlp(gated_mlp_t *mlp);

// Reads up, then down. Refused with 210 / 3 unless down's inputs are up's
// outputs.
kr_status_t read_mlp(FILE *file, device_context_t *context, int32_t activation, mlp_t **out);

// n rows of up->cols values to n rows of down->rows values, both buffers
// from byte 0 (they must not overlap).
kr_status_t mlp_forward(const mlp_t *mlp, int32_t n, buffer_t *input, buffer_t *output);

void destroy_mlp(mlp_t *mlp);

// ---- Helpers shared by the layer code --------------------------------------------

// run_op, pushing 801 "Failed to execute operator" when the op fails.
kr_status_t layer_run_op(device_context_t *context, uint32_t op, const void *args);

// Pushes `descriptor` (an allocation failure) and returns status 1.
kr_status_t layer_allocation_failed(const error_descriptor_t *descriptor);

// Pushes 210 (a model-file value out of range) and returns status 3.
kr_status_t layer_value_refused(void);

// read_weight_matrix for a matrix the layers multiply with: a matrix
// without a row product (a convolution) is refused with 210 / 3.
kr_status_t layer_read_device_matrix(device_context_t *context, FILE *file, weight_matrix_t **out);

// The matrix's multiply over n rows, with byte offsets computed in 64 bits
// (status 3 past INT32_MAX); a failure is passed up after 310 "bbd9c19".
kr_status_t layer_multiply(device_context_t *context, weight_matrix_t *matrix, buffer_t *output, buffer_t *input,
                           int32_t n, int64_t output_offset, int64_t input_offset);

// A scratch buffer of `floats` float32 (at least one), or null when it
// cannot be had or would pass INT32_MAX bytes. Pushes nothing.
buffer_t *layer_scratch(device_context_t *context, int64_t floats);

// The most rows of `floats_per_row` float32 one working buffer may hold:
// the forwards that size buffers by their row count run longer inputs in
// chunks of this many rows.
int32_t layer_rows_per_scratch(int64_t floats_per_row);

// The byte size of the largest working buffer layer_rows_per_scratch allows
// (INT32_MAX, the largest buffer a backend hands out). Tests lower it to run
// the chunked paths on small inputs.
extern int64_t layer_scratch_byte_limit;

// The activation op of an activation_kind in place over `count` floats from
// byte 0 of `buffer`; any other kind does nothing.
kr_status_t layer_activation(device_context_t *context, int32_t activation, buffer_t *buffer, int64_t count);
