// The vision encoder of the vision-language network: turns an image's
// patches into rows of the text network's width.
//
// Patches arrive in merge-block order: the grid of a x b patches is cut into
// merge_size x merge_size blocks, the blocks come row-major, the patches of
// a block row-major, and each patch holds 3 planes of patch_size x
// patch_size values. The encoder embeds every patch with a convolution,
// adds a learned position table resized (bilinear, aligned corners) to the
// grid, runs pre-norm blocks of full attention with a two-dimensional rotary
// embedding (rows by grid row in the first half of each head's pairs,
// columns in the second), takes a feature from the blocks 5, 11 and 17
// through three patch mergers, and merges the last block's output.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"
#include "model/prefill_progress.h"

struct weight_matrix_t;
struct layer_norm_t;
struct mlp_t;
struct linear_layer_t;
struct patch_merger_t;

// Vision blocks after which a feature is taken.
inline constexpr int32_t VISION_FEATURE_COUNT = 3;
inline constexpr int32_t VISION_FEATURE_LAYERS[VISION_FEATURE_COUNT] = {5, 11, 17};

// The seven vision values of the network section.
struct vision_values_t {
    int32_t dim;             // width of the vision blocks
    int32_t depth;           // number of blocks, >= 18
    int32_t heads;           // attention heads
    int32_t position_count;  // stored position embeddings; its integer square root is the table's grid side
    int32_t patch_size;      // pixels per patch side
    int32_t merge_size;      // patches per side merged into one text token
    float rope_base;         // base of the 2-D rotary embedding
};

struct vision_self_attention_t {
    device_context_t *context;
    int32_t heads;
    float rope_base;
    int32_t head_dim;  // query rows / heads, even
    int32_t merge_size;
    weight_matrix_t *key;     // [heads x head_dim][dim]
    weight_matrix_t *query;   // [heads x head_dim][dim]
    weight_matrix_t *value;   // [heads x head_dim][dim]
    weight_matrix_t *output;  // [dim][heads x head_dim]
};

struct vision_block_t {
    device_context_t *context;
    int32_t dim;
    layer_norm_t *norm1;  // before the attention, per row
    vision_self_attention_t *attention;
    layer_norm_t *norm2;  // before the MLP, per row
    mlp_t *mlp;           // GELU (tanh form), dim -> dim
};

struct vision_encoder_t {
    device_context_t *context;
    int32_t dim;
    int32_t channels;  // 3
    int32_t patch_size;
    int32_t depth;
    int32_t feature_count;  // VISION_FEATURE_COUNT
    const int32_t *feature_layers;  // VISION_FEATURE_LAYERS
    int32_t position_grid;  // side of the stored position grid
    int32_t merge_size;
    int32_t position_rows;       // rows of the stored table, >= position_grid^2
    buffer_t *position_table;    // float32 [position_rows][dim]
    linear_layer_t *patch_embed;  // 3 x patch x patch kernels -> dim, stride patch, no border
    vision_block_t **blocks;      // [depth]
    patch_merger_t *feature_mergers[VISION_FEATURE_COUNT];  // norm over the merged block
    patch_merger_t *merger;                                 // norm per patch
    int32_t output_width;  // rows of every merger's output (the text network's width)
};

// Reads, in file order: the patch embedding, the position table, per block
// norm1, the attention's key, query, value and output, norm2 and the MLP,
// then the three feature mergers and the final merger. Refused with 210
// and status 3: a vision value below 1 (or a rope base that is not finite
// and positive), depth below 18, a patch embedding that is not dim kernels
// over 3 channels of patch x patch, a position table whose rows are not dim
// wide or fewer than position_grid^2, attention or MLP shapes that do not
// meet dim, mergers of different output widths. `*out` is null on entry and
// on failure; everything read is freed.
kr_status_t read_vision_encoder(FILE *file, device_context_t *context, const vision_values_t *values, float eps,
                                vision_encoder_t **out);

// Encodes an image of grid_height x grid_width patches (N of them, in
// merge-block order, 3 x patch_size^2 float32 each, from byte 0 of `image`)
// into I = N / merge_size^2 rows of output_width at byte 0 of `merged`, and
// the three features (I rows of output_width each) into `features`. With a
// progress record, the encoding is one stage of the record's progress_span
// (set by the caller) starting at its current progress: after block i it
// reads 4 bytes of the block's output back (waiting for the device) and
// reports step i + 1 of depth. Refused with
// status 3 before anything runs: grid extents below 1 or not multiples of
// merge_size, a working buffer above INT32_MAX bytes.
kr_status_t vision_encoder_forward(const vision_encoder_t *encoder, prefill_progress_t *progress,
                                   int32_t grid_height, int32_t grid_width, buffer_t *image, buffer_t *merged,
                                   buffer_t *features[VISION_FEATURE_COUNT]);

// Frees the mergers, the blocks, the position table, the patch embedding
// and the record; null is ignored.
void destroy_vision_encoder(vision_encoder_t *encoder);
