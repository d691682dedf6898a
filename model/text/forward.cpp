// The forward pass of the text networks: token ids in, the last token's
// logits out.
//
// One call runs n tokens at the network's position:
//   1. prefix reuse (types with a token history, context caching on);
//   2. the tokens in pieces: embedding rows fetched from the host table into
//      the residual stream x (scaled where the type says), then every block
//      in place on x, then the position advances;
//   3. the final norm on the last row only, the output product of that row,
//      and exactly `logits_count` floats read back.
// A piece is as long as the prompt unless a sliding-window cache or a
// working buffer needs it shorter: a ring of W slots can take at most
// W - position new rows before it wraps (later rows would overwrite keys an
// earlier query of the same step still reads), then one row at a time; and
// no working buffer may pass INT32_MAX bytes.
#include <math.h>

#include <algorithm>

#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "model/attention.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "model/network.h"
#include "model/vision/vision_language.h"
#include "model/weights.h"

#define TAG_FETCH_ROW "d134232"
#define TAG_EMBEDDING "b13b7b9"
#define TAG_DECODER_BLOCK "b11e936"
#define TAG_MOE_BLOCK "5ad5b59"
#define TAG_PARALLEL_BLOCK "5f40509"
#define TAG_PARALLEL_NORM "e040d07"
#define TAG_PARALLEL_ATTENTION "5509b4e"
#define TAG_PARALLEL_MLP "fcac053"
#define TAG_FINAL_NORM "98942bb"
#define TAG_ZERO_LOGITS "d48b2f2"
#define TAG_OUTPUT_PRODUCT "bbd9c19"
#define TAG_READ_LOGITS "d8cd1c6"

int64_t network_piece_byte_limit = INT32_MAX;

static kr_status_t op_failed(kr_status_t status) {
    error_stack_push(&ERROR_OPERATOR_FAILED, "execute");
    return status;
}

static kr_status_t no_buffer(void) {
    error_stack_push(&ERROR_BUFFER_ALLOC);
    return KR_STATUS_OUT_OF_MEMORY;
}

// What the pass needs of a text body, whatever its type.
struct text_view_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    weight_matrix_t *embedding;  // host [rows][hidden_size]
    float embedding_scale;       // applied to the fetched rows when not 1
    weight_matrix_t *output;     // device [rows][hidden_size]
    int32_t *position;
    int32_t *cached_length;  // null for the types without a token history
    int32_t *token_history;  // [context_length] or null
    bool context_caching;
    bool logits_in_scratch;  // the decoder family takes L from the scratch cache
    int32_t ring_window;     // ring size of the sliding-window caches, 0 when none
    // The layers: exactly one of the three block lists is set.
    decoder_block_t **blocks;
    parallel_block_t **parallel_blocks;  // type 3
    moe_block_t **moe_blocks;            // type 2
    kv_cache_t **caches;
    rope_t *rope;        // of every layer, or of the global ones (type 10)
    rope_t *local_rope;  // type 10: of the layers that are not global; else = rope
    int32_t global_period;     // layer i + 1 uses `rope` when (i + 1) mod P = 0 (1 for one table)
    const rms_norm_t *final_norm;              // or, for type 3:
    const layer_norm_t *final_layer_norm;
};

bool network_type_is_decoder_family(int32_t type) {
    switch (type) {
        case NETWORK_DECODER:
        case NETWORK_DECODER_TIED_GELU:
        case NETWORK_DECODER_ALT:
        case NETWORK_DECODER_HALF_ROPE:
        case NETWORK_DECODER_ROPE_SCALED:
        case NETWORK_DECODER_ROPE_FACTORS:
        case NETWORK_DECODER_KV16:
            return true;
        default:
            return false;
    }
}

// False for the types this pass does not run.
static bool text_view(network_t *network, text_view_t *view) {
    *view = {};
    if (network->body == nullptr) return false;
    if (network_type_is_decoder_family(network->type)) {
        decoder_network_t *body = static_cast<decoder_network_t *>(network->body);
        *view = {body->context, body->hidden_size, body->layer_count, body->embedding, body->embedding_scale,
                 body->output, &body->position, &body->cached_length, body->token_history,
                 body->context_caching != 0, true, 0, body->blocks, nullptr, nullptr, body->caches, body->rope,
                 body->rope, 1, body->final_norm, nullptr};
        return true;
    }
    switch (network->type) {
        case NETWORK_DECODER_WINDOWED: {
            windowed_network_t *body = static_cast<windowed_network_t *>(network->body);
            *view = {body->context, body->hidden_size, body->layer_count, body->embedding, 1.0f, body->output,
                     &body->position, nullptr, nullptr, false, false, body->window, body->blocks, nullptr, nullptr,
                     body->caches, body->rope, body->rope, 1, body->final_norm, nullptr};
            return true;
        }
        case NETWORK_DECODER_PARALLEL: {
            parallel_network_t *body = static_cast<parallel_network_t *>(network->body);
            *view = {body->context, body->hidden_size, body->layer_count, body->embedding, 1.0f, body->output,
                     &body->position, &body->cached_length, body->token_history, body->context_caching != 0, false,
                     0, nullptr, body->blocks, nullptr, body->caches, body->rope, body->rope, 1, nullptr,
                     body->final_norm};
            return true;
        }
        case NETWORK_DECODER_LOCAL_GLOBAL: {
            local_global_network_t *body = static_cast<local_global_network_t *>(network->body);
            // Global layers grow up to the context length; only the local
            // ones are rings. Layer 1 is local unless the period is 1.
            const int32_t ring = body->global_period > 1 ? body->window : 0;
            *view = {body->context, body->hidden_size, body->layer_count, body->embedding,
                     sqrtf(static_cast<float>(body->hidden_size)), body->output, &body->position, nullptr, nullptr,
                     false, false, ring, body->blocks, nullptr, nullptr, body->caches, body->global_rope,
                     body->local_rope, body->global_period, body->final_norm, nullptr};
            return true;
        }
        case NETWORK_DECODER_MOE: {
            moe_network_t *body = static_cast<moe_network_t *>(network->body);
            *view = {body->context, body->hidden_size, body->layer_count, body->embedding, 1.0f, body->output,
                     &body->position, &body->cached_length, body->token_history, body->context_caching != 0, false,
                     0, nullptr, nullptr, body->blocks, body->caches, body->rope, body->rope, 1, body->final_norm,
                     nullptr};
            return true;
        }
        default:
            return false;
    }
}

// ---- Blocks ---------------------------------------------------------------------------

// x + attention(norm(x)) + mlp(norm(x)), both branches reading the same
// normed rows, in place on the n rows of x.
static kr_status_t parallel_block_forward(parallel_block_t *block, rope_t *rope, kv_cache_t *cache, buffer_t *x,
                                          int32_t n, int32_t position) {
    device_context_t *context = block->context;
    const int64_t count = static_cast<int64_t>(n) * block->dim;
    const int32_t bytes = static_cast<int32_t>(count * 4);  // within INT32_MAX: the piece length is bounded
    buffer_t *normed = scratch_acquire(context, bytes);
    buffer_t *attended = scratch_acquire(context, bytes);
    buffer_t *mlp_out = scratch_acquire(context, bytes);

    kr_status_t status = KR_STATUS_SUCCESS;
    if (normed == nullptr || attended == nullptr || mlp_out == nullptr) {
        status = no_buffer();
    } else if ((status = layer_norm_forward(block->norm, 1, n, x, normed, 0, 0)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_PARALLEL_NORM);
    } else if ((status = attention_forward(block->attention, rope, cache, attended, normed, n, position)) !=
               KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_PARALLEL_ATTENTION);
    } else if ((status = mlp_forward(block->mlp, n, normed, mlp_out)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_PARALLEL_MLP);
    } else {
        elementwise_args_t add_x = {attended, attended, x, static_cast<int32_t>(count), 0, 0, 0};
        elementwise_args_t add_mlp = {x, attended, mlp_out, static_cast<int32_t>(count), 0, 0, 0};
        if ((status = run_op(context, OP_ADD, &add_x)) != KR_STATUS_SUCCESS ||
            (status = run_op(context, OP_ADD, &add_mlp)) != KR_STATUS_SUCCESS) {
            op_failed(status);
        }
    }
    scratch_release(context, mlp_out);
    scratch_release(context, attended);
    scratch_release(context, normed);
    return status;
}

// Every block of the network, in place on the n rows of x at `position`.
static kr_status_t run_blocks(const text_view_t *view, buffer_t *x, int32_t n, int32_t position) {
    for (int32_t i = 0; i < view->layer_count; i++) {
        if (view->parallel_blocks != nullptr) {
            KR_RETURN_IF_ERROR(
                parallel_block_forward(view->parallel_blocks[i], view->rope, view->caches[i], x, n, position),
                TAG_PARALLEL_BLOCK);
        } else if (view->moe_blocks != nullptr) {
            KR_RETURN_IF_ERROR(moe_block_forward(view->moe_blocks[i], view->rope, view->caches[i], x, n, position),
                               TAG_MOE_BLOCK);
        } else {
            rope_t *rope = (i + 1) % view->global_period == 0 ? view->rope : view->local_rope;
            KR_RETURN_IF_ERROR(decoder_block_forward(view->blocks[i], rope, view->caches[i], x, n, position),
                               TAG_DECODER_BLOCK);
        }
    }
    return KR_STATUS_SUCCESS;
}

// Floats of the widest row any working buffer of a block holds per token.
static int64_t widest_row(const text_view_t *view) {
    int64_t widest = view->hidden_size;
    for (int32_t i = 0; i < view->layer_count; i++) {
        const attention_t *attention = nullptr;
        int64_t intermediate = 0;
        if (view->moe_blocks != nullptr) {
            // Experts run one row at a time; the router scores and the shared
            // expert take whole rows of the piece.
            const moe_block_t *block = view->moe_blocks[i];
            attention = block->attention;
            intermediate = block->expert_count;
            if (block->shared_expert != nullptr) {
                intermediate = std::max<int64_t>(intermediate, block->shared_expert->gate->rows);
            }
        } else if (view->parallel_blocks != nullptr) {
            attention = view->parallel_blocks[i]->attention;
            intermediate = view->parallel_blocks[i]->mlp->up->rows;
        } else {
            attention = view->blocks[i]->attention;
            intermediate = view->blocks[i]->mlp->gate->rows;
        }
        widest = std::max({widest, intermediate, static_cast<int64_t>(attention->num_heads) * attention->head_dim});
    }
    return widest;
}

// ---- The pass -------------------------------------------------------------------------

// Fetches the embedding rows of `tokens` into the first n rows of x.
static kr_status_t embed_tokens(const text_view_t *view, buffer_t *x, const int32_t *tokens, int32_t n) {
    device_context_t *context = view->context;
    const uint32_t kind = context->backend_kind;
    float *rows = static_cast<float *>(memory_ops.buffer_map[kind](context->backend, x, false));
    if (rows == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    const int64_t width = view->hidden_size;
    kr_status_t status = KR_STATUS_SUCCESS;
    for (int32_t j = 0; j < n && status == KR_STATUS_SUCCESS; j++) {
        status = view->embedding->fetch_row(context, view->embedding, rows + j * width, tokens[j]);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_FETCH_ROW);
            KR_TRACE(TAG_EMBEDDING);
        }
    }
    if (status == KR_STATUS_SUCCESS && view->embedding_scale != 1.0f) {
        for (int64_t i = 0; i < n * width; i++) rows[i] *= view->embedding_scale;
    }
    memory_ops.buffer_unmap[kind](context->backend, x, status == KR_STATUS_SUCCESS);
    return status;
}

// The caller's arguments against the network; pushes and returns 3 when one
// is out of range.
static kr_status_t check_arguments(const network_t *network, const text_view_t *view, const int32_t *tokens,
                                   int32_t n, const float *logits, int32_t logits_count) {
    if (tokens == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "tokens");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (logits == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "logits");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int32_t room = network->context_length - *view->position;
    if (n < 1 || n > room) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "n", n, 1, room);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int32_t output_rows = static_cast<int32_t>(view->output->rows);
    if (logits_count < 1 || logits_count > output_rows) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "logits_count", logits_count, 1, output_rows);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int32_t embedding_rows = static_cast<int32_t>(view->embedding->rows);
    for (int32_t j = 0; j < n; j++) {
        if (tokens[j] < 0 || tokens[j] >= embedding_rows) {
            error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "tokens", tokens[j], 0, embedding_rows - 1);
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    return KR_STATUS_SUCCESS;
}

// Final norm of the last row (at byte `offset` of x), the output product of
// that row, and logits_count floats read back.
static kr_status_t compute_logits(const text_view_t *view, buffer_t *x, int32_t offset,
                                  float *logits, int32_t logits_count) {
    device_context_t *context = view->context;
    const kr_status_t norm_status = view->final_layer_norm != nullptr
                                        ? layer_norm_forward(view->final_layer_norm, 1, 1, x, x, offset, offset)
                                        : rms_norm_forward(view->final_norm, 1, x, x, offset, offset);
    KR_RETURN_IF_ERROR(norm_status, TAG_FINAL_NORM);

    const int32_t logits_bytes = static_cast<int32_t>(view->output->rows * 4);  // checked at load
    buffer_t *row = view->logits_in_scratch
                        ? scratch_acquire(context, logits_bytes)
                        : alloc_work_buffer(context->backend_kind, context->backend, logits_bytes);
    if (row == nullptr) return no_buffer();

    kr_status_t status = KR_STATUS_SUCCESS;
    fill_args_t zero = {row, logits_bytes, 0};
    if ((status = run_op(context, OP_ZERO, &zero)) != KR_STATUS_SUCCESS) {
        op_failed(status);
        KR_TRACE(TAG_ZERO_LOGITS);
    } else if ((status = view->output->multiply(context, row, x, view->output, 1, 0, offset)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_OUTPUT_PRODUCT);
    } else if ((status = memory_ops.buffer_read[context->backend_kind](context->backend, row, logits, 0,
                                                                        logits_count * 4)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_READ_LOGITS);
    }
    if (view->logits_in_scratch) {
        scratch_release(context, row);
    } else {
        free_buffer(context->backend_kind, context->backend, row);
    }
    return status;
}

kr_status_t network_forward(network_t *network, const int32_t *tokens, int32_t n, float *logits,
                            int32_t logits_count) {
    // The vision-language network runs text without an image through its
    // prefill (the generation loop's passes after the image, single steps).
    if (network != nullptr && network->type == NETWORK_VISION_LANGUAGE && network->body != nullptr) {
        return vision_language_prefill(static_cast<vision_language_network_t *>(network->body), nullptr, tokens, n, 0,
                                       0, nullptr, logits, logits_count);
    }
    text_view_t view;
    if (network == nullptr || !text_view(network, &view)) {
        error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    kr_status_t status = check_arguments(network, &view, tokens, n, logits, logits_count);
    if (status != KR_STATUS_SUCCESS) return status;

    // Prefix reuse: at position 0 skip the leading tokens the caches already
    // hold, but always run the last two.
    if (view.token_history != nullptr && view.context_caching && *view.position == 0 && n > 1) {
        int32_t same = 0;
        while (same < n && same < *view.cached_length && view.token_history[same] == tokens[same]) same++;
        const int32_t reused = std::min(same, n - 2);
        *view.position = reused;
        tokens += reused;
        n -= reused;
    }
    // From here on the caches are rewritten from `position`: only the
    // history before it still matches them.
    if (view.cached_length != nullptr) *view.cached_length = *view.position;

    const int64_t row_bytes = widest_row(&view) * 4;
    const int32_t max_rows = static_cast<int32_t>(
        std::clamp<int64_t>(std::min<int64_t>(network_piece_byte_limit, INT32_MAX) / row_bytes, 1, INT32_MAX));
    const int32_t first_piece = std::min(n, max_rows);
    device_context_t *context = view.context;
    buffer_t *x = scratch_acquire(context, static_cast<int32_t>(static_cast<int64_t>(first_piece) * view.hidden_size * 4));
    if (x == nullptr) return no_buffer();

    int32_t piece = 0;
    for (int32_t done = 0; done < n && status == KR_STATUS_SUCCESS; done += piece) {
        const int32_t position = *view.position;
        piece = std::min(n - done, max_rows);
        if (view.ring_window > 0) piece = std::min(piece, kv_attention_max_step(position, view.ring_window));
        if ((status = embed_tokens(&view, x, tokens + done, piece)) != KR_STATUS_SUCCESS) break;
        if (view.token_history != nullptr) {
            std::copy(tokens + done, tokens + done + piece, view.token_history + position);
        }
        if ((status = run_blocks(&view, x, piece, position)) != KR_STATUS_SUCCESS) break;
        *view.position = position + piece;
        if (view.cached_length != nullptr) *view.cached_length = *view.position;
    }
    if (status == KR_STATUS_SUCCESS) {
        const int32_t last_row = static_cast<int32_t>(static_cast<int64_t>(piece - 1) * view.hidden_size * 4);
        status = compute_logits(&view, x, last_row, logits, logits_count);
    }
    scratch_release(context, x);
    return status;
}
