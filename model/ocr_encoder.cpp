// The OCR image encoder's forward pieces.
#include <stdlib.h>

#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "core/ops/image.h"
#include "model/layers.h"
#include "model/ocr_network.h"

// Builds the relative-position block of a vision attention from its position table: when the
// table's row count differs from 2 × max(q_len, k_len) − 1, it is first linearly resized into
// scratch, then rows are gathered into output for each query-key pair.
#define TAG_GATHER_RESIZE "96ea6ed"
#define TAG_GATHER "c0c4f7f"

kr_status_t gather_rel_pos(const vision_attention_t *attention, int32_t q_len, int32_t k_len, int32_t table_rows,
                           buffer_t *table, buffer_t *output) {
    if (q_len < 1 || k_len < 1 || table_rows < 1) return layer_value_refused();
    device_context_t *context = attention->context;
    const int64_t longest = q_len > k_len ? q_len : k_len;
    // Each offset from −(longest − 1) to longest − 1 needs a row; for example, q_len 14 and k_len
    // 10 give 27 rows.
    const int64_t length = 2 * longest - 1;
    // The gathered block and a resized table must fit one buffer.
    if (length * attention->head_dim * 4 > INT32_MAX ||
        static_cast<int64_t>(q_len) * k_len * attention->head_dim * 4 > INT32_MAX) {
        return layer_value_refused();
    }
    buffer_t *resized = nullptr;
    // A table already of that length is gathered directly, with no scratch copy.
    if (table_rows != length) {
        resized = layer_scratch(context, length * attention->head_dim);
        if (resized == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
        const resize_linear_args_t resize = {resized, table, static_cast<int32_t>(length), table_rows,
                                             attention->head_dim};
        kr_status_t status = layer_run_op(context, OP_RESIZE_LINEAR, &resize);
        if (status != KR_STATUS_SUCCESS) {
            scratch_release(context, resized);
            KR_TRACE(TAG_GATHER_RESIZE);
            return status;
        }
    }
    const rel_pos_gather_args_t gather = {output,  resized != nullptr ? resized : table, q_len, k_len,
                                          attention->head_dim, static_cast<int32_t>(length)};
    kr_status_t status = layer_run_op(context, OP_REL_POS_GATHER, &gather);
    // Runs whether or not the gather succeeded; resized is still null when no resize ran.
    scratch_release(context, resized);
    if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_GATHER);
    return status;
}
