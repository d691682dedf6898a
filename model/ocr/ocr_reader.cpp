// Reading the OCR network's section of a model file.
//
// Every value is checked right after it is read, and every matrix against
// the sizes it meets in the forward pass, so a file cannot make the encoder
// or the text layers read or write past a buffer.
#include <math.h>
#include <stdlib.h>

#include "core/error_stack.h"
#include "model/attention.h"
#include "model/vision/image_layers.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "model/ocr/ocr_network.h"
#include "model/shape_checks.h"
#include "model/weights.h"

// Each tag is passed to KR_TRACE when the step it names fails, so an error trace records which
// read or setup step stopped the load.
#define TAG_READ_NORMALIZATION "4a92d3c"
#define TAG_STAGE_IMAGE "ecd0b56"
#define TAG_READ_LINEAR "426f646"
#define TAG_READ_TABLE "bf3018f"
#define TAG_READ_LAYER_NORM "9a85272"
#define TAG_READ_MATRIX "a7d897f"
#define TAG_READ_REL_POS "62193d3"
#define TAG_READ_MLP "25cab1d"
#define TAG_STAGE_WINDOW_ATTENTION "c365028"
#define TAG_STAGE_WINDOW_LAYER "79c0df7"
#define TAG_STAGE_NECK "20bfa91"
#define TAG_STAGE_DOWNSAMPLER "f59fa69"
#define TAG_STAGE_WINDOW_ENCODER "547fb60"
#define TAG_READ_QUERIES "11d3609"
#define TAG_READ_RMS_NORM "60bc497"
#define TAG_READ_ATTENTION "f516dbb"
#define TAG_CREATE_ROPE "3cbb751"
#define TAG_FILL_ROPE "2f4fb2d"
#define TAG_READ_GATED_MLP "5e8a297"
#define TAG_STAGE_QUERY_LAYER "39d365e"
#define TAG_STAGE_QUERY_ENCODER "fbc3793"
#define TAG_STAGE_SEPARATOR "76eab51"
#define TAG_READ_FIRST_BLOCK "e15fe87"
#define TAG_READ_MOE_BLOCK "bede0ec"
#define TAG_CREATE_CACHE "3e10efb"

namespace {

// The eleven encoder values of the section.
struct encoder_values_t {
    // The ten int32 fields from patch_size to query_kv_heads are read from the file in exactly
    // this order, and each must be at least 1.
    int32_t patch_size;
    // Side U of the square windows, in grid rows; layers at indices 2, 5, 8 and 11 ignore it and
    // attend over the whole grid.
    int32_t window;
    int32_t window_layers;
    int32_t window_heads;
    int32_t window_kv_heads;
    int32_t query_dim;
    int32_t query_layers;
    int32_t query_max_positions;
    int32_t query_heads;
    int32_t query_kv_heads;
    // Read after the ten integers; it must be a finite value above zero.
    float query_rope_base;
};

// Every allocation failure in this file reports ERROR_OUT_OF_MEMORY through the same layer helper.
kr_status_t out_of_memory(void) { return layer_allocation_failed(&ERROR_OUT_OF_MEMORY); }

// calloc zero-fills the memory, so every pointer field of a new struct stays null until its read
// succeeds. A partly read network handed to destroy_ocr_network therefore holds nulls in every
// field not yet reached. On failure *out is null.
template <typename T>
kr_status_t allocate(T **out, int64_t count) {
    *out = static_cast<T *>(calloc(static_cast<size_t>(count), sizeof(T)));
    return *out == nullptr ? out_of_memory() : KR_STATUS_SUCCESS;
}

// Passes a failure up with one tag.
kr_status_t traced(kr_status_t status, const char *tag) {
    if (status != KR_STATUS_SUCCESS) KR_TRACE(tag);
    return status;
}

// A failed read is returned without a tag; a value of 0 or below is refused, so later code can
// divide by any value read this way.
kr_status_t read_positive(FILE *file, int32_t *value) {
    kr_status_t status = read_i32_field(file, value);
    if (status != KR_STATUS_SUCCESS) return status;
    return *value >= 1 ? KR_STATUS_SUCCESS : layer_value_refused();
}

// The order of the pointer array fixes the order of the values in the file, followed by one float.
kr_status_t read_encoder_values(FILE *file, encoder_values_t *values) {
    int32_t *fields[10] = {&values->patch_size,          &values->window,        &values->window_layers,
                           &values->window_heads,        &values->window_kv_heads, &values->query_dim,
                           &values->query_layers,        &values->query_max_positions, &values->query_heads,
                           &values->query_kv_heads};
    for (int32_t *field : fields) {
        kr_status_t status = read_positive(file, field);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    kr_status_t status = read_f32_field(file, &values->query_rope_base);
    if (status != KR_STATUS_SUCCESS) return status;
    // The negated comparison also catches NaN, because NaN > 0 is false; the infinities fail
    // isfinite.
    if (!(values->query_rope_base > 0.0f) || !isfinite(values->query_rope_base)) return layer_value_refused();
    return KR_STATUS_SUCCESS;
}

// The struct is allocated before anything is read, so *out is set even when a later read fails.
// The file order is normalization, global width, global height, then tile size.
kr_status_t read_image_params(FILE *file, ocr_image_params_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_image_params_t *params = *out;
    if ((status = read_image_normalization(file, &params->normalization)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_NORMALIZATION);
    }
    // Each side divides and multiplies caller sizes: all must be positive.
    if ((status = read_positive(file, &params->global_width)) != KR_STATUS_SUCCESS ||
        (status = read_positive(file, &params->global_height)) != KR_STATUS_SUCCESS ||
        (status = read_positive(file, &params->tile_size)) != KR_STATUS_SUCCESS) {
        return status;
    }
    return KR_STATUS_SUCCESS;
}

// The file holds key, query, value and output in that order. Shapes are checked only after all
// four are read, because head_dim comes from the query's row count.
kr_status_t read_vision_attention(FILE *file, device_context_t *context, int32_t dim, int32_t heads,
                                  int32_t kv_heads, vision_attention_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    vision_attention_t *attention = *out;
    attention->context = context;
    attention->heads = heads;
    attention->kv_heads = kv_heads;
    weight_matrix_t **matrices[4] = {&attention->key, &attention->query, &attention->value, &attention->output};
    for (weight_matrix_t **matrix : matrices) {
        if ((status = layer_read_device_matrix(context, file, matrix)) != KR_STATUS_SUCCESS) {
            return traced(status, TAG_READ_MATRIX);
        }
    }
    // kv_heads and heads are at least 1 here, because they come from read_positive. Each key/value
    // head then serves heads / kv_heads query heads.
    if (heads % kv_heads != 0 || attention->query->rows % static_cast<uint32_t>(heads) != 0) {
        return layer_value_refused();
    }
    // Example: 768 query rows and 12 heads give head_dim 64. Key and value must then be
    // kv_heads*64 rows by dim columns, and output must be dim by 768.
    const int64_t head_dim = attention->query->rows / static_cast<uint32_t>(heads);
    // head_dim is 0 when the query matrix has no rows, which the first test refuses.
    if (head_dim < 1 || !matrix_is(attention->query, heads * head_dim, dim) ||
        !matrix_is(attention->key, kv_heads * head_dim, dim) || !matrix_is(attention->value, kv_heads * head_dim, dim) ||
        !matrix_is(attention->output, dim, heads * head_dim)) {
        return layer_value_refused();
    }
    attention->head_dim = static_cast<int32_t>(head_dim);
    // Both relative-position tables have head_dim columns. Their row counts are kept as read,
    // because gather_rel_pos resizes a table whose length differs from the one a call needs.
    if ((status = read_matrix_to_device_columns(file, context, attention->head_dim, &attention->rel_pos_h,
                                                &attention->rel_pos_h_rows)) != KR_STATUS_SUCCESS ||
        (status = read_matrix_to_device_columns(file, context, attention->head_dim, &attention->rel_pos_w,
                                                &attention->rel_pos_w_rows)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_REL_POS);
    }
    if (attention->rel_pos_h_rows < 1 || attention->rel_pos_w_rows < 1) return layer_value_refused();
    return KR_STATUS_SUCCESS;
}

// An MLP from `dim` through any width back to `dim`.
bool mlp_maps(const mlp_t *mlp, int32_t dim) {
    // Example: with dim 768, an up matrix of 3072x768 and a down matrix of 768x3072 pass; the
    // hidden width itself is free.
    return mlp->up->cols == static_cast<uint32_t>(dim) && mlp->down->rows == static_cast<uint32_t>(dim) &&
           mlp->down->cols == mlp->up->rows;
}

// The file order is norm1, attention, norm2, then the MLP. index picks between windowed and
// whole-grid attention.
kr_status_t read_window_layer(FILE *file, device_context_t *context, int32_t index, const encoder_values_t *values,
                              int32_t dim, float eps, ocr_window_layer_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_window_layer_t *layer = *out;
    layer->context = context;
    layer->dim = dim;
    const bool global = index == 2 || index == 5 || index == 8 || index == 11;
    // A window of 0 makes window_attention run the whole grid as one attention call.
    layer->window = global ? 0 : values->window;
    if ((status = read_layer_norm(file, context, dim, LAYER_NORM_ROWS, eps, &layer->norm1)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_LAYER_NORM);
    }
    if ((status = read_vision_attention(file, context, dim, values->window_heads, values->window_kv_heads,
                                        &layer->attention)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_STAGE_WINDOW_ATTENTION);
    }
    if ((status = read_layer_norm(file, context, dim, LAYER_NORM_ROWS, eps, &layer->norm2)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_LAYER_NORM);
    }
    if ((status = read_mlp(file, context, ACTIVATION_GELU_ERF, &layer->mlp)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_MLP);
    }
    // The MLP is checked after it is read, because read_mlp itself is given no width.
    return mlp_maps(layer->mlp, dim) ? KR_STATUS_SUCCESS : layer_value_refused();
}

// Only the input width is checked. out_channels comes from the file and becomes the next stage's
// input width.
kr_status_t read_linear(FILE *file, device_context_t *context, int32_t stride, int32_t padding,
                        int32_t in_channels, linear_layer_t **out) {
    kr_status_t status = read_linear_layer(file, context, stride, padding, out);
    if (status != KR_STATUS_SUCCESS) return traced(status, TAG_READ_LINEAR);
    return (*out)->weight->cols == static_cast<uint32_t>(in_channels) ? KR_STATUS_SUCCESS : layer_value_refused();
}

// Widths chain from dim through conv1 to dim1 and through conv2 to dim2. Each norm is sized from
// the width it follows, so the file decides dim1 and dim2.
kr_status_t read_neck(FILE *file, device_context_t *context, int32_t dim, float eps, ocr_neck_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_neck_t *neck = *out;
    neck->context = context;
    // Stride 1 with padding 0 here; conv2 below uses padding 1.
    if ((status = read_linear(file, context, 1, 0, dim, &neck->conv1)) != KR_STATUS_SUCCESS) return status;
    neck->dim1 = neck->conv1->out_channels;
    if ((status = read_layer_norm(file, context, neck->dim1, LAYER_NORM_CHANNELS, eps, &neck->norm1)) !=
        KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_LAYER_NORM);
    }
    if ((status = read_linear(file, context, 1, 1, neck->dim1, &neck->conv2)) != KR_STATUS_SUCCESS) return status;
    neck->dim2 = neck->conv2->out_channels;
    return traced(read_layer_norm(file, context, neck->dim2, LAYER_NORM_CHANNELS, eps, &neck->norm2),
                  TAG_READ_LAYER_NORM);
}

// Two stride-2 layers, each with padding 1. conv2 must take conv1's output width, and only the
// final width is tied to the caller.
kr_status_t read_downsampler(FILE *file, device_context_t *context, int32_t in_channels, int32_t out_channels,
                             ocr_downsampler_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_downsampler_t *downsampler = *out;
    downsampler->context = context;
    if ((status = read_linear(file, context, 2, 1, in_channels, &downsampler->conv1)) != KR_STATUS_SUCCESS ||
        (status = read_linear(file, context, 2, 1, downsampler->conv1->out_channels, &downsampler->conv2)) !=
            KR_STATUS_SUCCESS) {
        return status;
    }
    // The query encoder reads `out_channels` values per cell.
    return downsampler->conv2->out_channels == out_channels ? KR_STATUS_SUCCESS : layer_value_refused();
}

// The file order is patch embedding, position table, window layers, neck, then downsampler. The
// encoder width is whatever the patch embedding outputs.
kr_status_t read_window_encoder(FILE *file, device_context_t *context, const encoder_values_t *values, float eps,
                                ocr_window_encoder_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_window_encoder_t *encoder = *out;
    encoder->context = context;
    // Three input channels, with stride patch_size and no padding.
    if ((status = read_linear(file, context, values->patch_size, 0, 3, &encoder->patch_embed)) != KR_STATUS_SUCCESS) {
        return status;
    }
    encoder->dim = encoder->patch_embed->out_channels;
    int32_t rows = 0;
    if ((status = read_matrix_to_device_columns(file, context, encoder->dim, &encoder->position_table, &rows)) !=
        KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_TABLE);
    }
    if (rows < 1) return layer_value_refused();
    // The table is taken as a square grid: grid_height starts as the rounded-down square root. The
    // two loops correct any rounding error of sqrt. Example: 4096 rows give 64 and 64; 12 rows
    // give sqrt 3.46, so height 3 and width 4.
    encoder->grid_height = static_cast<int32_t>(sqrt(static_cast<double>(rows)));
    while (static_cast<int64_t>(encoder->grid_height) * encoder->grid_height > rows) encoder->grid_height--;
    while (static_cast<int64_t>(encoder->grid_height + 1) * (encoder->grid_height + 1) <= rows) encoder->grid_height++;
    // Integer division: for rows that are not height times width, the remainder rows are not
    // counted in the grid.
    encoder->grid_width = rows / encoder->grid_height;
    if ((status = allocate(&encoder->layers, values->window_layers)) != KR_STATUS_SUCCESS) return status;
    // layer_count is set only after the array exists, so a failed allocation leaves the count at
    // zero.
    encoder->layer_count = values->window_layers;
    for (int32_t i = 0; i < encoder->layer_count; i++) {
        // Passing i lets read_window_layer pick the whole-grid layers by position.
        status = read_window_layer(file, context, i, values, encoder->dim, eps, &encoder->layers[i]);
        if (status != KR_STATUS_SUCCESS) return traced(status, TAG_STAGE_WINDOW_LAYER);
    }
    if ((status = read_neck(file, context, encoder->dim, eps, &encoder->neck)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_STAGE_NECK);
    }
    // The downsampler takes the neck's final width and must end at query_dim, the width the query
    // encoder works in.
    return traced(read_downsampler(file, context, encoder->neck->dim2, values->query_dim, &encoder->downsampler),
                  TAG_STAGE_DOWNSAMPLER);
}

// The file order is norm1, attention, norm2, then the gated MLP. The rotary table is built from
// the attention's head length and query_max_positions and reads nothing from the file.
kr_status_t read_query_layer(FILE *file, device_context_t *context, const encoder_values_t *values, float eps,
                             ocr_query_layer_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_query_layer_t *layer = *out;
    const int32_t dim = values->query_dim;
    layer->context = context;
    layer->dim = dim;
    if ((status = read_rms_norm(file, context, dim, false, eps, &layer->norm1)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_RMS_NORM);
    }
    if ((status = read_attention(file, context, values->query_max_positions, values->query_heads,
                                 values->query_kv_heads, false, eps, false, &layer->attention)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_ATTENTION);
    }
    const attention_t *attention = layer->attention;
    // The head counts and head length come from the attention just read, so this call ties that
    // attention to dim.
    if (!attention_matches(attention, dim, attention->num_heads, attention->num_kv_heads, attention->head_dim)) {
        return layer_value_refused();
    }
    if ((status = create_rope(context, values->query_max_positions, attention->head_dim, attention->head_dim, 0,
                              values->query_rope_base, &layer->rope)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_CREATE_ROPE);
    }
    // The table is filled once here, with no scaling input and a factor of 1.
    if ((status = fill_rope_table(layer->rope, nullptr, 1.0f)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_FILL_ROPE);
    }
    if ((status = read_rms_norm(file, context, dim, false, eps, &layer->norm2)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_RMS_NORM);
    }
    if ((status = read_gated_mlp(file, context, ACTIVATION_SILU, &layer->mlp)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_GATED_MLP);
    }
    return gated_mlp_matches(layer->mlp, dim) ? KR_STATUS_SUCCESS : layer_value_refused();
}

// Two query tables of dim columns come first, then query_layers layers, then a final RMS norm.
kr_status_t read_query_encoder(FILE *file, device_context_t *context, const encoder_values_t *values, float eps,
                               ocr_query_encoder_t **out) {
    kr_status_t status = allocate(out, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    ocr_query_encoder_t *encoder = *out;
    encoder->context = context;
    encoder->dim = values->query_dim;
    if ((status = read_matrix_to_device_columns(file, context, encoder->dim, &encoder->queries1,
                                                &encoder->queries1_rows)) != KR_STATUS_SUCCESS ||
        (status = read_matrix_to_device_columns(file, context, encoder->dim, &encoder->queries2,
                                                &encoder->queries2_rows)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_QUERIES);
    }
    // Cells and queries together run 2T positions through the rotary table.
    const int64_t longest = encoder->queries1_rows > encoder->queries2_rows ? encoder->queries1_rows
                                                                            : encoder->queries2_rows;
    // Example: with query_max_positions 512, each table may hold at most 256 rows; a table of 257
    // rows is refused.
    if (encoder->queries1_rows < 1 || encoder->queries2_rows < 1 || 2 * longest > values->query_max_positions) {
        return layer_value_refused();
    }
    // Allocated only after the tables pass, with one slot per layer.
    if ((status = allocate(&encoder->layers, values->query_layers)) != KR_STATUS_SUCCESS) return status;
    encoder->layer_count = values->query_layers;
    for (int32_t i = 0; i < encoder->layer_count; i++) {
        status = read_query_layer(file, context, values, eps, &encoder->layers[i]);
        if (status != KR_STATUS_SUCCESS) return traced(status, TAG_STAGE_QUERY_LAYER);
    }
    return traced(read_rms_norm(file, context, encoder->dim, false, eps, &encoder->final_norm), TAG_READ_RMS_NORM);
}

// The text layers: first_block, the MoE blocks, their ropes and caches.
kr_status_t read_text_layers(FILE *file, ocr_network_t *body, int32_t context_length, int32_t heads,
                             int32_t kv_heads, float eps, float rope_base, int32_t expert_count, int32_t top_k) {
    device_context_t *context = body->context;
    kr_status_t status = read_decoder_block(file, context, body->hidden_size, context_length, context_length, heads,
                                            eps, kv_heads, false, false, false, ACTIVATION_SILU, &body->first_block);
    if (status != KR_STATUS_SUCCESS) return traced(status, TAG_READ_FIRST_BLOCK);
    // At least 1, because read_ocr_network requires layer_count of 2 or more; moe_blocks[0] below
    // depends on this.
    const int32_t moe_count = body->layer_count - 1;
    if ((status = allocate(&body->moe_blocks, moe_count)) != KR_STATUS_SUCCESS) return status;
    for (int32_t i = 0; i < moe_count; i++) {
        status = read_moe_block(file, context, body->hidden_size, context_length, heads, kv_heads, eps, expert_count,
                                top_k, 1, 1, &body->moe_blocks[i]);
        if (status != KR_STATUS_SUCCESS) return traced(status, TAG_READ_MOE_BLOCK);
    }
    // The MoE blocks share one rotary table.
    const int32_t first_head_dim = body->first_block->attention->head_dim;
    const int32_t moe_head_dim = body->moe_blocks[0]->attention->head_dim;
    for (int32_t i = 1; i < moe_count; i++) {
        // One shared table needs one head length, so any MoE block that differs from the first is
        // refused.
        if (body->moe_blocks[i]->attention->head_dim != moe_head_dim) return layer_value_refused();
    }
    if ((status = create_rope(context, context_length, first_head_dim, first_head_dim, 0, rope_base,
                              &body->first_rope)) != KR_STATUS_SUCCESS ||
        (status = create_rope(context, context_length, moe_head_dim, moe_head_dim, 0, rope_base, &body->moe_rope)) !=
            KR_STATUS_SUCCESS) {
        return traced(status, TAG_CREATE_ROPE);
    }
    if ((status = fill_rope_table(body->first_rope, nullptr, 1.0f)) != KR_STATUS_SUCCESS ||
        (status = fill_rope_table(body->moe_rope, nullptr, 1.0f)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_FILL_ROPE);
    }
    if ((status = allocate(&body->caches, body->layer_count)) != KR_STATUS_SUCCESS) return status;
    for (int32_t i = 0; i < body->layer_count; i++) {
        // Cache 0 belongs to the dense block and uses its head length; every other cache uses the
        // MoE head length.
        status = create_kv_cache(context, context_length, kv_heads, i == 0 ? first_head_dim : moe_head_dim,
                                 KV_CODES_U8, &body->caches[i]);
        if (status != KR_STATUS_SUCCESS) return traced(status, TAG_CREATE_CACHE);
    }
    return KR_STATUS_SUCCESS;
}

// The file order is image parameters, the expert count and top_k, the encoder values, window
// encoder, query encoder, projector, separator, embedding, text layers, final norm, then output
// matrix.
kr_status_t read_body(FILE *file, ocr_network_t *body, int32_t context_length, int32_t heads, float eps,
                      float rope_base, int32_t kv_heads) {
    device_context_t *context = body->context;
    kr_status_t status = read_image_params(file, &body->image_params);
    if (status != KR_STATUS_SUCCESS) return traced(status, TAG_STAGE_IMAGE);
    int32_t expert_count = 0, top_k = 0;
    if ((status = read_i32_field(file, &expert_count)) != KR_STATUS_SUCCESS ||
        (status = read_i32_field(file, &top_k)) != KR_STATUS_SUCCESS) {
        return status;
    }
    // Example: 64 experts with top_k 6 pass; top_k 0, or top_k above the expert count, is refused.
    if (expert_count < 1 || expert_count > MOE_MAX_EXPERTS || top_k < 1 || top_k > expert_count) {
        return layer_value_refused();
    }
    encoder_values_t values = {};
    if ((status = read_encoder_values(file, &values)) != KR_STATUS_SUCCESS) return status;
    // Stored before the encoders are read, because the projector check below uses it.
    body->query_dim = values.query_dim;
    if ((status = read_window_encoder(file, context, &values, eps, &body->window_encoder)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_STAGE_WINDOW_ENCODER);
    }
    if ((status = read_query_encoder(file, context, &values, eps, &body->query_encoder)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_STAGE_QUERY_ENCODER);
    }
    if ((status = layer_read_device_matrix(context, file, &body->projector)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_MATRIX);
    }
    // The projector maps rows of query_dim values to rows of hidden_size values.
    if (!matrix_is(body->projector, body->hidden_size, body->query_dim)) return layer_value_refused();
    int32_t separator_rows = 0;
    // The separator rows have hidden_size columns, the width of the text layers.
    if ((status = read_matrix_to_device_columns(file, context, body->hidden_size, &body->separator,
                                                &separator_rows)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_STAGE_SEPARATOR);
    }
    if (separator_rows < 1) return layer_value_refused();
    // The embedding is read into host memory, and no shape is checked here.
    if ((status = read_host_matrix(context, file, &body->embedding)) != KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_TABLE);
    }
    if ((status = read_text_layers(file, body, context_length, heads, kv_heads, eps, rope_base, expert_count,
                                   top_k)) != KR_STATUS_SUCCESS) {
        // Returned without a tag, because read_text_layers tags each of its own failures.
        return status;
    }
    if ((status = read_rms_norm(file, context, body->hidden_size, false, eps, &body->final_norm)) !=
        KR_STATUS_SUCCESS) {
        return traced(status, TAG_READ_RMS_NORM);
    }
    return traced(layer_read_device_matrix(context, file, &body->output), TAG_READ_MATRIX);
}

}  // namespace

// *out is null unless every read succeeds.
kr_status_t read_ocr_network(FILE *file, device_context_t *context, int32_t hidden_size, int32_t layer_count,
                             int32_t context_length, int32_t heads, float norm_eps, float rope_base, int32_t kv_heads,
                             ocr_network_t **out) {
    *out = nullptr;
    // One decoder block and at least one MoE block: the MoE rotary table
    // takes its head length from the first MoE block.
    if (hidden_size < 1 || layer_count < 2 || context_length < 1) return layer_value_refused();
    ocr_network_t *body = nullptr;
    kr_status_t status = allocate(&body, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    body->context = context;
    body->hidden_size = hidden_size;
    body->layer_count = layer_count;
    // On failure the partly read body is destroyed here, so the caller never receives it.
    status = read_body(file, body, context_length, heads, norm_eps, rope_base, kv_heads);
    if (status != KR_STATUS_SUCCESS) {
        destroy_ocr_network(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}
