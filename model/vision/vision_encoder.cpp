// The vision encoder: patch embedding, resized position table, pre-norm
// blocks of full attention with 2-D rotary embedding, feature and final
// patch mergers.
#include "model/vision/vision_encoder.h"

#include <math.h>
#include <stdlib.h>

#include <utility>

#include "core/backend.h"
#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/rope.h"
#include "model/vision/image_layers.h"
#include "model/layers.h"
#include "model/vision/vision_merger.h"
#include "model/weights.h"

namespace {

// Frees the four matrices with the record's own context. It is also called from
// read_vision_attention's failure path on a partly read record, where the matrices not yet read
// are still null from the calloc.
void destroy_vision_attention(vision_self_attention_t *attention) {
    if (attention == nullptr) return;
    device_context_t *context = attention->context;
    destroy_weight_matrix(context, attention->output);
    destroy_weight_matrix(context, attention->value);
    destroy_weight_matrix(context, attention->query);
    destroy_weight_matrix(context, attention->key);
    free(attention);
}

// Frees the parts in the reverse of their read order. read_vision_block calls it on partly built
// blocks, whose unread parts are still null from the calloc.
void destroy_vision_block(vision_block_t *block) {
    if (block == nullptr) return;
    destroy_mlp(block->mlp);
    destroy_layer_norm(block->norm2);
    destroy_vision_attention(block->attention);
    destroy_layer_norm(block->norm1);
    free(block);
}

// The four matrices, key first. Queries, keys and values are heads x
// head_dim rows over dim inputs (head_dim even, for the rotary pairs); the
// output maps them back to dim.
kr_status_t read_vision_attention(FILE *file, device_context_t *context, const vision_values_t *values,
                                  vision_self_attention_t **out) {
    *out = nullptr;
    // Zeroed, so a failure partway through leaves every unread matrix null for
    // destroy_vision_attention.
    vision_self_attention_t *attention =
        static_cast<vision_self_attention_t *>(calloc(1, sizeof(vision_self_attention_t)));
    if (attention == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    attention->context = context;
    attention->heads = values->heads;
    attention->rope_base = values->rope_base;
    attention->merge_size = values->merge_size;
    // The array order is the file order, so the loop reads key, query, value, then output.
    weight_matrix_t **matrices[] = {&attention->key, &attention->query, &attention->value, &attention->output};
    kr_status_t status = KR_STATUS_SUCCESS;
    for (weight_matrix_t **matrix : matrices) {
        status = layer_read_device_matrix(context, file, matrix);
        if (status != KR_STATUS_SUCCESS) {
            // Stops at the first failed read; the later matrices stay null and the shape check
            // below is skipped.
            KR_TRACE("a7d897f");
            break;
        }
    }
    if (status == KR_STATUS_SUCCESS) {
        const uint32_t dim = static_cast<uint32_t>(values->dim);
        const uint32_t width = attention->query->rows;
        const uint32_t heads = static_cast<uint32_t>(values->heads);
        // The query's row count sets the width, e.g. 1280 rows over 16 heads gives head_dim 80.
        // The division is only kept if it is exact and the result is even and at least 2, since
        // the rotary embedding turns values in pairs.
        const uint32_t head_dim = width / heads;
        // Query, key and value must all map dim inputs to width rows, and output must map width
        // back to dim, so the projections and the residual add line up.
        const bool fits = width % heads == 0 && head_dim >= 2 && head_dim % 2 == 0 && attention->query->cols == dim &&
                          attention->key->rows == width && attention->key->cols == dim &&
                          attention->value->rows == width && attention->value->cols == dim &&
                          attention->output->rows == dim && attention->output->cols == width;
        if (fits) {
            attention->head_dim = static_cast<int32_t>(head_dim);
        } else {
            status = layer_value_refused();
        }
    }
    // On any failure the whole record is freed and `*out` stays null.
    if (status != KR_STATUS_SUCCESS) {
        destroy_vision_attention(attention);
        return status;
    }
    *out = attention;
    return KR_STATUS_SUCCESS;
}

// Reads norm1, attention, norm2 and the MLP in file order. The else-if chain stops at the first
// failed read, so later parts stay null.
kr_status_t read_vision_block(FILE *file, device_context_t *context, const vision_values_t *values, float eps,
                              vision_block_t **out) {
    *out = nullptr;
    vision_block_t *block = static_cast<vision_block_t *>(calloc(1, sizeof(vision_block_t)));
    if (block == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    block->context = context;
    block->dim = values->dim;
    kr_status_t status = read_layer_norm(file, context, values->dim, LAYER_NORM_ROWS, eps, &block->norm1);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("9a85272");
    } else if ((status = read_vision_attention(file, context, values, &block->attention)) != KR_STATUS_SUCCESS) {
        KR_TRACE("1a76b19");
    } else if ((status = read_layer_norm(file, context, values->dim, LAYER_NORM_ROWS, eps, &block->norm2)) !=
               KR_STATUS_SUCCESS) {
        KR_TRACE("9a85272");
    } else if ((status = read_mlp(file, context, ACTIVATION_GELU_TANH, &block->mlp)) != KR_STATUS_SUCCESS) {
        KR_TRACE("25cab1d");
    } else if (block->mlp->up->cols != static_cast<uint32_t>(values->dim) ||
               block->mlp->down->rows != static_cast<uint32_t>(values->dim)) {
        // The MLP must take dim inputs and give dim outputs, because its result is added to the
        // dim-wide residual stream.
        status = layer_value_refused();
    }
    if (status != KR_STATUS_SUCCESS) {
        destroy_vision_block(block);
        return status;
    }
    *out = block;
    return KR_STATUS_SUCCESS;
}

// Depth must be at least 18 because the last feature is taken after block index 17
// (VISION_FEATURE_LAYERS ends with 17).
bool vision_values_valid(const vision_values_t *v) {
    return v->dim >= 1 && v->depth >= 18 && v->heads >= 1 && v->position_count >= 1 && v->patch_size >= 1 &&
           v->merge_size >= 1 && isfinite(v->rope_base) && v->rope_base > 0.0f;
}

// Largest g with g^2 <= n.
int32_t integer_square_root(int32_t n) {
    // The double sqrt may land one off for large n; the two loops correct it in 64 bits. For
    // example, n = 1000 starts at 31 and stays there (31^2 = 961, 32^2 = 1024 > 1000), while n =
    // 2304 gives 48.
    int64_t g = static_cast<int64_t>(sqrt(static_cast<double>(n)));
    while (g * g > n) g--;
    while ((g + 1) * (g + 1) <= n) g++;
    return static_cast<int32_t>(g);
}

// Reads the parts in file order into the zeroed record.
kr_status_t read_vision_parts(FILE *file, device_context_t *context, const vision_values_t *values, float eps,
                              vision_encoder_t *encoder) {
    KR_RETURN_IF_ERROR(read_linear_layer(file, context, values->patch_size, 0, &encoder->patch_embed), "426f646");
    // One dim row per patch: dim kernels of 3 channels covering the patch.
    const conv_matrix_t *kernels = reinterpret_cast<const conv_matrix_t *>(encoder->patch_embed->weight);
    if (encoder->patch_embed->weight->rows != static_cast<uint32_t>(values->dim) ||
        encoder->patch_embed->weight->cols != 3 || kernels->kernel_height != values->patch_size ||
        kernels->kernel_width != values->patch_size) {
        return layer_value_refused();
    }

    // The resize reads position_grid^2 rows of dim values.
    KR_RETURN_IF_ERROR(read_matrix_to_device_columns(file, context, values->dim, &encoder->position_table,
                                                     &encoder->position_rows),
                       "19b5bc5");
    // Compared in 64 bits, so grid^2 cannot overflow. Rows beyond grid^2 are allowed; the resize
    // reads only the first grid^2.
    if (static_cast<int64_t>(encoder->position_rows) <
        static_cast<int64_t>(encoder->position_grid) * encoder->position_grid) {
        return layer_value_refused();
    }

    // Zeroed, so if reading stops partway, destroy_vision_encoder passes null for the unread
    // blocks, and destroy_vision_block ignores null.
    encoder->blocks = static_cast<vision_block_t **>(calloc(static_cast<size_t>(values->depth), sizeof(void *)));
    if (encoder->blocks == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    for (int32_t i = 0; i < values->depth; i++) {
        KR_RETURN_IF_ERROR(read_vision_block(file, context, values, eps, &encoder->blocks[i]), "46710c0");
    }
    // The feature mergers are read with 1 and the final merger with 0 as the fifth argument, in
    // file order.
    for (int32_t j = 0; j < VISION_FEATURE_COUNT; j++) {
        KR_RETURN_IF_ERROR(
            read_patch_merger(file, context, values->dim, values->merge_size, 1, eps, &encoder->feature_mergers[j]),
            "9c926ad");
    }
    KR_RETURN_IF_ERROR(read_patch_merger(file, context, values->dim, values->merge_size, 0, eps, &encoder->merger),
                       "9c926ad");
    // Every merger writes rows of the text network's width.
    const uint32_t width = encoder->merger->mlp->down->rows;
    for (patch_merger_t *merger : encoder->feature_mergers) {
        if (merger->mlp->down->rows != width) return layer_value_refused();
    }
    encoder->output_width = static_cast<int32_t>(width);
    return KR_STATUS_SUCCESS;
}

}  // namespace

// The values are checked before anything is allocated. The encoder's fields are filled before
// read_vision_parts because it reads them: position_grid is used in its row check.
kr_status_t read_vision_encoder(FILE *file, device_context_t *context, const vision_values_t *values, float eps,
                                vision_encoder_t **out) {
    *out = nullptr;
    if (!vision_values_valid(values)) return layer_value_refused();
    vision_encoder_t *encoder = static_cast<vision_encoder_t *>(calloc(1, sizeof(vision_encoder_t)));
    if (encoder == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    encoder->context = context;
    encoder->dim = values->dim;
    encoder->channels = 3;
    encoder->patch_size = values->patch_size;
    encoder->depth = values->depth;
    encoder->feature_count = VISION_FEATURE_COUNT;
    encoder->feature_layers = VISION_FEATURE_LAYERS;
    // For example, position_count 2304 gives a stored grid of 48 x 48.
    encoder->position_grid = integer_square_root(values->position_count);
    encoder->merge_size = values->merge_size;
    const kr_status_t status = read_vision_parts(file, context, values, eps, encoder);
    // destroy_vision_encoder frees whatever read_vision_parts got to before failing; `*out` stays
    // null.
    if (status != KR_STATUS_SUCCESS) {
        destroy_vision_encoder(encoder);
        return status;
    }
    *out = encoder;
    return KR_STATUS_SUCCESS;
}

// Frees in the reverse of read order, using the context stored in the record.
void destroy_vision_encoder(vision_encoder_t *encoder) {
    if (encoder == nullptr) return;
    device_context_t *context = encoder->context;
    destroy_patch_merger(encoder->merger);
    for (int32_t j = VISION_FEATURE_COUNT - 1; j >= 0; j--) destroy_patch_merger(encoder->feature_mergers[j]);
    if (encoder->blocks != nullptr) {
        // depth was set from values->depth before the blocks array of that length was allocated.
        for (int32_t i = encoder->depth - 1; i >= 0; i--) destroy_vision_block(encoder->blocks[i]);
        free(encoder->blocks);
    }
    free_buffer(context->backend_kind, context->backend, encoder->position_table);
    destroy_linear_layer(encoder->patch_embed);
    free(encoder);
}

namespace {

// The working buffers of one encoding, all of N rows.
struct vision_buffers_t {
    buffer_t *x;       // residual stream, N x dim
    buffer_t *h;       // after the attention, N x dim
    buffer_t *normed;  // norm output, N x dim
    buffer_t *mlp;     // MLP output (also the resized position table), N x dim
    buffer_t *q, *k, *v, *a;  // N x heads x head_dim
};

// X = patch embedding + the position table resized to a x b and reordered
// into merge-block order.
kr_status_t embed_patches(const vision_encoder_t *encoder, int32_t a, int32_t b, buffer_t *image,
                          const vision_buffers_t &w) {
    // n is the patch count, a rows by b columns of patches.
    device_context_t *context = encoder->context;
    const int32_t n = a * b, m = encoder->merge_size;
    KR_RETURN_IF_ERROR(linear_layer_forward(encoder->patch_embed, image, w.h, n, encoder->patch_size,
                                            encoder->patch_size),
                       "92a1876");
    // Resizes the stored position_grid x position_grid table to a x b grid positions of dim values
    // into w.mlp, in row-major grid order. w.mlp is free here because no block has run yet.
    resize_args_t resize = {w.mlp, encoder->position_table, a, b, encoder->position_grid, encoder->position_grid,
                            encoder->dim};
    kr_status_t status = layer_run_op(context, OP_RESIZE_BILINEAR, &resize);
    if (status != KR_STATUS_SUCCESS) return status;
    // [a/m][m][b/m][m x dim] -> [a/m][b/m][m][m x dim]: block rows, block
    // columns, then the patch rows of a block.
    swap_axes_args_t swap = {w.normed, w.mlp, a / m, b / m, m, m * encoder->dim * 4, 0, 0};
    status = layer_run_op(context, OP_SWAP_AXES, &swap);
    if (status != KR_STATUS_SUCCESS) return status;
    // x = patch embedding (in h) + reordered positions (in normed), over n x dim floats.
    elementwise_args_t add = {w.x, w.h, w.normed, n * encoder->dim, 0, 0, 0};
    return layer_run_op(context, OP_ADD, &add);
}

// Runs one pre-norm block in place on w.x. h = x + attention(norm1(x)), then x = h +
// mlp(norm2(h)), so x holds the block's output for the next block and for the mergers.
kr_status_t vision_block_forward(const vision_block_t *block, int32_t n, int32_t a, int32_t b,
                                 const vision_buffers_t &w) {
    device_context_t *context = block->context;
    const vision_self_attention_t *attention = block->attention;
    KR_RETURN_IF_ERROR(layer_norm_forward(block->norm1, n, 1, w.x, w.normed, 0, 0), "e040d07");
    const std::pair<weight_matrix_t *, buffer_t *> projections[] = {
        {attention->query, w.q}, {attention->key, w.k}, {attention->value, w.v}};
    for (const auto &[matrix, result] : projections) {
        const kr_status_t status = layer_multiply(context, matrix, result, w.normed, n, 0, 0);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    const int32_t m = attention->merge_size;
    // Turns q and k in place. The merge size and the block counts a/m x b/m let the op recover
    // each row's grid row and column from merge-block order.
    for (buffer_t *x : {w.q, w.k}) {
        rope_2d_args_t rope = {x, x, n, attention->heads, attention->head_dim, attention->rope_base, m, a / m, b / m};
        KR_RETURN_IF_ERROR(layer_run_op(context, OP_ROPE_2D, &rope), "37215f7");
    }
    // Every one of the n rows attends over all n rows, head by head, writing into w.a.
    attention_args_t attend = {w.a, w.q, w.k, w.v, 1, n, n, attention->heads, attention->heads, attention->head_dim,
                               0};
    KR_RETURN_IF_ERROR(layer_run_op(context, OP_ATTENTION, &attend), "33a8223");
    // h = output projection of the attention, then x is added into h in place.
    kr_status_t status = layer_multiply(context, attention->output, w.h, w.a, n, 0, 0);
    if (status != KR_STATUS_SUCCESS) return status;
    const int32_t values = n * block->dim;
    elementwise_args_t residual = {w.h, w.h, w.x, values, 0, 0, 0};
    status = layer_run_op(context, OP_ADD, &residual);
    if (status != KR_STATUS_SUCCESS) return status;
    KR_RETURN_IF_ERROR(layer_norm_forward(block->norm2, n, 1, w.h, w.normed, 0, 0), "e040d07");
    KR_RETURN_IF_ERROR(mlp_forward(block->mlp, n, w.normed, w.mlp), "fcac053");
    // Writes the block output back into x, the residual stream the next block reads.
    elementwise_args_t output = {w.x, w.h, w.mlp, values, 0, 0, 0};
    return layer_run_op(context, OP_ADD, &output);
}

}  // namespace

kr_status_t vision_encoder_forward(const vision_encoder_t *encoder, prefill_progress_t *progress,
                                   int32_t grid_height, int32_t grid_width, buffer_t *image, buffer_t *merged,
                                   buffer_t *features[VISION_FEATURE_COUNT]) {
    const int32_t m = encoder->merge_size;
    // The grid must tile exactly into merge blocks; for example, with m = 2, a grid of 5 x 6
    // patches is refused.
    if (grid_height < 1 || grid_width < 1 || grid_height % m != 0 || grid_width % m != 0) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "grid");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Every working buffer and every op's element count must fit int32
    // bytes.
    const int64_t n = static_cast<int64_t>(grid_height) * grid_width;
    // The attention width (heads x head_dim) is taken from block 0 and sizes the q, k, v and a
    // buffers.
    const int64_t attention_width =
        static_cast<int64_t>(encoder->blocks[0]->attention->heads) * encoder->blocks[0]->attention->head_dim;
    int64_t bytes = 0;
    // Checks the N x dim and N x attention_width float buffers and the N x 3 x patch x patch float
    // image against the int32 byte limit before anything is allocated or run.
    if (!op_byte_count({n, encoder->dim, 4}, &bytes) || !op_byte_count({n, attention_width, 4}, &bytes) ||
        !op_byte_count({n, 3, encoder->patch_size, encoder->patch_size, 4}, &bytes)) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "grid");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    device_context_t *context = encoder->context;
    vision_buffers_t w = {};
    buffer_t **all[] = {&w.x, &w.h, &w.normed, &w.mlp, &w.q, &w.k, &w.v, &w.a};
    kr_status_t status = KR_STATUS_SUCCESS;
    // The first four buffers are n x dim and the last four n x attention_width, in the order of
    // `all`. A failure breaks out with the rest still null from `w = {}`.
    for (int32_t i = 0; i < 8; i++) {
        *all[i] = layer_scratch(context, n * (i < 4 ? encoder->dim : attention_width));
        if (*all[i] == nullptr) {
            status = layer_allocation_failed(&ERROR_BUFFER_ALLOC);
            break;
        }
    }
    // Fits int32, since n x dim x 4 passed the byte check and dim is at least 1.
    const int32_t rows = static_cast<int32_t>(n);
    // Embedding and the blocks run only while status is success, so on failure control still
    // reaches the release loop below.
    if (status == KR_STATUS_SUCCESS) status = embed_patches(encoder, grid_height, grid_width, image, w);
    if (progress != nullptr) prefill_progress_begin(progress, progress->progress_span);
    int32_t feature = 0;
    for (int32_t i = 0; i < encoder->depth && status == KR_STATUS_SUCCESS; i++) {
        status = vision_block_forward(encoder->blocks[i], rows, grid_height, grid_width, w);
        if (status != KR_STATUS_SUCCESS) break;
        // Features are taken in ascending layer order (5, 11, 17); `feature` advances to the next
        // layer only after a match. Each feature merger reads w.x, the output of the block just
        // run.
        if (feature < VISION_FEATURE_COUNT && i == encoder->feature_layers[feature]) {
            status = patch_merger_forward(encoder->feature_mergers[feature], rows, w.x, features[feature]);
            if (status != KR_STATUS_SUCCESS) {
                KR_TRACE("b6ddcb0");
                break;
            }
            feature++;
        }
        if (progress != nullptr) {
            // Reading back waits for the device to finish the block, so the
            // report follows the real progress.
            float probe = 0.0f;
            // Reads the first float of x back into `probe`, only to wait for the device to finish
            // the block.
            status = memory_ops.buffer_read[context->backend_kind](context->backend, w.x, &probe, 0, 4);
            if (status != KR_STATUS_SUCCESS) break;
            prefill_progress_step(progress, i + 1, encoder->depth);
        }
    }
    if (status == KR_STATUS_SUCCESS) {
        // The final merger reads the last block's output from x.
        status = patch_merger_forward(encoder->merger, rows, w.x, merged);
        if (status != KR_STATUS_SUCCESS) KR_TRACE("b6ddcb0");
    }
    // Releases every scratch buffer that was obtained, on success and on failure alike; the ones
    // never obtained are null and skipped.
    for (buffer_t **buffer : all) {
        if (*buffer != nullptr) scratch_release(context, *buffer);
    }
    return status;
}
