// The OCR window encoder's layers: relative-position and windowed attention, one window layer.
#include <stdlib.h>

#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/matmul.h"
#include "model/layers.h"
#include "model/ocr/ocr_network.h"

// Tags for a failed resize and a failed gather in gather_rel_pos.
#define TAG_GATHER_RESIZE "96ea6ed"
#define TAG_GATHER "c0c4f7f"

// Relative offsets between q_len queries and k_len keys need 2*max-1 table rows. Example: 14 and
// 14 need 27 rows, so a 127-row table is first resized linearly to 27 rows of head_dim in scratch.
// The gather then writes q_len*k_len*head_dim floats to output.
kr_status_t gather_rel_pos(const vision_attention_t *attention, int32_t q_len, int32_t k_len, int32_t table_rows,
                           buffer_t *table, buffer_t *output) {
    if (q_len < 1 || k_len < 1 || table_rows < 1) return layer_value_refused();
    device_context_t *context = attention->context;
    const int64_t longest = q_len > k_len ? q_len : k_len;
    const int64_t length = 2 * longest - 1;
    // The gathered block and a resized table must fit one buffer.
    if (length * attention->head_dim * 4 > INT32_MAX ||
        static_cast<int64_t>(q_len) * k_len * attention->head_dim * 4 > INT32_MAX) {
        return layer_value_refused();
    }
    buffer_t *resized = nullptr;
    if (table_rows != length) {
        resized = layer_scratch(context, length * attention->head_dim);
        if (resized == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
        const resize_linear_args_t resize = {resized, table, static_cast<int32_t>(length), table_rows,
                                             attention->head_dim};
        kr_status_t status = layer_run_op(context, OP_RESIZE_LINEAR, &resize);
        if (status != KR_STATUS_SUCCESS) {
            // The resized table is released on this early return as well as after the gather.
            scratch_release(context, resized);
            KR_TRACE(TAG_GATHER_RESIZE);
            return status;
        }
    }
    const rel_pos_gather_args_t gather = {output,  resized != nullptr ? resized : table, q_len, k_len,
                                          attention->head_dim, static_cast<int32_t>(length)};
    kr_status_t status = layer_run_op(context, OP_REL_POS_GATHER, &gather);
    scratch_release(context, resized);
    if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_GATHER);
    return status;
}

#define TAG_VISION_MULTIPLY "bbd9c19"
#define TAG_VISION_HEADS "fc77f8e"
#define TAG_VISION_REL_TERMS "7bdc89c"
#define TAG_VISION_ATTENTION "06efb7d"
#define TAG_VISION_GATHER "327c356"

namespace {

// The working buffers of one vision attention call.
struct vision_buffers_t {
    // The caller zero-initialises this struct, so release_vision_buffers can run after any partial
    // allocation.
    buffer_t *q, *k, *v, *qh, *rh, *rw, *rel_h, *rel_w, *a;
};

void release_vision_buffers(device_context_t *context, vision_buffers_t *b) {
    // Releases in the reverse of the allocation order in vision_attention_steps.
    buffer_t *all[] = {b->a, b->rel_w, b->rel_h, b->rw, b->rh, b->qh, b->v, b->k, b->q};
    for (buffer_t *buffer : all) scratch_release(context, buffer);
}

// Runs one attention over `windows` groups of hy*hx tokens each. The three projections feed both
// the relative-position terms and the attention op. Example: 4 windows of 14x14 give 196 tokens
// and 784 rows; with 12 heads of 64, q holds 784*768 floats and rel_h holds 4*12*196*14.
kr_status_t vision_attention_steps(vision_attention_t *attention, int32_t windows, int32_t hy, int32_t hx,
                                   buffer_t *input, buffer_t *output, vision_buffers_t *b) {
    device_context_t *context = attention->context;
    const int64_t tokens = static_cast<int64_t>(hy) * hx;
    const int64_t rows = windows * tokens;
    const int64_t head_dim = attention->head_dim;
    const int64_t q_floats = rows * attention->heads * head_dim;
    const int64_t kv_floats = rows * attention->kv_heads * head_dim;
    const int64_t score_rows = windows * attention->heads * tokens;
    // Every buffer and op count must fit the ops' int32 fields.
    const int64_t largest[] = {q_floats, kv_floats, score_rows * hy, score_rows * hx,
                               static_cast<int64_t>(hy) * hy * head_dim, static_cast<int64_t>(hx) * hx * head_dim};
    for (int64_t floats : largest) {
        if (floats * 4 > INT32_MAX) return layer_value_refused();
    }
    // Everything is requested before any check, so one loop catches a failed request. The caller
    // releases whatever did arrive.
    b->q = layer_scratch(context, q_floats);
    b->k = layer_scratch(context, kv_floats);
    b->v = layer_scratch(context, kv_floats);
    b->qh = layer_scratch(context, q_floats);
    b->rh = layer_scratch(context, static_cast<int64_t>(hy) * hy * head_dim);
    b->rw = layer_scratch(context, static_cast<int64_t>(hx) * hx * head_dim);
    b->rel_h = layer_scratch(context, score_rows * hy);
    b->rel_w = layer_scratch(context, score_rows * hx);
    b->a = layer_scratch(context, q_floats);
    buffer_t *all[] = {b->q, b->k, b->v, b->qh, b->rh, b->rw, b->rel_h, b->rel_w, b->a};
    for (buffer_t *buffer : all) {
        if (buffer == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    }
    // rows fits an int32 because q_floats*4 passed the check above.
    const int32_t n = static_cast<int32_t>(rows);
    kr_status_t status;
    if ((status = layer_multiply(context, attention->query, b->q, input, n, 0, 0)) != KR_STATUS_SUCCESS ||
        (status = layer_multiply(context, attention->key, b->k, input, n, 0, 0)) != KR_STATUS_SUCCESS ||
        (status = layer_multiply(context, attention->value, b->v, input, n, 0, 0)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_VISION_MULTIPLY);
        return status;
    }
    // Head-major queries [window][head][token][head_dim] for the relative terms.
    const swap_axes_args_t heads = {b->qh, b->q, windows, attention->heads, static_cast<int32_t>(tokens),
                                    static_cast<int32_t>(head_dim * 4), 0, 0};
    if ((status = layer_run_op(context, OP_SWAP_AXES, &heads)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_VISION_HEADS);
        return status;
    }
    // rh holds the hy x hy offsets of the rows and rw the hx x hx offsets of the columns.
    if ((status = gather_rel_pos(attention, hy, hy, attention->rel_pos_h_rows, attention->rel_pos_h, b->rh)) !=
            KR_STATUS_SUCCESS ||
        (status = gather_rel_pos(attention, hx, hx, attention->rel_pos_w_rows, attention->rel_pos_w, b->rw)) !=
            KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_VISION_GATHER);
        return status;
    }
    const int32_t pairs = windows * attention->heads;
    // Both take the head-major queries. rel_h receives hy values per query row and rel_w receives
    // hx, matching the sizes allocated above.
    const batch_matmul_args_t along_h = {b->rel_h, b->qh, b->rh, 1, pairs, hy, hx, hy, attention->head_dim};
    const batch_matmul_args_t along_w = {b->rel_w, b->qh, b->rw, 0, pairs, hy, hx, hx, attention->head_dim};
    if ((status = layer_run_op(context, OP_BATCH_MATMUL, &along_h)) != KR_STATUS_SUCCESS ||
        (status = layer_run_op(context, OP_BATCH_MATMUL, &along_w)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_VISION_REL_TERMS);
        return status;
    }
    // The op takes the token-major q rather than qh, together with both relative-term blocks.
    const attention_rel_pos_args_t attend = {b->a,
                                             b->q,
                                             b->k,
                                             b->v,
                                             b->rel_h,
                                             b->rel_w,
                                             windows,
                                             static_cast<int32_t>(tokens),
                                             static_cast<int32_t>(tokens),
                                             attention->heads,
                                             attention->kv_heads,
                                             attention->head_dim,
                                             hy,
                                             hx,
                                             0};
    if ((status = layer_run_op(context, OP_ATTENTION_REL_POS, &attend)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_VISION_ATTENTION);
        return status;
    }
    // output may be the same buffer as input, as window_attention passes. input is last read by
    // the projections above, before anything writes output.
    if ((status = layer_multiply(context, attention->output, output, b->a, n, 0, 0)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_VISION_MULTIPLY);
    }
    return status;
}

}  // namespace

// The buffers are always released, whether the steps succeed or fail partway.
kr_status_t vision_attention_forward(vision_attention_t *attention, int32_t windows, int32_t window_height,
                                     int32_t window_width, buffer_t *input, buffer_t *output) {
    if (windows < 1 || window_height < 1 || window_width < 1) return layer_value_refused();
    vision_buffers_t buffers = {};
    const kr_status_t status =
        vision_attention_steps(attention, windows, window_height, window_width, input, output, &buffers);
    release_vision_buffers(attention->context, &buffers);
    return status;
}

// Tags for the steps of window_attention and ocr_window_layer_forward.
#define TAG_WINDOW_NORM "e040d07"
#define TAG_WINDOW_ATTENTION "5c1226e"
#define TAG_WINDOW_PAD "570f03a"
#define TAG_WINDOW_GROUP "c7897b9"
#define TAG_WINDOW_CROP "b9a771a"
#define TAG_WINDOW_MLP "fcac053"

namespace {

// Attention of one layer over N (count images of h1 x w1 rows of dim), in
// place: the whole grid, or U x U windows of the grid padded with zeros to
// multiples of U.
kr_status_t window_attention(ocr_window_layer_t *layer, int32_t count, int32_t h1, int32_t w1, buffer_t *n) {
    // Example: h1 = w1 = 64 with U = 14 pads to 70x70, giving 25 windows of 196 rows per image.
    device_context_t *context = layer->context;
    const int64_t u = layer->window;
    // A window of 0 marks a whole-grid layer: each image is one window of h1 x w1.
    if (u == 0) return vision_attention_forward(layer->attention, count, h1, w1, n, n);
    const int64_t hp = (h1 + u - 1) / u * u, wp = (w1 + u - 1) / u * u;
    const int64_t padded_floats = count * hp * wp * layer->dim;
    const int64_t windows = count * (hp / u) * (wp / u);
    // The windows count is checked separately, because it is passed on as an int32.
    if (padded_floats * 4 > INT32_MAX || windows > INT32_MAX) return layer_value_refused();
    const bool padded = hp != h1 || wp != w1;
    buffer_t *grid = layer_scratch(context, padded_floats);
    buffer_t *grouped = layer_scratch(context, padded_floats);
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        if (grid == nullptr || grouped == nullptr) {
            status = layer_allocation_failed(&ERROR_BUFFER_ALLOC);
            break;
        }
        // The padding rows and columns of grid are filled with zeros.
        const pad_copy_args_t pad = {grid, n, count, static_cast<int32_t>(hp), static_cast<int32_t>(wp), h1, w1,
                                     layer->dim};
        if ((status = layer_run_op(context, OP_PAD_COPY, &pad)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_PAD);
            break;
        }
        // [c hp/U][U][wp/U][U dim] -> [c hp/U][wp/U][U][U dim]: windows of U x U rows.
        const int32_t bands = static_cast<int32_t>(count * (hp / u));
        const int32_t row_bytes = static_cast<int32_t>(u * layer->dim * 4);
        const swap_axes_args_t group = {grouped, grid, bands, static_cast<int32_t>(wp / u), static_cast<int32_t>(u),
                                        row_bytes, 0, 0};
        if ((status = layer_run_op(context, OP_SWAP_AXES, &group)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_GROUP);
            break;
        }
        if ((status = vision_attention_forward(layer->attention, static_cast<int32_t>(windows),
                                               static_cast<int32_t>(u), static_cast<int32_t>(u), grouped,
                                               grouped)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_ATTENTION);
            break;
        }
        // Without padding, ungrouping writes straight back into n and the crop is skipped.
        const swap_axes_args_t ungroup = {padded ? grid : n, grouped, bands, static_cast<int32_t>(u),
                                          static_cast<int32_t>(wp / u), row_bytes, 0, 0};
        if ((status = layer_run_op(context, OP_SWAP_AXES, &ungroup)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_GROUP);
            break;
        }
        if (padded) {
            // Copies the h1 x w1 corner of each padded image back into n.
            const strided_copy_args_t crop = {n, grid, count, h1, w1, static_cast<int32_t>(hp),
                                              static_cast<int32_t>(wp), layer->dim};
            if ((status = layer_run_op(context, OP_STRIDED_COPY, &crop)) != KR_STATUS_SUCCESS) KR_TRACE(TAG_WINDOW_CROP);
        }
    } while (false);
    // Both scratch buffers are released on every path, including when only one of them was
    // allocated.
    scratch_release(context, grouped);
    scratch_release(context, grid);
    return status;
}

}  // namespace

// Runs a pre-norm block on x in place: n = norm1(x), then attention on n, then n += x, m =
// norm2(n), x = mlp(m), and finally x = n + x. The caller's buffer ends up holding the layer's
// output.
kr_status_t ocr_window_layer_forward(ocr_window_layer_t *layer, int32_t count, int32_t h1, int32_t w1, buffer_t *x) {
    device_context_t *context = layer->context;
    const int64_t rows = static_cast<int64_t>(count) * h1 * w1;
    // The count, the dim-wide rows and their 4-byte floats must stay within an int32.
    if (count < 1 || h1 < 1 || w1 < 1 || rows * layer->dim * 4 > INT32_MAX) return layer_value_refused();
    const int32_t n_rows = static_cast<int32_t>(rows);
    const int32_t floats = static_cast<int32_t>(rows * layer->dim);
    buffer_t *n = layer_scratch(context, floats);
    buffer_t *m = layer_scratch(context, floats);
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        if (n == nullptr || m == nullptr) {
            status = layer_allocation_failed(&ERROR_BUFFER_ALLOC);
            break;
        }
        if ((status = layer_norm_forward(layer->norm1, count, h1 * w1, x, n, 0, 0)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_NORM);
            break;
        }
        if ((status = window_attention(layer, count, h1, w1, n)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_ATTENTION);
            break;
        }
        // Adds x into n, the first residual sum, which is kept for the final addition.
        const elementwise_args_t residual = {n, n, x, floats, 0, 0, 0};
        if ((status = layer_run_op(context, OP_ADD, &residual)) != KR_STATUS_SUCCESS) break;
        if ((status = layer_norm_forward(layer->norm2, count, h1 * w1, n, m, 0, 0)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_NORM);
            break;
        }
        // x is no longer needed: it takes the MLP's output, then the sum.
        if ((status = mlp_forward(layer->mlp, n_rows, m, x)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_WINDOW_MLP);
            break;
        }
        // x = n + x gives the second residual sum.
        const elementwise_args_t sum = {x, n, x, floats, 0, 0, 0};
        status = layer_run_op(context, OP_ADD, &sum);
    } while (false);
    scratch_release(context, m);
    scratch_release(context, n);
    return status;
}
