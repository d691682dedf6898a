// Launchers of the quantised matrix product (op 51) and the repacking of
// its weights (op 52).
//
// One input row: the output is zeroed, the row gathered into permuted
// order, and one matrix-vector kernel per bit width adds its blocks into the
// output (atomic additions), all on the default stream.
//
// Several input rows: the rows are gathered into block-column-major order
// and the output zeroed on the default stream; then each bit width b runs on
// blocking stream b - 1: its scale words decoded into floats, then the tile
// kernel adding into the output used as a tiled accumulator (element (h, j,
// r) at (h * n + j) * 16 + r). On the default stream, which waits for all
// blocking streams, the accumulator is untiled into a scratch and copied
// back over the output.
//
// Scratch buffers are stream-ordered allocations, freed stream-ordered once
// their last user is queued. A failed allocation gives 825 and status 1, a
// failed launch, fill or copy 828 and status 7. Shapes whose ranges lie
// outside their buffers are declined with 3 (the host implementation then
// reports them); any other shape is run here, since blocks repacked by op
// 52 can only be read by these kernels. The one exception is an input or
// output offset that is not a whole float: the kernels read the input and
// add into the output as aligned floats, and on a device a misaligned
// address faults and leaves the context unusable. Such a record is refused
// before anything is queued: declined with 3 when the matrix has only
// widths 1, 2, 4 and 8, whose blocks keep the stored layout, so that the
// host implementation reports it (it refuses such offsets too), and failed
// with 101 and status 7 when it has repacked widths, whose blocks the host
// implementation cannot read.
#include "backends/cuda/cuda_device.h"
#include "core/byte_count.h"
#include "qmatmul/qmatmul.h"

void qmatmul_gather_input_kernel(const float *x, const int32_t *indices, float *g, int64_t k_columns);
void qmatmul_gather_input_columns_kernel(const float *x, const int32_t *indices, float *gathered, int64_t k_columns,
                                         int32_t n);
void qmatmul_decode_metas_kernel(const uint16_t *metas, float *decoded, int64_t count);
void qmatmul_untile_output_kernel(const float *accumulator, float *result, int64_t outputs, int32_t n);

#define KR_QMATMUL_WIDTH_KERNELS(B)                                                                                \
    void qmatmul_matvec_b##B##_kernel(const float *g, const uint16_t *metas, const uint8_t *blocks, int32_t nbc,  \
                                      int32_t nbr, float *y);                                                    \
    void qmatmul_tile_b##B##_kernel(const float *gathered, const float *decoded, const uint8_t *blocks,           \
                                    int32_t nbc, int32_t nbr, int32_t n, float *accumulator);
KR_QMATMUL_WIDTH_KERNELS(1)
KR_QMATMUL_WIDTH_KERNELS(2)
KR_QMATMUL_WIDTH_KERNELS(3)
KR_QMATMUL_WIDTH_KERNELS(4)
KR_QMATMUL_WIDTH_KERNELS(5)
KR_QMATMUL_WIDTH_KERNELS(6)
KR_QMATMUL_WIDTH_KERNELS(7)
KR_QMATMUL_WIDTH_KERNELS(8)
#undef KR_QMATMUL_WIDTH_KERNELS

void repack_weights_b3_kernel(uint8_t *blocks, int32_t nbc, int32_t nbr);
void repack_weights_b5_kernel(uint8_t *blocks, int32_t nbc, int32_t nbr);
void repack_weights_b6_kernel(uint8_t *blocks, int32_t nbc, int32_t nbr);
void repack_weights_b7_kernel(uint8_t *blocks, int32_t nbc, int32_t nbr);

namespace {

typedef void (*matvec_kernel_fn)(const float *, const uint16_t *, const uint8_t *, int32_t, int32_t, float *);
typedef void (*tile_kernel_fn)(const float *, const float *, const uint8_t *, int32_t, int32_t, int32_t, float *);

// The kernels of each width, with the names the launch records carry.
struct width_kernels_t {
    matvec_kernel_fn matvec;
    const char *matvec_name;
    tile_kernel_fn tile;
    const char *tile_name;
};
#define KR_WIDTH_KERNELS(B) \
    {qmatmul_matvec_b##B##_kernel, "qmatmul_matvec_b" #B "_kernel", qmatmul_tile_b##B##_kernel, "qmatmul_tile_b" #B "_kernel"}
const width_kernels_t width_kernels[QMATMUL_MAX_BITS] = {
    KR_WIDTH_KERNELS(1), KR_WIDTH_KERNELS(2), KR_WIDTH_KERNELS(3), KR_WIDTH_KERNELS(4),
    KR_WIDTH_KERNELS(5), KR_WIDTH_KERNELS(6), KR_WIDTH_KERNELS(7), KR_WIDTH_KERNELS(8),
};
#undef KR_WIDTH_KERNELS

// Sizes of one product, all in 64 bits.
struct qmatmul_shape_t {
    int64_t block_columns;  // sum of the positive nbc entries
    int64_t k_columns;      // 8 * block_columns
    int64_t outputs;        // 16 * nbr
};

qmatmul_shape_t qmatmul_shape(int32_t nbr, const int32_t nbc[QMATMUL_MAX_BITS]) {
    const int64_t block_columns = qmatmul_block_columns(nbc);
    return {block_columns, 8 * block_columns, 16 * static_cast<int64_t>(nbr)};
}

// Whether the matrix has blocks of the widths op 52 rewrites (3, 5, 6 and
// 7 bits): once repacked, only these kernels can read them.
bool has_repacked_widths(const int32_t nbc[QMATMUL_MAX_BITS]) {
    return nbc[2] > 0 || nbc[4] > 0 || nbc[5] > 0 || nbc[6] > 0;
}

kr_status_t launch_failed() {
    error_stack_push(&ERROR_CUDA_KERNEL);
    return KR_STATUS_RUNTIME_ERROR;
}

// A stream-ordered scratch allocation; 825 and status 1 on failure.
kr_status_t scratch_alloc(void **pointer, int64_t bytes, cuda_rt_stream_t stream) {
    *pointer = nullptr;
    if (cuda_rt_malloc_async(pointer, static_cast<size_t>(bytes), stream) != CUDA_RT_SUCCESS) {
        *pointer = nullptr;
        error_stack_push(&ERROR_CUDA_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    return KR_STATUS_SUCCESS;
}

void scratch_free(void *pointer, cuda_rt_stream_t stream) {
    if (pointer != nullptr) (void)cuda_rt_free_async(pointer, stream);
}

struct qmatmul_pointers_t {
    float *y;
    const float *x;
    const int32_t *indices;
    const uint16_t *metas;
    const uint8_t *blocks;
};

kr_status_t qmatmul_one_row(const qmatmul_args_t *args, const qmatmul_shape_t &shape, const qmatmul_pointers_t &p) {
    if (cuda_rt_memset_async(p.y, 0, static_cast<size_t>(4 * shape.outputs), CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
        return launch_failed();
    }
    if (shape.k_columns == 0) return KR_STATUS_SUCCESS;
    void *gathered_memory = nullptr;
    kr_status_t status = scratch_alloc(&gathered_memory, 4 * shape.k_columns, CUDA_DEFAULT_STREAM);
    if (status != KR_STATUS_SUCCESS) return status;
    float *gathered = static_cast<float *>(gathered_memory);
    status = cuda_launch(qmatmul_gather_input_kernel, cuda_dim3(cuda_blocks(shape.k_columns, 256)),
                                     cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, p.x, p.indices, gathered, shape.k_columns);
    for (int b = 1; b <= QMATMUL_MAX_BITS && status == KR_STATUS_SUCCESS; b++) {
        const int32_t count = args->nbc[b - 1];
        if (count <= 0) continue;
        const qmatmul_region_t region = qmatmul_region(args->nbr, args->nbc, b);
        status = cuda_launch_named(width_kernels[b - 1].matvec, width_kernels[b - 1].matvec_name,
                                   cuda_dim3(cuda_blocks(shape.outputs, 256), cuda_clamped(cuda_blocks(count, 4))),
                                   cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, gathered + 8 * region.column,
                                   p.metas + 2 * region.meta_index, p.blocks + region.block_byte, count, args->nbr,
                                   p.y);
    }
    scratch_free(gathered, CUDA_DEFAULT_STREAM);
    return status;
}

kr_status_t qmatmul_several_rows(const cuda_device_t *device, const qmatmul_args_t *args,
                                 const qmatmul_shape_t &shape, const qmatmul_pointers_t &p) {
    const int64_t n = args->n;
    void *gathered_memory = nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    if (shape.k_columns > 0) {
        status = scratch_alloc(&gathered_memory, 4 * n * shape.k_columns, CUDA_DEFAULT_STREAM);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    float *gathered = static_cast<float *>(gathered_memory);
    if (shape.k_columns > 0) {
        status = cuda_launch(qmatmul_gather_input_columns_kernel,
                             cuda_dim3(cuda_blocks(shape.k_columns, 256), cuda_clamped(n)), cuda_dim3(256), 0,
                             CUDA_DEFAULT_STREAM, p.x, p.indices, gathered, shape.k_columns, args->n);
    }
    if (status == KR_STATUS_SUCCESS &&
        cuda_rt_memset_async(p.y, 0, static_cast<size_t>(4 * n * shape.outputs), CUDA_DEFAULT_STREAM) !=
            CUDA_RT_SUCCESS) {
        status = launch_failed();
    }
    const int32_t multiprocessors = cuda_multiprocessor_count(device);
    for (int b = 1; b <= QMATMUL_MAX_BITS && status == KR_STATUS_SUCCESS; b++) {
        const int32_t count = args->nbc[b - 1];
        if (count <= 0) continue;
        const cuda_rt_stream_t stream = device->streams[b - 1];
        const qmatmul_region_t region = qmatmul_region(args->nbr, args->nbc, b);
        const int64_t words = 2 * static_cast<int64_t>(args->nbr) * count;
        void *decoded_memory = nullptr;
        status = scratch_alloc(&decoded_memory, 4 * words, stream);
        if (status != KR_STATUS_SUCCESS) break;
        float *decoded = static_cast<float *>(decoded_memory);
        status = cuda_launch(qmatmul_decode_metas_kernel, cuda_dim3(static_cast<uint32_t>(multiprocessors)),
                             cuda_dim3(1024), 0, stream, p.metas + 2 * region.meta_index, decoded, words);
        if (status == KR_STATUS_SUCCESS) {
            status = cuda_launch_named(width_kernels[b - 1].tile, width_kernels[b - 1].tile_name,
                                       cuda_dim3(cuda_blocks(args->nbr, 16), cuda_clamped(cuda_blocks(n, 64))),
                                       cuda_dim3(128), 0, stream, gathered + 8 * n * region.column, decoded,
                                       p.blocks + region.block_byte, count, args->nbr, args->n, p.y);
        }
        scratch_free(decoded, stream);
    }
    // Freed on the default stream: after the tile kernels of every stream.
    scratch_free(gathered, CUDA_DEFAULT_STREAM);
    if (status != KR_STATUS_SUCCESS) return status;

    void *result_memory = nullptr;
    status = scratch_alloc(&result_memory, 4 * n * shape.outputs, CUDA_DEFAULT_STREAM);
    if (status != KR_STATUS_SUCCESS) return status;
    float *result = static_cast<float *>(result_memory);
    status = cuda_launch(qmatmul_untile_output_kernel, cuda_dim3(cuda_blocks(shape.outputs, 256), cuda_clamped(n)),
                         cuda_dim3(256), 0, CUDA_DEFAULT_STREAM, p.y, result, shape.outputs, args->n);
    if (status == KR_STATUS_SUCCESS &&
        cuda_rt_memcpy_async(p.y, result, static_cast<size_t>(4 * n * shape.outputs), CUDA_RT_DEVICE_TO_DEVICE,
                             CUDA_DEFAULT_STREAM) != CUDA_RT_SUCCESS) {
        status = launch_failed();
    }
    scratch_free(result, CUDA_DEFAULT_STREAM);
    return status;
}

}  // namespace

kr_status_t cuda_qmatmul(void *opaque, void *, const void *opaque_args) {
    const cuda_device_t *device = static_cast<const cuda_device_t *>(opaque);
    const qmatmul_args_t *args = static_cast<const qmatmul_args_t *>(opaque_args);
    const kr_status_t current = cuda_make_current(device);
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->n <= 0 || args->nbr <= 0) return KR_STATUS_SUCCESS;
    const qmatmul_shape_t shape = qmatmul_shape(args->nbr, args->nbc);
    const int64_t n = args->n;
    if (!cuda_range_inside(args->y, args->y_offset, op_range_bytes({n, shape.outputs, 4})) ||
        !cuda_range_inside(args->x, args->x_offset, op_range_bytes({n, shape.k_columns, 4})) ||
        !cuda_range_inside(args->indices, 0, op_range_bytes({shape.k_columns, 4})) ||
        !cuda_range_inside(args->metas, 0, op_range_bytes({args->nbr, shape.block_columns, 4})) ||
        !cuda_range_inside(args->blocks, 0, qmatmul_block_bytes(args->nbr, args->nbc))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!cuda_offsets_aligned({args->y_offset, args->x_offset})) {
        if (!has_repacked_widths(args->nbc)) return KR_STATUS_INVALID_ARGUMENT;
        error_stack_push(&ERROR_ARGUMENT_INVALID, cuda_offsets_aligned({args->y_offset}) ? "x_offset" : "y_offset");
        return KR_STATUS_RUNTIME_ERROR;
    }
    const qmatmul_pointers_t pointers = {
        reinterpret_cast<float *>(cuda_address(args->y, args->y_offset)),
        reinterpret_cast<const float *>(cuda_address(args->x, args->x_offset)),
        reinterpret_cast<const int32_t *>(cuda_address(args->indices, 0)),
        reinterpret_cast<const uint16_t *>(cuda_address(args->metas, 0)),
        reinterpret_cast<const uint8_t *>(cuda_address(args->blocks, 0)),
    };
    if (n == 1) return qmatmul_one_row(args, shape, pointers);
    return qmatmul_several_rows(device, args, shape, pointers);
}

kr_status_t cuda_repack_weights(void *opaque, void *, const void *opaque_args) {
    const cuda_device_t *device = static_cast<const cuda_device_t *>(opaque);
    const repack_args_t *args = static_cast<const repack_args_t *>(opaque_args);
    const kr_status_t current = cuda_make_current(device);
    if (current != KR_STATUS_SUCCESS) return current;
    if (args->nbr <= 0) return KR_STATUS_SUCCESS;
    // A piece of a matrix is a CPU loader's record; this backend repacks
    // whole matrices only. A piece outside the matrix, or blocks past the
    // end of their buffer, go to the host implementation, which refuses
    // them. A piece inside the matrix fails here: the host implementation
    // would accept it and leave blocks stored that the product reads as
    // repacked.
    if (repack_piece_outside(args) != nullptr ||
        !cuda_range_inside(args->blocks, 0, qmatmul_block_bytes(args->nbr, args->nbc))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->width != 0) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "width");
        return KR_STATUS_RUNTIME_ERROR;
    }
    uint8_t *blocks = reinterpret_cast<uint8_t *>(cuda_address(args->blocks, 0));
    struct width_kernel_t {
        int bits;
        void (*kernel)(uint8_t *, int32_t, int32_t);
        const char *name;
    };
    static const width_kernel_t widths[] = {
        {3, repack_weights_b3_kernel, "repack_weights_b3_kernel"},
        {5, repack_weights_b5_kernel, "repack_weights_b5_kernel"},
        {6, repack_weights_b6_kernel, "repack_weights_b6_kernel"},
        {7, repack_weights_b7_kernel, "repack_weights_b7_kernel"},
    };
    for (const width_kernel_t &width : widths) {
        const int32_t count = args->nbc[width.bits - 1];
        if (count <= 0) continue;
        const qmatmul_region_t region = qmatmul_region(args->nbr, args->nbc, width.bits);
        // The regions are disjoint, so the widths run side by side on
        // their own streams.
        const kr_status_t status = cuda_launch_named(
            width.kernel, width.name, cuda_dim3(cuda_blocks(args->nbr, 16), cuda_clamped(cuda_blocks(count, 16))),
            cuda_dim3(16, 16), 0, device->streams[width.bits], blocks + region.block_byte, count, args->nbr);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    return KR_STATUS_SUCCESS;
}
