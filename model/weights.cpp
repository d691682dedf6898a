// Readers and callbacks of the weight matrices (see model/weights.h).
//
// Every reader reads all the size fields of its layout first, checks them
// (64-bit byte counts, block shapes, bit widths, width tables,
// permutations), and only then allocates; from the moment the record exists
// a failure frees everything through the record's destroy.
#include "model/weights.h"

#include <stdlib.h>
#include <string.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/platform_files.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/matmul.h"
#include "core/platform.h"
#include "qmatmul/qmatmul.h"

// Passes a failure up unchanged: inside one reader the function that detects
// a failure has pushed its message, and the layer that calls the reader adds
// its location tag.
#define RETURN_IF_FAILED(expr)                                          \
    do {                                                                \
        const kr_status_t failed_status_ = (expr);                      \
        if (failed_status_ != KR_STATUS_SUCCESS) return failed_status_; \
    } while (0)

namespace {

// ---- Memory ops of the context's backend ------------------------------------

void *host_alloc(device_context_t *context, int64_t bytes) {
    // The allocator is chosen from the memory_ops table by the context's backend kind. The byte
    // count is narrowed to int32 for that call, so callers must pass counts that fit.
    return memory_ops.host_alloc[context->backend_kind](context->backend, static_cast<int32_t>(bytes));
}

void host_free(device_context_t *context, void *pointer) {
    // Null is skipped here, so a destroy function can run on a record whose members were never
    // allocated.
    if (pointer != nullptr) memory_ops.host_free[context->backend_kind](context->backend, pointer);
}

buffer_t *buffer_alloc(device_context_t *context, int64_t bytes, int32_t flags) {
    // Like host_alloc, the count is narrowed to int32, and flags selects the buffer's use (weights
    // or work).
    return memory_ops.buffer_alloc[context->backend_kind](context->backend, static_cast<int32_t>(bytes), flags);
}

void buffer_free(device_context_t *context, buffer_t *buffer) {
    if (buffer != nullptr) memory_ops.buffer_free[context->backend_kind](context->backend, buffer);
}

kr_status_t refuse_value() {
    // Every malformed or out-of-range field in this file ends here, so callers only ever see an
    // invalid-argument status together with the out-of-range message.
    error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
    return KR_STATUS_INVALID_ARGUMENT;
}

// True when `bytes` more bytes can be read from the file (or its length is
// unknown).
bool file_holds(FILE *file, int64_t bytes) {
    const int64_t left = model_file_bytes_left(file);
    // A negative count means the file's length is unknown; the check then passes and the read
    // itself later reports a short file. For example, 100 bytes left and a request of 120 gives
    // false.
    return left < 0 || bytes <= left;
}

// fread of `count` elements; false on a short read.
bool read_exact(FILE *file, void *data, size_t element_size, size_t count) {
    // With a count of 0, fread is not called and the read counts as complete. This lets
    // zero-length names pass.
    return count == 0 || fread(data, element_size, count, file) == count;
}

// A size field that must be at least 1.
kr_status_t read_positive(FILE *file, int32_t *value) {
    RETURN_IF_FAILED(read_i32_field(file, value));
    // Zero and negative sizes are both refused before they can reach any byte count or allocation.
    if (*value < 1) {
        return refuse_value();
    }
    return KR_STATUS_SUCCESS;
}

// A zeroed record whose first member is the common part, with that part
// set; null, with 803 pushed, when the record cannot be allocated.
template <typename record_t>
record_t *new_record(device_context_t *context, weight_location_t location, weight_kind_t kind, int32_t rows,
                     int32_t cols, weight_destroy_fn destroy) {
    // Every record type starts with its weight_matrix_t part. That is why the record pointer and
    // &record->base can be cast into each other throughout this file.
    record_t *record = static_cast<record_t *>(host_alloc(context, sizeof(record_t)));
    if (record == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return nullptr;
    }
    // Zeroing leaves every buffer and pointer member null. A reader can then call the record's
    // destroy at any failure point, and the null-skipping free helpers release only what exists.
    memset(record, 0, sizeof(*record));
    record->base.location = location;
    record->base.weight_kind = kind;
    record->base.rows = static_cast<uint32_t>(rows);
    record->base.cols = static_cast<uint32_t>(cols);
    record->base.destroy = destroy;
    return record;
}

// ---- Float32 matrices ---------------------------------------------------------

void destroy_f32_matrix(device_context_t *context, weight_matrix_t *matrix) {
    device_f32_matrix_t *m = reinterpret_cast<device_f32_matrix_t *>(matrix);
    // The device buffer is freed before the record that holds its pointer.
    buffer_free(context, m->data);
    host_free(context, m);
}

void destroy_host_f32_matrix(device_context_t *context, weight_matrix_t *matrix) {
    host_f32_matrix_t *m = reinterpret_cast<host_f32_matrix_t *>(matrix);
    host_free(context, m->data);
    host_free(context, m);
}

kr_status_t f32_multiply(device_context_t *context, buffer_t *output, buffer_t *input, weight_matrix_t *matrix,
                         int32_t n, int32_t output_offset, int32_t input_offset) {
    device_f32_matrix_t *m = reinterpret_cast<device_f32_matrix_t *>(matrix);
    // This is a plain matmul with m = n input rows, k = matrix->cols values per input row and n =
    // matrix->rows values per output row. Both offsets are passed through unchanged.
    matmul_args_t args = {
        /* .output = */ output,
        /* .x = */ input,
        /* .w = */ m->data,
        /* .m = */ n,
        /* .n = */ static_cast<int32_t>(matrix->rows),
        /* .k = */ static_cast<int32_t>(matrix->cols),
        /* .output_offset = */ output_offset,
        /* .x_offset = */ input_offset,
        /* .w_offset = */ 0,
    };
    kr_status_t status = run_op(context, OP_MATMUL, &args);
    // The operator message is pushed only on failure, and the status is returned unchanged.
    if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
    return status;
}

kr_status_t host_f32_row(device_context_t *, weight_matrix_t *matrix, float *out, int32_t row) {
    host_f32_matrix_t *m = reinterpret_cast<host_f32_matrix_t *>(matrix);
    // The offset is computed in 64 bits so that row x cols cannot wrap. The row itself is not
    // range-checked, so callers must pass 0 <= row < rows.
    memcpy(out, m->data + static_cast<int64_t>(row) * matrix->cols, static_cast<size_t>(matrix->cols) * 4);
    return KR_STATUS_SUCCESS;
}

// rows, cols and their byte count rows x cols x 4, checked.
kr_status_t read_f32_shape(FILE *file, int32_t *rows, int32_t *cols, int64_t *bytes) {
    RETURN_IF_FAILED(read_positive(file, rows));
    RETURN_IF_FAILED(read_positive(file, cols));
    // op_byte_count forms rows x cols x 4. A product that it refuses becomes an out-of-range
    // refusal before anything is allocated.
    if (!op_byte_count({*rows, *cols, 4}, bytes)) return refuse_value();
    return KR_STATUS_SUCCESS;
}

kr_status_t read_f32_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    int32_t rows = 0, cols = 0;
    int64_t bytes = 0;
    RETURN_IF_FAILED(read_f32_shape(file, &rows, &cols, &bytes));
    // The size is compared with the remaining file before allocating, so a truncated file fails
    // without creating a large buffer.
    if (!file_holds(file, bytes)) {
        KR_TRACE("5143e09");
        return KR_STATUS_IO_ERROR;
    }
    device_f32_matrix_t *m =
        new_record<device_f32_matrix_t>(context, WEIGHT_ON_DEVICE, WEIGHT_KIND_F32, rows, cols, destroy_f32_matrix);
    if (m == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    m->base.multiply = f32_multiply;
    // The device buffer is created only after the record exists, so this and every later failure
    // frees both through destroy_f32_matrix.
    m->data = buffer_alloc(context, bytes, BUFFER_FLAG_WEIGHTS);
    if (m->data == nullptr) {
        destroy_f32_matrix(context, &m->base);
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The element count is rows x cols float32 values, read straight into the mapped buffer.
    kr_status_t status = read_into_buffer(context, file, m->data, 4, static_cast<int64_t>(rows) * cols);
    if (status != KR_STATUS_SUCCESS) {
        destroy_f32_matrix(context, &m->base);
        // read_into_buffer returns out-of-memory without a message when mapping fails, so that
        // message is added here.
        if (status == KR_STATUS_OUT_OF_MEMORY) error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        KR_TRACE("5143e09");
        return status;
    }
    *out = &m->base;
    return KR_STATUS_SUCCESS;
}

kr_status_t read_host_f32_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    int32_t rows = 0, cols = 0;
    int64_t bytes = 0;
    RETURN_IF_FAILED(read_f32_shape(file, &rows, &cols, &bytes));
    // Unlike the device reader, the host reader pushes the read-parameter message itself on a
    // short file.
    if (!file_holds(file, bytes)) {
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    host_f32_matrix_t *m =
        new_record<host_f32_matrix_t>(context, WEIGHT_ON_HOST, WEIGHT_KIND_F32, rows, cols, destroy_host_f32_matrix);
    if (m == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    m->base.fetch_row = host_f32_row;
    m->data = static_cast<float *>(host_alloc(context, bytes));
    if (m->data == nullptr) {
        destroy_host_f32_matrix(context, &m->base);
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The count is formed in size_t, so rows x cols cannot wrap in int32 arithmetic.
    if (!read_exact(file, m->data, 4, static_cast<size_t>(rows) * static_cast<size_t>(cols))) {
        destroy_host_f32_matrix(context, &m->base);
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    *out = &m->base;
    return KR_STATUS_SUCCESS;
}

// ---- Convolution ----------------------------------------------------------------

void destroy_conv_matrix(device_context_t *context, weight_matrix_t *matrix) {
    conv_matrix_t *m = reinterpret_cast<conv_matrix_t *>(matrix);
    buffer_free(context, m->data);
    host_free(context, m);
}

kr_status_t conv_multiply(device_context_t *context, buffer_t *output, buffer_t *input, weight_matrix_t *matrix,
                          int32_t batch, int32_t height, int32_t width, int32_t stride, int32_t padding) {
    conv_matrix_t *m = reinterpret_cast<conv_matrix_t *>(matrix);
    conv2d_args_t args = {
        /* .output = */ output,
        /* .input = */ input,
        /* .weights = */ m->data,
        /* .stride = */ stride,
        /* .pad = */ padding,
        /* .batch = */ batch,
        /* .out_channels = */ static_cast<int32_t>(matrix->rows),
        /* .in_channels = */ static_cast<int32_t>(matrix->cols),
        /* .height = */ height,
        /* .width = */ width,
        /* .kernel_height = */ m->kernel_height,
        /* .kernel_width = */ m->kernel_width,
    };
    kr_status_t status = run_op(context, OP_CONV2D, &args);
    if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
    return status;
}

kr_status_t read_conv_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    // The convolution layout is: name, two int32 fields that are read only to move past them, then
    // out_channels, in_channels, kernel_height and kernel_width.
    RETURN_IF_FAILED(skip_matrix_name(file));
    int32_t unused = 0, out_channels = 0, in_channels = 0, kernel_height = 0, kernel_width = 0;
    RETURN_IF_FAILED(read_i32_field(file, &unused));
    RETURN_IF_FAILED(read_i32_field(file, &unused));
    RETURN_IF_FAILED(read_positive(file, &out_channels));
    RETURN_IF_FAILED(read_positive(file, &in_channels));
    RETURN_IF_FAILED(read_positive(file, &kernel_height));
    RETURN_IF_FAILED(read_positive(file, &kernel_width));
    int64_t bytes = 0;
    // The byte count is the product of all four dimensions and 4. For example, 64 x 3 x 3 x 3 x 4
    // is 6912 bytes.
    if (!op_byte_count({out_channels, in_channels, kernel_height, kernel_width, 4}, &bytes)) return refuse_value();
    if (!file_holds(file, bytes)) {
        KR_TRACE("5143e09");
        return KR_STATUS_IO_ERROR;
    }
    // The record's rows and cols hold the output and input channels. The kernel size is kept in
    // separate fields that conv_multiply passes to the operator.
    conv_matrix_t *m = new_record<conv_matrix_t>(context, WEIGHT_ON_DEVICE, WEIGHT_KIND_CONV, out_channels, in_channels,
                                                 destroy_conv_matrix);
    if (m == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    m->base.multiply_conv = conv_multiply;
    m->kernel_height = kernel_height;
    m->kernel_width = kernel_width;
    m->data = buffer_alloc(context, bytes, BUFFER_FLAG_WEIGHTS);
    if (m->data == nullptr) {
        destroy_conv_matrix(context, &m->base);
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // bytes / 4 recovers the float count that op_byte_count multiplied by 4.
    kr_status_t status = read_into_buffer(context, file, m->data, 4, bytes / 4);
    if (status != KR_STATUS_SUCCESS) {
        destroy_conv_matrix(context, &m->base);
        if (status == KR_STATUS_OUT_OF_MEMORY) error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        KR_TRACE("5143e09");
        return status;
    }
    *out = &m->base;
    return KR_STATUS_SUCCESS;
}

// ---- Quantised matrices -------------------------------------------------------

// The shape fields shared by tags -665 and -664, checked: rows and cols
// at least 1 and multiples of the block shape, and (device matrices) the
// 16 x 8 block the product op works on.
struct quant_shape_t {
    int32_t rows, cols, block_height, block_width;
    // The block counts are 64-bit. Each quotient fits in int32, so their product fits in int64.
    int64_t block_rows;     // rows / block_height
    int64_t block_columns;  // cols / block_width
    int64_t blocks;         // block_rows x block_columns
};

kr_status_t read_quant_shape(FILE *file, bool device, quant_shape_t *shape) {
    RETURN_IF_FAILED(read_positive(file, &shape->rows));
    RETURN_IF_FAILED(read_positive(file, &shape->cols));
    RETURN_IF_FAILED(read_positive(file, &shape->block_height));
    RETURN_IF_FAILED(read_positive(file, &shape->block_width));
    // Only device matrices are tied to the product op's block shape. Host matrices may use any
    // block shape that divides the matrix.
    if (device && (shape->block_height != QMATMUL_BLOCK_ROWS || shape->block_width != QMATMUL_BLOCK_COLUMNS)) {
        return refuse_value();
    }
    // For example, rows 1536, cols 5120 and a 16 x 8 block give block_rows 96, block_columns 640
    // and 61440 blocks. A rows value of 1530 would be refused here.
    if (shape->rows % shape->block_height != 0 || shape->cols % shape->block_width != 0) return refuse_value();
    shape->block_rows = shape->rows / shape->block_height;
    shape->block_columns = shape->cols / shape->block_width;
    shape->blocks = shape->block_rows * shape->block_columns;
    return KR_STATUS_SUCCESS;
}

void destroy_quant_matrix(device_context_t *context, weight_matrix_t *matrix) {
    // All four buffers may still be null when this runs from a reader's failure path, and
    // buffer_free skips those.
    quant_matrix_t *m = reinterpret_cast<quant_matrix_t *>(matrix);
    buffer_free(context, m->bias);
    buffer_free(context, m->blocks);
    buffer_free(context, m->metas);
    buffer_free(context, m->indices);
    host_free(context, m);
}

kr_status_t quant_multiply(device_context_t *context, buffer_t *output, buffer_t *input, weight_matrix_t *matrix,
                           int32_t n, int32_t output_offset, int32_t input_offset) {
    quant_matrix_t *m = reinterpret_cast<quant_matrix_t *>(matrix);
    qmatmul_args_t args = {};
    args.y = output;
    args.x = input;
    args.indices = m->indices;
    args.metas = m->metas;
    args.blocks = m->blocks;
    args.n = n;
    // nbr is the number of block rows. nbc gives the block columns stored at each bit width 1..8.
    args.nbr = static_cast<int32_t>(matrix->rows) / m->block_height;
    memcpy(args.nbc, m->nbc, sizeof(args.nbc));
    args.y_offset = output_offset;
    args.x_offset = input_offset;
    kr_status_t status = run_op(context, OP_QMATMUL, &args);
    if (status != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
        return status;
    }
    // Without a bias, the product alone is the result.
    if (m->bias == nullptr) return KR_STATUS_SUCCESS;
    // The bias is added in place: output is both the left operand and the destination. The same
    // row of matrix->rows values is added to each of the n rows at output_offset.
    row_broadcast_args_t bias = {
        /* .y = */ output,
        /* .lhs = */ output,
        /* .rhs = */ m->bias,
        /* .m = */ n,
        /* .n = */ static_cast<int32_t>(matrix->rows),
        /* .y_offset = */ output_offset,
        /* .lhs_offset = */ output_offset,
        /* .rhs_offset = */ 0,
    };
    status = run_op(context, OP_ADD_ROW, &bias);
    if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
    return status;
}

// Reads a host matrix that must hold exactly one row of n values and
// uploads it into a new device buffer of n float32 with `flags`. Nothing is
// sized by n before the stored shape has been read (from a file that holds
// it) and compared with it: n comes from a header, the stored shape from
// what the file actually contains.
kr_status_t read_stored_row(device_context_t *context, FILE *file, int32_t n, int32_t flags, buffer_t **out) {
    *out = nullptr;
    weight_matrix_t *stored = nullptr;
    KR_RETURN_IF_ERROR(read_host_matrix(context, file, &stored), "bf3018f");
    // The shape is compared before anything sized by n is allocated. For example, a stored 1 x
    // 1536 row for n 1536 passes, while a 2 x 768 matrix is refused.
    if (stored->rows != 1 || stored->cols != static_cast<uint32_t>(n)) {
        destroy_weight_matrix(context, stored);
        return refuse_value();
    }
    const int64_t bytes = static_cast<int64_t>(n) * 4;
    float *values = static_cast<float *>(host_alloc(context, bytes));
    if (values == nullptr) {
        destroy_weight_matrix(context, stored);
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The row is copied to host memory, and the stored matrix is freed whether or not the copy
    // succeeds. Only values survives past this point.
    kr_status_t status = stored->fetch_row(context, stored, values, 0);
    destroy_weight_matrix(context, stored);
    if (status != KR_STATUS_SUCCESS) {
        host_free(context, values);
        KR_TRACE("d134232");
        return status;
    }
    buffer_t *buffer = buffer_alloc(context, bytes, flags);
    if (buffer == nullptr) {
        host_free(context, values);
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The upload writes bytes from offset 0, and the host copy is freed on both outcomes.
    status = memory_ops.buffer_write[context->backend_kind](context->backend, buffer, values, 0,
                                                            static_cast<int32_t>(bytes));
    host_free(context, values);
    if (status != KR_STATUS_SUCCESS) {
        buffer_free(context, buffer);
        KR_TRACE("aba5af0");
        return status;
    }
    *out = buffer;
    return KR_STATUS_SUCCESS;
}

// Reads the optional bias of a quantised device matrix: a host matrix of
// one row of `rows` values, uploaded as `rows` float32.
kr_status_t read_bias(device_context_t *context, FILE *file, int32_t rows, buffer_t **out) {
    // The bias uses weight buffer flags, while read_vector_to_device uses work flags for the same
    // stored layout.
    return read_stored_row(context, file, rows, BUFFER_FLAG_WEIGHTS, out);
}

// A new quantised device record with its shape; null (803 pushed) on failure.
quant_matrix_t *new_quant_matrix(device_context_t *context, const quant_shape_t &shape) {
    quant_matrix_t *m = new_record<quant_matrix_t>(context, WEIGHT_ON_DEVICE, WEIGHT_KIND_QUANT, shape.rows, shape.cols,
                                                   destroy_quant_matrix);
    if (m == nullptr) return nullptr;
    // Only the shape and the product callback are set here. nbc, the indices and the value buffers
    // are filled by the caller before the record is used.
    m->base.multiply = quant_multiply;
    m->block_height = shape.block_height;
    m->block_width = shape.block_width;
    return m;
}

// Allocates and fills `indices` (cols int32) from a host array.
kr_status_t upload_indices(device_context_t *context, quant_matrix_t *m, const int32_t *indices) {
    // The permutation holds one int32 per column of the matrix.
    const int64_t bytes = static_cast<int64_t>(m->base.cols) * 4;
    m->indices = buffer_alloc(context, bytes, BUFFER_FLAG_WEIGHTS);
    if (m->indices == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    void *mapped = memory_ops.buffer_map[context->backend_kind](context->backend, m->indices, false);
    // On a failed map, m->indices is already stored in the record, so the caller's destroy frees
    // it.
    if (mapped == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    int32_t *out = static_cast<int32_t *>(mapped);
    // A null table writes the identity, so for cols 4 the buffer holds 0, 1, 2, 3.
    for (int64_t i = 0; i < static_cast<int64_t>(m->base.cols); i++)
        out[i] = indices != nullptr ? indices[i] : static_cast<int32_t>(i);
    // The buffer is unmapped as written, so the backend keeps the values just filled in.
    unmap_buffer_dirty(context->backend_kind, context->backend, m->indices);
    return KR_STATUS_SUCCESS;
}

// Block bytes read between two repacks of a matrix on the CPU. A piece is
// rewritten while it is still in the cache of the core that read it, so
// repacking makes no second pass over the matrix in memory; larger pieces
// start to leave that cache before the repack reaches them.
#define REPACK_PIECE_BYTES (256 << 10)

// Reads `blocks` on a CPU context one piece of block rows at a time in file
// order (region after region) and repacks each piece right after reading
// it. The buffer stays mapped for the whole read, so helper threads fault
// its pages in ahead of the reads (the load arena's, or those its first
// mapping starts).
kr_status_t read_blocks_in_pieces(device_context_t *context, FILE *file, quant_matrix_t *m) {
    uint8_t *bytes =
        static_cast<uint8_t *>(memory_ops.buffer_map[context->backend_kind](context->backend, m->blocks, false));
    // No message is pushed here; read_quant_values adds the out-of-memory message for this status.
    if (bytes == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    repack_args_t piece = {};
    piece.blocks = m->blocks;
    // The repack arguments shared by every piece are set once. Only width, first_row and row_count
    // change per piece.
    piece.nbr = static_cast<int32_t>(m->base.rows) / m->block_height;
    memcpy(piece.nbc, m->nbc, sizeof(piece.nbc));
    kr_status_t status = KR_STATUS_SUCCESS;
    for (int w = 1; w <= QMATMUL_MAX_BITS && status == KR_STATUS_SUCCESS; w++) {
        // Each block of 16 x 8 codes at width w takes 16 x w bytes. For example, nbc[3] 640 at w 4
        // gives 640 x 16 x 4 = 40960 bytes per block row.
        const int64_t row_bytes = static_cast<int64_t>(m->nbc[w - 1]) * QMATMUL_BLOCK_ROWS * QMATMUL_BLOCK_COLUMNS / 8 * w;
        // Widths that hold no block columns have no bytes in the file and are skipped.
        if (row_bytes <= 0) continue;
        uint8_t *region = bytes + qmatmul_region(piece.nbr, piece.nbc, w).block_byte;
        // Continuing the example, 262144 / 40960 gives 6 block rows per piece, which is 245760
        // bytes. A block row wider than the piece size is read one row at a time.
        const int64_t piece_rows = row_bytes < REPACK_PIECE_BYTES ? REPACK_PIECE_BYTES / row_bytes : 1;
        for (int64_t h = 0; h < piece.nbr; h += piece_rows) {
            // The last piece takes whatever rows remain. For example, nbr 100 with 6-row pieces
            // ends with a piece of 4 rows.
            const int64_t rows = piece_rows < piece.nbr - h ? piece_rows : piece.nbr - h;
            // Each piece goes directly to its place in the mapped region. Its offset is h full
            // block rows past the region start.
            if (!read_exact(file, region + h * row_bytes, 1, static_cast<size_t>(rows * row_bytes))) {
                status = KR_STATUS_IO_ERROR;
                break;
            }
            piece.width = w;
            piece.first_row = static_cast<int32_t>(h);
            piece.row_count = static_cast<int32_t>(rows);
            status = run_op(context, OP_REPACK_WEIGHTS, &piece);
            if (status != KR_STATUS_SUCCESS) {
                error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
                break;
            }
        }
    }
    // The buffer is unmapped on failure too, so the mapping never outlives this call.
    unmap_buffer_dirty(context->backend_kind, context->backend, m->blocks);
    return status;
}

// Reads `metas` (blocks pairs of uint16) and `blocks` (block_bytes bytes),
// the bias and runs the repack: the part both quantised device layouts share
// after their width description. On the CPU a buffer's mapping is its own
// memory, so each piece of `blocks` is repacked as soon as it is read; the
// other backends repack the whole matrix on the device after reading it.
kr_status_t read_quant_values(device_context_t *context, FILE *file, quant_matrix_t *m, int64_t blocks,
                              int64_t block_bytes) {
    // Each block has two uint16 values, so 4 bytes per block.
    m->metas = buffer_alloc(context, blocks * 4, BUFFER_FLAG_WEIGHTS);
    m->blocks = buffer_alloc(context, block_bytes, BUFFER_FLAG_WEIGHTS);
    // If only one allocation succeeded, it stays in the record, and the caller's destroy frees it.
    if (m->metas == nullptr || m->blocks == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The CPU path repacks during the read. Every other backend reads all block bytes first and
    // repacks once at the end.
    const bool in_pieces = context->backend_kind == BACKEND_CPU;
    // The metas precede the block bytes in the file and are read as 2 x blocks uint16 values.
    kr_status_t status = read_into_buffer(context, file, m->metas, 2, 2 * blocks);
    if (status == KR_STATUS_SUCCESS) {
        status = in_pieces ? read_blocks_in_pieces(context, file, m)
                           : read_into_buffer(context, file, m->blocks, 1, block_bytes);
    }
    if (status != KR_STATUS_SUCCESS) {
        if (status == KR_STATUS_OUT_OF_MEMORY) error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        KR_TRACE("5143e09");
        return status;
    }
    // A nonzero flag means a bias row follows the blocks. The bias is not counted in the readers'
    // file_holds checks.
    int32_t bias_flag = 0;
    RETURN_IF_FAILED(read_i32_field(file, &bias_flag));
    if (bias_flag != 0) {
        status = read_bias(context, file, static_cast<int32_t>(m->base.rows), &m->bias);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    // The whole-matrix repack runs only after the bias has been read, so a failed bias read never
    // triggers a repack.
    if (!in_pieces) KR_RETURN_IF_ERROR(run_repack_op(context, &m->base), "e2c6070");
    return KR_STATUS_SUCCESS;
}

// Byte count of the blocks of every region: sum over w of
// block_rows x nbc[w-1] x 16 x w, checked against INT32_MAX.
bool quant_block_bytes(int64_t block_rows, const int32_t nbc[8], int64_t *bytes) {
    int64_t total = 0;
    for (int w = 1; w <= 8; w++) {
        int64_t region = 0;
        // Each region is block_rows x nbc[w-1] x 16 x w bytes. For example, 96 block rows x 640 x
        // 16 x 4 gives 3932160.
        if (!op_byte_count({block_rows, nbc[w - 1], QMATMUL_BLOCK_ROWS * QMATMUL_BLOCK_COLUMNS / 8, w}, &region)) {
            return false;
        }
        total += region;
        // The running total is checked after every width. This keeps it within the int32 that
        // buffer_alloc receives.
        if (total > INT32_MAX) return false;
    }
    *bytes = total;
    return true;
}

kr_status_t read_quant_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    RETURN_IF_FAILED(skip_matrix_name(file));
    quant_shape_t shape = {};
    RETURN_IF_FAILED(read_quant_shape(file, true, &shape));
    int32_t bits = 0, reserved = 0;
    // A single width covers the whole matrix in this layout.
    RETURN_IF_FAILED(read_i32_field(file, &bits));
    if (bits < 1 || bits > QMATMUL_MAX_BITS) return refuse_value();
    // The reserved field is read only to keep the file position in step.
    RETURN_IF_FAILED(read_i32_field(file, &reserved));

    int32_t nbc[8] = {};
    // All block columns go to the region of the single width, so the seven other regions are
    // empty.
    nbc[bits - 1] = static_cast<int32_t>(shape.block_columns);
    int64_t meta_bytes = 0, block_bytes = 0, index_bytes = 0;
    if (!op_byte_count({shape.blocks, 4}, &meta_bytes) || !quant_block_bytes(shape.block_rows, nbc, &block_bytes) ||
        !op_byte_count({shape.cols, 4}, &index_bytes)) {
        return refuse_value();
    }
    // The metas and block bytes must both be present before any device buffer is created.
    if (!file_holds(file, meta_bytes + block_bytes)) {
        KR_TRACE("5143e09");
        return KR_STATUS_IO_ERROR;
    }
    quant_matrix_t *m = new_quant_matrix(context, shape);
    if (m == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    memcpy(m->nbc, nbc, sizeof(nbc));
    // A uniform-width matrix gets the identity column order.
    kr_status_t status = upload_indices(context, m, nullptr);
    if (status == KR_STATUS_SUCCESS) status = read_quant_values(context, file, m, shape.blocks, block_bytes);
    if (status != KR_STATUS_SUCCESS) {
        destroy_quant_matrix(context, &m->base);
        return status;
    }
    *out = &m->base;
    return KR_STATUS_SUCCESS;
}

}  // namespace

// The block columns per bit width of a mixed-width table: widths strictly
// ascending in 1..8, starts strictly ascending from 0 and below
// block_columns. False for any other table.
bool mixed_width_block_columns(int32_t count, const int32_t *widths, const int32_t *starts, int64_t block_columns,
                               int32_t nbc[8]) {
    // The block column count is capped at INT32_MAX because it ends up in int32 nbc entries.
    if (count < 1 || count > 8 || block_columns < 1 || block_columns > INT32_MAX) return false;
    // t[i] holds the start block column of width i+1, and t[8] marks the end. A value of -1 marks
    // a width absent from the table.
    int64_t t[9];
    for (int i = 0; i < 8; i++) t[i] = -1;
    t[8] = block_columns;
    for (int32_t j = 0; j < count; j++) {
        if (widths[j] < 1 || widths[j] > 8) return false;
        if (j > 0 && widths[j] <= widths[j - 1]) return false;
        if (starts[j] < 0 || starts[j] >= block_columns) return false;
        // The first entry must start at column 0, and no later entry may.
        if ((j == 0) != (starts[j] == 0)) return false;
        if (j > 0 && starts[j] <= starts[j - 1]) return false;
        t[widths[j] - 1] = starts[j];
    }
    // A width absent from the table takes the start of the next wider one,
    // so its region is empty.
    for (int i = 7; i >= 0; i--) {
        // Trace for block_columns 640, widths {3, 5} and starts {0, 500}. After filling, t is 0,
        // 0, 0, 500, 500, 640, 640, 640, 640.
        if (t[i] == -1) t[i] = t[i + 1];
    }
    int64_t sum = 0;
    for (int w = 1; w <= 8; w++) {
        // Continuing the trace, the differences give nbc[2] = 500 and nbc[4] = 140. Every other
        // entry is 0.
        const int64_t columns = t[w] - t[w - 1];
        if (columns < 0) return false;
        nbc[w - 1] = static_cast<int32_t>(columns);
        sum += columns;
    }
    return sum == block_columns;
}

namespace {

kr_status_t read_quant_mixed_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    RETURN_IF_FAILED(skip_matrix_name(file));
    quant_shape_t shape = {};
    RETURN_IF_FAILED(read_quant_shape(file, true, &shape));
    int64_t index_bytes = 0;
    if (!op_byte_count({shape.cols, 4}, &index_bytes)) return refuse_value();
    // Only the permutation is checked against the file at this point, because the metas and blocks
    // depend on the width table that follows it.
    if (!file_holds(file, index_bytes)) {
        KR_TRACE("5143e09");
        return KR_STATUS_IO_ERROR;
    }
    // The permutation is checked before it reaches the device: the product
    // gathers input column indices[p] for every p.
    int32_t *indices = static_cast<int32_t *>(malloc(static_cast<size_t>(index_bytes)));
    uint8_t *seen = static_cast<uint8_t *>(calloc(static_cast<size_t>(shape.cols), 1));
    if (indices == nullptr || seen == nullptr) {
        free(indices);
        free(seen);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    kr_status_t status = KR_STATUS_SUCCESS;
    if (!read_exact(file, indices, 4, static_cast<size_t>(shape.cols))) {
        KR_TRACE("5143e09");
        status = KR_STATUS_IO_ERROR;
    }
    for (int32_t i = 0; status == KR_STATUS_SUCCESS && i < shape.cols; i++) {
        const int32_t index = indices[i];
        // The indices must form a permutation. For example, with cols 3, {2, 0, 1} passes, while
        // {0, 0, 2} is refused at its second entry.
        if (index < 0 || index >= shape.cols || seen[index] != 0) {
            status = refuse_value();
        } else {
            seen[index] = 1;
        }
    }
    free(seen);

    // After the permutation, the layout holds count, then count widths, then count starts, then a
    // reserved field.
    int32_t count = 0, widths[8] = {}, starts[8] = {}, nbc[8] = {}, reserved = 0;
    if (status == KR_STATUS_SUCCESS) status = read_i32_field(file, &count);
    if (status == KR_STATUS_SUCCESS && (count < 1 || count > 8)) status = refuse_value();
    // Once a step fails, each later step is skipped by its status test. Control still reaches the
    // single free of indices below.
    for (int32_t j = 0; status == KR_STATUS_SUCCESS && j < count; j++) status = read_i32_field(file, &widths[j]);
    for (int32_t j = 0; status == KR_STATUS_SUCCESS && j < count; j++) status = read_i32_field(file, &starts[j]);
    if (status == KR_STATUS_SUCCESS && !mixed_width_block_columns(count, widths, starts, shape.block_columns, nbc)) {
        status = refuse_value();
    }
    if (status == KR_STATUS_SUCCESS) status = read_i32_field(file, &reserved);
    int64_t meta_bytes = 0, block_bytes = 0;
    if (status == KR_STATUS_SUCCESS &&
        (!op_byte_count({shape.blocks, 4}, &meta_bytes) || !quant_block_bytes(shape.block_rows, nbc, &block_bytes))) {
        status = refuse_value();
    }
    if (status == KR_STATUS_SUCCESS && !file_holds(file, meta_bytes + block_bytes)) {
        KR_TRACE("5143e09");
        status = KR_STATUS_IO_ERROR;
    }
    quant_matrix_t *m = nullptr;
    if (status == KR_STATUS_SUCCESS) {
        // The record is created only when every field has been read and checked, so m stays null
        // on the earlier failure paths.
        m = new_quant_matrix(context, shape);
        if (m == nullptr) status = KR_STATUS_OUT_OF_MEMORY;
    }
    if (status == KR_STATUS_SUCCESS) {
        memcpy(m->nbc, nbc, sizeof(nbc));
        status = upload_indices(context, m, indices);
    }
    // The host copy is no longer needed once upload_indices has copied it, or once a failure has
    // occurred.
    free(indices);
    if (status == KR_STATUS_SUCCESS) status = read_quant_values(context, file, m, shape.blocks, block_bytes);
    if (status != KR_STATUS_SUCCESS) {
        // m is null when the failure came before the record existed. Otherwise destroy frees
        // whatever buffers were created.
        if (m != nullptr) destroy_quant_matrix(context, &m->base);
        return status;
    }
    *out = &m->base;
    return KR_STATUS_SUCCESS;
}

// ---- Quantised host matrices ----------------------------------------------------

void destroy_host_quant_matrix(device_context_t *context, weight_matrix_t *matrix) {
    host_quant_matrix_t *m = reinterpret_cast<host_quant_matrix_t *>(matrix);
    // Any of the three tables may be null after a failed read, and host_free skips those.
    host_free(context, m->unpacked);
    host_free(context, m->codes);
    host_free(context, m->metas);
    host_free(context, m);
}

kr_status_t host_quant_row(device_context_t *, weight_matrix_t *matrix, float *out, int32_t row) {
    host_quant_matrix_t *m = reinterpret_cast<host_quant_matrix_t *>(matrix);
    // The sizes are widened to 64 bits, so the block and byte offsets below cannot wrap.
    const int64_t bh = m->block_height, bw = m->block_width, bits = m->bits;
    const int64_t block_row = row / bh, row_in_block = row % bh;
    const int64_t block_columns = matrix->cols / bw;
    // For example, a 16 x 8 block at 4 bits takes 64 bytes.
    const int64_t block_bytes = bh * bw * bits / 8;
    // For bits 8 the mask is 0xFF, and for bits 4 it is 0x0F.
    const uint32_t mask = (1u << bits) - 1;
    for (int64_t j = 0; j < block_columns; j++) {
        const int64_t block = block_row * block_columns + j;
        // Each block has two scale words: the first is the intercept and the second is the slope.
        const float intercept = scale_word_value(m->metas[2 * block]);
        const float slope = scale_word_value(m->metas[2 * block + 1]);
        // Codes are a little-endian bit stream: each byte goes above the
        // bits still held, codes come off the bottom.
        const uint8_t *bytes = m->codes + block * block_bytes;
        uint32_t held = 0;
        int held_bits = 0;
        int64_t code = 0;
        for (int64_t b = 0; b < block_bytes; b++) {
            // At most 7 bits remain before each new byte, so held never needs more than 15 bits.
            // For example, at 4 bits the byte 0x5A yields code 0xA, then code 0x5.
            held |= static_cast<uint32_t>(bytes[b]) << held_bits;
            held_bits += 8;
            while (held_bits >= bits) {
                // The whole block is unpacked into the record's one-block scratch, so each call
                // overwrites it.
                m->unpacked[code++] = static_cast<uint8_t>(held & mask);
                held >>= bits;
                held_bits -= static_cast<int>(bits);
            }
        }
        // Codes are stored row by row within a block, so this row's codes start at row_in_block x
        // block_width.
        const uint8_t *codes = m->unpacked + row_in_block * bw;
        // For example, code 10 with slope 0.5 and intercept -2 gives 3.0.
        for (int64_t c = 0; c < bw; c++) out[j * bw + c] = static_cast<float>(codes[c]) * slope + intercept;
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t read_host_quant_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    RETURN_IF_FAILED(skip_matrix_name(file));
    quant_shape_t shape = {};
    RETURN_IF_FAILED(read_quant_shape(file, false, &shape));
    int32_t bits = 0, reserved = 0;
    RETURN_IF_FAILED(read_i32_field(file, &bits));
    // Host matrices accept widths 1..8 independently of the device product's limit.
    if (bits < 1 || bits > 8) return refuse_value();
    // Every block must end on a byte boundary, so each block's codes are
    // all present in its bytes.
    const int64_t block_elements = static_cast<int64_t>(shape.block_height) * shape.block_width;
    // For example, a 16 x 8 block takes any width, but a 3 x 1 block at 4 bits would end mid-byte
    // and is refused.
    if (block_elements * bits % 8 != 0) return refuse_value();
    RETURN_IF_FAILED(read_i32_field(file, &reserved));
    int64_t meta_bytes = 0, code_bytes = 0, unpacked_bytes = 0;
    // The three sizes are the metas (4 bytes per block), the codes (block_elements x bits / 8
    // bytes per block) and one block of unpacked codes for host_quant_row.
    if (!op_byte_count({shape.blocks, 4}, &meta_bytes) ||
        !op_byte_count({shape.blocks, block_elements * bits / 8}, &code_bytes) ||
        !op_byte_count({block_elements}, &unpacked_bytes)) {
        return refuse_value();
    }
    if (!file_holds(file, meta_bytes + code_bytes)) {
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    host_quant_matrix_t *m = new_record<host_quant_matrix_t>(context, WEIGHT_ON_HOST, WEIGHT_KIND_QUANT_HOST,
                                                             shape.rows, shape.cols, destroy_host_quant_matrix);
    if (m == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    m->base.fetch_row = host_quant_row;
    m->block_height = shape.block_height;
    m->block_width = shape.block_width;
    m->bits = bits;

    // The reads follow the file order: metas, codes, then the bias flag. Each step runs only if
    // the one before it succeeded.
    kr_status_t status = KR_STATUS_SUCCESS;
    m->metas = static_cast<uint16_t *>(host_alloc(context, meta_bytes));
    if (m->metas == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        status = KR_STATUS_OUT_OF_MEMORY;
    } else if (!read_exact(file, m->metas, 2, static_cast<size_t>(2 * shape.blocks))) {
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        status = KR_STATUS_IO_ERROR;
    }
    if (status == KR_STATUS_SUCCESS) {
        m->codes = static_cast<uint8_t *>(host_alloc(context, code_bytes));
        if (m->codes == nullptr) {
            error_stack_push(&ERROR_BUFFER_ALLOC);
            status = KR_STATUS_OUT_OF_MEMORY;
        } else {
            // The table's fresh pages are faulted in beside the read.
            void *prefault = platform_prefault_start(m->codes, code_bytes);
            const bool complete = read_exact(file, m->codes, 1, static_cast<size_t>(code_bytes));
            platform_prefault_finish(prefault);
            if (!complete) {
                error_stack_push(&MODEL_ERROR_READ_PARAMETER);
                status = KR_STATUS_IO_ERROR;
            }
        }
    }
    int32_t bias_flag = 0;
    if (status == KR_STATUS_SUCCESS) status = read_i32_field(file, &bias_flag);
    // A host matrix serves as a lookup table; a bias has no place there.
    if (status == KR_STATUS_SUCCESS && bias_flag != 0) status = refuse_value();
    if (status == KR_STATUS_SUCCESS) {
        // The scratch is allocated last, so a refused bias never allocates it.
        m->unpacked = static_cast<uint8_t *>(host_alloc(context, unpacked_bytes));
        if (m->unpacked == nullptr) {
            error_stack_push(&ERROR_BUFFER_ALLOC);
            status = KR_STATUS_OUT_OF_MEMORY;
        }
    }
    // All failures share one destroy. It frees only the tables already allocated.
    if (status != KR_STATUS_SUCCESS) {
        destroy_host_quant_matrix(context, &m->base);
        return status;
    }
    *out = &m->base;
    return KR_STATUS_SUCCESS;
}

}  // namespace

// ---- Public entry points ------------------------------------------------------

int64_t model_file_bytes_left(FILE *file) {
    const int64_t size = platform_file_size(file);
    // -1 means the length or position is unknown. Callers treat that as no limit.
    if (size < 0) return -1;
    const int64_t position = platform_file_tell(file);
    if (position < 0) return -1;
    // A position past the end reports 0 rather than a negative count.
    return size > position ? size - position : 0;
}

bool model_file_holds_records(FILE *file, int64_t count, int64_t record_bytes) {
    const int64_t left = model_file_bytes_left(file);
    // Dividing avoids forming count x record_bytes, which could overflow. record_bytes must be
    // nonzero. For example, 100 bytes left with 8-byte records allows up to 12.
    return left < 0 || count <= left / record_bytes;
}

kr_status_t read_i32_field(FILE *file, int32_t *value) {
    uint8_t bytes[4];
    if (fread(bytes, 1, 4, file) != 4) {
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    // The bytes are assembled as little-endian regardless of the host's byte order. For example,
    // 01 00 00 80 gives 0x80000001, which is a negative int32.
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    *value = static_cast<int32_t>(bits);
    return KR_STATUS_SUCCESS;
}

kr_status_t read_f32_field(FILE *file, float *value) {
    int32_t bits = 0;
    kr_status_t status = read_i32_field(file, &bits);
    if (status != KR_STATUS_SUCCESS) return status;
    // The float's bits are copied through memcpy, so no integer-to-float conversion takes place.
    memcpy(value, &bits, 4);
    return KR_STATUS_SUCCESS;
}

kr_status_t skip_matrix_name(FILE *file) {
    int32_t length = 0;
    kr_status_t status = read_i32_field(file, &length);
    if (status != KR_STATUS_SUCCESS) return status;
    // The length is bounded by the stack buffer below, and a negative length is refused.
    if (length < 0 || length > WEIGHT_NAME_MAX_LENGTH) return refuse_value();
    // Read, not seek: the file is read front to back.
    char name[WEIGHT_NAME_MAX_LENGTH];
    // The name is read and discarded. A length of 0 reads nothing.
    if (!read_exact(file, name, 1, static_cast<size_t>(length))) {
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t read_into_buffer(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size,
                             int64_t count) {
    void *mapped = memory_ops.buffer_map[context->backend_kind](context->backend, buffer, false);
    if (mapped == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    const bool complete = read_exact(file, mapped, static_cast<size_t>(element_size), static_cast<size_t>(count));
    // The buffer is unmapped even after a short read. Only the read's outcome decides the status.
    unmap_buffer_dirty(context->backend_kind, context->backend, buffer);
    return complete ? KR_STATUS_SUCCESS : KR_STATUS_IO_ERROR;
}

kr_status_t read_weight_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    *out = nullptr;
    int32_t tag = 0;
    kr_status_t status = read_i32_field(file, &tag);
    if (status != KR_STATUS_SUCCESS) return status;
    // The quantised and convolution readers skip their own name field. Only the named f32 tag
    // skips it here, before the plain f32 layout.
    switch (tag) {
        case WEIGHT_TAG_F32:
            return read_f32_matrix(context, file, out);
        case WEIGHT_TAG_NAMED_F32:
            status = skip_matrix_name(file);
            return status != KR_STATUS_SUCCESS ? status : read_f32_matrix(context, file, out);
        case WEIGHT_TAG_QUANT:
            return read_quant_matrix(context, file, out);
        case WEIGHT_TAG_QUANT_MIXED:
            return read_quant_mixed_matrix(context, file, out);
        case WEIGHT_TAG_CONV:
            return read_conv_matrix(context, file, out);
        default:
            return refuse_value();
    }
}

kr_status_t read_host_matrix(device_context_t *context, FILE *file, weight_matrix_t **out) {
    *out = nullptr;
    int32_t tag = 0;
    kr_status_t status = read_i32_field(file, &tag);
    if (status != KR_STATUS_SUCCESS) return status;
    // Host matrices accept only the f32 layouts and uniform-width quantised matrices. Mixed and
    // convolution tags are refused.
    switch (tag) {
        case WEIGHT_TAG_F32:
            return read_host_f32_matrix(context, file, out);
        case WEIGHT_TAG_NAMED_F32:
            status = skip_matrix_name(file);
            return status != KR_STATUS_SUCCESS ? status : read_host_f32_matrix(context, file, out);
        case WEIGHT_TAG_QUANT:
            return read_host_quant_matrix(context, file, out);
        default:
            return refuse_value();
    }
}

void destroy_weight_matrix(device_context_t *context, weight_matrix_t *matrix) {
    // Each record carries the destroy function of its own layout, so one call frees any kind.
    if (matrix != nullptr) matrix->destroy(context, matrix);
}

kr_status_t read_vector_to_device(FILE *file, int32_t n, device_context_t *context, buffer_t **out) {
    *out = nullptr;
    int64_t bytes = 0;
    // The vector length is checked here as an argument, before read_stored_row compares it with
    // the stored shape.
    if (n < 1 || !op_byte_count({n, 4}, &bytes)) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "n");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return read_stored_row(context, file, n, BUFFER_FLAG_WORK, out);
}

void free_buffer_list(device_context_t *context, buffer_t **list, int32_t count) {
    if (list == nullptr) return;
    // The buffers are freed from the last to the first, then the array itself. The array is freed
    // with host_free, so it must come from the context's host allocator.
    for (int32_t i = count - 1; i >= 0; i--) buffer_free(context, list[i]);
    host_free(context, list);
}

kr_status_t run_repack_op(device_context_t *context, weight_matrix_t *matrix) {
    quant_matrix_t *m = reinterpret_cast<quant_matrix_t *>(matrix);
    // Zero-initialising leaves width, first_row and row_count at zero, unlike the CPU path's
    // per-piece calls, which set all three.
    repack_args_t args = {};
    args.blocks = m->blocks;
    args.nbr = static_cast<int32_t>(matrix->rows) / m->block_height;
    memcpy(args.nbc, m->nbc, sizeof(args.nbc));
    kr_status_t status = run_op(context, OP_REPACK_WEIGHTS, &args);
    if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
    return status;
}
