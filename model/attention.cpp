/*
 * Runs one transformer decoder block on a device: it loads an attention layer and its decoder
 * block from a file with shape checks, and computes their forwards with scratch buffers.
 * decoder_block_forward takes three residual-width scratch buffers, and block_steps then
 * normalizes x, attends and adds the residual, then normalizes, runs the gated MLP and adds back
 * into x. The attention is either one masked pass over the whole sequence with per-row key
 * windows, or a pass through the kv cache. The cached pass projects the tokens in chunks and
 * appends and attends each chunk in pieces bounded by kv_attention_max_step. The working buffers
 * are sized once for the largest chunk and piece and are released in the reverse of the order they
 * were taken.
 */
#include "model/attention.h"

#include <stdlib.h>

#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "model/kv_cache.h"
#include "model/weights.h"

// Returns a failure that the callee has already reported in full.
#define RETURN_ON_FAILURE(expr)                             \
    do {                                                    \
        kr_status_t status_ = (expr);                       \
        if (status_ != KR_STATUS_SUCCESS) return status_;   \
    } while (0)

namespace {

// Pushes ERROR_ARGUMENT_INVALID with the argument's name onto the error stack, so a caller can
// report and return in one statement.
kr_status_t argument_invalid(const char *name) {
    error_stack_push(&ERROR_ARGUMENT_INVALID, name);
    return KR_STATUS_INVALID_ARGUMENT;
}

// Working buffers of a forward over `rows` new tokens (H query heads, K
// key-value heads, head length D), all from the scratch cache. The cached
// path projects a chunk of tokens at once and appends and attends it in ring
// pieces; a chunk cut into several pieces stages each piece's rows in the
// piece buffers, because the cache ops read their rows from byte 0.
struct step_buffers_t {
    buffer_t *q;        // float [rows][H][D], queries token-major
    buffer_t *k;        // float [rows][K][D], new keys
    buffer_t *v;        // float [rows][K][D], new values
    buffer_t *qh;       // float [H][piece rows][D], queries head-major (cached path only)
    buffer_t *a;        // float [rows][H][D], attention output token-major
    buffer_t *piece_k;  // float [piece rows][K][D], or null when every chunk is one piece
    buffer_t *piece_v;  // float [piece rows][K][D], or null
    buffer_t *piece_a;  // float [piece rows][H][D], or null
};

// Lists the buffers in the reverse of the order acquire_step_buffers takes them, then resets every
// field to null.
void release_step_buffers(device_context_t *context, step_buffers_t *buffers) {
    buffer_t *all[] = {buffers->piece_a, buffers->piece_v, buffers->piece_k, buffers->a,
                       buffers->qh,      buffers->v,       buffers->k,       buffers->q};
    for (buffer_t *buffer : all) scratch_release(context, buffer);
    *buffers = step_buffers_t{};
}

// Takes the buffers for chunks of `rows` tokens, with qh for `head_rows`
// tokens when that is non-zero and the piece buffers for `piece_rows`
// tokens when that is non-zero. Status 1 after pushing 200 when one cannot
// be had.
kr_status_t acquire_step_buffers(const attention_t *attention, int64_t rows, int64_t head_rows, int64_t piece_rows,
                                 step_buffers_t *buffers) {
    device_context_t *context = attention->context;
    // Floats per token row: for H=32, K=8 and D=128, a query row holds 4096 floats and a key or
    // value row holds 1024.
    const int64_t query_floats = static_cast<int64_t>(attention->num_heads) * attention->head_dim;
    const int64_t kv_floats = static_cast<int64_t>(attention->num_kv_heads) * attention->head_dim;
    *buffers = step_buffers_t{};
    buffers->q = layer_scratch(context, rows * query_floats);
    buffers->k = layer_scratch(context, rows * kv_floats);
    buffers->v = layer_scratch(context, rows * kv_floats);
    buffers->a = layer_scratch(context, rows * query_floats);
    // Every buffer is requested even after one fails; the failures are gathered in `missing` and
    // everything held is released together.
    bool missing = buffers->q == nullptr || buffers->k == nullptr || buffers->v == nullptr || buffers->a == nullptr;
    if (head_rows > 0) {
        buffers->qh = layer_scratch(context, head_rows * query_floats);
        missing = missing || buffers->qh == nullptr;
    }
    if (piece_rows > 0) {
        buffers->piece_k = layer_scratch(context, piece_rows * kv_floats);
        buffers->piece_v = layer_scratch(context, piece_rows * kv_floats);
        buffers->piece_a = layer_scratch(context, piece_rows * query_floats);
        missing = missing || buffers->piece_k == nullptr || buffers->piece_v == nullptr || buffers->piece_a == nullptr;
    }
    if (missing) {
        release_step_buffers(context, buffers);
        return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    }
    return KR_STATUS_SUCCESS;
}

// Q, K and V of `rows` input rows (from `input_offset`), with the Q/K norms
// when the layer has them.
kr_status_t project_qkv(const attention_t *attention, buffer_t *input, int64_t input_offset, int32_t rows,
                        const step_buffers_t *buffers) {
    device_context_t *context = attention->context;
    const int64_t H = attention->num_heads, K = attention->num_kv_heads;
    // The output is written from offset 0 of the scratch buffers, while the input is read from
    // input_offset, so a chunk can start mid-buffer.
    RETURN_ON_FAILURE(layer_multiply(context, attention->wq, buffers->q, input, rows, 0, input_offset));
    RETURN_ON_FAILURE(layer_multiply(context, attention->wk, buffers->k, input, rows, 0, input_offset));
    // The norms treat each head as its own row of D floats: 4 tokens with H=32 give 128 norm rows.
    // The norms of q and k both depend only on q_norm being set.
    if (attention->q_norm != nullptr) {
        KR_RETURN_IF_ERROR(
            rms_norm_forward(attention->q_norm, static_cast<int32_t>(rows * H), buffers->q, buffers->q, 0, 0),
            "98942bb");
        KR_RETURN_IF_ERROR(
            rms_norm_forward(attention->k_norm, static_cast<int32_t>(rows * K), buffers->k, buffers->k, 0, 0),
            "98942bb");
    }
    RETURN_ON_FAILURE(layer_multiply(context, attention->wv, buffers->v, input, rows, 0, input_offset));
    return KR_STATUS_SUCCESS;
}

// Packs the offsets and byte count into the op's int32 fields, so each value must fit in int32, as
// the chunk sizing in attention_forward keeps them.
kr_status_t copy_bytes(device_context_t *context, buffer_t *output, int64_t output_offset, buffer_t *input,
                       int64_t input_offset, int64_t bytes) {
    unary_args_t copy = {output, input, static_cast<int32_t>(bytes), static_cast<int32_t>(output_offset),
                         static_cast<int32_t>(input_offset)};
    return layer_run_op(context, OP_COPY, &copy);
}

// Appends `rows` rotated keys and values (from byte 0 of `keys` and
// `values`) at `position` and attends the head-major queries in qh over
// the cache into `out` (token-major). rows <= kv_attention_max_step, so no
// new row overwrites a slot an earlier query of the piece still reads.
kr_status_t append_and_attend(const attention_t *attention, kv_cache_t *cache, buffer_t *keys, buffer_t *values,
                              buffer_t *qh, buffer_t *out, int32_t rows, int32_t position) {
    device_context_t *context = attention->context;
    const int32_t H = attention->num_heads, K = attention->num_kv_heads, D = attention->head_dim;
    // The cache's element kind chooses between the 16-bit and 8-bit code ops, for the appends and
    // for the attention alike.
    const bool wide = cache->element_kind == KV_CODES_U16;
    const uint32_t append_op = wide ? OP_KV_APPEND_U16 : OP_KV_APPEND_U8;
    // Keys are stored as codes with per-row slopes and intercepts, in a ring of cache->capacity
    // slots, starting at `position`.
    kv_append_args_t new_keys = {cache->key_codes, cache->key_slopes, cache->key_intercepts, keys, K,
                                 rows,             D,                 position,              cache->capacity};
    KR_RETURN_IF_ERROR(layer_run_op(context, append_op, &new_keys), "baa3c5d");
    kv_append_args_t new_values = {cache->value_codes, cache->value_slopes, cache->value_intercepts, values, K,
                                   rows,               D,                   position,                cache->capacity};
    KR_RETURN_IF_ERROR(layer_run_op(context, append_op, &new_values), "baa3c5d");
    // The attention runs after both appends, because it reads the cache including the rows of this
    // piece just appended.
    kv_attention_args_t attend = {out,
                                  qh,
                                  cache->key_codes,
                                  cache->key_intercepts,
                                  cache->key_slopes,
                                  cache->value_codes,
                                  cache->value_intercepts,
                                  cache->value_slopes,
                                  rows,
                                  cache->capacity,
                                  position,
                                  H,
                                  K,
                                  D};
    return layer_run_op(context, wide ? OP_ATTENTION_KV_U16 : OP_ATTENTION_KV_U8, &attend);
}

// The longest run of new tokens from `position` that one append-then-attend
// step may take, at most `rows`.
int32_t piece_length(int32_t rows, int32_t position, int32_t capacity) {
    // For example, with 12 rows left and a ring step of 5, the piece takes 5 rows; with a step of
    // 20 it takes all 12.
    const int32_t ring = kv_attention_max_step(position, capacity);
    return ring < rows ? ring : rows;
}

// One chunk of `rows` tokens at `position`: input rows from `input_offset`,
// output rows from `output_offset`. Every input row of the chunk is read
// before any output row is written, so the two may be the same range.
kr_status_t cached_chunk(attention_t *attention, rope_t *rope, kv_cache_t *cache, buffer_t *output,
                         int64_t output_offset, buffer_t *input, int64_t input_offset, int32_t rows, int32_t position,
                         const step_buffers_t *buffers) {
    device_context_t *context = attention->context;
    const int32_t H = attention->num_heads, D = attention->head_dim;
    // Row sizes in bytes at 4 bytes per float: H=32 and D=128 give 16384 bytes per query row.
    const int64_t query_row_bytes = static_cast<int64_t>(H) * D * 4;
    const int64_t kv_row_bytes = static_cast<int64_t>(attention->num_kv_heads) * D * 4;

    // Clears the attention output for the chunk's rows before any piece writes into it.
    fill_args_t zero = {buffers->a, static_cast<int32_t>(rows * query_row_bytes), 0};
    RETURN_ON_FAILURE(layer_run_op(context, OP_ZERO, &zero));
    // All of the chunk's input rows are read here, before the output projection at the end writes,
    // which is what allows output and input to overlap.
    RETURN_ON_FAILURE(project_qkv(attention, input, input_offset, rows, buffers));
    // q and k are rotated as one batch of `rows` tokens whose first token sits at `position`.
    KR_RETURN_IF_ERROR(apply_rope(rope, buffers->q, 1, rows, H, position), "e896a30");
    KR_RETURN_IF_ERROR(apply_rope(rope, buffers->k, 1, rows, attention->num_kv_heads, position), "e896a30");

    // Each piece starts at position + first, and `length` is recomputed there, because the ring's
    // room depends on where the piece lands.
    for (int32_t first = 0; first < rows;) {
        const int32_t length = piece_length(rows - first, position + first, cache->capacity);
        // The piece's queries, head-major, for the cache op.
        swap_axes_args_t reorder = {buffers->qh, buffers->q, 1, H, length, D * 4, 0,
                                    static_cast<int32_t>(first * query_row_bytes)};
        RETURN_ON_FAILURE(layer_run_op(context, OP_SWAP_AXES, &reorder));
        // A piece covering the whole chunk starts at byte 0 of k, v and a already, so it needs no
        // staging.
        if (length == rows) {
            RETURN_ON_FAILURE(
                append_and_attend(attention, cache, buffers->k, buffers->v, buffers->qh, buffers->a, length, position));
        } else {
            // The piece's keys and values are copied to byte 0 of the piece buffers, since the
            // cache ops read from byte 0.
            RETURN_ON_FAILURE(copy_bytes(context, buffers->piece_k, 0, buffers->k, first * kv_row_bytes,
                                         length * kv_row_bytes));
            RETURN_ON_FAILURE(copy_bytes(context, buffers->piece_v, 0, buffers->v, first * kv_row_bytes,
                                         length * kv_row_bytes));
            RETURN_ON_FAILURE(append_and_attend(attention, cache, buffers->piece_k, buffers->piece_v, buffers->qh,
                                                buffers->piece_a, length, position + first));
            // Puts the piece's attention rows back at their place in the chunk's output.
            RETURN_ON_FAILURE(copy_bytes(context, buffers->a, first * query_row_bytes, buffers->piece_a, 0,
                                         length * query_row_bytes));
        }
        first += length;
    }
    // The output projection reads every attention row of the chunk and writes the chunk's rows at
    // output_offset.
    RETURN_ON_FAILURE(layer_multiply(context, attention->wo, output, buffers->a, rows, output_offset, 0));
    return KR_STATUS_SUCCESS;
}

// Nulls both pointers, so the layer no longer refers to the destroyed norms.
void destroy_norm_pair(rms_norm_t **first, rms_norm_t **second) {
    destroy_rms_norm(*first);
    destroy_rms_norm(*second);
    *first = nullptr;
    *second = nullptr;
}

}  // namespace

// ---- Attention layer -------------------------------------------------------------

void destroy_attention(attention_t *attention) {
    // Accepts null. The parts are destroyed in the reverse of the order read_attention reads them.
    if (attention == nullptr) return;
    device_context_t *context = attention->context;
    destroy_weight_matrix(context, attention->wo);
    destroy_weight_matrix(context, attention->wv);
    destroy_norm_pair(&attention->q_norm, &attention->k_norm);
    destroy_weight_matrix(context, attention->wq);
    destroy_weight_matrix(context, attention->wk);
    free(attention);
}

// Reads, in file order: wk, wq, then k_norm and q_norm when qk_norm is set, then wv and wo. On any
// failure, everything read so far is destroyed and *out stays null.
kr_status_t read_attention(FILE *file, device_context_t *context, int32_t max_positions, int32_t num_heads,
                           int32_t num_kv_heads, bool qk_norm, float eps, bool unit_offset, attention_t **out) {
    *out = nullptr;
    // The query heads must divide evenly among the key-value heads: H=32 and K=8 give 4 query
    // heads per key-value head.
    if (num_heads < 1 || num_kv_heads < 1 || num_heads % num_kv_heads != 0) return layer_value_refused();
    // calloc leaves every part null, so destroy_attention can run after a partial read.
    attention_t *attention = static_cast<attention_t *>(calloc(1, sizeof(attention_t)));
    if (attention == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    attention->context = context;
    attention->max_positions = max_positions;
    attention->num_heads = num_heads;
    attention->num_kv_heads = num_kv_heads;

    kr_status_t status = layer_read_device_matrix(context, file, &attention->wk);
    if (status == KR_STATUS_SUCCESS) status = layer_read_device_matrix(context, file, &attention->wq);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("a7d897f");
        destroy_attention(attention);
        return status;
    }
    // The head length comes from the queries; it must split them evenly into
    // heads of an even length (rotary pairs never straddle two heads).
    const uint32_t query_rows = attention->wq->rows;
    // For example, 4096 query rows and 32 heads give D=128 and are accepted, while 96 rows and 32
    // heads give D=3, which is odd and refused.
    const uint32_t head_dim = query_rows / static_cast<uint32_t>(num_heads);
    if (query_rows % static_cast<uint32_t>(num_heads) != 0 || head_dim < 2 || head_dim % 2 != 0) {
        destroy_attention(attention);
        return layer_value_refused();
    }
    attention->head_dim = static_cast<int32_t>(head_dim);
    if (qk_norm) {
        // Both norms work over one head's D floats, and the key norm comes first in the file.
        status = read_rms_norm(file, context, attention->head_dim, unit_offset, eps, &attention->k_norm);
        if (status == KR_STATUS_SUCCESS) {
            status = read_rms_norm(file, context, attention->head_dim, unit_offset, eps, &attention->q_norm);
        }
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE("60bc497");
            destroy_attention(attention);
            return status;
        }
    }
    status = layer_read_device_matrix(context, file, &attention->wv);
    if (status == KR_STATUS_SUCCESS) status = layer_read_device_matrix(context, file, &attention->wo);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("a7d897f");
        destroy_attention(attention);
        return status;
    }
    // Every working buffer of the forwards is sized from these shapes.
    const uint64_t dim = attention->wq->cols;
    const uint64_t kv_rows = static_cast<uint64_t>(num_kv_heads) * head_dim;
    const weight_matrix_t *wk = attention->wk, *wv = attention->wv, *wo = attention->wo;
    if (wk->cols != dim || wv->cols != dim || wk->rows != kv_rows || wv->rows != kv_rows || wo->cols != query_rows ||
        wo->rows != dim) {
        destroy_attention(attention);
        return layer_value_refused();
    }
    *out = attention;
    return KR_STATUS_SUCCESS;
}

kr_status_t attention_forward(attention_t *attention, rope_t *rope, kv_cache_t *cache, buffer_t *output,
                              buffer_t *input, int32_t n, int32_t position) {
    // A negative n or position is reported under the name "n".
    if (n < 0 || position < 0) return argument_invalid("n");
    if (n == 0) return KR_STATUS_SUCCESS;
    // The rope and the cache must have the layer's head length, and the cache its number of
    // key-value heads.
    if (rope->head_dim != attention->head_dim || cache->head_dim != attention->head_dim ||
        cache->num_kv_heads != attention->num_kv_heads) {
        return argument_invalid("cache");
    }
    // The end position is computed in 64 bits: a position of INT32_MAX - 1 with n=4 is refused
    // instead of wrapping.
    const int64_t end = static_cast<int64_t>(position) + n;
    if (end > INT32_MAX) return argument_invalid("position");
    // The cache is grown to hold `end` positions before anything is appended.
    KR_RETURN_IF_ERROR(grow_kv_cache(cache, static_cast<int32_t>(end)), "dc1d4eb");

    // The tokens are projected in chunks whose working buffers stay within
    // INT32_MAX bytes; a chunk reaching into a ring that has wrapped (or
    // wraps within it) is appended and attended in pieces, so that no new
    // row overwrites a slot an earlier query of the same piece still reads.
    const int64_t row_floats = static_cast<int64_t>(attention->num_heads) * attention->head_dim;
    // The number of rows of row_floats that fit in one scratch buffer; below 1, not even one
    // token's queries fit.
    const int32_t scratch_rows = layer_rows_per_scratch(row_floats);
    if (scratch_rows < 1) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    const int32_t chunk_rows = n < scratch_rows ? n : scratch_rows;
    int32_t head_rows = 0, piece_rows = 0;
    // Replays the chunk and piece split that cached_chunk will make, without running anything. It
    // sizes qh for the longest piece, and the piece buffers for the longest piece of any chunk
    // that splits; piece_rows stays 0 when no chunk splits, so those buffers are not taken. For
    // example, 10 rows with a ring step of 4 split into 4, 4 and 2, which gives head_rows 4 and
    // piece_rows 4.
    for (int32_t done = 0; done < n; done += chunk_rows) {
        const int32_t rows = n - done < chunk_rows ? n - done : chunk_rows;
        for (int32_t first = 0; first < rows;) {
            const int32_t length = piece_length(rows - first, position + done + first, cache->capacity);
            if (length > head_rows) head_rows = length;
            if (length < rows && length > piece_rows) piece_rows = length;
            first += length;
        }
    }
    step_buffers_t buffers;
    // One set of buffers, sized for a full chunk, serves every chunk, including a shorter last
    // one.
    RETURN_ON_FAILURE(acquire_step_buffers(attention, chunk_rows, head_rows, piece_rows, &buffers));

    const int64_t output_row_bytes = static_cast<int64_t>(attention->wo->rows) * 4;
    const int64_t input_row_bytes = static_cast<int64_t>(attention->wq->cols) * 4;
    kr_status_t status = KR_STATUS_SUCCESS;
    // The chunks advance their byte offsets by their row sizes, and the loop stops at the first
    // failure; the buffers are released either way.
    for (int32_t done = 0; status == KR_STATUS_SUCCESS && done < n; done += chunk_rows) {
        const int32_t rows = n - done < chunk_rows ? n - done : chunk_rows;
        status = cached_chunk(attention, rope, cache, output, done * output_row_bytes, input, done * input_row_bytes,
                              rows, position + done, &buffers);
    }
    release_step_buffers(attention->context, &buffers);
    return status;
}

kr_status_t attention_forward_masked(attention_t *attention, rope_t *rope, buffer_t *output,
                                     buffer_t *input, buffer_t *ranges, int32_t batch, int32_t seq_len) {
    // A zero batch or zero length does nothing, and a row count past INT32_MAX is refused before
    // any buffer is taken.
    if (batch < 0 || seq_len < 0) return argument_invalid("batch");
    const int64_t rows = static_cast<int64_t>(batch) * seq_len;
    if (rows == 0) return KR_STATUS_SUCCESS;
    if (rows > INT32_MAX) return argument_invalid("batch");
    // Only the rope is checked, since this path uses no cache.
    if (rope->head_dim != attention->head_dim) return argument_invalid("rope");
    device_context_t *context = attention->context;
    const int32_t H = attention->num_heads, K = attention->num_kv_heads, D = attention->head_dim;

    // Every row of a sequence may see every other, so the step is not split.
    step_buffers_t buffers;
    // All rows are held at once; qh and the piece buffers are not taken.
    RETURN_ON_FAILURE(acquire_step_buffers(attention, rows, 0, 0, &buffers));
    kr_status_t status = project_qkv(attention, input, 0, static_cast<int32_t>(rows), &buffers);
    if (status == KR_STATUS_SUCCESS) {
        // Every sequence of the batch is rotated from position 0.
        status = apply_rope(rope, buffers.q, batch, seq_len, H, 0);
        if (status == KR_STATUS_SUCCESS) status = apply_rope(rope, buffers.k, batch, seq_len, K, 0);
        if (status != KR_STATUS_SUCCESS) KR_TRACE("e896a30");
    }
    if (status == KR_STATUS_SUCCESS) {
        // Each row attends only to the key range that `ranges` gives it.
        attention_masked_args_t attend = {buffers.a, buffers.q, buffers.k, buffers.v, ranges, batch, seq_len,
                                          seq_len,   H,         K,         D,         0};
        status = layer_run_op(context, OP_ATTENTION_MASKED, &attend);
    }
    if (status == KR_STATUS_SUCCESS) {
        status = layer_multiply(context, attention->wo, output, buffers.a, static_cast<int32_t>(rows), 0, 0);
    }
    release_step_buffers(context, &buffers);
    return status;
}

// ---- Decoder block -------------------------------------------------------------

void destroy_decoder_block(decoder_block_t *block) {
    // Accepts null, and destroys the parts in the reverse of the order they are read.
    if (block == nullptr) return;
    destroy_rms_norm(block->post_mlp_norm);
    destroy_gated_mlp(block->mlp);
    destroy_rms_norm(block->mlp_norm);
    destroy_rms_norm(block->post_attention_norm);
    destroy_attention(block->attention);
    destroy_rms_norm(block->attention_norm);
    free(block);
}

// Reads, in file order: attention_norm, the attention, post_attention_norm when sandwich is set,
// mlp_norm, the gated MLP, then post_mlp_norm when sandwich is set. `sandwich` also sets the unit
// offset of the other norms, and the post norms always use it.
kr_status_t read_decoder_block(FILE *file, device_context_t *context, int32_t dim, int32_t max_positions,
                               int32_t window, int32_t num_heads, float eps, int32_t num_kv_heads, bool qk_norm,
                               bool sandwich, bool bidirectional, int32_t activation, decoder_block_t **out) {
    *out = nullptr;
    // A window of 0 is allowed; the checks on the heads are left to read_attention.
    if (dim < 1 || window < 0) return layer_value_refused();
    decoder_block_t *block = static_cast<decoder_block_t *>(calloc(1, sizeof(decoder_block_t)));
    if (block == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    block->context = context;
    block->dim = dim;
    block->window = window;
    block->bidirectional = bidirectional ? 1 : 0;

    // `tag` names the step that was read last, so the trace on failure points to it.
    const char *tag = "60bc497";
    kr_status_t status = read_rms_norm(file, context, dim, sandwich, eps, &block->attention_norm);
    if (status == KR_STATUS_SUCCESS) {
        tag = "f516dbb";
        status = read_attention(file, context, max_positions, num_heads, num_kv_heads, qk_norm, eps, sandwich,
                                &block->attention);
    }
    if (status == KR_STATUS_SUCCESS && sandwich) {
        tag = "60bc497";
        status = read_rms_norm(file, context, dim, true, eps, &block->post_attention_norm);
    }
    if (status == KR_STATUS_SUCCESS) {
        tag = "60bc497";
        status = read_rms_norm(file, context, dim, sandwich, eps, &block->mlp_norm);
    }
    if (status == KR_STATUS_SUCCESS) {
        tag = "5e8a297";
        status = read_gated_mlp(file, context, activation, &block->mlp);
    }
    if (status == KR_STATUS_SUCCESS && sandwich) {
        tag = "60bc497";
        status = read_rms_norm(file, context, dim, true, eps, &block->post_mlp_norm);
    }
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(tag);
        destroy_decoder_block(block);
        return status;
    }
    // The attention and the MLP read and write rows of the block width.
    if (block->attention->wq->cols != static_cast<uint32_t>(dim) || block->mlp->gate->cols != static_cast<uint32_t>(dim)) {
        destroy_decoder_block(block);
        return layer_value_refused();
    }
    *out = block;
    return KR_STATUS_SUCCESS;
}

namespace {

// The inclusive key range {max(0, i - window), min(i + window, n - 1)} of
// every row i, in a scratch buffer of n int32 pairs.
kr_status_t fill_ranges(device_context_t *context, int32_t window, int32_t n, buffer_t **out) {
    *out = layer_scratch(context, static_cast<int64_t>(n) * 2);
    if (*out == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    // The buffer is mapped for the host to write, and is released again when the map fails.
    int32_t *pairs = static_cast<int32_t *>(memory_ops.buffer_map[context->backend_kind](context->backend, *out, false));
    if (pairs == nullptr) {
        scratch_release(context, *out);
        *out = nullptr;
        return layer_allocation_failed(&ERROR_HOST_OBJECT_ALLOC);
    }
    for (int64_t i = 0; i < n; i++) {
        // Computed in 64 bits so that i + window cannot overflow. With window 2 and n 5, row 0
        // gets {0, 2}, row 2 gets {0, 4} and row 4 gets {2, 4}.
        const int64_t first = i - window, last = i + window;
        pairs[2 * i] = static_cast<int32_t>(first > 0 ? first : 0);
        pairs[2 * i + 1] = static_cast<int32_t>(last < n ? last : n - 1);
    }
    // Unmaps the buffer as dirty, so the written pairs reach the device.
    unmap_buffer_dirty(context->backend_kind, context->backend, *out);
    return KR_STATUS_SUCCESS;
}

// The block's steps after the three residual-width buffers are held.
kr_status_t block_steps(decoder_block_t *block, rope_t *rope, kv_cache_t *cache, buffer_t *x, int32_t n,
                        int32_t position, buffer_t *r, buffer_t *m, buffer_t *f) {
    device_context_t *context = block->context;
    // Element count of one residual-width buffer: n rows of dim floats.
    const int32_t count = n * block->dim;

    // The attention input is the normalized x, in r; x itself stays untouched until the final add.
    KR_RETURN_IF_ERROR(rms_norm_forward(block->attention_norm, n, x, r, 0, 0), "98942bb");
    if (block->bidirectional) {
        buffer_t *ranges = nullptr;
        RETURN_ON_FAILURE(fill_ranges(context, block->window, n, &ranges));
        // The attention runs in place on r, as one sequence of n rows; this works because the
        // input rows are all read before the output is written.
        kr_status_t status = attention_forward_masked(block->attention, rope, r, r, ranges, 1, n);
        // The ranges are released before the status is checked, so they are freed on failure as
        // well.
        scratch_release(context, ranges);
        KR_RETURN_IF_ERROR(status, "e78e0c5");
    } else {
        KR_RETURN_IF_ERROR(attention_forward(block->attention, rope, cache, r, r, n, position), "5509b4e");
    }
    if (block->post_attention_norm != nullptr) {
        KR_RETURN_IF_ERROR(rms_norm_forward(block->post_attention_norm, n, r, r, 0, 0), "98942bb");
    }
    // r becomes the attention output plus x.
    elementwise_args_t residual = {r, r, x, count, 0, 0, 0};
    RETURN_ON_FAILURE(layer_run_op(context, OP_ADD, &residual));

    // The MLP reads the normalized r from m and writes f, leaving r intact for the second
    // residual.
    KR_RETURN_IF_ERROR(rms_norm_forward(block->mlp_norm, n, r, m, 0, 0), "98942bb");
    KR_RETURN_IF_ERROR(gated_mlp_forward(block->mlp, n, m, f, 0), "3004878");
    if (block->post_mlp_norm != nullptr) {
        KR_RETURN_IF_ERROR(rms_norm_forward(block->post_mlp_norm, n, f, f, 0, 0), "98942bb");
    }
    // x becomes r plus the MLP output, so the block's result replaces its input in x.
    elementwise_args_t update = {x, r, f, count, 0, 0, 0};
    RETURN_ON_FAILURE(layer_run_op(context, OP_ADD, &update));
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t decoder_block_forward(decoder_block_t *block, rope_t *rope, kv_cache_t *cache, buffer_t *x,
                                  int32_t n, int32_t position) {
    if (n < 0) return argument_invalid("n");
    if (n == 0) return KR_STATUS_SUCCESS;
    // Only the cached path needs a cache; a bidirectional block ignores `cache` and `position`.
    if (!block->bidirectional && cache == nullptr) return argument_invalid("cache");
    device_context_t *context = block->context;
    const int64_t floats = static_cast<int64_t>(n) * block->dim;
    // Each buffer is requested only after the one before it succeeded; the ones not taken stay
    // null. All three are released after the steps, in reverse order.
    buffer_t *r = layer_scratch(context, floats);
    buffer_t *m = r != nullptr ? layer_scratch(context, floats) : nullptr;
    buffer_t *f = m != nullptr ? layer_scratch(context, floats) : nullptr;
    kr_status_t status = f != nullptr ? block_steps(block, rope, cache, x, n, position, r, m, f)
                                      : layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    scratch_release(context, f);
    scratch_release(context, m);
    scratch_release(context, r);
    return status;
}
