// Host implementations of the rotary embedding ops.
#include <math.h>
#include <string.h>

#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/rope.h"

namespace {

// Shared by the table and apply checks: the first argument names the field that is odd, the second
// is its value.
constexpr error_descriptor_t ERROR_ROPE_ODD = {ERROR_CODE_INVALID_ARGUMENT,
                                                "Argument `%s` value `%d` is not even."};
// The trailing string argument is either empty or " (interleaved)", so one message covers both the
// plain size check and the stricter interleaved one.
constexpr error_descriptor_t ERROR_ROPE_DIMENSIONS = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `rope_dimension` value `%d` does not fit head dimension `%d`%s."};

}  // namespace

// Fills one table row per step: pair i/2 uses the divisor f = theta^(i/dimension) *
// rope_scales[i/2] and the angle s / f. For example, with theta 10000, dimension 4 and
// rope_scales[1] = 1, pair 1 has f = 10000^0.5 = 100, so step 50 gets the angle 0.5. Both the
// cosine and the sine are multiplied by rope_scale.
kr_status_t generic_rope_table_scaled(device_context_t *context, const void *opaque) {
    const rope_table_args_t *args = static_cast<const rope_table_args_t *>(opaque);
    const int64_t steps = args->steps, dimension = args->dimension;
    // With no steps or no dimension, both mappings have zero bytes and the oddness check is
    // skipped, so an empty call succeeds and computes nothing.
    const bool work = steps > 0 && dimension > 0;
    // An odd row length would put the last pair's sine into the next row.
    if (work && dimension % 2 != 0) {
        error_stack_push(&ERROR_ROPE_ODD, "dimension", args->dimension);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The encoding covers steps * dimension floats and the scales cover one float per pair, each
    // starting at its own byte offset.
    host_map_t maps[] = {
        {"encoding", args->encoding, args->encoding_offset, work ? steps * dimension * 4 : 0, HOST_MAP_UPDATE,
         nullptr},
        {"rope_scales", args->rope_scales, args->rope_scales_offset, work ? dimension / 2 * 4 : 0, HOST_MAP_UPDATE,
         nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "f13b7c2");
    if (work) {
        float *encoding = host_floats(maps[0]);
        const float *rope_scales = host_floats(maps[1]);
        // Pairs form the outer loop so that powf runs once per pair rather than once per step.
        for (int64_t i = 0; i < dimension; i += 2) {
            const float f =
                powf(args->theta, static_cast<float>(i) / static_cast<float>(dimension)) * rope_scales[i / 2];
            for (int64_t s = 0; s < steps; s++) {
                const float angle = static_cast<float>(s) / f;
                float sine, cosine;
                sincosf(angle, &sine, &cosine);
                encoding[s * dimension + i] = args->rope_scale * cosine;
                encoding[s * dimension + i + 1] = sine * args->rope_scale;
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Builds a table like the scaled one but without scales or rope_scale: pair p of step s gets the
// angle position / theta^(2p/dimension). The position is taken from one of three streams of the
// positions buffer, which has one [3] int32 record per step.
kr_status_t generic_rope_table_sections(device_context_t *context, const void *opaque) {
    const rope_sections_args_t *args = static_cast<const rope_sections_args_t *>(opaque);
    const int64_t steps = args->steps, dimension = args->dimension;
    const bool work = steps > 0 && dimension > 1;
    host_map_t maps[] = {
        {"encoding", args->encoding, args->encoding_offset, work ? steps * dimension * 4 : 0, HOST_MAP_UPDATE,
         nullptr},
        {"positions", args->positions, 0, work ? steps * 3 * 4 : 0, HOST_MAP_UPDATE, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "0d58e6a");
    if (work) {
        float *encoding = host_floats(maps[0]);
        const int32_t *positions = reinterpret_cast<const int32_t *>(maps[1].data);
        // Example: p = 4 (4 % 3 == 1) reads stream 1 if section_limit_1 > 4, p = 5 reads stream 2
        // if section_limit_2 > 5, and p = 3, or any pair at or past its limit, reads stream 0.
        for (int64_t p = 0; p < dimension / 2; p++) {
            int64_t stream = 0;
            if (p % 3 == 1 && p < args->section_limit_1) {
                stream = 1;
            } else if (p % 3 == 2 && p < args->section_limit_2) {
                stream = 2;
            }
            const float frequency = powf(args->theta, static_cast<float>(2 * p) / static_cast<float>(dimension));
            for (int64_t s = 0; s < steps; s++) {
                const float angle = static_cast<float>(positions[3 * s + stream]) / frequency;
                float sine, cosine;
                sincosf(angle, &sine, &cosine);
                encoding[s * dimension + 2 * p] = cosine;
                encoding[s * dimension + 2 * p + 1] = sine;
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// Rotates x in place: sequence index j reads the (cos, sin) pairs of table row position + j, and
// that row is shared by every batch entry and every head. The checks run before any mapping, so a
// rejected call maps nothing.
kr_status_t generic_rope_apply(device_context_t *context, const void *opaque) {
    const rope_args_t *args = static_cast<const rope_args_t *>(opaque);
    const int64_t head_dimension = args->head_dimension, rope_dimension = args->rope_dimension;
    // Pairs must lie inside each head and inside each table row.
    if (head_dimension % 2 != 0) {
        error_stack_push(&ERROR_ROPE_ODD, "head_dimension", args->head_dimension);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (rope_dimension > head_dimension) {
        error_stack_push(&ERROR_ROPE_DIMENSIONS, args->rope_dimension, args->head_dimension, "");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->interleaved != 0 && rope_dimension != head_dimension) {
        error_stack_push(&ERROR_ROPE_DIMENSIONS, args->rope_dimension, args->head_dimension, " (interleaved)");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // In split mode the elements from rope_dimension to the end of each head are left unchanged.
    // For example, with head 8 and rope 4 there are two pairs, (0, 2) and (1, 3), and elements 4
    // to 7 stay as they are.
    const int64_t pairs = args->interleaved != 0 ? head_dimension / 2 : rope_dimension / 2;
    // If any extent is empty, rows is 0: both mappings get zero bytes, the loops do nothing and a
    // negative position is accepted.
    const int64_t rows = args->n > 0 && args->batch_size > 0 && args->num_heads > 0 && pairs > 0 ? args->n : 0;
    if (rows > 0 && args->position < 0) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "position", args->position, 0);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t row_floats = args->num_heads * head_dimension;
    const int64_t x_bytes = rows > 0 ? op_range_bytes({args->batch_size, rows, row_floats, 4}) : 0;
    // The table must reach row position + rows - 1, because the last sequence index reads that
    // row.
    const int64_t table_bytes = rows > 0 ? op_range_bytes({args->position + rows, rope_dimension, 4}) : 0;
    host_map_t maps[] = {
        {"x", args->x, 0, x_bytes, HOST_MAP_UPDATE, nullptr},
        {"encoding", args->encoding, 0, table_bytes, HOST_MAP_UPDATE, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "7ae92d5");
    // Split halves pair q with q + rope_dimension / 2; interleaved pairs 2q
    // with 2q + 1.
    const int64_t first_step = args->interleaved != 0 ? 2 : 1;
    const int64_t second_offset = args->interleaved != 0 ? 1 : rope_dimension / 2;
    for (int64_t b = 0; b < args->batch_size && rows > 0; b++) {
        for (int64_t j = 0; j < rows; j++) {
            // Table pair q sits at entries 2q and 2q + 1 in both modes, so only the positions in x
            // differ between the layouts.
            const float *table = host_floats(maps[1]) + (args->position + j) * rope_dimension;
            float *row = host_floats(maps[0]) + (b * rows + j) * row_floats;
            for (int64_t h = 0; h < args->num_heads; h++) {
                float *head = row + h * head_dimension;
                for (int64_t q = 0; q < pairs; q++) {
                    const float c = table[2 * q], s = table[2 * q + 1];
                    float *first = head + q * first_step;
                    float *second = first + second_offset;
                    // Both values are read before either is written, since each result needs both;
                    // this is the rotation (a, b) -> (a c - b s, a s + b c).
                    const float a = *first, bv = *second;
                    *first = c * a - s * bv;
                    *second = a * s + bv * c;
                }
            }
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}

// An empty record passes without checks because no row would be addressed. Otherwise each merge
// value must be at least 1, because rope_2d_row divides by merge_size and by merge_size squared
// times merge_cols, and takes remainders by merge_rows and merge_cols, so a zero would divide by
// zero.
kr_status_t rope_2d_check(const rope_2d_args_t *args, bool quiet) {
    if (args->rows <= 0 || args->num_heads <= 0 || args->head_dimension <= 0) return KR_STATUS_SUCCESS;
    const int32_t values[] = {args->merge_size, args->merge_rows, args->merge_cols};
    const char *names[] = {"merge_size", "merge_rows", "merge_cols"};
    for (int32_t i = 0; i < 3; i++) {
        if (values[i] < 1) {
            if (!quiet) error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, names[i], values[i], 1);
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    return KR_STATUS_SUCCESS;
}

// Example with merge_size 2, merge_cols 3 and merge_rows 2: row 7 is entry 3 of block 1. It gets
// cy = 2 * ((7 / 12) % 2) + (7 / 2) % 2 = 1 and cx = 2 * ((7 / 4) % 3) + 7 % 2 = 3.
void rope_2d_row(const rope_2d_args_t *args, int64_t r, float *output, const float *input) {
    const int64_t m = args->merge_size, head_dimension = args->head_dimension;
    const int64_t cy = m * ((r / (m * m * args->merge_cols)) % args->merge_rows) + (r / m) % m;
    const int64_t cx = m * ((r / (m * m)) % args->merge_cols) + r % m;
    // Pairs are (q, q + half). The first quarter of the pairs rotate by cy and the rest by cx, and
    // the frequency index restarts at quarter. For example, with head 8, q = 0 and 1 use cy and q
    // = 2 and 3 use cx, each with index 0 and 1 and inv = theta^-(index / 2).
    const int64_t half = head_dimension / 2, quarter = head_dimension / 4;
    // The angle of a pair does not depend on the head: one sincosf per pair,
    // applied to every head, gives the same values as one per head.
    for (int64_t q = 0; q < half; q++) {
        const int64_t index = q < quarter ? q : q - quarter;
        const float inv = 1.0f / powf(args->theta, static_cast<float>(2 * index) / static_cast<float>(half));
        const float angle = inv * static_cast<float>(q < quarter ? cy : cx);
        float s, c;
        sincosf(angle, &s, &c);
        for (int64_t h = 0; h < args->num_heads; h++) {
            // Each pair is read completely before it is written, and no two pairs share an
            // element, so output may be the same memory as input.
            const float a = input[h * head_dimension + q];
            const float b = input[h * head_dimension + q + half];
            output[h * head_dimension + q] = c * a - s * b;
            output[h * head_dimension + q + half] = s * a + c * b;
        }
    }
    // An odd head dimension leaves its last element outside every pair.
    if (head_dimension % 2 != 0 && output != input) {
        for (int64_t h = 0; h < args->num_heads; h++) {
            output[h * head_dimension + head_dimension - 1] = input[h * head_dimension + head_dimension - 1];
        }
    }
}

// Validates the record with messages, maps rows * num_heads * head_dimension floats of each
// buffer, and rotates each row on its own through rope_2d_row.
kr_status_t generic_rope_2d(device_context_t *context, const void *opaque) {
    const rope_2d_args_t *args = static_cast<const rope_2d_args_t *>(opaque);
    KR_RETURN_IF_ERROR(rope_2d_check(args, false), "c4e07b9");
    const bool work = args->rows > 0 && args->num_heads > 0 && args->head_dimension > 0;
    const int64_t row_floats = static_cast<int64_t>(args->num_heads) * args->head_dimension;
    const int64_t bytes = work ? op_range_bytes({args->rows, row_floats, 4}) : 0;
    host_map_t maps[] = {
        {"output", args->output, 0, bytes, HOST_MAP_UPDATE, nullptr},
        {"input", args->input, 0, bytes, HOST_MAP_INPUT, nullptr},
    };
    KR_RETURN_IF_ERROR(host_map_all(context, maps, HOST_MAP_COUNT(maps)), "5b82af1");
    if (work) {
        for (int64_t r = 0; r < args->rows; r++) {
            rope_2d_row(args, r, host_floats(maps[0]) + r * row_floats, host_floats(maps[1]) + r * row_floats);
        }
    }
    host_unmap_all(context, maps, HOST_MAP_COUNT(maps));
    return KR_STATUS_SUCCESS;
}
