// The OCR network's host-side geometry (encoder output sizes, the tile grid,
// the global view, the generation limit) and the destruction of its body.
#include "model/ocr/ocr_network.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/device_context.h"
#include "core/error_stack.h"
#include "model/attention.h"
#include "model/vision/image_layers.h"
#include "model/vision/image_preprocess.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "model/weights.h"

const int32_t OCR_PROMPT_IDS[OCR_PROMPT_ID_COUNT] = {0, OCR_LARGEST_PROMPT_ID, 201, 21431, 126041, 16};

const int32_t OCR_TILE_GRIDS[OCR_TILE_GRID_COUNT][2] = {
    {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {4, 1}, {5, 1}, {6, 1},
};

// Walks the extents through the five convolutions in order, each step's output feeding the next,
// and stops at the first that fails; the outputs are written only on success.
kr_status_t ocr_encoder_output_size(const ocr_window_encoder_t *encoder, int32_t height, int32_t width,
                                    int32_t *channels, int32_t *out_height, int32_t *out_width) {
    const linear_layer_t *chain[5] = {encoder->patch_embed, encoder->neck->conv1, encoder->neck->conv2,
                                      encoder->downsampler->conv1, encoder->downsampler->conv2};
    int32_t a = height;
    int32_t b = width;
    for (const linear_layer_t *layer : chain) {
        int32_t oa = 0;
        int32_t ob = 0;
        if (linear_layer_output_extents(layer, a, b, &oa, &ob) != KR_STATUS_SUCCESS) {
            return KR_STATUS_INVALID_ARGUMENT;
        }
        a = oa;
        b = ob;
    }
    *channels = chain[4]->out_channels;
    *out_height = a;
    *out_width = b;
    return KR_STATUS_SUCCESS;
}

// Returns false without writing *columns or *rows. Otherwise it scans every grid and keeps the one
// whose columns / rows ratio is nearest width / height. For example, a 2500 x 1000 image with tile
// 640 has ratio 2.5, exactly 0.5 from both {2, 1} and {3, 1}. Its area of 2,500,000 exceeds 0.5 x
// 409,600 x 9 = 1,843,200, so the later {3, 1} wins.
bool ocr_choose_tile_grid(int32_t width, int32_t height, int32_t tile_size, int32_t *columns, int32_t *rows) {
    if (width <= tile_size && height <= tile_size) return false;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    const double area = static_cast<double>(width) * static_cast<double>(height);
    const double tile_area = static_cast<double>(tile_size) * static_cast<double>(tile_size);
    // The defaults cover the case where no distance beats INFINITY. For example, with height 0 the
    // ratio is infinite, every distance is infinite, and the tie test fails on area 0, so the
    // first grid stands.
    double best = INFINITY;
    *columns = OCR_TILE_GRIDS[0][0];
    *rows = OCR_TILE_GRIDS[0][1];
    for (const int32_t *grid : OCR_TILE_GRIDS) {
        // Column count as a double, so that c * c in the tie test is computed without integer
        // overflow.
        const double c = grid[0];
        const double distance = fabs(ratio - c / grid[1]);
        // A tie keeps the earlier grid unless the image is large enough to
        // fill the later grid's columns.
        if (distance < best || (distance == best && area > 0.5 * tile_area * c * c)) {
            best = distance;
            *columns = grid[0];
            *rows = grid[1];
        }
    }
    return true;
}

namespace {

// roundf of a scaled side, clamped to 1 .. limit: a very wide or tall image
// would otherwise ask for a side of 0.
int32_t scaled_side(float value, int32_t limit) {
    const float rounded = roundf(value);
    // The negated comparison also sends NaN to 1, and the next test caps at the limit before
    // narrowing to int32.
    if (!(rounded >= 1.0f)) return 1;
    if (rounded >= static_cast<float>(limit)) return limit;
    return static_cast<int32_t>(rounded);
}

}  // namespace

// Fits the image inside the view with its aspect kept. The side that fills its limit stays at the
// view's extent, and the other is scaled and centred.
ocr_global_view_t ocr_global_view(int32_t width, int32_t height, int32_t global_width, int32_t global_height) {
    ocr_global_view_t view = {global_width, global_height, 0, 0};
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float gw = static_cast<float>(global_width);
    const float gh = static_cast<float>(global_height);
    // The image is relatively wider than the view, so width is the binding side. For example, 1000
    // x 500 into 1024 x 1024 gives 0.977 > 0.488, so height becomes roundf(500 / 0.977) = 512, top
    // = 256 and left = 0.
    if (w / gw > h / gh) {
        view.height = scaled_side(h / (w / gw), global_height);
    } else {
        view.width = scaled_side(w / (h / gh), global_width);
    }
    // roundf rounds halves away from zero, so an odd slack of 3 puts 2 on the left or top and 1 on
    // the other side.
    view.left = static_cast<int32_t>(roundf(static_cast<float>(global_width - view.width) * 0.5f));
    view.top = static_cast<int32_t>(roundf(static_cast<float>(global_height - view.height) * 0.5f));
    return view;
}

// For example, 256 image rows with a context of 8192 give step_rows 261 and room 7931. A request
// of -1 gives 7931, and a request of 100 gives 100.
int64_t ocr_generation_limit(int64_t image_rows, int32_t requested, int32_t context_length) {
    const int64_t step_rows = image_rows + OCR_PROMPT_ROWS;
    const int64_t room = static_cast<int64_t>(context_length) - step_rows;
    // No image rows, or a context that cannot hold the image step plus one more position, gives 0.
    if (image_rows < 1 || room < 1) return 0;
    if (requested == -1 || requested > room) return room;
    return requested;
}

namespace {

void destroy_vision_attention(vision_attention_t *attention) {
    if (attention == nullptr) return;
    device_context_t *context = attention->context;
    free_buffer(context->backend_kind, context->backend, attention->rel_pos_w);
    free_buffer(context->backend_kind, context->backend, attention->rel_pos_h);
    destroy_weight_matrix(context, attention->output);
    destroy_weight_matrix(context, attention->value);
    destroy_weight_matrix(context, attention->query);
    destroy_weight_matrix(context, attention->key);
    free(attention);
}

void destroy_window_layer(ocr_window_layer_t *layer) {
    if (layer == nullptr) return;
    destroy_mlp(layer->mlp);
    destroy_layer_norm(layer->norm2);
    destroy_vision_attention(layer->attention);
    destroy_layer_norm(layer->norm1);
    free(layer);
}

void destroy_neck(ocr_neck_t *neck) {
    if (neck == nullptr) return;
    destroy_layer_norm(neck->norm2);
    destroy_linear_layer(neck->conv2);
    destroy_layer_norm(neck->norm1);
    destroy_linear_layer(neck->conv1);
    free(neck);
}

void destroy_downsampler(ocr_downsampler_t *downsampler) {
    if (downsampler == nullptr) return;
    destroy_linear_layer(downsampler->conv2);
    destroy_linear_layer(downsampler->conv1);
    free(downsampler);
}

void destroy_window_encoder(ocr_window_encoder_t *encoder) {
    if (encoder == nullptr) return;
    device_context_t *context = encoder->context;
    destroy_downsampler(encoder->downsampler);
    destroy_neck(encoder->neck);
    if (encoder->layers != nullptr) {
        // Layers are torn down last-first to mirror reading, and the pointer array is freed only
        // after its entries.
        for (int32_t i = encoder->layer_count - 1; i >= 0; i--) destroy_window_layer(encoder->layers[i]);
        free(encoder->layers);
    }
    // The context was read from the encoder before the sub-objects went, and the encoder itself is
    // freed only after this last use.
    free_buffer(context->backend_kind, context->backend, encoder->position_table);
    destroy_linear_layer(encoder->patch_embed);
    free(encoder);
}

void destroy_query_layer(ocr_query_layer_t *layer) {
    if (layer == nullptr) return;
    destroy_gated_mlp(layer->mlp);
    destroy_rms_norm(layer->norm2);
    destroy_rope(layer->rope);
    destroy_attention(layer->attention);
    destroy_rms_norm(layer->norm1);
    free(layer);
}

void destroy_query_encoder(ocr_query_encoder_t *encoder) {
    if (encoder == nullptr) return;
    device_context_t *context = encoder->context;
    destroy_rms_norm(encoder->final_norm);
    if (encoder->layers != nullptr) {
        for (int32_t i = encoder->layer_count - 1; i >= 0; i--) destroy_query_layer(encoder->layers[i]);
        free(encoder->layers);
    }
    free_buffer(context->backend_kind, context->backend, encoder->queries2);
    free_buffer(context->backend_kind, context->backend, encoder->queries1);
    free(encoder);
}

}  // namespace

void destroy_ocr_network(ocr_network_t *body) {
    if (body == nullptr) return;
    device_context_t *context = body->context;
    destroy_weight_matrix(context, body->output);
    destroy_rms_norm(body->final_norm);
    if (body->caches != nullptr) {
        // caches holds layer_count entries, so the loop starts at layer_count - 1.
        for (int32_t i = body->layer_count - 1; i >= 0; i--) destroy_kv_cache(body->caches[i]);
        free(body->caches);
    }
    destroy_rope(body->moe_rope);
    destroy_rope(body->first_rope);
    if (body->moe_blocks != nullptr) {
        // moe_blocks holds layer_count - 1 entries, because the first layer is first_block. With
        // layer_count 4 the loop destroys indices 2, 1 and 0.
        for (int32_t i = body->layer_count - 2; i >= 0; i--) destroy_moe_block(body->moe_blocks[i]);
        free(body->moe_blocks);
    }
    destroy_decoder_block(body->first_block);
    destroy_weight_matrix(context, body->embedding);
    free_buffer(context->backend_kind, context->backend, body->separator);
    destroy_weight_matrix(context, body->projector);
    destroy_query_encoder(body->query_encoder);
    destroy_window_encoder(body->window_encoder);
    if (body->image_params != nullptr) {
        // The parameters own their normalisation record, so it is freed before them.
        free(body->image_params->normalization);
        free(body->image_params);
    }
    free(body);
}

// ---- Image preprocessing -------------------------------------------------------------

namespace {

// The canvas byte of one channel: the integer part of mean x 255, kept to
// its low 8 bits (a mean outside the int32 range gives 0).
uint8_t canvas_byte(float mean) {
    // For example, a mean of 0.5 gives 127.5, which truncates to 127. A mean of 1.2 gives 306, and
    // 306 & 0xFF = 50. A mean of -0.1 gives -25, which becomes 231.
    const float value = mean * 255.0f;
    // Converting an out-of-range float to int32 is undefined behaviour in C++, so such values, and
    // NaN, which fails both comparisons, give 0 instead.
    if (!(value > -2147483648.0f && value < 2147483648.0f)) return 0;
    return static_cast<uint8_t>(static_cast<int32_t>(value) & 0xFF);
}

kr_status_t image_out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

}  // namespace

kr_status_t ocr_global_view_planes(const ocr_image_params_t *params, int32_t width, int32_t height,
                                   const uint8_t *image, float **planes) {
    *planes = nullptr;
    const int32_t gw = params->global_width, gh = params->global_height;
    int64_t canvas_bytes = 0;
    // The canvas size is settled before the resize, so a failure here leaves nothing to free.
    kr_status_t status = image_rgb8_bytes(gw, gh, "global view", &canvas_bytes);
    if (status != KR_STATUS_SUCCESS) return status;
    const ocr_global_view_t view = ocr_global_view(width, height, gw, gh);
    uint8_t *scaled = nullptr;
    if ((status = image_resize(width, height, image, view.width, view.height, &scaled)) != KR_STATUS_SUCCESS) {
        KR_TRACE("f06effd");
        return status;
    }
    uint8_t *canvas = scaled;
    // When the scaled image already fills the view, it serves as the canvas itself and no padding
    // copy is made.
    if (view.width != gw || view.height != gh) {
        canvas = static_cast<uint8_t *>(malloc(static_cast<size_t>(canvas_bytes)));
        if (canvas == nullptr) {
            free(scaled);
            return image_out_of_memory();
        }
        const uint8_t colour[3] = {canvas_byte(params->normalization->mean[0]),
                                   canvas_byte(params->normalization->mean[1]),
                                   canvas_byte(params->normalization->mean[2])};
        // Every pixel first gets the mean colour; the scaled rows then overwrite the centred
        // rectangle.
        for (int64_t p = 0; p < canvas_bytes / 3; p++) memcpy(canvas + 3 * p, colour, 3);
        for (int64_t y = 0; y < view.height; y++) {
            // Row y of the scaled image lands on canvas row top + y, starting left pixels in. The
            // offsets are computed in 64 bits because y is int64_t.
            memcpy(canvas + ((view.top + y) * gw + view.left) * 3, scaled + y * view.width * 3,
                   static_cast<size_t>(view.width) * 3);
        }
        free(scaled);
    }
    status = image_to_planar(params->normalization, gw, gh, canvas, planes);
    // Exactly one RGB8 buffer is live here, either the padded canvas or the scaled image, so this
    // single free covers both paths.
    free(canvas);
    if (status != KR_STATUS_SUCCESS) KR_TRACE("8807b30");
    return status;
}

kr_status_t ocr_tile_planes(const ocr_image_params_t *params, int32_t width, int32_t height, const uint8_t *image,
                            int32_t columns, int32_t rows, float **planes) {
    *planes = nullptr;
    const int64_t m = params->tile_size;
    const int64_t tiles = static_cast<int64_t>(columns) * rows;
    // The resized image, the tiles' bytes and their planes must each stay
    // within INT32_MAX bytes.
    if (columns < 1 || rows < 1 || columns * m > INT32_MAX || rows * m > INT32_MAX ||
        tiles * m * m * 3 * 4 > INT32_MAX) {
        return layer_value_refused();
    }
    uint8_t *resized = nullptr;
    kr_status_t status = image_resize(width, height, image, static_cast<int32_t>(columns * m),
                                      static_cast<int32_t>(rows * m), &resized);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("ca7a85b");
        KR_TRACE("330ff15");
        return status;
    }
    // all receives every tile's planes back to back, while tile is one tile's RGB8 scratch, reused
    // for each tile.
    float *all = static_cast<float *>(malloc(static_cast<size_t>(tiles * m * m * 3) * sizeof(float)));
    uint8_t *tile = static_cast<uint8_t *>(malloc(static_cast<size_t>(m * m * 3)));
    if (all == nullptr || tile == nullptr) {
        free(tile);
        free(all);
        free(resized);
        return image_out_of_memory();
    }
    const int64_t stride = columns * m * 3;
    // The loop stops at the first tile whose conversion fails, and all is then freed below.
    for (int64_t i = 0; i < tiles && status == KR_STATUS_SUCCESS; i++) {
        // Tiles are numbered row-major. For example, tile 4 of a 3-column grid has left = m and
        // top = m.
        const int64_t left = m * (i % columns), top = m * (i / columns);
        for (int64_t y = 0; y < m; y++) {
            // Copies m rows of m pixels out of the resized image, whose rows are columns x m
            // pixels long.
            memcpy(tile + y * m * 3, resized + (top + y) * stride + left * 3, static_cast<size_t>(m * 3));
        }
        float *one = nullptr;
        status = image_to_planar(params->normalization, static_cast<int32_t>(m), static_cast<int32_t>(m), tile, &one);
        if (status == KR_STATUS_SUCCESS) {
            // Tile i's three planes occupy floats i x m x m x 3 onwards, matching the per-image
            // layout that ocr_encode_images reads.
            memcpy(all + i * m * m * 3, one, static_cast<size_t>(m * m * 3) * sizeof(float));
            free(one);
        } else {
            KR_TRACE("8807b30");
        }
    }
    free(tile);
    free(resized);
    if (status != KR_STATUS_SUCCESS) {
        free(all);
        return status;
    }
    *planes = all;
    return KR_STATUS_SUCCESS;
}
