// Host implementations of op 51, the reference product, reading the stored
// layout, and of op 52, which therefore leaves the blocks as stored.
//
// One input row: the row is gathered into permuted order, each block
// column's eight inputs are summed once, and every block adds
//   a_r = (slope * dot_r + intercept * S) + a_r
// to its sixteen outputs, widths ascending, block columns ascending, the
// dot products summed from 0 in column order. Several rows: the matrix is
// dequantised into a dense float matrix in the unpermuted column order and
// multiplied with the dense product (op 20) through run_op. The byte range
// of every argument buffer is checked before anything is mapped. Offsets
// that are not whole floats are refused, as the GPU backends refuse them:
// the rows of x and y are read and written as floats in place (and x goes
// on to op 20 at the same offset on the several-row path).
#include <string.h>

#include "core/host_mapping.h"
#include "core/ops/matmul.h"
#include "core/op_impls.h"
#include "qmatmul/qmatmul.h"
#include "qmatmul/qmatmul_ops.h"

namespace {

// Visits the blocks of block row h in the product's order (widths
// ascending, block columns ascending): visit(q, intercept, slope, codes),
// q the block column across the matrix, codes the 128 codes in code order.
template <typename Visit>
void for_each_block_of_row(const qmatmul_args_t *args, const block_meta_t *metas, const uint8_t *blocks, int64_t h,
                           Visit visit) {
    uint32_t codes[128];
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        const int64_t count = args->nbc[b - 1];
        if (count <= 0) continue;
        const qmatmul_region_t region = qmatmul_region(args->nbr, args->nbc, b);
        for (int64_t k = 0; k < count; k++) {
            const int64_t entry = h * count + k;
            const block_meta_t meta = metas[region.meta_index + entry];
            unpack_block_codes(blocks + region.block_byte + entry * 16 * b, b, codes);
            visit(region.column + k, scale_word_value(meta.intercept), scale_word_value(meta.slope), codes);
        }
    }
}

kr_status_t qmatmul_one_row(device_context_t *context, const qmatmul_args_t *args, int64_t block_columns,
                            const qmatmul_ranges_t &ranges) {
    const int64_t gathered_bytes = 32 * block_columns;
    const int64_t sums_bytes = 4 * block_columns;
    if (gathered_bytes > QMATMUL_WORK_LIMIT) return KR_STATUS_OUT_OF_MEMORY;
    buffer_t *gathered_buffer = scratch_acquire(context, static_cast<int32_t>(gathered_bytes));
    if (gathered_buffer == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    buffer_t *sums_buffer = scratch_acquire(context, static_cast<int32_t>(sums_bytes));
    if (sums_buffer == nullptr) {
        scratch_release(context, gathered_buffer);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    // The permuted row and its group sums, written whole and kept (unmapped
    // dirty) for the block pass, which maps them again to read.
    host_map_t gather_maps[] = {
        {"gathered", gathered_buffer, 0, gathered_bytes, HOST_MAP_OUTPUT, nullptr},
        {"sums", sums_buffer, 0, sums_bytes, HOST_MAP_OUTPUT, nullptr},
        {"x", args->x, args->x_offset, ranges.x, HOST_MAP_INPUT, nullptr},
        {"indices", args->indices, 0, ranges.indices, HOST_MAP_INPUT, nullptr},
    };
    kr_status_t status = host_map_all(context, gather_maps, HOST_MAP_COUNT(gather_maps));
    if (status == KR_STATUS_SUCCESS) {
        float *gathered = host_floats(gather_maps[0]);
        float *sums = host_floats(gather_maps[1]);
        const float *x = host_floats(gather_maps[2]);
        const uint32_t *indices = reinterpret_cast<const uint32_t *>(gather_maps[3].data);
        for (int64_t q = 0; q < block_columns; q++) {
            for (int c = 0; c < 8; c++) gathered[8 * q + c] = x[indices[8 * q + c]];
            float s = gathered[8 * q];
            for (int c = 1; c < 8; c++) s = s + gathered[8 * q + c];
            sums[q] = s;
        }
        host_unmap_all(context, gather_maps, HOST_MAP_COUNT(gather_maps));
    }

    if (status == KR_STATUS_SUCCESS) {
        host_map_t block_maps[] = {
            {"y", args->y, args->y_offset, ranges.y, HOST_MAP_OUTPUT, nullptr},
            {"gathered", gathered_buffer, 0, gathered_bytes, HOST_MAP_INPUT, nullptr},
            {"sums", sums_buffer, 0, sums_bytes, HOST_MAP_INPUT, nullptr},
            {"metas", args->metas, 0, ranges.metas, HOST_MAP_INPUT, nullptr},
            {"blocks", args->blocks, 0, ranges.blocks, HOST_MAP_INPUT, nullptr},
        };
        status = host_map_all(context, block_maps, HOST_MAP_COUNT(block_maps));
        if (status == KR_STATUS_SUCCESS) {
            float *y = host_floats(block_maps[0]);
            const float *gathered = host_floats(block_maps[1]);
            const float *sums = host_floats(block_maps[2]);
            const block_meta_t *metas = reinterpret_cast<const block_meta_t *>(block_maps[3].data);
            const uint8_t *blocks = block_maps[4].data;
            for (int64_t h = 0; h < args->nbr; h++) {
                float a[16] = {};
                for_each_block_of_row(args, metas, blocks, h,
                                      [&](int64_t q, float intercept, float slope, const uint32_t *codes) {
                                          const float *xq = gathered + 8 * q;
                                          for (int r = 0; r < 16; r++) {
                                              float dot = 0.0f;
                                              for (int c = 0; c < 8; c++) {
                                                  dot = dot + static_cast<float>(codes[8 * r + c]) * xq[c];
                                              }
                                              a[r] = (slope * dot + intercept * sums[q]) + a[r];
                                          }
                                      });
                memcpy(y + 16 * h, a, sizeof(a));
            }
            host_unmap_all(context, block_maps, HOST_MAP_COUNT(block_maps));
        }
    }
    scratch_release(context, sums_buffer);
    scratch_release(context, gathered_buffer);
    return status;
}

// Dequantises block rows [h0, h1) into w (16 * (h1 - h0) rows of K floats,
// unpermuted column order; every element written, `indices` being a
// permutation). Returns status 1 after pushing 803 when a mapping fails.
kr_status_t dequantise_band(device_context_t *context, const qmatmul_args_t *args, const qmatmul_ranges_t &ranges,
                            buffer_t *w_buffer, int64_t k_columns, int64_t h0, int64_t h1) {
    host_map_t maps[] = {
        {"w", w_buffer, 0, op_range_bytes({16, h1 - h0, k_columns, 4}), HOST_MAP_OUTPUT, nullptr},
        {"indices", args->indices, 0, ranges.indices, HOST_MAP_INPUT, nullptr},
        {"metas", args->metas, 0, ranges.metas, HOST_MAP_INPUT, nullptr},
        {"blocks", args->blocks, 0, ranges.blocks, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *w = host_floats(maps[0]);
    const uint32_t *indices = reinterpret_cast<const uint32_t *>(maps[1].data);
    const block_meta_t *metas = reinterpret_cast<const block_meta_t *>(maps[2].data);
    const uint8_t *blocks = maps[3].data;
    for (int64_t h = h0; h < h1; h++) {
        float *band_rows = w + 16 * (h - h0) * k_columns;
        for_each_block_of_row(args, metas, blocks, h, [&](int64_t q, float intercept, float slope, const uint32_t *codes) {
            const uint32_t *columns = indices + 8 * q;
            for (int r = 0; r < 16; r++) {
                for (int c = 0; c < 8; c++) {
                    band_rows[r * k_columns + columns[c]] = static_cast<float>(codes[8 * r + c]) * slope + intercept;
                }
            }
        });
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Copies the band result (n rows of `band_outputs` floats) into columns
// [first_output, first_output + band_outputs) of y. The other columns of y
// are kept, so y is mapped with read.
kr_status_t copy_band_to_output(device_context_t *context, const qmatmul_args_t *args, const qmatmul_ranges_t &ranges,
                                buffer_t *band_buffer, int64_t m_outputs, int64_t first_output,
                                int64_t band_outputs) {
    host_map_t maps[] = {
        {"y", args->y, args->y_offset, ranges.y, HOST_MAP_UPDATE, nullptr},
        {"band", band_buffer, 0, op_range_bytes({args->n, band_outputs, 4}), HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_map_all(context, maps, HOST_MAP_COUNT(maps));
    if (status != KR_STATUS_SUCCESS) return status;
    float *y = host_floats(maps[0]);
    const float *band = host_floats(maps[1]);
    for (int64_t i = 0; i < args->n; i++) {
        memcpy(y + i * m_outputs + first_output, band + i * band_outputs, 4 * static_cast<size_t>(band_outputs));
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

kr_status_t qmatmul_several_rows(device_context_t *context, const qmatmul_args_t *args, int64_t block_columns,
                                 const qmatmul_ranges_t &ranges, int64_t dense_limit) {
    const int64_t k_columns = 8 * block_columns;
    const int64_t m_outputs = 16 * static_cast<int64_t>(args->nbr);
    const int64_t block_row_bytes = 4 * 16 * (k_columns > 0 ? k_columns : 1);

    if (4 * m_outputs * k_columns <= dense_limit) {
        // The whole matrix at once; op 20 writes y directly.
        buffer_t *w_buffer = scratch_acquire(context, static_cast<int32_t>(4 * m_outputs * k_columns));
        if (w_buffer == nullptr) return KR_STATUS_OUT_OF_MEMORY;
        kr_status_t status = dequantise_band(context, args, ranges, w_buffer, k_columns, 0, args->nbr);
        if (status == KR_STATUS_SUCCESS) {
            matmul_args_t product = {args->y,
                                     args->x,
                                     w_buffer,
                                     /* .m = */ args->n,
                                     /* .n = */ static_cast<int32_t>(m_outputs),
                                     /* .k = */ static_cast<int32_t>(k_columns),
                                     args->y_offset,
                                     args->x_offset,
                                     /* .w_offset = */ 0};
            status = run_op(context, OP_MATMUL, &product);
        }
        scratch_release(context, w_buffer);
        return status;
    }

    // Too large for one dense buffer: bands of block rows, each multiplied
    // into a band output that is then copied into its columns of y. Every
    // output element is the same dot product over K either way.
    int64_t band = dense_limit / block_row_bytes;
    const int64_t band_output_row_bytes = 4 * 16 * static_cast<int64_t>(args->n);
    if (band_output_row_bytes > 0 && dense_limit / band_output_row_bytes < band) {
        band = dense_limit / band_output_row_bytes;
    }
    if (band > args->nbr) band = args->nbr;
    if (band < 1) return KR_STATUS_OUT_OF_MEMORY;
    buffer_t *w_buffer = scratch_acquire(context, static_cast<int32_t>(band * block_row_bytes));
    if (w_buffer == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    buffer_t *out_buffer = scratch_acquire(context, static_cast<int32_t>(band * band_output_row_bytes));
    if (out_buffer == nullptr) {
        scratch_release(context, w_buffer);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    kr_status_t status = KR_STATUS_SUCCESS;
    for (int64_t h0 = 0; h0 < args->nbr && status == KR_STATUS_SUCCESS; h0 += band) {
        const int64_t h1 = h0 + band < args->nbr ? h0 + band : args->nbr;
        const int64_t band_outputs = 16 * (h1 - h0);
        status = dequantise_band(context, args, ranges, w_buffer, k_columns, h0, h1);
        if (status != KR_STATUS_SUCCESS) break;
        matmul_args_t product = {out_buffer,
                                 args->x,
                                 w_buffer,
                                 /* .m = */ args->n,
                                 /* .n = */ static_cast<int32_t>(band_outputs),
                                 /* .k = */ static_cast<int32_t>(k_columns),
                                 /* .output_offset = */ 0,
                                 args->x_offset,
                                 /* .w_offset = */ 0};
        status = run_op(context, OP_MATMUL, &product);
        if (status != KR_STATUS_SUCCESS) break;
        status = copy_band_to_output(context, args, ranges, out_buffer, m_outputs, 16 * h0, band_outputs);
    }
    scratch_release(context, out_buffer);
    scratch_release(context, w_buffer);
    return status;
}

}  // namespace

kr_status_t generic_qmatmul_limited(device_context_t *context, const qmatmul_args_t *args, int64_t dense_limit) {
    // No input rows: nothing to write (the several-row product of 0 rows).
    // No block rows: no outputs.
    if (args->n <= 0 || args->nbr <= 0) return KR_STATUS_SUCCESS;
    const int64_t block_columns = qmatmul_block_columns(args->nbc);
    const qmatmul_ranges_t ranges = qmatmul_ranges(args);
    const host_map_t arguments[] = {
        {"y", args->y, args->y_offset, ranges.y, HOST_MAP_OUTPUT, nullptr},
        {"x", args->x, args->x_offset, ranges.x, HOST_MAP_INPUT, nullptr},
        {"indices", args->indices, 0, ranges.indices, HOST_MAP_INPUT, nullptr},
        {"metas", args->metas, 0, ranges.metas, HOST_MAP_INPUT, nullptr},
        {"blocks", args->blocks, 0, ranges.blocks, HOST_MAP_INPUT, nullptr},
    };
    const kr_status_t status = host_check_all(context, arguments, HOST_MAP_COUNT(arguments));
    if (status != KR_STATUS_SUCCESS) return status;
    const char *not_whole = qmatmul_offset_not_whole(args);
    if (not_whole != nullptr) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, not_whole);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n == 1) return qmatmul_one_row(context, args, block_columns, ranges);
    return qmatmul_several_rows(context, args, block_columns, ranges, dense_limit);
}

kr_status_t generic_qmatmul(device_context_t *context, const void *args) {
    return generic_qmatmul_limited(context, static_cast<const qmatmul_args_t *>(args), QMATMUL_WORK_LIMIT);
}

// The host product reads the stored layout, so the host side of repacking
// leaves the blocks as they are. It refuses what the CPU implementation
// refuses (a piece outside the matrix) and what the GPU implementations
// refuse (blocks past the end of their buffer): every later product reads
// the blocks in the layout of the backend that repacked them, so success
// here on a record a backend declined would leave them in the wrong one.
kr_status_t generic_repack_weights(device_context_t *context, const void *opaque) {
    const repack_args_t *args = static_cast<const repack_args_t *>(opaque);
    if (args->nbr <= 0) return KR_STATUS_SUCCESS;
    const char *outside = repack_piece_outside(args);
    if (outside != nullptr) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, outside);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const host_map_t blocks[] = {
        {"blocks", args->blocks, 0, qmatmul_block_bytes(args->nbr, args->nbc), HOST_MAP_UPDATE, nullptr},
    };
    return host_check_all(context, blocks, HOST_MAP_COUNT(blocks));
}
