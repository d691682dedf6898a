/*
 * Reads and runs the mixture-of-experts transformer blocks and the network body built from them. A
 * block's forward pass takes the input rows through attention with a residual add, then through
 * routing: the router's product gives one score per expert, the top-k experts of each row are read
 * back to the host, and their weighted outputs are summed into G. Reading follows the file order
 * exactly, and each reader builds its record from a zeroed allocation, so one destroy function can
 * release it at any point where reading stopped. Buffer byte offsets are int32, so
 * moe_block_forward's bound on n times dim keeps every row offset in range.
 */
#include "model/moe/moe.h"

#include <stdlib.h>
#include <string.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "core/ops/softmax.h"
#include "core/ops/topk.h"
#include "model/kv_cache.h"
#include "model/shape_checks.h"
#include "model/weights.h"

// Location tags pushed with KR_TRACE on each failure path, so the error stack records the phase
// that failed.
#define TAG_READ_HOST_MATRIX "bf3018f"
#define TAG_READ_BLOCK "bede0ec"
#define TAG_CREATE_ROPE "3cbb751"
#define TAG_FILL_ROPE "2f4fb2d"
#define TAG_CREATE_CACHE "3e10efb"
#define TAG_READ_NORM "60bc497"
#define TAG_READ_MATRIX "a7d897f"
#define TAG_READ_ATTENTION "f516dbb"
#define TAG_READ_ROUTER "09035e4"
#define TAG_READ_EXPERT "5e8a297"
#define TAG_NORM "98942bb"
#define TAG_ATTENTION "5509b4e"
#define TAG_ROUTER_PRODUCT "bbd9c19"
#define TAG_ROUTING "d826d0b"
#define TAG_READ_INDICES "d8cd1c6"
#define TAG_EXPERT "3004878"

namespace {

// Both helpers push their descriptor through layer_allocation_failed and return its status;
// no_buffer is for device buffers, out_of_memory for host allocations.
kr_status_t out_of_memory(void) { return layer_allocation_failed(&ERROR_OUT_OF_MEMORY); }
kr_status_t no_buffer(void) { return layer_allocation_failed(&ERROR_BUFFER_ALLOC); }

// Every shape of a block against its width: the attention maps dim to dim
// (queries and keys of the head length it read), the router has exactly one
// row per expert (its row index selects the expert), every expert maps dim
// to dim.
bool block_matches(const moe_block_t *block) {
    const int32_t dim = block->dim;
    const attention_t *attention = block->attention;
    // The attention is checked against its own head counts and head length, so only its width is
    // tied to the block here.
    if (!attention_matches(attention, dim, attention->num_heads, attention->num_kv_heads, attention->head_dim) ||
        block->attention_norm->dim != dim || block->mlp_norm->dim != dim ||
        !matrix_is(block->router->matrix, block->expert_count, dim)) {
        return false;
    }
    for (int32_t e = 0; e < block->expert_count; e++) {
        if (!gated_mlp_matches(block->experts[e], dim)) return false;
    }
    // The shared expert is optional: a null one passes.
    return block->shared_expert == nullptr || gated_mlp_matches(block->shared_expert, dim);
}

// Routing of n rows of router logits S [n][E]: the chosen experts of each
// row in I [n][K] and their weights in W [n][K].
kr_status_t route(const moe_block_t *block, buffer_t *indices, buffer_t *weights, buffer_t *scores, int32_t n) {
    device_context_t *context = block->context;
    topk_args_t topk = {indices, weights, scores, n, block->router->top_k, block->expert_count};
    // Only the low byte of the flag is tested, so 0x100 takes the fused top-k-with-softmax op,
    // while any nonzero low byte first runs a softmax over all E scores in place and then a plain
    // top-k.
    if ((block->router->softmax_before_topk & 0xff) == 0) return layer_run_op(context, OP_TOPK_SOFTMAX, &topk);
    softmax_args_t softmax = {scores, scores, n, block->expert_count, 0, 0};
    KR_RETURN_IF_ERROR(layer_run_op(context, OP_SOFTMAX, &softmax), TAG_ROUTING);
    return layer_run_op(context, OP_TOPK, &topk);
}

// The routed experts of n rows of F added into G with their weights, token
// by token and, within a token, in routing order. `chosen` holds the n x K
// expert indices read back from the device.
kr_status_t run_experts(const moe_block_t *block, const int32_t *chosen, buffer_t *f, buffer_t *g, buffer_t *weights,
                        int32_t n) {
    device_context_t *context = block->context;
    const int32_t dim = block->dim;
    const int32_t k = block->top_k;
    // O holds one row of dim four-byte values; each chosen expert writes its output for a single
    // token here before it is added into G.
    buffer_t *o = alloc_work_buffer(context->backend_kind, context->backend, dim * 4);
    if (o == nullptr) return no_buffer();
    kr_status_t status = KR_STATUS_SUCCESS;
    // A failure in the inner loop breaks it, and the status test on the outer loop then ends the
    // token loop too.
    for (int32_t i = 0; i < n && status == KR_STATUS_SUCCESS; i++) {
        for (int32_t j = 0; j < k; j++) {
            // The flat index into the n x K tables, in 64 bits; with K = 4, token 2's second
            // choice is 2 * 4 + 1 = 9.
            const int64_t choice = static_cast<int64_t>(i) * k + j;
            const int32_t e = chosen[choice];
            // The routing ops pick among the router's rows, which the reader
            // made equal to the experts; an index outside them never selects.
            if (e < 0 || e >= block->expert_count) {
                error_stack_push(&ERROR_ARGUMENT_INVALID, "expert index");
                status = KR_STATUS_RUNTIME_ERROR;
                break;
            }
            // Row i of F starts i * dim * 4 bytes in; with dim 512, row 3 starts at byte 6144.
            // moe_block_forward's bound on n * dim keeps this within int32.
            status = gated_mlp_forward(block->experts[e], 1, f, o, static_cast<int32_t>(static_cast<int64_t>(i) * dim * 4));
            if (status != KR_STATUS_SUCCESS) {
                KR_TRACE(TAG_EXPERT);
                break;
            }
            // G[i][r] += W[i][j] * O[r]: a column update of D rows and 1 value.
            row_broadcast_args_t add = {g, o, weights, dim, 1, static_cast<int32_t>(static_cast<int64_t>(i) * dim * 4),
                                        0, static_cast<int32_t>(choice * 4)};
            if ((status = layer_run_op(context, OP_MUL_ADD_ROW, &add)) != KR_STATUS_SUCCESS) break;
        }
    }
    // O is freed on every path, whether the loops finished or broke.
    free_buffer(context->backend_kind, context->backend, o);
    return status;
}

// Routing and experts: G = sum over the chosen experts of F's rows.
kr_status_t mixture(const moe_block_t *block, buffer_t *f, buffer_t *g, int32_t n) {
    device_context_t *context = block->context;
    const int32_t k = block->top_k;
    // n rows times K choices; both the index table and the weight table hold this many four-byte
    // entries.
    const int64_t choices = static_cast<int64_t>(n) * k;
    int64_t choice_bytes = 0, score_floats = 0;
    // A refusal from op_byte_count, or a score count whose byte size would pass INT32_MAX, ends as
    // a buffer failure before anything is allocated.
    if (!op_byte_count({choices, 4}, &choice_bytes) ||
        !op_byte_count({static_cast<int64_t>(n), block->expert_count}, &score_floats) ||
        score_floats > INT32_MAX / 4) {
        return no_buffer();
    }
    // Both tables are allocated before the null check so that a single exit path frees whichever
    // of them exists.
    buffer_t *indices = alloc_work_buffer(context->backend_kind, context->backend, static_cast<int32_t>(choice_bytes));
    buffer_t *weights = alloc_work_buffer(context->backend_kind, context->backend, static_cast<int32_t>(choice_bytes));
    int32_t *chosen = nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    // The do/while(false) gives every break the same cleanup at its end.
    do {
        if (indices == nullptr || weights == nullptr) {
            status = no_buffer();
            break;
        }
        // layer_scratch is sized in elements, unlike alloc_work_buffer, which takes bytes.
        buffer_t *scores = layer_scratch(context, score_floats);
        if (scores == nullptr) {
            status = no_buffer();
            KR_TRACE(TAG_ROUTING);
            break;
        }
        // S = router matrix times F for the n rows: one logit per expert per row.
        status = layer_multiply(context, block->router->matrix, scores, f, n, 0, 0);
        if (status == KR_STATUS_SUCCESS) status = route(block, indices, weights, scores, n);
        // The scores are released right after routing, whether routing succeeded or not.
        scratch_release(context, scores);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_ROUTING);
            break;
        }
        // Host copy of the n x K expert indices, so run_experts can pick each expert's weights on
        // the host.
        chosen = static_cast<int32_t *>(malloc(static_cast<size_t>(choice_bytes)));
        if (chosen == nullptr) {
            status = out_of_memory();
            break;
        }
        status = memory_ops.buffer_read[context->backend_kind](context->backend, indices, chosen, 0,
                                                                static_cast<int32_t>(choice_bytes));
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_INDICES);
            break;
        }
        // The device index table is no longer needed once read back; clearing the pointer keeps
        // the final cleanup from freeing it a second time.
        free_buffer(context->backend_kind, context->backend, indices);
        indices = nullptr;
        status = run_experts(block, chosen, f, g, weights, n);
    } while (false);
    // Cleanup for every path: the host copy, then both device tables.
    free(chosen);
    free_buffer(context->backend_kind, context->backend, weights);
    free_buffer(context->backend_kind, context->backend, indices);
    return status;
}

// The block after its attention: R holds x + attention(norm(x)); x becomes
// R [+ shared(F)] + G with F = mlp_norm(R).
kr_status_t feed_forward(moe_block_t *block, buffer_t *x, buffer_t *r, int32_t n) {
    device_context_t *context = block->context;
    const int64_t count = static_cast<int64_t>(n) * block->dim;
    // F and G each hold n rows of dim values.
    buffer_t *f = layer_scratch(context, count);
    buffer_t *g = layer_scratch(context, count);
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        if (f == nullptr || g == nullptr) {
            status = no_buffer();
            break;
        }
        // F = mlp_norm(R); both the routed experts and the shared expert read F.
        if ((status = rms_norm_forward(block->mlp_norm, n, r, f, 0, 0)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_NORM);
            break;
        }
        // G must start at zero because run_experts only accumulates into it; the op's size is in
        // bytes.
        fill_args_t zero = {g, static_cast<int32_t>(count * 4), 0};
        if ((status = layer_run_op(context, OP_ZERO, &zero)) != KR_STATUS_SUCCESS) break;
        if ((status = mixture(block, f, g, n)) != KR_STATUS_SUCCESS) break;
        // The shared expert's output is added into R, not G, so the final sum gives x = R +
        // shared(F) + G.
        if (block->shared_expert != nullptr) {
            buffer_t *t = alloc_work_buffer(context->backend_kind, context->backend, static_cast<int32_t>(count * 4));
            if (t == nullptr) {
                status = no_buffer();
                break;
            }
            status = gated_mlp_forward(block->shared_expert, n, f, t, 0);
            if (status != KR_STATUS_SUCCESS) {
                KR_TRACE(TAG_EXPERT);
            } else {
                elementwise_args_t add = {r, r, t, static_cast<int32_t>(count), 0, 0, 0};
                status = layer_run_op(context, OP_ADD, &add);
            }
            // T is freed on both the success and the failure path before the status is checked.
            free_buffer(context->backend_kind, context->backend, t);
            if (status != KR_STATUS_SUCCESS) break;
        }
        // The block's output overwrites x with R + G.
        elementwise_args_t add = {x, r, g, static_cast<int32_t>(count), 0, 0, 0};
        status = layer_run_op(context, OP_ADD, &add);
    } while (false);
    // Each scratch buffer is released only if it was taken, G before F.
    if (g != nullptr) scratch_release(context, g);
    if (f != nullptr) scratch_release(context, f);
    return status;
}

}  // namespace

// ---- Block ---------------------------------------------------------------------------

kr_status_t read_moe_block(FILE *file, device_context_t *context, int32_t dim, int32_t max_positions,
                           int32_t num_heads, int32_t num_kv_heads, float eps, int32_t expert_count, int32_t top_k,
                           int32_t softmax_before_topk, uint8_t shared_expert, moe_block_t **out) {
    *out = nullptr;
    // The same bounds read_moe_network applies; they are checked again here because the block can
    // be read on its own.
    if (dim < 1 || expert_count < 1 || expert_count > MOE_MAX_EXPERTS || top_k < 1 || top_k > expert_count) {
        return layer_value_refused();
    }
    // calloc leaves every part null, so destroy_moe_block can release a block whose reading
    // stopped at any step.
    moe_block_t *block = static_cast<moe_block_t *>(calloc(1, sizeof(moe_block_t)));
    if (block == nullptr) return out_of_memory();
    block->context = context;
    block->dim = dim;
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        // The reads follow the file order: attention norm, attention, MLP norm, router matrix, the
        // experts, then the optional shared expert.
        if ((status = read_rms_norm(file, context, dim, false, eps, &block->attention_norm)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_NORM);
            break;
        }
        // No width is passed to the attention reader; block_matches checks the width it read
        // against dim after all parts are in.
        if ((status = read_attention(file, context, max_positions, num_heads, num_kv_heads, false, 0.0f, false,
                                     &block->attention)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_ATTENTION);
            break;
        }
        if ((status = read_rms_norm(file, context, dim, false, eps, &block->mlp_norm)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_NORM);
            break;
        }
        // The router joins the block only once its matrix is read, so the
        // block's destructor never sees a half-built router.
        moe_router_t *router = static_cast<moe_router_t *>(calloc(1, sizeof(moe_router_t)));
        if (router == nullptr) {
            status = out_of_memory();
            KR_TRACE(TAG_READ_ROUTER);
            break;
        }
        router->context = context;
        router->top_k = top_k;
        // The flag is stored whole; route looks only at its low byte.
        router->softmax_before_topk = softmax_before_topk;
        if ((status = layer_read_device_matrix(context, file, &router->matrix)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_MATRIX);
            free(router);
            KR_TRACE(TAG_READ_ROUTER);
            break;
        }
        block->router = router;
        // expert_count is set before the expert array exists; destroy_moe_block only walks the
        // array when it is non-null, and entries not yet read stay null from calloc.
        block->expert_count = expert_count;
        block->top_k = top_k;
        block->experts = static_cast<gated_mlp_t **>(calloc(static_cast<size_t>(expert_count), sizeof(gated_mlp_t *)));
        if (block->experts == nullptr) {
            status = out_of_memory();
            break;
        }
        // The loop stops at the first expert that fails to read.
        for (int32_t e = 0; e < expert_count && status == KR_STATUS_SUCCESS; e++) {
            if ((status = read_gated_mlp(file, context, ACTIVATION_SILU, &block->experts[e])) != KR_STATUS_SUCCESS) {
                KR_TRACE(TAG_READ_EXPERT);
            }
        }
        if (status != KR_STATUS_SUCCESS) break;
        // Any nonzero byte means the file holds one more gated MLP after the routed experts.
        if (shared_expert != 0 &&
            (status = read_gated_mlp(file, context, ACTIVATION_SILU, &block->shared_expert)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_EXPERT);
            break;
        }
        // Shapes are checked only once every part is read, so a mismatch is refused as a value
        // error rather than a read error.
        if (!block_matches(block)) status = layer_value_refused();
    } while (false);
    if (status != KR_STATUS_SUCCESS) {
        // On failure the partial block is destroyed and *out stays null.
        destroy_moe_block(block);
        return status;
    }
    *out = block;
    return KR_STATUS_SUCCESS;
}

kr_status_t moe_block_forward(moe_block_t *block, const rope_t *rope, kv_cache_t *cache, buffer_t *x, int32_t n,
                              int32_t position) {
    device_context_t *context = block->context;
    const int64_t count = static_cast<int64_t>(n) * block->dim;
    // Rejecting n * dim above INT32_MAX / 4 keeps every byte count and row offset in the block's
    // buffers within int32.
    if (n < 1 || count > INT32_MAX / 4) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "n");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    buffer_t *r = layer_scratch(context, count);
    if (r == nullptr) return no_buffer();
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        // R = attention_norm(x); x itself is kept for the residual add.
        if ((status = rms_norm_forward(block->attention_norm, n, x, r, 0, 0)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_NORM);
            break;
        }
        // The attention reads and writes R in place, using the rotary table and this layer's cache
        // from the given position.
        if ((status = attention_forward(block->attention, rope, cache, r, r, n, position)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_ATTENTION);
            break;
        }
        // R += x, the residual after attention, which feed_forward expects to find in R.
        elementwise_args_t add = {r, r, x, static_cast<int32_t>(count), 0, 0, 0};
        if ((status = layer_run_op(context, OP_ADD, &add)) != KR_STATUS_SUCCESS) break;
        // feed_forward writes the block's result back into x.
        status = feed_forward(block, x, r, n);
    } while (false);
    scratch_release(context, r);
    return status;
}

// Parts are destroyed in the reverse of their reading order, and a null part left by a failed read
// is passed on as it stands.
void destroy_moe_block(moe_block_t *block) {
    if (block == nullptr) return;
    destroy_gated_mlp(block->shared_expert);
    if (block->experts != nullptr) {
        for (int32_t e = block->expert_count - 1; e >= 0; e--) destroy_gated_mlp(block->experts[e]);
        free(block->experts);
    }
    if (block->router != nullptr) {
        // The router's matrix is destroyed through the block's context before the router record is
        // freed.
        destroy_weight_matrix(block->context, block->router->matrix);
        free(block->router);
    }
    destroy_rms_norm(block->mlp_norm);
    destroy_attention(block->attention);
    destroy_rms_norm(block->attention_norm);
    free(block);
}

// ---- Type-2 body -------------------------------------------------------------------

kr_status_t read_moe_network(FILE *file, device_context_t *context, int32_t hidden_size, int32_t layer_count,
                             int32_t context_length, int32_t num_heads, float norm_eps, float rope_base,
                             int32_t num_kv_heads, uint8_t context_caching, moe_network_t **out) {
    *out = nullptr;
    // layer_count of at least 1 guarantees that blocks[0] exists when the head length is taken
    // below.
    if (hidden_size < 1 || layer_count < 1 || context_length < 1) return layer_value_refused();
    moe_network_t *body = static_cast<moe_network_t *>(calloc(1, sizeof(moe_network_t)));
    if (body == nullptr) return out_of_memory();
    body->context = context;
    body->hidden_size = hidden_size;
    // Any nonzero byte is stored as 1.
    body->context_caching = context_caching ? 1 : 0;

    kr_status_t status = KR_STATUS_SUCCESS;
    int32_t expert_count = 0, top_k = 0;
    do {
        // The expert count and the top-k count come from the file, ahead of the embedding.
        if ((status = read_i32_field(file, &expert_count)) != KR_STATUS_SUCCESS ||
            (status = read_i32_field(file, &top_k)) != KR_STATUS_SUCCESS) {
            break;
        }
        if (expert_count < 1 || expert_count > MOE_MAX_EXPERTS || top_k < 1 || top_k > expert_count) {
            status = layer_value_refused();
            break;
        }
        // The embedding is read as a host matrix; the output matrix further on is read onto the
        // device.
        if ((status = read_host_matrix(context, file, &body->embedding)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_HOST_MATRIX);
            break;
        }
        body->blocks = static_cast<moe_block_t **>(calloc(static_cast<size_t>(layer_count), sizeof(moe_block_t *)));
        body->caches = static_cast<kv_cache_t **>(calloc(static_cast<size_t>(layer_count), sizeof(kv_cache_t *)));
        if (body->blocks == nullptr || body->caches == nullptr) {
            status = out_of_memory();
            break;
        }
        // layer_count is set only once both arrays exist, since destroy_moe_network walks them by
        // this count.
        body->layer_count = layer_count;
        for (int32_t i = 0; i < layer_count && status == KR_STATUS_SUCCESS; i++) {
            // Every layer is read with the flag 0 (fused top-k softmax) and without a shared
            // expert.
            status = read_moe_block(file, context, hidden_size, context_length, num_heads, num_kv_heads, norm_eps,
                                    expert_count, top_k, 0, 0, &body->blocks[i]);
            if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_READ_BLOCK);
        }
        if (status != KR_STATUS_SUCCESS) break;
        // Every layer shares one rotary table, so every layer must have the
        // head length of the first.
        const int32_t head_dim = body->blocks[0]->attention->head_dim;
        // Checking every layer here, before the table is built, lets one mismatch refuse the whole
        // body.
        for (int32_t i = 1; i < layer_count; i++) {
            if (body->blocks[i]->attention->head_dim != head_dim) status = layer_value_refused();
        }
        if (status != KR_STATUS_SUCCESS) break;
        if ((status = create_rope(context, context_length, head_dim, head_dim, 1, rope_base, &body->rope)) !=
            KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_CREATE_ROPE);
            break;
        }
        if ((status = fill_rope_table(body->rope, nullptr, 1.0f)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_FILL_ROPE);
            break;
        }
        for (int32_t i = 0; i < layer_count && status == KR_STATUS_SUCCESS; i++) {
            // The caches are created, not read: one per layer, sized by context_length and the
            // shared head length, with KV_CODES_U8 codes.
            status = create_kv_cache(context, context_length, num_kv_heads, head_dim, KV_CODES_U8, &body->caches[i]);
            if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_CREATE_CACHE);
        }
        if (status != KR_STATUS_SUCCESS) break;
        // The final norm and the output matrix follow the last block in the file.
        if ((status = read_rms_norm(file, context, hidden_size, false, norm_eps, &body->final_norm)) !=
            KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_NORM);
            break;
        }
        if ((status = layer_read_device_matrix(context, file, &body->output)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_MATRIX);
            break;
        }
        // A zeroed history of context_length token ids.
        body->token_history = static_cast<int32_t *>(calloc(static_cast<size_t>(context_length), sizeof(int32_t)));
        if (body->token_history == nullptr) status = out_of_memory();
    } while (false);
    if (status != KR_STATUS_SUCCESS) {
        destroy_moe_network(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// Teardown runs in the reverse of creation order, with blocks and caches from the last layer to
// the first.
void destroy_moe_network(moe_network_t *body) {
    if (body == nullptr) return;
    free(body->token_history);
    destroy_weight_matrix(body->context, body->output);
    destroy_rms_norm(body->final_norm);
    if (body->caches != nullptr) {
        for (int32_t i = body->layer_count - 1; i >= 0; i--) destroy_kv_cache(body->caches[i]);
        free(body->caches);
    }
    destroy_rope(body->rope);
    if (body->blocks != nullptr) {
        for (int32_t i = body->layer_count - 1; i >= 0; i--) destroy_moe_block(body->blocks[i]);
        free(body->blocks);
    }
    destroy_weight_matrix(body->context, body->embedding);
    free(body);
}
