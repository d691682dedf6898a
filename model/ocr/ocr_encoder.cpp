// The OCR image encoder over a batch of equally sized images: the window
// encoder (patch convolution, position table, window layers), the
// convolution neck and the downsampler, then the query encoder and the
// projector to the text width.
//
// Layouts: the convolutions read and write channel-major maps
// [image][channel][row][column]; the window layers and the query encoder
// work on token-major rows [image][token][feature].
#include <stdlib.h>

#include "core/backend.h"
#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "model/attention.h"
#include "model/vision/image_layers.h"
#include "model/layers.h"
#include "model/ocr/ocr_network.h"
#include "model/prefill_progress.h"
#include "model/weights.h"

#define TAG_ENCODE "af2e7d8"
#define TAG_CONVOLUTION "92a1876"
#define TAG_LAYER_NORM "e040d07"
#define TAG_WINDOW_LAYER "91694a9"
#define TAG_PATCHES "d65f8bf"
#define TAG_POSITIONS "fa60aa8"
#define TAG_TO_ROWS "059823f"
#define TAG_NECK "4ea023b"
#define TAG_DOWNSAMPLER "f82b9a7"
#define TAG_QUERY_ROWS "ec74902"
#define TAG_QUERY_LAYER "a3274b7"
#define TAG_QUERY_OUTPUT "4e22780"
#define TAG_MASKED_ATTENTION "e78e0c5"
#define TAG_RMS_NORM "98942bb"
#define TAG_GATED_MLP "3004878"
#define TAG_PROJECTOR "bbd9c19"

namespace {

// The grid has as many cells as neither learned query table (no text).
constexpr error_descriptor_t ERROR_NO_QUERY_TABLE = {ERROR_CODE_BAD_STATE, nullptr};

// Whether `floats` float32 values fit one buffer (and every op count).
bool fits_buffer(int64_t floats) { return floats >= 1 && floats <= INT32_MAX / 4; }

// A scratch buffer of `floats` values, pushing 804 when there is none.
kr_status_t take_scratch(device_context_t *context, int64_t floats, buffer_t **out) {
    *out = layer_scratch(context, floats);
    return *out != nullptr ? KR_STATUS_SUCCESS : layer_allocation_failed(&ERROR_BUFFER_ALLOC);
}

// Adds the position table to every image of x (count images of h1 x w1
// rows of dim): as stored when the grid is the table's, else resized
// bicubically to h1 x w1 first.
kr_status_t add_positions(const ocr_window_encoder_t *encoder, int32_t count, int32_t h1, int32_t w1, buffer_t *x) {
    device_context_t *context = encoder->context;
    const int64_t floats = static_cast<int64_t>(h1) * w1 * encoder->dim;
    buffer_t *table = encoder->position_table;
    buffer_t *resized = nullptr;
    if (h1 != encoder->grid_height || w1 != encoder->grid_width) {
        KR_RETURN_IF_ERROR(take_scratch(context, floats, &resized), TAG_POSITIONS);
        const resize_args_t resize = {resized, table, h1, w1, encoder->grid_height, encoder->grid_width,
                                      encoder->dim};
        const kr_status_t status = layer_run_op(context, OP_RESIZE_BICUBIC, &resize);
        if (status != KR_STATUS_SUCCESS) {
            scratch_release(context, resized);
            KR_TRACE(TAG_POSITIONS);
            return status;
        }
        table = resized;
    }
    const row_broadcast_args_t add = {x, x, table, count, static_cast<int32_t>(floats), 0, 0, 0};
    const kr_status_t status = layer_run_op(context, OP_ADD_ROW, &add);
    scratch_release(context, resized);
    if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_POSITIONS);
    return status;
}

// Reports one finished window layer: reading 4 bytes back waits for the
// device, so the report follows the real progress.
kr_status_t report_layer(device_context_t *context, prefill_progress_t *progress, buffer_t *x, int32_t step,
                         int32_t steps) {
    if (progress == nullptr) return KR_STATUS_SUCCESS;
    float probe = 0.0f;
    const kr_status_t status = memory_ops.buffer_read[context->backend_kind](context->backend, x, &probe, 0, 4);
    if (status != KR_STATUS_SUCCESS) return status;
    prefill_progress_step(progress, step, steps);
    return KR_STATUS_SUCCESS;
}

// The window encoder up to the neck: count images of a x b in `images`
// become channel-major maps [count][dim][h1][w1] in `maps`.
kr_status_t window_encode(const ocr_window_encoder_t *encoder, prefill_progress_t *progress, int32_t count,
                          int32_t a, int32_t b, buffer_t *images, int32_t h1, int32_t w1, buffer_t *maps) {
    device_context_t *context = encoder->context;
    const int32_t cells = h1 * w1;
    buffer_t *x = nullptr;
    KR_RETURN_IF_ERROR(take_scratch(context, static_cast<int64_t>(count) * cells * encoder->dim, &x), TAG_PATCHES);
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        if ((status = linear_layer_forward(encoder->patch_embed, images, maps, count, a, b)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_CONVOLUTION);
            KR_TRACE(TAG_PATCHES);
            break;
        }
        // [dim][cells] -> [cells][dim] per image.
        const swap_axes_args_t to_rows = {x, maps, count, cells, encoder->dim, 4, 0, 0};
        if ((status = layer_run_op(context, OP_SWAP_AXES, &to_rows)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_TO_ROWS);
            break;
        }
        if ((status = add_positions(encoder, count, h1, w1, x)) != KR_STATUS_SUCCESS) break;
        for (int32_t j = 0; j < encoder->layer_count && status == KR_STATUS_SUCCESS; j++) {
            status = ocr_window_layer_forward(encoder->layers[j], count, h1, w1, x);
            if (status == KR_STATUS_SUCCESS) status = report_layer(context, progress, x, j + 1, encoder->layer_count);
            if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_WINDOW_LAYER);
        }
        if (status != KR_STATUS_SUCCESS) break;
        const swap_axes_args_t to_maps = {maps, x, count, encoder->dim, cells, 4, 0, 0};
        if ((status = layer_run_op(context, OP_SWAP_AXES, &to_maps)) != KR_STATUS_SUCCESS) KR_TRACE(TAG_TO_ROWS);
    } while (false);
    scratch_release(context, x);
    return status;
}

// One convolution of the neck or the downsampler: count maps of (*a, *b)
// from `input` into a new scratch buffer `*output`; (*a, *b) become the
// output extents. The caller releases `*output`, also on failure.
kr_status_t convolve(linear_layer_t *layer, int32_t count, int32_t *a, int32_t *b, buffer_t *input,
                     buffer_t **output) {
    device_context_t *context = layer->context;
    int32_t oa = 0, ob = 0;
    if (linear_layer_output_extents(layer, *a, *b, &oa, &ob) != KR_STATUS_SUCCESS ||
        !fits_buffer(static_cast<int64_t>(count) * layer->out_channels * oa * ob)) {
        return layer_value_refused();
    }
    KR_RETURN_IF_ERROR(take_scratch(context, static_cast<int64_t>(count) * layer->out_channels * oa * ob, output),
                       TAG_CONVOLUTION);
    KR_RETURN_IF_ERROR(linear_layer_forward(layer, input, *output, count, *a, *b),
                       TAG_CONVOLUTION);
    *a = oa;
    *b = ob;
    return KR_STATUS_SUCCESS;
}

// Neck (1x1 convolution, channel norm, 3x3 convolution, channel norm) and
// downsampler (two stride-2 convolutions): maps of (h1, w1) in, the query
// width's maps in `result` (count x query_dim x out cells).
kr_status_t neck_and_downsampler(const ocr_window_encoder_t *encoder, int32_t count, int32_t h1, int32_t w1,
                                 buffer_t *maps, buffer_t *result) {
    device_context_t *context = encoder->context;
    const ocr_neck_t *neck = encoder->neck;
    int32_t a = h1, b = w1;
    buffer_t *first = nullptr, *second = nullptr, *third = nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        if ((status = convolve(neck->conv1, count, &a, &b, maps, &first)) != KR_STATUS_SUCCESS ||
            (status = layer_norm_forward(neck->norm1, count, a * b, first, first, 0, 0)) != KR_STATUS_SUCCESS ||
            (status = convolve(neck->conv2, count, &a, &b, first, &second)) != KR_STATUS_SUCCESS ||
            (status = layer_norm_forward(neck->norm2, count, a * b, second, second, 0, 0)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_NECK);
            break;
        }
        if ((status = convolve(encoder->downsampler->conv1, count, &a, &b, second, &third)) != KR_STATUS_SUCCESS ||
            (status = linear_layer_forward(encoder->downsampler->conv2, third, result, count, a, b)) !=
                KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_DOWNSAMPLER);
        }
    } while (false);
    scratch_release(context, third);
    scratch_release(context, second);
    scratch_release(context, first);
    return status;
}

// The key ranges of the query encoder's 2T rows, shared by every image:
// the T cells see all cells, query k (row T + k) the cells and queries
// 0 .. k.
kr_status_t query_ranges(device_context_t *context, int32_t cells, buffer_t **out) {
    KR_RETURN_IF_ERROR(take_scratch(context, static_cast<int64_t>(cells) * 4, out), TAG_QUERY_ROWS);
    int32_t *pairs = static_cast<int32_t *>(memory_ops.buffer_map[context->backend_kind](context->backend, *out, false));
    if (pairs == nullptr) return layer_allocation_failed(&ERROR_HOST_OBJECT_ALLOC);
    for (int64_t k = 0; k < 2 * static_cast<int64_t>(cells); k++) {
        pairs[2 * k] = 0;
        pairs[2 * k + 1] = static_cast<int32_t>(k < cells ? cells - 1 : k);
    }
    unmap_buffer_dirty(context->backend_kind, context->backend, *out);
    return KR_STATUS_SUCCESS;
}

// The working buffers of the query encoder, each count x 2T rows of
// query_dim.
struct query_buffers_t {
    buffer_t *s, *a, *t, *ranges;
};

// One query layer in place on w.s: a = s + attention(norm1 s);
// s = a + mlp(norm2 a).
kr_status_t query_layer_forward(const ocr_query_layer_t *layer, int32_t count, int32_t sequence,
                                const query_buffers_t &w) {
    device_context_t *context = layer->context;
    const int32_t n = count * sequence;
    const int32_t floats = n * layer->dim;
    KR_RETURN_IF_ERROR(rms_norm_forward(layer->norm1, n, w.s, w.a, 0, 0), TAG_RMS_NORM);
    KR_RETURN_IF_ERROR(attention_forward_masked(layer->attention, layer->rope, w.a, w.a, w.ranges, count, sequence),
                       TAG_MASKED_ATTENTION);
    const elementwise_args_t residual = {w.a, w.a, w.s, floats, 0, 0, 0};
    KR_RETURN_IF_ERROR(layer_run_op(context, OP_ADD, &residual), TAG_QUERY_LAYER);
    KR_RETURN_IF_ERROR(rms_norm_forward(layer->norm2, n, w.a, w.t, 0, 0), TAG_RMS_NORM);
    // s is no longer needed: it takes the MLP's output, then the sum.
    KR_RETURN_IF_ERROR(gated_mlp_forward(layer->mlp, n, w.t, w.s, 0), TAG_GATED_MLP);
    const elementwise_args_t sum = {w.s, w.a, w.s, floats, 0, 0, 0};
    return layer_run_op(context, OP_ADD, &sum);
}

// The query encoder's steps once its buffers and ranges are held: `result` holds
// count images of query_dim channel maps of `cells` values; the queries'
// final rows (count x cells rows of query_dim) end in w.t.
kr_status_t query_steps(const ocr_query_encoder_t *encoder, int32_t count, int32_t cells, buffer_t *queries,
                        buffer_t *result, const query_buffers_t &w) {
    device_context_t *context = encoder->context;
    const int32_t dim = encoder->dim;
    const int32_t block = cells * dim * 4;  // bytes of one image's cells, or of its queries
    for (int32_t i = 0; i < count; i++) {
        // Image i: its cells ([dim][cells] -> [cells][dim]), then the queries.
        const swap_axes_args_t rows = {w.s, result, 1, cells, dim, 4, 2 * block * i, block * i};
        const unary_args_t append = {w.s, queries, block, 2 * block * i + block, 0};
        kr_status_t status = layer_run_op(context, OP_SWAP_AXES, &rows);
        if (status == KR_STATUS_SUCCESS) status = layer_run_op(context, OP_COPY, &append);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_QUERY_ROWS);
            return status;
        }
    }
    for (int32_t l = 0; l < encoder->layer_count; l++) {
        KR_RETURN_IF_ERROR(query_layer_forward(encoder->layers[l], count, 2 * cells, w), TAG_QUERY_LAYER);
    }
    KR_RETURN_IF_ERROR(rms_norm_forward(encoder->final_norm, count * 2 * cells, w.s, w.a, 0, 0), TAG_RMS_NORM);
    for (int32_t i = 0; i < count; i++) {
        const unary_args_t take = {w.t, w.a, block, block * i, 2 * block * i + block};
        KR_RETURN_IF_ERROR(layer_run_op(context, OP_COPY, &take), TAG_QUERY_OUTPUT);
    }
    return KR_STATUS_SUCCESS;
}

// The query encoder and the projector: `result` (count images of query_dim
// maps of `cells` values) to count x cells rows of hidden_size in `output`.
kr_status_t query_encode(const ocr_network_t *body, int32_t count, int32_t cells, buffer_t *result,
                         buffer_t *output) {
    const ocr_query_encoder_t *encoder = body->query_encoder;
    device_context_t *context = encoder->context;
    buffer_t *queries = nullptr;
    if (cells == encoder->queries1_rows) {
        queries = encoder->queries1;
    } else if (cells == encoder->queries2_rows) {
        queries = encoder->queries2;
    } else {
        error_stack_push(&ERROR_NO_QUERY_TABLE);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t floats = static_cast<int64_t>(count) * 2 * cells * encoder->dim;
    if (!fits_buffer(floats)) return layer_value_refused();
    query_buffers_t w = {};
    buffer_t **all[] = {&w.s, &w.a, &w.t};
    kr_status_t status = KR_STATUS_SUCCESS;
    for (buffer_t **buffer : all) {
        if ((status = take_scratch(context, floats, buffer)) != KR_STATUS_SUCCESS) break;
    }
    if (status == KR_STATUS_SUCCESS) status = query_ranges(context, cells, &w.ranges);
    if (status == KR_STATUS_SUCCESS) status = query_steps(encoder, count, cells, queries, result, w);
    if (status == KR_STATUS_SUCCESS) {
        status = layer_multiply(context, body->projector, output, w.t, count * cells, 0, 0);
        if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_PROJECTOR);
    }
    scratch_release(context, w.ranges);
    scratch_release(context, w.t);
    scratch_release(context, w.a);
    scratch_release(context, w.s);
    return status;
}

// The checks of ocr_encode_images before anything runs: the output grid
// must be the encoder's for the images, and every map must fit a buffer.
kr_status_t check_encoding(const ocr_network_t *body, int32_t height, int32_t width, int32_t count,
                           int32_t out_height, int32_t out_width, int32_t tokens, int32_t *h1, int32_t *w1) {
    const ocr_window_encoder_t *encoder = body->window_encoder;
    int32_t channels = 0, oh = 0, ow = 0;
    if (count < 1 || ocr_encoder_output_size(encoder, height, width, &channels, &oh, &ow) != KR_STATUS_SUCCESS ||
        oh != out_height || ow != out_width || static_cast<int64_t>(oh) * ow != tokens ||
        channels != body->query_dim ||
        linear_layer_output_extents(encoder->patch_embed, height, width, h1, w1) != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "image size");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int64_t cells = static_cast<int64_t>(*h1) * *w1;
    int64_t widest = encoder->dim;
    const int32_t later[] = {encoder->neck->dim1, encoder->neck->dim2, body->query_dim, body->hidden_size};
    for (int32_t channels_of : later) widest = channels_of > widest ? channels_of : widest;
    if (!fits_buffer(count * cells * widest) || !fits_buffer(static_cast<int64_t>(count) * 3 * height * width)) {
        return layer_value_refused();
    }
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t ocr_encode_images(ocr_network_t *body, prefill_progress_t *progress, int32_t height, int32_t width,
                              int32_t count, buffer_t *images, int32_t out_height, int32_t out_width, int32_t tokens,
                              buffer_t *output) {
    int32_t h1 = 0, w1 = 0;
    kr_status_t status = check_encoding(body, height, width, count, out_height, out_width, tokens, &h1, &w1);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_ENCODE);
        return status;
    }
    device_context_t *context = body->context;
    const ocr_window_encoder_t *encoder = body->window_encoder;
    buffer_t *maps = nullptr;
    buffer_t *result = nullptr;
    do {
        // The window encoder's maps feed the neck; the downsampler ends in
        // maps of the query width, which the query encoder reads.
        if ((status = take_scratch(context, static_cast<int64_t>(count) * encoder->dim * h1 * w1, &maps)) !=
                KR_STATUS_SUCCESS ||
            (status = take_scratch(context, static_cast<int64_t>(count) * body->query_dim * tokens, &result)) !=
                KR_STATUS_SUCCESS) {
            break;
        }
        if ((status = window_encode(encoder, progress, count, height, width, images, h1, w1, maps)) !=
                KR_STATUS_SUCCESS ||
            (status = neck_and_downsampler(encoder, count, h1, w1, maps, result)) != KR_STATUS_SUCCESS) {
            break;
        }
        scratch_release(context, maps);
        maps = nullptr;
        status = query_encode(body, count, tokens, result, output);
    } while (false);
    scratch_release(context, result);
    scratch_release(context, maps);
    if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_ENCODE);
    return status;
}
