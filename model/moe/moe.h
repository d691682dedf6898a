// Mixture-of-experts blocks and the mixture-of-experts decoder (network
// type 2).
//
// A block replaces the decoder block's MLP by a router and a set of gated
// experts: every token row goes through the `top_k` experts whose router
// logits are largest, and their outputs are added with the routing weights.
// Only the chosen experts run, one token row at a time, so the cost grows
// with tokens x top_k and not with the number of experts.
//
//   r = x + attention(attention_norm(x))
//   f = mlp_norm(r)
//   x' = r [+ shared(f)] + sum_j w_ij * expert_e(ij)(f)
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"
#include "model/attention.h"
#include "model/layers.h"

struct weight_matrix_t;
struct kv_cache_t;

// Largest expert count a model file may declare: bounds the expert array
// and every size derived from it.
#define MOE_MAX_EXPERTS 1024

struct moe_router_t {
    device_context_t *context;
    int32_t top_k;                // experts chosen per token, 1 .. expert count
    int32_t softmax_before_topk;  // low byte 0: top-k, then softmax over those k; else softmax over all, then top-k
    weight_matrix_t *matrix;      // device [expert_count][dim]: one router logit per expert
};

struct moe_block_t {
    device_context_t *context;
    int32_t dim;                   // hidden size
    rms_norm_t *attention_norm;
    attention_t *attention;        // no Q/K norms
    rms_norm_t *mlp_norm;
    moe_router_t *router;
    int32_t expert_count;          // E, 1 .. MOE_MAX_EXPERTS
    int32_t top_k;                 // the router's top_k
    gated_mlp_t **experts;         // [E], SiLU
    gated_mlp_t *shared_expert;    // applied to every token, or null
};

// Type 2 body.
struct moe_network_t {
    device_context_t *context;
    weight_matrix_t *embedding;  // host [rows >= vocabulary][hidden_size]
    int32_t hidden_size;
    int32_t layer_count;
    moe_block_t **blocks;        // [layer_count]
    rope_t *rope;                // interleaved pairs over the whole head
    rms_norm_t *final_norm;
    weight_matrix_t *output;     // device [rows >= vocabulary][hidden_size], never tied
    uint8_t context_caching;
    int32_t position;            // tokens held in the caches; where the next token goes
    int32_t cached_length;       // leading tokens of token_history the caches hold
    kv_cache_t **caches;         // [layer_count]
    int32_t *token_history;      // [context_length]
};

// Reads the type-2 body after the network header: expert count E (1 ..
// MOE_MAX_EXPERTS) and top-k (1 .. E), the embedding (host), the blocks, the
// final norm and the output matrix. Every router must have exactly E rows
// and dim columns (210, status 3).
kr_status_t read_moe_network(FILE *file, device_context_t *context, int32_t hidden_size, int32_t layer_count,
                             int32_t context_length, int32_t num_heads, float norm_eps, float rope_base,
                             int32_t num_kv_heads, uint8_t context_caching, moe_network_t **out);

// Reads one block: attention norm, attention (K, Q, V, O), MLP norm, router,
// E gated experts and, with `shared_expert`, one more gated MLP. Type 2
// passes softmax_before_topk 0 and no shared expert.
kr_status_t read_moe_block(FILE *file, device_context_t *context, int32_t dim, int32_t max_positions,
                           int32_t num_heads, int32_t num_kv_heads, float eps, int32_t expert_count, int32_t top_k,
                           int32_t softmax_before_topk, uint8_t shared_expert, moe_block_t **out);

// Runs the block in place on n rows of dim values of x (from byte 0) at
// positions position .. position + n - 1, appending to the cache. Experts
// are applied token by token and, within a token, in routing order, so the
// result does not depend on how the rows are batched.
kr_status_t moe_block_forward(moe_block_t *block, const rope_t *rope, kv_cache_t *cache, buffer_t *x, int32_t n,
                              int32_t position);

// Null is ignored.
void destroy_moe_block(moe_block_t *block);
void destroy_moe_network(moe_network_t *body);
