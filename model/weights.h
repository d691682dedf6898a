// Weight matrices of the model file, and the small readers every layer uses.
//
// A weight matrix is read from the network section by its int32 tag:
//    0    WEIGHT_TAG_F32          rows, cols, rows x cols float32
//   -666  WEIGHT_TAG_NAMED_F32    a name (skipped), then the float32 layout
//   -665  WEIGHT_TAG_QUANT        a name, rows, cols, block height and width,
//                                 one bit width, scale words, packed codes,
//                                 an optional bias
//   -664  WEIGHT_TAG_QUANT_MIXED  as -665 with a column permutation and a
//                                 table of bit-width regions
//   -656  WEIGHT_TAG_CONV         a name, convolution kernels as float32
// Device matrices (read_weight_matrix) live in device buffers and are used
// through `multiply` / `multiply_conv`; host matrices (read_host_matrix) stay
// in host memory as lookup tables and hand out rows through `fetch_row`.
//
// Every size is checked before it sizes an allocation: the byte count of any
// buffer is computed in 64 bits and must fit in INT32_MAX, block shapes must
// divide the matrix, bit widths lie in 1..8, a permutation is a permutation.
// A value out of range gives 210 and status 3 before anything is allocated;
// a short read 202 (or a 310 "5143e09" entry for device values) and status 2.
//
// Every record and every host array comes from the device's host_alloc and
// goes back through its host_free.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"

// Codes of the model reader (shared by every model file reader).
enum : int64_t {
    MODEL_ERROR_CODE_VERSION = 106,
    MODEL_ERROR_CODE_READ = 202,
    MODEL_ERROR_CODE_SEEK = 204,
    MODEL_ERROR_CODE_OUT_OF_RANGE = 210,
};

// A field of a section could not be read (status 2).
inline constexpr error_descriptor_t MODEL_ERROR_READ_PARAMETER = {MODEL_ERROR_CODE_READ,
                                                                  "Failed to read parameter from file."};
// A header or spot-check read failed (status 2).
inline constexpr error_descriptor_t MODEL_ERROR_READ_FILE = {MODEL_ERROR_CODE_READ, "Failed to read from file."};
// A seek failed (status 2).
inline constexpr error_descriptor_t MODEL_ERROR_SEEK_FILE = {MODEL_ERROR_CODE_SEEK, "Failed to read from file."};
// A value read from the model file is out of range (status 3).
inline constexpr error_descriptor_t MODEL_ERROR_OUT_OF_RANGE = {MODEL_ERROR_CODE_OUT_OF_RANGE, nullptr};

// Longest name a matrix may carry in the file (names are skipped, never kept).
#define WEIGHT_NAME_MAX_LENGTH 4096

enum weight_location_t : uint32_t {
    WEIGHT_ON_HOST = 0,
    WEIGHT_ON_DEVICE = 1,
};

enum weight_kind_t : uint32_t {
    WEIGHT_KIND_F32 = 0,
    WEIGHT_KIND_QUANT_HOST = 1,
    WEIGHT_KIND_QUANT = 2,
    WEIGHT_KIND_CONV = 3,
};

enum weight_tag_t : int32_t {
    WEIGHT_TAG_F32 = 0,
    WEIGHT_TAG_NAMED_F32 = -666,
    WEIGHT_TAG_QUANT = -665,
    WEIGHT_TAG_QUANT_MIXED = -664,
    WEIGHT_TAG_CONV = -656,
};

struct weight_matrix_t;

// Frees every buffer of the matrix and the record.
typedef void (*weight_destroy_fn)(device_context_t *context, weight_matrix_t *matrix);
// Host matrices: writes row `row` (0 <= row < rows) as `cols` float32 into
// `out`. Always 0.
typedef kr_status_t (*weight_fetch_row_fn)(device_context_t *context, weight_matrix_t *matrix, float *out, int32_t row);
// Device float32 and quantised matrices: for each of the n input rows i
// (`cols` floats at input_offset + i * cols * 4 bytes), output row i
// (`rows` floats at output_offset + i * rows * 4 bytes) = input row i times
// the transposed matrix, plus the bias when the matrix has one.
typedef kr_status_t (*weight_multiply_fn)(device_context_t *context, buffer_t *output, buffer_t *input,
                                          weight_matrix_t *matrix, int32_t n, int32_t output_offset,
                                          int32_t input_offset);
// Convolution matrices: `batch` images of `cols` channels, height x width,
// float32 [batch][cols][height][width]; the output is
// [batch][rows][out height][out width], no bias.
typedef kr_status_t (*weight_multiply_conv_fn)(device_context_t *context, buffer_t *output, buffer_t *input,
                                               weight_matrix_t *matrix, int32_t batch, int32_t height, int32_t width,
                                               int32_t stride, int32_t padding);

// The common part of every matrix record; the kind's tail follows it.
struct weight_matrix_t {
    uint32_t location;                      // weight_location_t
    uint32_t weight_kind;                   // weight_kind_t
    uint32_t rows;                          // output features (convolution: output channels)
    uint32_t cols;                          // input features (convolution: input channels)
    weight_destroy_fn destroy;              // always set
    weight_fetch_row_fn fetch_row;          // host matrices; null on device matrices
    weight_multiply_fn multiply;            // device float32 and quantised matrices; null otherwise
    weight_multiply_conv_fn multiply_conv;  // convolution matrices; null otherwise
};

// WEIGHT_KIND_F32 on the device.
struct device_f32_matrix_t {
    weight_matrix_t base;
    buffer_t *data;  // float32 [rows][cols]
};

// WEIGHT_KIND_F32 on the host.
struct host_f32_matrix_t {
    weight_matrix_t base;
    float *data;  // [rows][cols], from host_alloc
};

// WEIGHT_KIND_QUANT (device; -665 and -664). Only 16 x 8 blocks: the
// product op works on that block shape alone.
struct quant_matrix_t {
    weight_matrix_t base;
    int32_t block_height;  // 16
    int32_t block_width;   // 8
    int32_t nbc[8];        // block columns of bit width 1 .. 8
    buffer_t *indices;     // int32 [cols]: permuted column p reads input column indices[p]
    buffer_t *metas;       // uint16 pairs (intercept, slope) per block, regions by width ascending
    buffer_t *blocks;      // packed codes, repacked into the backend's layout
    buffer_t *bias;        // float32 [rows], or null
};

// WEIGHT_KIND_QUANT_HOST (host; -665 only, no bias, no permutation).
struct host_quant_matrix_t {
    weight_matrix_t base;
    int32_t block_height;
    int32_t block_width;
    int32_t bits;       // 1 .. 8
    uint16_t *metas;    // (intercept, slope) per block, [block row][block column]
    uint8_t *codes;     // packed blocks, [block row][block column]
    uint8_t *unpacked;  // block_height x block_width bytes of scratch for one block
};

// WEIGHT_KIND_CONV (device).
struct conv_matrix_t {
    weight_matrix_t base;
    buffer_t *data;  // float32 [rows][cols][kernel_height][kernel_width]
    int32_t kernel_height;
    int32_t kernel_width;
};

// Reads a device matrix (any of the five tags) from the file's position.
// `*out` is null on entry and the matrix on success.
kr_status_t read_weight_matrix(device_context_t *context, FILE *file, weight_matrix_t **out);

// Reads a host matrix: tags 0, -666 and -665 (the latter without a bias).
// Other tags give 210 and status 3.
kr_status_t read_host_matrix(device_context_t *context, FILE *file, weight_matrix_t **out);

// Calls the matrix's destroy; null is ignored.
void destroy_weight_matrix(device_context_t *context, weight_matrix_t *matrix);

// Reads a host matrix holding exactly one row of n values (rows 1, cols n;
// anything else: 210, status 3) and uploads it into a new device buffer of
// n float32 with BUFFER_FLAG_WORK. n usually comes from a header: nothing
// is sized by it until the stored matrix (whose own size the file has been
// found to hold) has been read and its shape compared with it.
kr_status_t read_vector_to_device(FILE *file, int32_t n, device_context_t *context, buffer_t **out);

// Frees each buffer of `list` from the last to the first, then the list
// (from host_alloc). A null list is ignored.
void free_buffer_list(device_context_t *context, buffer_t **list, int32_t count);

// Runs OP_REPACK_WEIGHTS over a quantised device matrix's blocks.
kr_status_t run_repack_op(device_context_t *context, weight_matrix_t *matrix);

// Reads `count` elements of `element_size` bytes from the file into the
// start of a device buffer through a write-only mapping. Pushes nothing:
// 2 on a short read, 1 when the mapping fails.
kr_status_t read_into_buffer(device_context_t *context, FILE *file, buffer_t *buffer, int32_t element_size,
                             int64_t count);

// One little-endian int32 or float32 field; a short read pushes
// MODEL_ERROR_READ_PARAMETER and returns 2.
kr_status_t read_i32_field(FILE *file, int32_t *value);
kr_status_t read_f32_field(FILE *file, float *value);

// Bytes left in the file from its position, or -1 when its length is
// unknown (not a regular file). Readers use it to refuse a value block
// longer than the file before allocating room for it (the read would fail
// on it anyway, with the same status).
int64_t model_file_bytes_left(FILE *file);

// Whether `count` records of at least `record_bytes` (>= 1) bytes each can
// still be read from the file (true when its length is unknown). A count
// read from a header is checked this way before it sizes an array of
// records: a file that cannot hold the records cannot ask for the array.
bool model_file_holds_records(FILE *file, int64_t count, int64_t record_bytes);

// Reads int32 L and skips L name bytes by reading them (the file is read
// front to back). L outside [0, WEIGHT_NAME_MAX_LENGTH] gives 210, status 3.
kr_status_t skip_matrix_name(FILE *file);

// The block columns per bit width (nbc[w - 1] for w = 1..8) of a mixed-width
// table of `count` entries: widths strictly ascending in 1..8, starts
// strictly ascending from 0 and below block_columns. A width absent from the
// table gets 0 columns. False for any other table.
bool mixed_width_block_columns(int32_t count, const int32_t *widths, const int32_t *starts, int64_t block_columns,
                               int32_t nbc[8]);
