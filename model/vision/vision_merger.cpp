// The vision encoder's patch merger: layer norm, then a GELU MLP over each
// block of merged patches.
#include "model/vision/vision_merger.h"

#include <stdlib.h>

#include "core/error_stack.h"
#include "model/layers.h"
#include "model/weights.h"

// The three checks cover both widths the norm can take: dim for a single patch row and dim x
// merge_size^2 for a merged row. The merged width is computed in 64 bits so that the comparison
// with INT32_MAX cannot wrap. For example, dim 1280 with merge_size 2 gives 5120.
kr_status_t read_patch_merger(FILE *file, device_context_t *context, int32_t dim, int32_t merge_size,
                              uint8_t post_merge_norm, float eps, patch_merger_t **out) {
    *out = nullptr;
    const int64_t merged_width = static_cast<int64_t>(dim) * merge_size * merge_size;
    if (dim < 1 || merge_size < 1 || merged_width > INT32_MAX) return layer_value_refused();

    // calloc leaves norm and mlp null until their readers fill them. The single failure path at
    // the end can then free whatever was read so far.
    patch_merger_t *merger = static_cast<patch_merger_t *>(calloc(1, sizeof(patch_merger_t)));
    if (merger == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    merger->context = context;
    merger->dim = dim;
    merger->merge_size = merge_size;
    merger->post_merge_norm = post_merge_norm ? 1 : 0;

    // With dim 1280 and merge_size 2, the norm is read with width 5120 when post_merge_norm is
    // set, and with width 1280 when it is not.
    const int32_t norm_width = merger->post_merge_norm ? static_cast<int32_t>(merged_width) : dim;
    kr_status_t status = read_layer_norm(file, context, norm_width, LAYER_NORM_ROWS, eps, &merger->norm);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("9a85272");
    } else if ((status = read_mlp(file, context, ACTIVATION_GELU_TANH, &merger->mlp)) != KR_STATUS_SUCCESS) {
        KR_TRACE("25cab1d");
    } else if (merger->mlp->up->cols != static_cast<uint32_t>(merged_width)) {
        // The MLP reads a block's patch rows as one row.
        status = layer_value_refused();
    }
    // Any failure from the norm, the MLP or the width check lands here. The partly built record is
    // released through destroy_patch_merger, and *out stays null.
    if (status != KR_STATUS_SUCCESS) {
        destroy_patch_merger(merger);
        return status;
    }
    *out = merger;
    return KR_STATUS_SUCCESS;
}

kr_status_t patch_merger_forward(const patch_merger_t *merger, int32_t n, buffer_t *input, buffer_t *output) {
    // For merge_size 2, block is 4, so n must be 0, 4, 8, and so on.
    const int32_t block = merger->merge_size * merger->merge_size;
    if (n < 0 || n % block != 0) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "n");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Zero patches produce no rows, so nothing is allocated or run and the output is left
    // untouched.
    if (n == 0) return KR_STATUS_SUCCESS;
    const int64_t values = static_cast<int64_t>(n) * merger->dim;
    // The limit is on the scratch size in bytes: values float32 of 4 bytes each. For example, n 16
    // with dim 1280 gives 20480 values.
    if (values > INT32_MAX / 4) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "n");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    device_context_t *context = merger->context;
    buffer_t *normed = layer_scratch(context, values);
    if (normed == nullptr) {
        error_stack_push(&ERROR_BUFFER_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The same n x dim values are n rows of dim, or n / block rows of
    // dim x block.
    const int32_t rows = merger->post_merge_norm ? n / block : n;
    kr_status_t status = layer_norm_forward(merger->norm, rows, 1, input, normed, 0, 0);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("e040d07");
    } else if ((status = mlp_forward(merger->mlp, n / block, normed, output)) != KR_STATUS_SUCCESS) {
        KR_TRACE("fcac053");
    }
    // The scratch is released on success and on failure alike. Both stages write through it, so it
    // must outlive both calls.
    scratch_release(context, normed);
    return status;
}

void destroy_patch_merger(patch_merger_t *merger) {
    if (merger == nullptr) return;
    destroy_mlp(merger->mlp);
    destroy_layer_norm(merger->norm);
    free(merger);
}
