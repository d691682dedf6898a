/*
 * Builds and runs the small network layers declared in the header. Readers check sizes and shapes
 * from the model file and free partial records on failure. Forwards fill op argument records and
 * hand them to run_op through layer_run_op; destructors free the buffers and the record. Shared
 * helpers turn each failure into one error-stack entry plus a status, and keep every byte offset
 * and buffer size within INT32_MAX. The rotary table starts short and grow_rope extends it before
 * apply_rope reads it, while the MLP forwards split long inputs into chunks sized by
 * layer_rows_per_scratch and reuse their scratch buffers across the chunks.
 */
#include "model/layers.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "model/weights.h"

// Every op launch in the layers goes through here, so a failing op adds an 801 entry above
// whatever run_op pushed, and its status comes back unchanged.
kr_status_t layer_run_op(device_context_t *context, uint32_t op, const void *args) {
    kr_status_t status = run_op(context, op, args);
    if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
    return status;
}

kr_status_t layer_allocation_failed(const error_descriptor_t *descriptor) {
    error_stack_push(descriptor);
    return KR_STATUS_OUT_OF_MEMORY;
}

// Used by every reader check and by the shape tests after reading, so a bad model value yields one
// code and one status.
kr_status_t layer_value_refused(void) {
    error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
    return KR_STATUS_INVALID_ARGUMENT;
}

kr_status_t layer_read_device_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    *out = nullptr;
    // The matrix is built in a local and published through *out only after the checks, so a
    // refused matrix is destroyed here and the caller sees null.
    weight_matrix_t *matrix = nullptr;
    kr_status_t status = read_weight_matrix(context, file, &matrix);
    if (status != KR_STATUS_SUCCESS) return status;
    // A convolution matrix has no row product; refusing it here keeps every
    // forward free to call `multiply`.
    if (matrix->multiply == nullptr || matrix->rows < 1 || matrix->cols < 1) {
        destroy_weight_matrix(context, matrix);
        return layer_value_refused();
    }
    *out = matrix;
    return KR_STATUS_SUCCESS;
}

kr_status_t layer_multiply(device_context_t *context, weight_matrix_t *matrix, buffer_t *output, buffer_t *input,
                           int32_t n, int64_t output_offset, int64_t input_offset) {
    // Callers compute byte offsets as 64-bit products such as first * dim * 4, which can pass
    // INT32_MAX on long inputs; checking before narrowing turns that into status 3 instead of a
    // wrapped offset.
    if (output_offset < 0 || output_offset > INT32_MAX || input_offset < 0 || input_offset > INT32_MAX) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "offset");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    KR_RETURN_IF_ERROR(matrix->multiply(context, output, input, matrix, n, static_cast<int32_t>(output_offset),
                                        static_cast<int32_t>(input_offset)),
                       "bbd9c19");
    return KR_STATUS_SUCCESS;
}

buffer_t *layer_scratch(device_context_t *context, int64_t floats) {
    int64_t bytes = 0;
    // A count whose byte size op_byte_count refuses gives null with nothing pushed; the forwards
    // report the allocation failure themselves.
    if (!op_byte_count({floats, 4}, &bytes)) return nullptr;
    // A request for no bytes still takes a buffer, so every path can release
    // what it holds without special cases.
    return scratch_acquire(context, static_cast<int32_t>(bytes > 0 ? bytes : 4));
}

// Read on every call of layer_rows_per_scratch, so a change takes effect at the next forward.
int64_t layer_scratch_byte_limit = INT32_MAX;

int32_t layer_rows_per_scratch(int64_t floats_per_row) {
    // A row of no floats (zero or negative) puts no bound on the rows, so a forward's chunk
    // becomes its n.
    if (floats_per_row < 1) return INT32_MAX;
    // A limit set above INT32_MAX is clamped, since no single buffer may pass it.
    const int64_t limit = layer_scratch_byte_limit < INT32_MAX ? layer_scratch_byte_limit : INT32_MAX;
    // Whole rows only, rounded down: 11008 floats per row (44032 bytes) gives 48770 rows at the
    // default limit. A row larger than the limit gives 0, which the forwards report as an
    // allocation failure.
    return static_cast<int32_t>(limit / (floats_per_row * 4));
}

kr_status_t layer_activation(device_context_t *context, int32_t activation, buffer_t *buffer, int64_t count) {
    uint32_t op;
    // Only the three activation kinds map to an op; any other value, 0 included, leaves the buffer
    // untouched and returns success, which is how an mlp_t runs without an activation.
    switch (activation) {
        case ACTIVATION_GELU_ERF: op = OP_GELU_ERF; break;
        case ACTIVATION_GELU_TANH: op = OP_GELU_TANH; break;
        case ACTIVATION_SILU: op = OP_SILU; break;
        default: return KR_STATUS_SUCCESS;
    }
    // Source and destination are the same buffer, so the op runs in place. count is narrowed to 32
    // bits; the forwards pass at most one scratch buffer's floats.
    unary_args_t args = {buffer, buffer, static_cast<int32_t>(count), 0, 0};
    return layer_run_op(context, op, &args);
}

namespace {

// A finite epsilon >= 0 (NaN and infinities refused).
bool epsilon_valid(float eps) { return eps >= 0.0f && isfinite(eps); }

}  // namespace

// ---- RMS norm ------------------------------------------------------------------

kr_status_t read_rms_norm(FILE *file, device_context_t *context, int32_t dim, bool unit_offset, float eps,
                          rms_norm_t **out) {
    *out = nullptr;
    // Checked before anything is allocated, so a refusal has nothing to free.
    if (dim < 1 || !epsilon_valid(eps)) return layer_value_refused();
    rms_norm_t *norm = static_cast<rms_norm_t *>(calloc(1, sizeof(rms_norm_t)));
    if (norm == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    norm->context = context;
    norm->dim = dim;
    norm->eps = eps;
    // dim comes from the header: the reader reads the stored vector (sized
    // by what the file holds) and refuses any shape but one row of dim
    // values before it allocates anything of dim floats.
    kr_status_t status = read_vector_to_device(file, dim, context, &norm->weight);
    if (status != KR_STATUS_SUCCESS) {
        destroy_rms_norm(norm);
        return status;
    }
    // The offset is added on the device after the upload: a stored 0.25 becomes a weight of 1.25.
    // A failure frees the uploaded weight through destroy_rms_norm.
    if (unit_offset) {
        scalar_args_t args = {norm->weight, norm->weight, 1.0f, dim, 0, 0};
        status = layer_run_op(context, OP_ADD_SCALAR, &args);
        if (status != KR_STATUS_SUCCESS) {
            destroy_rms_norm(norm);
            return status;
        }
    }
    *out = norm;
    return KR_STATUS_SUCCESS;
}

kr_status_t rms_norm_forward(const rms_norm_t *norm, int32_t rows, buffer_t *input, buffer_t *output,
                             int32_t input_offset, int32_t output_offset) {
    rms_norm_args_t args = {output, input, norm->weight, norm->eps, rows, norm->dim, output_offset, input_offset, 0};
    return layer_run_op(norm->context, OP_RMS_NORM, &args);
}

void destroy_rms_norm(rms_norm_t *norm) {
    if (norm == nullptr) return;
    device_context_t *context = norm->context;
    free_buffer(context->backend_kind, context->backend, norm->weight);
    free(norm);
}

// ---- Layer norm ----------------------------------------------------------------

kr_status_t read_layer_norm(FILE *file, device_context_t *context, int32_t dim, int32_t mode, float eps,
                            layer_norm_t **out) {
    *out = nullptr;
    if (dim < 1 || !epsilon_valid(eps)) return layer_value_refused();
    layer_norm_t *norm = static_cast<layer_norm_t *>(calloc(1, sizeof(layer_norm_t)));
    if (norm == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    norm->context = context;
    norm->dim = dim;
    norm->eps = eps;
    norm->mode = mode;
    // The bias is read only after the weight succeeded, keeping the weight-then-bias file order;
    // on either failure the record goes to destroy_layer_norm.
    kr_status_t status = read_vector_to_device(file, dim, context, &norm->weight);
    if (status == KR_STATUS_SUCCESS) status = read_vector_to_device(file, dim, context, &norm->bias);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("5724694");
        destroy_layer_norm(norm);
        return status;
    }
    *out = norm;
    return KR_STATUS_SUCCESS;
}

kr_status_t layer_norm_forward(const layer_norm_t *norm, int32_t outer, int32_t inner, buffer_t *input,
                               buffer_t *output, int32_t input_offset, int32_t output_offset) {
    // Row mode flattens outer x inner into one row count, so outer 4 and inner 196 give 784 rows
    // of dim values; a product past INT32_MAX is refused.
    if (norm->mode == LAYER_NORM_ROWS) {
        const int64_t rows = static_cast<int64_t>(outer) * inner;
        if (rows > INT32_MAX) {
            error_stack_push(&ERROR_ARGUMENT_INVALID, "rows");
            return KR_STATUS_INVALID_ARGUMENT;
        }
        layer_norm_args_t args = {output,    input, norm->weight,  norm->bias,   norm->eps, static_cast<int32_t>(rows),
                                  norm->dim, output_offset, input_offset, 0, 0};
        return layer_run_op(norm->context, OP_LAYER_NORM, &args);
    }
    layer_norm_strided_args_t args = {output,    input, norm->weight,  norm->bias,   norm->eps, outer,
                                      norm->dim, inner, output_offset, input_offset, 0,         0};
    return layer_run_op(norm->context, OP_LAYER_NORM_STRIDED, &args);
}

void destroy_layer_norm(layer_norm_t *norm) {
    if (norm == nullptr) return;
    device_context_t *context = norm->context;
    free_buffer(context->backend_kind, context->backend, norm->bias);
    free_buffer(context->backend_kind, context->backend, norm->weight);
    free(norm);
}

// ---- Rotary position embedding ---------------------------------------------------

namespace {

// A work buffer for `rows` table rows, or null; `rows` <= max_positions,
// whose table size create_rope has checked.
buffer_t *alloc_rope_table(const rope_t *rope, int64_t rows) {
    device_context_t *context = rope->context;
    // The 32-bit size cannot wrap: rows never passes max_positions, whose full table create_rope
    // sized with op_byte_count, and each row has room for head_dim floats.
    return alloc_work_buffer(context->backend_kind, context->backend, static_cast<int32_t>(rows * rope->head_dim * 4));
}

// Computes rows 0 .. rows-1 of the table into `table` from the record's
// factors and magnitude. Each row depends on its position alone, so a
// longer table repeats the rows of a shorter one bit for bit.
kr_status_t compute_rope_rows(const rope_t *rope, buffer_t *table, int32_t rows) {
    device_context_t *context = rope->context;
    const uint32_t kind = context->backend_kind;
    const int32_t pairs = rope->rotary_dims / 2;
    // One float per rotated pair, filled through a mapping and freed after the op on both
    // outcomes.
    buffer_t *scales = alloc_work_buffer(kind, context->backend, pairs * 4);
    if (scales == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    float *mapped = static_cast<float *>(memory_ops.buffer_map[kind](context->backend, scales, false));
    if (mapped == nullptr) {
        free_buffer(kind, context->backend, scales);
        return layer_allocation_failed(&ERROR_HOST_OBJECT_ALLOC);
    }
    for (int32_t p = 0; p < pairs; p++) mapped[p] = rope->factors != nullptr ? rope->factors[p] : 1.0f;
    unmap_buffer_dirty(kind, context->backend, scales);
    // Base, magnitude and factors all come from the record, so recomputing after growth repeats
    // the earlier rows exactly.
    rope_table_args_t args = {table, scales, rope->base, rope->magnitude, rows, rope->rotary_dims, 0, 0};
    kr_status_t status = layer_run_op(context, OP_ROPE_TABLE_SCALED, &args);
    free_buffer(kind, context->backend, scales);
    return status;
}

}  // namespace

kr_status_t create_rope(device_context_t *context, int32_t max_positions, int32_t head_dim, int32_t rotary_dims,
                        uint8_t interleaved, float base, rope_t **out) {
    *out = nullptr;
    // Pairs must not straddle two heads, and an interleaved rotation covers
    // the whole head (the op walks pairs over head_dim with the table's row
    // stride), so it only works with rotary_dims = head_dim.
    if (max_positions < 1 || head_dim < 2 || head_dim % 2 != 0 || rotary_dims < 2 || rotary_dims % 2 != 0 ||
        rotary_dims > head_dim || (interleaved != 0 && rotary_dims != head_dim) || !(base > 0.0f) || !isfinite(base)) {
        return layer_value_refused();
    }
    // The whole table must be possible, though only its first rows are
    // allocated now.
    int64_t table_bytes = 0;
    // Sizing max_positions rows now keeps every later growth within 32-bit sizes; 131072 positions
    // of 128 floats is 64 MiB.
    if (!op_byte_count({max_positions, head_dim, 4}, &table_bytes)) {
        return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    }
    rope_t *rope = static_cast<rope_t *>(calloc(1, sizeof(rope_t)));
    if (rope == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    rope->context = context;
    rope->max_positions = max_positions;
    // A declared context of 32768 starts with 8192 rows; a context of 2048 gets its full table at
    // once.
    rope->capacity = max_positions < ROPE_INITIAL_POSITIONS ? max_positions : ROPE_INITIAL_POSITIONS;
    rope->head_dim = head_dim;
    rope->rotary_dims = rotary_dims;
    rope->base = base;
    rope->interleaved = interleaved != 0 ? 1 : 0;
    // Magnitude 1 and null factors stand until fill_rope_table; computed stays 0 from calloc, so
    // growth before any fill copies rows.
    rope->magnitude = 1.0f;
    rope->table = alloc_rope_table(rope, rope->capacity);
    if (rope->table == nullptr) {
        free(rope);
        return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    }
    *out = rope;
    return KR_STATUS_SUCCESS;
}

kr_status_t fill_rope_table(rope_t *rope, const float *factors, float magnitude) {
    const int32_t pairs = rope->rotary_dims / 2;
    // Earlier factors are dropped first, so a null argument after a scaled fill leaves every later
    // row unscaled; only rotary_dims / 2 values are copied.
    free(rope->factors);
    rope->factors = nullptr;
    if (factors != nullptr) {
        rope->factors = static_cast<float *>(malloc(static_cast<size_t>(pairs) * sizeof(float)));
        if (rope->factors == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
        memcpy(rope->factors, factors, static_cast<size_t>(pairs) * sizeof(float));
    }
    rope->magnitude = magnitude;
    // Set before computing, so grow_rope recomputes from now on; only the current capacity rows
    // are computed here.
    rope->computed = 1;
    return compute_rope_rows(rope, rope->table, rope->capacity);
}

kr_status_t grow_rope(rope_t *rope, int32_t needed) {
    // needed above max_positions is capped, not refused; apply_rope does its own range check.
    if (rope->capacity >= needed || rope->capacity >= rope->max_positions) return KR_STATUS_SUCCESS;
    // Capacity 8192, needed 9000 and max 32768 give 16384; needed 30000 gives 32768.
    const int64_t capacity = grown_capacity(rope->capacity, needed, rope->max_positions);

    device_context_t *context = rope->context;
    buffer_t *grown = alloc_rope_table(rope, capacity);
    if (grown == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    kr_status_t status = KR_STATUS_SUCCESS;
    // Rows depend on their position alone, so rebuilding the whole longer table reproduces the old
    // rows and adds the new ones.
    if (rope->computed != 0) {
        status = compute_rope_rows(rope, grown, static_cast<int32_t>(capacity));
    } else {
        // Rows written by the table's owner: kept where they are.
        unary_args_t copy = {grown, rope->table, static_cast<int32_t>(int64_t{rope->capacity} * rope->head_dim * 4),
                             0, 0};
        // Both buffers are addressed from offset 0, so the owner's rows stay at the same row
        // indices in the new table.
        status = layer_run_op(context, OP_COPY, &copy);
    }
    // On failure only the new buffer is freed, and the record keeps its old table and capacity;
    // the old table is replaced only after success.
    if (status != KR_STATUS_SUCCESS) {
        free_buffer(context->backend_kind, context->backend, grown);
        return status;
    }
    free_buffer(context->backend_kind, context->backend, rope->table);
    rope->table = grown;
    rope->capacity = static_cast<int32_t>(capacity);
    return KR_STATUS_SUCCESS;
}

kr_status_t apply_rope(rope_t *rope, buffer_t *x, int32_t batch, int32_t n, int32_t heads, int32_t position) {
    // position + n is summed in 64 bits so a large position cannot wrap past the check; the pushed
    // range for position is 0 .. max_positions - n.
    if (position < 0 || n < 0 || static_cast<int64_t>(position) + n > rope->max_positions) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "position", position, 0, rope->max_positions - n);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The op reads rows position .. position + n - 1, so growth comes first: position 8190 with n
    // 4 grows an 8192-row table to 16384, capped at max_positions.
    const kr_status_t grown = grow_rope(rope, position + n);
    if (grown != KR_STATUS_SUCCESS) return grown;
    rope_args_t args = {x, rope->table, batch, n, heads, rope->head_dim, rope->rotary_dims, position,
                        rope->interleaved};
    return layer_run_op(rope->context, OP_ROPE_APPLY, &args);
}

void destroy_rope(rope_t *rope) {
    if (rope == nullptr) return;
    free_buffer(rope->context->backend_kind, rope->context->backend, rope->table);
    free(rope->factors);
    free(rope);
}

// ---- MLPs ----------------------------------------------------------------------

void destroy_gated_mlp(gated_mlp_t *mlp) {
    if (mlp == nullptr) return;
    destroy_weight_matrix(mlp->context, mlp->up);
    destroy_weight_matrix(mlp->context, mlp->down);
    destroy_weight_matrix(mlp->context, mlp->gate);
    free(mlp);
}

void destroy_mlp(mlp_t *mlp) {
    if (mlp == nullptr) return;
    destroy_weight_matrix(mlp->context, mlp->down);
    destroy_weight_matrix(mlp->context, mlp->up);
    free(mlp);
}

kr_status_t read_gated_mlp(FILE *file, device_context_t *context, int32_t activation, gated_mlp_t **out) {
    *out = nullptr;
    gated_mlp_t *mlp = static_cast<gated_mlp_t *>(calloc(1, sizeof(gated_mlp_t)));
    if (mlp == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    mlp->context = context;
    // Only GELU-erf and SiLU are kept; any other value becomes GELU-tanh, so the gated forward
    // always applies an activation.
    mlp->activation =
        activation == ACTIVATION_GELU_ERF || activation == ACTIVATION_SILU ? activation : ACTIVATION_GELU_TANH;
    // The field addresses are listed in file order; a failed read leaves the later fields null
    // from calloc when the record goes to destroy_gated_mlp.
    weight_matrix_t **matrices[] = {&mlp->gate, &mlp->down, &mlp->up};
    for (weight_matrix_t **matrix : matrices) {
        kr_status_t status = layer_read_device_matrix(context, file, matrix);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE("a7d897f");
            destroy_gated_mlp(mlp);
            return status;
        }
    }
    // gate and up map dim to the intermediate width, down maps it back.
    const weight_matrix_t *gate = mlp->gate, *up = mlp->up, *down = mlp->down;
    // With dim 2048 and intermediate 8192, gate and up are 8192 x 2048 and down 2048 x 8192; a
    // mismatch is refused only after all three were read.
    if (gate->rows != up->rows || gate->cols != up->cols || down->cols != gate->rows || down->rows != gate->cols) {
        destroy_gated_mlp(mlp);
        return layer_value_refused();
    }
    *out = mlp;
    return KR_STATUS_SUCCESS;
}

kr_status_t read_mlp(FILE *file, device_context_t *context, int32_t activation, mlp_t **out) {
    *out = nullptr;
    mlp_t *mlp = static_cast<mlp_t *>(calloc(1, sizeof(mlp_t)));
    if (mlp == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    mlp->context = context;
    mlp->activation = activation;
    weight_matrix_t **matrices[] = {&mlp->up, &mlp->down};
    for (weight_matrix_t **matrix : matrices) {
        kr_status_t status = layer_read_device_matrix(context, file, matrix);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE("a7d897f");
            destroy_mlp(mlp);
            return status;
        }
    }
    // Only the inner width is checked; up's inputs and down's outputs may differ, which is why
    // mlp_forward has separate input and output widths.
    if (mlp->down->cols != mlp->up->rows) {
        destroy_mlp(mlp);
        return layer_value_refused();
    }
    *out = mlp;
    return KR_STATUS_SUCCESS;
}

// Both MLP forwards run their rows in chunks whose intermediate buffers stay
// within INT32_MAX bytes; every row is independent of the others.

kr_status_t gated_mlp_forward(const gated_mlp_t *mlp, int32_t n, buffer_t *input, buffer_t *output,
                              int32_t input_offset) {
    device_context_t *context = mlp->context;
    const int64_t inner = mlp->gate->rows, dim = mlp->gate->cols, outputs = mlp->down->rows;
    // chunk is n when all rows fit in one buffer; otherwise it is the rows per buffer, so n 5 with
    // 2 rows per buffer runs chunks of 2, 2 and 1.
    const int32_t chunk = n < layer_rows_per_scratch(inner) ? n : layer_rows_per_scratch(inner);
    if (n < 1) return KR_STATUS_SUCCESS;
    // u is requested only when g was obtained; a chunk of 0 takes neither, so the loop never runs
    // and an allocation failure is returned.
    buffer_t *g = chunk >= 1 ? layer_scratch(context, chunk * inner) : nullptr;
    buffer_t *u = g != nullptr ? layer_scratch(context, chunk * inner) : nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    if (u == nullptr) status = layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    for (int64_t first = 0; status == KR_STATUS_SUCCESS && first < n; first += chunk) {
        const int32_t rows = static_cast<int32_t>(n - first < chunk ? n - first : chunk);
        // The input advances from the caller's offset by whole rows of dim floats, in bytes; the
        // output advances by rows of down's width.
        const int64_t in_offset = input_offset + first * dim * 4;
        status = layer_multiply(context, mlp->gate, g, input, rows, 0, in_offset);
        // The activation goes on the gate product before up runs, so the element-wise product
        // leaves act(gate x) * up x in g.
        if (status == KR_STATUS_SUCCESS) status = layer_activation(context, mlp->activation, g, rows * inner);
        if (status == KR_STATUS_SUCCESS) status = layer_multiply(context, mlp->up, u, input, rows, 0, in_offset);
        if (status == KR_STATUS_SUCCESS) {
            elementwise_args_t product = {g, g, u, static_cast<int32_t>(rows * inner), 0, 0, 0};
            status = layer_run_op(context, OP_MUL, &product);
        }
        if (status == KR_STATUS_SUCCESS) {
            // Each chunk's rows are written at their own place in output, so output must not
            // overlap input rows that later chunks still read.
            status = layer_multiply(context, mlp->down, output, g, rows, first * outputs * 4, 0);
        }
    }
    scratch_release(context, u);
    scratch_release(context, g);
    return status;
}

kr_status_t mlp_forward(const mlp_t *mlp, int32_t n, buffer_t *input, buffer_t *output) {
    device_context_t *context = mlp->context;
    const int64_t inner = mlp->up->rows, inputs = mlp->up->cols, outputs = mlp->down->rows;
    const int32_t chunk = n < layer_rows_per_scratch(inner) ? n : layer_rows_per_scratch(inner);
    if (n < 1) return KR_STATUS_SUCCESS;
    buffer_t *h = chunk >= 1 ? layer_scratch(context, chunk * inner) : nullptr;
    // One buffer suffices here because the activation runs in place on h.
    if (h == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    kr_status_t status = KR_STATUS_SUCCESS;
    // The loop stops at the first failing step; rows of earlier chunks are already written to
    // output.
    for (int64_t first = 0; status == KR_STATUS_SUCCESS && first < n; first += chunk) {
        const int32_t rows = static_cast<int32_t>(n - first < chunk ? n - first : chunk);
        status = layer_multiply(context, mlp->up, h, input, rows, 0, first * inputs * 4);
        if (status == KR_STATUS_SUCCESS) status = layer_activation(context, mlp->activation, h, rows * inner);
        if (status == KR_STATUS_SUCCESS) {
            status = layer_multiply(context, mlp->down, output, h, rows, first * outputs * 4, 0);
        }
    }
    scratch_release(context, h);
    return status;
}
