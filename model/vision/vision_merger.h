// The patch merger of the vision encoder: merges each block of
// merge_size x merge_size neighbouring patch rows into one row of the text
// network's width. A layer norm (over each patch's dim values, or over the
// block's dim x merge_size^2 values after merging) is followed by a two-matrix
// MLP with the tanh form of GELU whose input is the block's patch rows read
// as one row.
//
// Patch rows arrive in merge-block order: the merge_size^2 patches of a block
// are consecutive rows, so block k's merged input is rows
// k x merge_size^2 .. (k + 1) x merge_size^2 - 1 read as one row.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"

struct layer_norm_t;
struct mlp_t;

struct patch_merger_t {
    device_context_t *context;
    int32_t dim;              // width of one patch row
    int32_t merge_size;       // patches per block side
    uint8_t post_merge_norm;  // 1: the norm runs over dim x merge_size^2 values; 0: over each patch's dim
    layer_norm_t *norm;       // rows of the size above
    mlp_t *mlp;               // up: [intermediate][dim x merge_size^2]; down: [output width][intermediate]
};

// Reads the norm, then the MLP. Refused with 210 and status 3: dim or
// merge_size below 1, dim x merge_size^2 above INT32_MAX, an MLP whose input
// width is not dim x merge_size^2 (on top of the norm's and MLP's own
// checks). The output width is mlp->down->rows; the network reader compares
// it with its hidden size. `*out` is null on entry and on failure.
kr_status_t read_patch_merger(FILE *file, device_context_t *context, int32_t dim, int32_t merge_size,
                              uint8_t post_merge_norm, float eps, patch_merger_t **out);

// n patch rows of dim values in merge-block order from byte 0 of `input` to
// n / merge_size^2 rows of the output width at byte 0 of `output` (which
// must not overlap the input). Refused with status 3: n negative or not a
// multiple of merge_size^2, a work buffer above INT32_MAX bytes.
kr_status_t patch_merger_forward(const patch_merger_t *merger, int32_t n, buffer_t *input, buffer_t *output);

// Frees the MLP, the norm and the record; null is ignored.
void destroy_patch_merger(patch_merger_t *merger);
