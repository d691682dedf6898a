// The network section: its header, the body readers of the text types, the
// shape check that runs once the weights are read, and the destructors.
//
// Section layout (little-endian, one field per read):
//   int32 type, int32 name length L, L name bytes, int32 hidden size,
//   int32 layer count, float32 norm epsilon, int32 context length,
//   int32 heads, int32 kv heads, float32 rope base,
//   then the type's body (see each reader below).
//
// Every body reader reads all its matrices first, then checks the whole
// network against the header and the vocabulary (check_* below), and only
// then builds what derives from the shapes: rotary tables, key-value caches
// and the token history. A file that breaks any shape is refused with 210
// and status 3 before any forward could index past a buffer.
#include "model/network.h"

#include <math.h>
#include <stdlib.h>

#include "core/error_stack.h"
#include "core/platform_files.h"
#include "model/attention.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "model/ocr/ocr_network.h"
#include "model/shape_checks.h"
#include "model/vision/vision_language.h"
#include "model/weights.h"

// Layer counts above this are refused: no real network comes near it, and
// the count sizes the block and cache arrays.
#define NETWORK_MAX_LAYERS 65536

// Location tags of the reader's steps.
#define TAG_BODY_DECODER "1291772"
#define TAG_BODY_WINDOWED "2d340f1"
#define TAG_BODY_MOE "7bc6d20"
#define TAG_BODY_PARALLEL "d0ca9db"
#define TAG_BODY_LOCAL_GLOBAL "dd950f4"
#define TAG_BODY_EMBEDDING "3091f8c"
#define TAG_BODY_OCR "d24f865"
#define TAG_BODY_VISION_LANGUAGE "0f1c72b"
#define TAG_READ_HOST_MATRIX "bf3018f"
#define TAG_READ_BLOCK "e15fe87"
#define TAG_CREATE_ROPE "3cbb751"
#define TAG_FILL_ROPE "2f4fb2d"
#define TAG_CREATE_CACHE "3e10efb"
#define TAG_READ_NORM "60bc497"
#define TAG_READ_MATRIX "a7d897f"
#define TAG_READ_LAYER_NORM "9a85272"
#define TAG_READ_ATTENTION "f516dbb"
#define TAG_READ_MLP "25cab1d"
#define TAG_READ_PARALLEL_BLOCK "47d14aa"

// Pushes 210 (a value of the file out of range) and gives status 3.
static kr_status_t refuse_value(void) {
    error_stack_push(&MODEL_ERROR_OUT_OF_RANGE);
    return KR_STATUS_INVALID_ARGUMENT;
}

static kr_status_t out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

// NaN and infinities fail both.
static bool is_non_negative_finite(float value) { return value >= 0.0f && isfinite(value); }
static bool is_positive_finite(float value) { return value > 0.0f && isfinite(value); }

// The ten header fields.
struct network_header_t {
    int32_t type;
    int32_t hidden_size;
    int32_t layer_count;
    float eps;
    int32_t context_length;
    int32_t heads;
    int32_t kv_heads;
    float rope_base;
};

// What a body reader needs besides the file.
struct body_args_t {
    device_context_t *context;
    const network_header_t *header;
    int32_t vocab_size;
    bool context_caching;
};

// ---- Per-type parameters of the decoder family -------------------------------------

// Each choice takes one factor per rotary pair from the start of its table.
enum rope_factor_choice : int32_t {
    ROPE_FACTORS_NONE = 0,
    ROPE_FACTORS_BY_HEADS = 1,  // rope_factors_32 for exactly 32 heads, else rope_factors_64
    ROPE_FACTORS_48 = 2,        // rope_factors_48
};

struct decoder_parameters_t {
    uint8_t interleaved;     // 1: pairs (2i, 2i+1); 0: split halves
    int32_t factor_choice;   // rope_factor_choice
    float magnitude;         // scales the rotary cosines and sines
    bool scale_by_sqrt_hidden;
    int32_t activation;      // activation_kind of the MLP
    bool tied_output;        // the output matrix re-reads the embedding's bytes
    int32_t element_kind;    // kv_element_kind of the caches
};

static bool decoder_parameters(int32_t type, decoder_parameters_t *out) {
    switch (type) {
        case NETWORK_DECODER:
        case NETWORK_DECODER_ALT:
            *out = {1, ROPE_FACTORS_NONE, 1.0f, false, ACTIVATION_SILU, false, KV_CODES_U8};
            return true;
        case NETWORK_DECODER_TIED_GELU:
            *out = {0, ROPE_FACTORS_NONE, 1.0f, true, ACTIVATION_GELU_ERF, true, KV_CODES_U8};
            return true;
        case NETWORK_DECODER_HALF_ROPE:
            *out = {0, ROPE_FACTORS_NONE, 1.0f, false, ACTIVATION_SILU, false, KV_CODES_U8};
            return true;
        case NETWORK_DECODER_ROPE_SCALED:
            *out = {0, ROPE_FACTORS_48, 1.1902381f, false, ACTIVATION_SILU, false, KV_CODES_U8};
            return true;
        case NETWORK_DECODER_ROPE_FACTORS:
            *out = {1, ROPE_FACTORS_BY_HEADS, 1.0f, false, ACTIVATION_SILU, false, KV_CODES_U8};
            return true;
        case NETWORK_DECODER_KV16:
            *out = {0, ROPE_FACTORS_NONE, 1.0f, false, ACTIVATION_SILU, true, KV_CODES_U16};
            return true;
        default:
            return false;
    }
}

// The factor table of a type for a network of `heads` query heads whose
// heads have `pairs` rotary pairs; its first `pairs` entries are used. Null
// (210) when the table is shorter than the pairs: the rotation would read
// past its end.
static const float *rope_factors_for(int32_t choice, int32_t heads, int32_t pairs) {
    const float *table = rope_factors_48;
    int32_t length = 48;
    if (choice == ROPE_FACTORS_BY_HEADS) {
        table = heads == 32 ? rope_factors_32 : rope_factors_64;
        length = heads == 32 ? 32 : 64;
    }
    return pairs <= length ? table : nullptr;
}

// ---- Shape checks ---------------------------------------------------------------------

// A head length the rotary tables and caches accept: even, at least 2.
static bool head_dim_valid(int32_t head_dim) { return head_dim >= 2 && head_dim % 2 == 0; }

static bool decoder_block_matches(const decoder_block_t *block, int32_t hidden, int32_t heads, int32_t kv_heads,
                                  int32_t head_dim) {
    if (block == nullptr || block->dim != hidden || block->attention_norm == nullptr || block->mlp_norm == nullptr ||
        block->mlp == nullptr) {
        return false;
    }
    return attention_matches(block->attention, hidden, heads, kv_heads, head_dim) &&
           block->attention_norm->dim == hidden && block->mlp_norm->dim == hidden &&
           norm_is(block->post_attention_norm, hidden) && norm_is(block->post_mlp_norm, hidden) &&
           gated_mlp_matches(block->mlp, hidden);
}

static bool parallel_block_matches(const parallel_block_t *block, int32_t hidden, int32_t heads, int32_t head_dim) {
    if (block == nullptr || block->norm == nullptr || block->norm->dim != hidden || block->mlp == nullptr ||
        block->mlp->up == nullptr || block->mlp->down == nullptr) {
        return false;
    }
    const int64_t intermediate = block->mlp->up->rows;
    return attention_matches(block->attention, hidden, heads, heads, head_dim) && row_fits(intermediate) &&
           matrix_is(block->mlp->up, intermediate, hidden) && matrix_is(block->mlp->down, hidden, intermediate);
}

// Embedding and output: `hidden` columns, at least `vocab_size` rows (rows
// past the vocabulary are padding and never reach the logits).
static bool embedding_matches(const weight_matrix_t *embedding, int32_t hidden, int32_t vocab_size) {
    return row_fits(hidden) && embedding != nullptr && embedding->cols == static_cast<uint32_t>(hidden) &&
           embedding->rows >= static_cast<uint32_t>(vocab_size) && embedding->fetch_row != nullptr;
}

static bool vocabulary_matrices_match(const weight_matrix_t *embedding, const weight_matrix_t *output,
                                      int32_t hidden, int32_t vocab_size) {
    return embedding_matches(embedding, hidden, vocab_size) && output != nullptr && row_fits(output->rows) &&
           output->cols == static_cast<uint32_t>(hidden) && output->rows >= static_cast<uint32_t>(vocab_size) &&
           output->multiply != nullptr;
}

// ---- Small helpers of the readers ------------------------------------------------------

static kr_status_t read_int_in_range(FILE *file, int32_t low, int32_t high, int32_t *value) {
    kr_status_t status = read_i32_field(file, value);
    if (status != KR_STATUS_SUCCESS) return status;
    return *value >= low && *value <= high ? KR_STATUS_SUCCESS : refuse_value();
}

// Notes the embedding's file position so that a tied output can re-read it.
static kr_status_t tell_position(FILE *file, int64_t *position) {
    *position = platform_file_tell(file);
    if (*position < 0) {
        error_stack_push(&MODEL_ERROR_SEEK_FILE);
        return KR_STATUS_IO_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

// Reads the output matrix from the embedding's bytes (the embedding's tag
// must be one the device reader accepts) and leaves the file where it was.
static kr_status_t read_tied_output(device_context_t *context, FILE *file, int64_t embedding_position,
                                    weight_matrix_t **output) {
    int64_t end = 0;
    kr_status_t status = tell_position(file, &end);
    if (status != KR_STATUS_SUCCESS) return status;
    if (!platform_file_seek(file, embedding_position, SEEK_SET)) {
        error_stack_push(&MODEL_ERROR_SEEK_FILE);
        return KR_STATUS_IO_ERROR;
    }
    status = read_weight_matrix(context, file, output);
    if (status != KR_STATUS_SUCCESS) return status;
    if (!platform_file_seek(file, end, SEEK_SET)) {
        error_stack_push(&MODEL_ERROR_SEEK_FILE);
        return KR_STATUS_IO_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

template <typename T>
static T **calloc_pointers(int32_t count) {
    return static_cast<T **>(calloc(static_cast<size_t>(count), sizeof(T *)));
}

static kr_status_t create_filled_rope(device_context_t *context, int32_t max_positions, int32_t head_dim,
                                      int32_t rotary_dims, uint8_t interleaved, float base, const float *factors,
                                      float magnitude, rope_t **rope) {
    KR_RETURN_IF_ERROR(create_rope(context, max_positions, head_dim, rotary_dims, interleaved, base, rope),
                       TAG_CREATE_ROPE);
    KR_RETURN_IF_ERROR(fill_rope_table(*rope, factors, magnitude), TAG_FILL_ROPE);
    return KR_STATUS_SUCCESS;
}

// One cache per layer: `max_positions[i]` positions (a window, or the context
// length).
static kr_status_t create_caches(device_context_t *context, int32_t count, const int32_t *max_positions,
                                 int32_t kv_heads, int32_t head_dim, int32_t element_kind, kv_cache_t **caches) {
    for (int32_t i = 0; i < count; i++) {
        KR_RETURN_IF_ERROR(create_kv_cache(context, max_positions[i], kv_heads, head_dim, element_kind, &caches[i]),
                           TAG_CREATE_CACHE);
    }
    return KR_STATUS_SUCCESS;
}

static kr_status_t create_uniform_caches(device_context_t *context, int32_t count, int32_t max_positions,
                                         int32_t kv_heads, int32_t head_dim, int32_t element_kind,
                                         kv_cache_t **caches) {
    for (int32_t i = 0; i < count; i++) {
        KR_RETURN_IF_ERROR(create_kv_cache(context, max_positions, kv_heads, head_dim, element_kind, &caches[i]),
                           TAG_CREATE_CACHE);
    }
    return KR_STATUS_SUCCESS;
}

// The history is 4 bytes a position (64 MB at the largest context length)
// and zeroed by calloc, whose large blocks are fresh zero pages: the memory
// behind it is committed only as positions are written.
static kr_status_t create_token_history(int32_t context_length, int32_t **history) {
    *history = static_cast<int32_t *>(calloc(static_cast<size_t>(context_length), sizeof(int32_t)));
    return *history != nullptr ? KR_STATUS_SUCCESS : out_of_memory();
}

// ---- Destructors ------------------------------------------------------------------------

static void destroy_blocks(decoder_block_t **blocks, int32_t count) {
    if (blocks == nullptr) return;
    for (int32_t i = count - 1; i >= 0; i--) destroy_decoder_block(blocks[i]);
    free(blocks);
}

static void destroy_caches(kv_cache_t **caches, int32_t count) {
    if (caches == nullptr) return;
    for (int32_t i = count - 1; i >= 0; i--) destroy_kv_cache(caches[i]);
    free(caches);
}

static void destroy_decoder_body(decoder_network_t *body) {
    if (body == nullptr) return;
    free(body->token_history);
    destroy_weight_matrix(body->context, body->output);
    destroy_rms_norm(body->final_norm);
    destroy_caches(body->caches, body->layer_count);
    destroy_rope(body->rope);
    destroy_blocks(body->blocks, body->layer_count);
    destroy_weight_matrix(body->context, body->embedding);
    free(body);
}

static void destroy_windowed_body(windowed_network_t *body) {
    if (body == nullptr) return;
    destroy_weight_matrix(body->context, body->output);
    destroy_rms_norm(body->final_norm);
    destroy_caches(body->caches, body->layer_count);
    destroy_rope(body->rope);
    destroy_blocks(body->blocks, body->layer_count);
    destroy_weight_matrix(body->context, body->embedding);
    free(body);
}

static void destroy_parallel_block(parallel_block_t *block) {
    if (block == nullptr) return;
    destroy_mlp(block->mlp);
    destroy_attention(block->attention);
    destroy_layer_norm(block->norm);
    free(block);
}

static void destroy_parallel_body(parallel_network_t *body) {
    if (body == nullptr) return;
    free(body->token_history);
    destroy_weight_matrix(body->context, body->output);
    destroy_layer_norm(body->final_norm);
    destroy_caches(body->caches, body->layer_count);
    destroy_rope(body->rope);
    if (body->blocks != nullptr) {
        for (int32_t i = body->layer_count - 1; i >= 0; i--) destroy_parallel_block(body->blocks[i]);
        free(body->blocks);
    }
    destroy_weight_matrix(body->context, body->embedding);
    free(body);
}

static void destroy_local_global_body(local_global_network_t *body) {
    if (body == nullptr) return;
    destroy_weight_matrix(body->context, body->output);
    destroy_rms_norm(body->final_norm);
    destroy_caches(body->caches, body->layer_count);
    destroy_rope(body->local_rope);
    destroy_rope(body->global_rope);
    destroy_blocks(body->blocks, body->layer_count);
    destroy_weight_matrix(body->context, body->embedding);
    free(body);
}

static void destroy_embedding_body(embedding_network_t *body) {
    if (body == nullptr) return;
    destroy_weight_matrix(body->context, body->second_projection);
    destroy_weight_matrix(body->context, body->first_projection);
    destroy_rms_norm(body->final_norm);
    destroy_rope(body->local_rope);
    destroy_rope(body->global_rope);
    destroy_blocks(body->blocks, body->layer_count);
    destroy_weight_matrix(body->context, body->embedding);
    free(body);
}

void destroy_network(network_t *network) {
    if (network == nullptr) return;
    if (network->body != nullptr) {
        switch (network->type) {
            case NETWORK_DECODER_WINDOWED:
                destroy_windowed_body(static_cast<windowed_network_t *>(network->body));
                break;
            case NETWORK_DECODER_PARALLEL:
                destroy_parallel_body(static_cast<parallel_network_t *>(network->body));
                break;
            case NETWORK_DECODER_LOCAL_GLOBAL:
                destroy_local_global_body(static_cast<local_global_network_t *>(network->body));
                break;
            case NETWORK_EMBEDDING:
                destroy_embedding_body(static_cast<embedding_network_t *>(network->body));
                break;
            case NETWORK_DECODER_MOE:
                destroy_moe_network(static_cast<moe_network_t *>(network->body));
                break;
            case NETWORK_OCR:
                destroy_ocr_network(static_cast<ocr_network_t *>(network->body));
                break;
            case NETWORK_VISION_LANGUAGE:
                destroy_vision_language_network(static_cast<vision_language_network_t *>(network->body));
                break;
            default: {
                decoder_parameters_t parameters;
                if (decoder_parameters(network->type, &parameters)) {
                    destroy_decoder_body(static_cast<decoder_network_t *>(network->body));
                }
                break;
            }
        }
    }
    free(network->name);
    free(network);
}

// ---- Body readers ------------------------------------------------------------------------

// How the types built from decoder blocks differ in the part of the file
// they share: embedding; layer_count blocks; final norm; output matrix.
struct decoder_stack_layout_t {
    int32_t local_window;    // causal window of a local layer (the context length when none)
    int32_t global_period;   // layer i + 1 is global when (i + 1) mod P = 0; 0: every layer local
    bool qk_and_sandwich;    // Q/K norms and sandwich norms (pre norms then multiply by 1 + w)
    int32_t activation;      // of every MLP
    bool final_unit_offset;  // the final norm multiplies by 1 + w
    bool tied_output;        // the output re-reads the embedding's bytes
    bool bidirectional;      // blocks attend within their window on both sides, without a cache
};

// Where the stack goes in its body record (the bodies keep their own field
// order).
struct decoder_stack_t {
    weight_matrix_t **embedding;
    decoder_block_t ***blocks;
    kv_cache_t ***caches;  // allocated here, filled by the body reader; null for a body without caches
    int32_t *layer_count;
    rms_norm_t **final_norm;
    weight_matrix_t **output;  // null for a body without an output matrix
};

// Reads the stack and checks it whole against the header and the
// vocabulary: every block, the final norm, embedding and output. On
// success `head_dim` is the head length shared by every layer. On failure
// what was read stays in the body for its destructor.
static kr_status_t read_decoder_stack(FILE *file, const body_args_t *args, const decoder_stack_layout_t *layout,
                                      const decoder_stack_t *stack, int32_t *head_dim) {
    const network_header_t *header = args->header;
    int64_t embedding_position = 0;
    KR_RETURN_IF_ERROR(tell_position(file, &embedding_position), TAG_READ_HOST_MATRIX);
    KR_RETURN_IF_ERROR(read_host_matrix(args->context, file, stack->embedding), TAG_READ_HOST_MATRIX);
    *stack->blocks = calloc_pointers<decoder_block_t>(header->layer_count);
    if (*stack->blocks == nullptr) return out_of_memory();
    if (stack->caches != nullptr && (*stack->caches = calloc_pointers<kv_cache_t>(header->layer_count)) == nullptr) {
        return out_of_memory();
    }
    *stack->layer_count = header->layer_count;

    for (int32_t i = 0; i < header->layer_count; i++) {
        const bool global = layout->global_period >= 1 && (i + 1) % layout->global_period == 0;
        KR_RETURN_IF_ERROR(
            read_decoder_block(file, args->context, header->hidden_size, header->context_length,
                               global ? header->context_length : layout->local_window, header->heads, header->eps,
                               header->kv_heads, layout->qk_and_sandwich, layout->qk_and_sandwich, layout->bidirectional,
                               layout->activation, &(*stack->blocks)[i]),
            TAG_READ_BLOCK);
    }
    KR_RETURN_IF_ERROR(read_rms_norm(file, args->context, header->hidden_size, layout->final_unit_offset, header->eps,
                                     stack->final_norm),
                       TAG_READ_NORM);
    if (stack->output != nullptr) {
        KR_RETURN_IF_ERROR(layout->tied_output
                               ? read_tied_output(args->context, file, embedding_position, stack->output)
                               : read_weight_matrix(args->context, file, stack->output),
                           TAG_READ_MATRIX);
    }

    // The whole network against its header, before anything is sized by it.
    decoder_block_t *const *blocks = *stack->blocks;
    const int32_t first = blocks[0]->attention != nullptr ? blocks[0]->attention->head_dim : 0;
    const bool vocabulary_fits =
        stack->output != nullptr
            ? vocabulary_matrices_match(*stack->embedding, *stack->output, header->hidden_size, args->vocab_size)
            : embedding_matches(*stack->embedding, header->hidden_size, args->vocab_size);
    if (!head_dim_valid(first) || (*stack->final_norm)->dim != header->hidden_size || !vocabulary_fits) {
        return refuse_value();
    }
    for (int32_t i = 0; i < header->layer_count; i++) {
        if (!decoder_block_matches(blocks[i], header->hidden_size, header->heads, header->kv_heads, first)) {
            return refuse_value();
        }
    }
    *head_dim = first;
    return KR_STATUS_SUCCESS;
}

// Types 0, 4, 6, 7, 8, 9, 14: the stack with the type's parameters; one
// rotary table; caches of the context length; the token history.
static kr_status_t read_decoder_body(FILE *file, const body_args_t *args, decoder_network_t **out) {
    const network_header_t *header = args->header;
    decoder_parameters_t parameters;
    if (!decoder_parameters(header->type, &parameters)) return refuse_value();

    decoder_network_t *body = static_cast<decoder_network_t *>(calloc(1, sizeof(decoder_network_t)));
    if (body == nullptr) return out_of_memory();
    body->context = args->context;
    body->hidden_size = header->hidden_size;
    body->embedding_scale = parameters.scale_by_sqrt_hidden ? sqrtf(static_cast<float>(header->hidden_size)) : 1.0f;
    body->context_caching = args->context_caching ? 1 : 0;

    const decoder_stack_layout_t layout = {header->context_length, 0, false, parameters.activation, false,
                                       parameters.tied_output, false};
    const decoder_stack_t stack = {&body->embedding,   &body->blocks,     &body->caches,
                                   &body->layer_count, &body->final_norm, &body->output};
    int32_t head_dim = 0;
    const float *factors = nullptr;
    kr_status_t status = read_decoder_stack(file, args, &layout, &stack, &head_dim);
    if (status == KR_STATUS_SUCCESS && parameters.factor_choice != ROPE_FACTORS_NONE &&
        (factors = rope_factors_for(parameters.factor_choice, header->heads, head_dim / 2)) == nullptr) {
        status = refuse_value();
    }
    if (status == KR_STATUS_SUCCESS) {
        status = create_filled_rope(args->context, header->context_length, head_dim, head_dim, parameters.interleaved,
                                    header->rope_base, factors, parameters.magnitude, &body->rope);
    }
    if (status == KR_STATUS_SUCCESS) {
        status = create_uniform_caches(args->context, body->layer_count, header->context_length, header->kv_heads,
                                       head_dim, parameters.element_kind, body->caches);
    }
    if (status == KR_STATUS_SUCCESS) status = create_token_history(header->context_length, &body->token_history);

    if (status != KR_STATUS_SUCCESS) {
        destroy_decoder_body(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// Type 1: int32 window W (1 .. context length), then the stack (SiLU,
// interleaved pairs, own output). Every cache is a ring of W slots.
static kr_status_t read_windowed_body(FILE *file, const body_args_t *args, windowed_network_t **out) {
    const network_header_t *header = args->header;
    windowed_network_t *body = static_cast<windowed_network_t *>(calloc(1, sizeof(windowed_network_t)));
    if (body == nullptr) return out_of_memory();
    body->context = args->context;
    body->hidden_size = header->hidden_size;

    const decoder_stack_t stack = {&body->embedding,   &body->blocks,     &body->caches,
                                   &body->layer_count, &body->final_norm, &body->output};
    int32_t head_dim = 0;
    kr_status_t status = read_int_in_range(file, 1, header->context_length, &body->window);
    if (status == KR_STATUS_SUCCESS) {
        // Causal blocks take their window from the cache; the block's own
        // window only serves the masked path.
        const decoder_stack_layout_t layout = {body->window, 0, false, ACTIVATION_SILU, false, false, false};
        status = read_decoder_stack(file, args, &layout, &stack, &head_dim);
    }
    if (status == KR_STATUS_SUCCESS) {
        status = create_filled_rope(args->context, header->context_length, head_dim, head_dim, 1, header->rope_base,
                                    nullptr, 1.0f, &body->rope);
    }
    if (status == KR_STATUS_SUCCESS) {
        status = create_uniform_caches(args->context, body->layer_count, body->window, header->kv_heads, head_dim,
                                       KV_CODES_U8, body->caches);
    }

    if (status != KR_STATUS_SUCCESS) {
        destroy_windowed_body(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// One parallel block: layer norm (weight, bias), attention (as many
// key-value heads as query heads, no Q/K norms), MLP (up, down).
static kr_status_t read_parallel_block(FILE *file, const body_args_t *args, parallel_block_t **out) {
    const network_header_t *header = args->header;
    parallel_block_t *block = static_cast<parallel_block_t *>(calloc(1, sizeof(parallel_block_t)));
    if (block == nullptr) return out_of_memory();
    block->context = args->context;
    block->dim = header->hidden_size;

    kr_status_t status = read_layer_norm(file, args->context, header->hidden_size, LAYER_NORM_ROWS, header->eps,
                                         &block->norm);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_READ_LAYER_NORM);
    } else if ((status = read_attention(file, args->context, header->context_length, header->heads, header->heads,
                                        false, 0.0f, false, &block->attention)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_READ_ATTENTION);
    } else if ((status = read_mlp(file, args->context, ACTIVATION_GELU_TANH, &block->mlp)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_READ_MLP);
    }
    if (status != KR_STATUS_SUCCESS) {
        destroy_parallel_block(block);
        return status;
    }
    *out = block;
    return KR_STATUS_SUCCESS;
}

// Type 3: int32 rotary count R; embedding; per layer a parallel block; final
// layer norm (weight, bias); output matrix. The rotary table turns the first
// R features of each head (split halves); R must be even and within the head.
static kr_status_t read_parallel_body(FILE *file, const body_args_t *args, parallel_network_t **out) {
    const network_header_t *header = args->header;
    parallel_network_t *body = static_cast<parallel_network_t *>(calloc(1, sizeof(parallel_network_t)));
    if (body == nullptr) return out_of_memory();
    body->context = args->context;
    body->hidden_size = header->hidden_size;
    body->context_caching = args->context_caching ? 1 : 0;

    kr_status_t status = KR_STATUS_SUCCESS;
    int32_t rotary_dims = 0;
    int32_t head_dim = 0;
    do {
        if ((status = read_int_in_range(file, 1, INT32_MAX, &rotary_dims)) != KR_STATUS_SUCCESS) break;
        if ((status = read_host_matrix(args->context, file, &body->embedding)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_HOST_MATRIX);
            break;
        }
        body->blocks = calloc_pointers<parallel_block_t>(header->layer_count);
        body->caches = calloc_pointers<kv_cache_t>(header->layer_count);
        if (body->blocks == nullptr || body->caches == nullptr) {
            status = out_of_memory();
            break;
        }
        body->layer_count = header->layer_count;
        for (int32_t i = 0; i < body->layer_count && status == KR_STATUS_SUCCESS; i++) {
            if ((status = read_parallel_block(file, args, &body->blocks[i])) != KR_STATUS_SUCCESS) {
                KR_TRACE(TAG_READ_PARALLEL_BLOCK);
            }
        }
        if (status != KR_STATUS_SUCCESS) break;
        if ((status = read_layer_norm(file, args->context, header->hidden_size, LAYER_NORM_ROWS, header->eps,
                                      &body->final_norm)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_LAYER_NORM);
            break;
        }
        if ((status = read_weight_matrix(args->context, file, &body->output)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_READ_MATRIX);
            break;
        }

        head_dim = body->blocks[0]->attention != nullptr ? body->blocks[0]->attention->head_dim : 0;
        bool valid = head_dim_valid(head_dim) && rotary_dims % 2 == 0 && rotary_dims >= 2 && rotary_dims <= head_dim &&
                     body->final_norm->dim == header->hidden_size &&
                     vocabulary_matrices_match(body->embedding, body->output, header->hidden_size, args->vocab_size);
        for (int32_t i = 0; i < body->layer_count && valid; i++) {
            valid = parallel_block_matches(body->blocks[i], header->hidden_size, header->heads, head_dim);
        }
        if (!valid) {
            status = refuse_value();
            break;
        }

        if ((status = create_filled_rope(args->context, header->context_length, head_dim, rotary_dims, 0,
                                         header->rope_base, nullptr, 1.0f, &body->rope)) != KR_STATUS_SUCCESS) {
            break;
        }
        if ((status = create_uniform_caches(args->context, body->layer_count, header->context_length, header->heads,
                                            head_dim, KV_CODES_U8, body->caches)) != KR_STATUS_SUCCESS) {
            break;
        }
        status = create_token_history(header->context_length, &body->token_history);
    } while (false);

    if (status != KR_STATUS_SUCCESS) {
        destroy_parallel_body(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// The extras of types 10 and 11: float32 local rope base (finite, > 0); int32
// window W (1 .. context length); int32 global period P (>= 1); int32
// (>= 0, not used).
static kr_status_t read_local_global_extras(FILE *file, const network_header_t *header, float *local_base,
                                            int32_t *window, int32_t *global_period) {
    kr_status_t status = read_f32_field(file, local_base);
    if (status != KR_STATUS_SUCCESS) return status;
    if (!is_positive_finite(*local_base)) return refuse_value();
    int32_t unused = 0;
    status = read_int_in_range(file, 1, header->context_length, window);
    if (status == KR_STATUS_SUCCESS) status = read_int_in_range(file, 1, INT32_MAX, global_period);
    if (status == KR_STATUS_SUCCESS) status = read_int_in_range(file, 0, INT32_MAX, &unused);
    return status;
}

// The global and local rotary tables of types 10 and 11: split halves over
// whole heads, the header's base and the local base.
static kr_status_t create_local_global_ropes(const body_args_t *args, int32_t head_dim, float local_base,
                                             rope_t **global_rope, rope_t **local_rope) {
    const network_header_t *header = args->header;
    const kr_status_t status = create_filled_rope(args->context, header->context_length, head_dim, head_dim, 0,
                                                  header->rope_base, nullptr, 1.0f, global_rope);
    if (status != KR_STATUS_SUCCESS) return status;
    return create_filled_rope(args->context, header->context_length, head_dim, head_dim, 0, local_base, nullptr, 1.0f,
                              local_rope);
}

// Type 10: float32 local rope base; int32 window W (1 .. context length);
// int32 global period P (>= 1); int32 (>= 0, not used); then the stack with
// Q/K norms and sandwich norms, GELU (tanh), the final norm multiplying by
// 1 + w and the output tied to the embedding. Global layers get the header's
// rope base and caches of the context length, local ones the local base and
// rings of W slots.
static kr_status_t read_local_global_body(FILE *file, const body_args_t *args, local_global_network_t **out) {
    const network_header_t *header = args->header;
    local_global_network_t *body = static_cast<local_global_network_t *>(calloc(1, sizeof(local_global_network_t)));
    if (body == nullptr) return out_of_memory();
    body->context = args->context;
    body->hidden_size = header->hidden_size;

    const decoder_stack_t stack = {&body->embedding,   &body->blocks,     &body->caches,
                                   &body->layer_count, &body->final_norm, &body->output};
    kr_status_t status = KR_STATUS_SUCCESS;
    float local_base = 0.0f;
    int32_t head_dim = 0;
    int32_t *cache_positions = nullptr;
    do {
        if ((status = read_local_global_extras(file, header, &local_base, &body->window, &body->global_period)) !=
            KR_STATUS_SUCCESS) {
            break;
        }
        const decoder_stack_layout_t layout = {body->window, body->global_period, true, ACTIVATION_GELU_TANH, true, true,
                                           false};
        if ((status = read_decoder_stack(file, args, &layout, &stack, &head_dim)) != KR_STATUS_SUCCESS) break;

        if ((status = create_local_global_ropes(args, head_dim, local_base, &body->global_rope,
                                                &body->local_rope)) != KR_STATUS_SUCCESS) {
            break;
        }
        cache_positions = static_cast<int32_t *>(calloc(static_cast<size_t>(body->layer_count), sizeof(int32_t)));
        if (cache_positions == nullptr) {
            status = out_of_memory();
            break;
        }
        for (int32_t i = 0; i < body->layer_count; i++) {
            cache_positions[i] = (i + 1) % body->global_period == 0 ? header->context_length : body->window;
        }
        status = create_caches(args->context, body->layer_count, cache_positions, header->kv_heads, head_dim,
                               KV_CODES_U8, body->caches);
    } while (false);
    free(cache_positions);

    if (status != KR_STATUS_SUCCESS) {
        destroy_local_global_body(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// Type 11: the extras of type 10; then the stack with Q/K norms and
// sandwich norms, GELU (tanh), bidirectional blocks (a local layer sees W
// rows on each side, a global one the whole input), the final norm
// multiplying by 1 + w; then the first and second projections. The pooled
// row of hidden-size values goes through both, and the result must again
// have hidden-size values: first projection [any][hidden], second
// [hidden][first's rows].
static kr_status_t read_embedding_body(FILE *file, const body_args_t *args, embedding_network_t **out) {
    const network_header_t *header = args->header;
    embedding_network_t *body = static_cast<embedding_network_t *>(calloc(1, sizeof(embedding_network_t)));
    if (body == nullptr) return out_of_memory();
    body->context = args->context;
    body->hidden_size = header->hidden_size;

    const decoder_stack_t stack = {&body->embedding, &body->blocks,     nullptr,
                                   &body->layer_count, &body->final_norm, nullptr};
    float local_base = 0.0f;
    int32_t window = 0;
    int32_t head_dim = 0;
    kr_status_t status = read_local_global_extras(file, header, &local_base, &window, &body->global_period);
    if (status == KR_STATUS_SUCCESS) {
        const decoder_stack_layout_t layout = {window, body->global_period, true, ACTIVATION_GELU_TANH, true, false, true};
        status = read_decoder_stack(file, args, &layout, &stack, &head_dim);
    }
    if (status == KR_STATUS_SUCCESS &&
        (status = read_weight_matrix(args->context, file, &body->first_projection)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_READ_MATRIX);
    }
    if (status == KR_STATUS_SUCCESS &&
        (status = read_weight_matrix(args->context, file, &body->second_projection)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_READ_MATRIX);
    }
    if (status == KR_STATUS_SUCCESS) {
        const weight_matrix_t *first = body->first_projection, *second = body->second_projection;
        if (first->multiply == nullptr || second->multiply == nullptr || !row_fits(first->rows) ||
            first->cols != static_cast<uint32_t>(header->hidden_size) ||
            second->rows != static_cast<uint32_t>(header->hidden_size) || second->cols != first->rows) {
            status = refuse_value();
        }
    }
    if (status == KR_STATUS_SUCCESS) {
        status = create_local_global_ropes(args, head_dim, local_base, &body->global_rope, &body->local_rope);
    }

    if (status != KR_STATUS_SUCCESS) {
        destroy_embedding_body(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// ---- The section ---------------------------------------------------------------------

static kr_status_t read_network_header(FILE *file, network_t *network, network_header_t *header) {
    kr_status_t status = read_i32_field(file, &header->type);
    if (status != KR_STATUS_SUCCESS) return status;
    network->type = header->type;

    int32_t name_length = 0;
    if ((status = read_int_in_range(file, 1, NETWORK_MAX_NAME_LENGTH, &name_length)) != KR_STATUS_SUCCESS) {
        return status;
    }
    network->name = static_cast<char *>(malloc(static_cast<size_t>(name_length) + 1));
    if (network->name == nullptr) return out_of_memory();
    if (fread(network->name, 1, static_cast<size_t>(name_length), file) != static_cast<size_t>(name_length)) {
        network->name[0] = '\0';
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    network->name[name_length] = '\0';

    if ((status = read_int_in_range(file, 1, INT32_MAX, &header->hidden_size)) != KR_STATUS_SUCCESS) return status;
    network->hidden_size = header->hidden_size;
    if ((status = read_int_in_range(file, 1, NETWORK_MAX_LAYERS, &header->layer_count)) != KR_STATUS_SUCCESS) {
        return status;
    }
    if ((status = read_f32_field(file, &header->eps)) != KR_STATUS_SUCCESS) return status;
    if (!is_non_negative_finite(header->eps)) return refuse_value();
    if ((status = read_int_in_range(file, 1, NETWORK_MAX_CONTEXT_LENGTH, &header->context_length)) !=
        KR_STATUS_SUCCESS) {
        return status;
    }
    network->context_length = header->context_length;
    if ((status = read_int_in_range(file, 1, INT32_MAX, &header->heads)) != KR_STATUS_SUCCESS) return status;
    if ((status = read_int_in_range(file, 1, header->heads, &header->kv_heads)) != KR_STATUS_SUCCESS) return status;
    if (header->heads % header->kv_heads != 0) return refuse_value();
    if ((status = read_f32_field(file, &header->rope_base)) != KR_STATUS_SUCCESS) return status;
    if (!is_positive_finite(header->rope_base)) return refuse_value();

    // The type is tested only now, so a refused type still reads the header.
    const int32_t type = header->type;
    if (type < 0 || type >= NETWORK_TYPE_COUNT || type == NETWORK_RESERVED_5 || type == NETWORK_RESERVED_12 ||
        type == NETWORK_RESERVED_13 || type == NETWORK_RESERVED_15) {
        return refuse_value();
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t read_network(FILE *file, device_context_t *context, bool enable_context_caching, int32_t vocab_size,
                         network_t **network) {
    *network = nullptr;
    network_t *result = static_cast<network_t *>(calloc(1, sizeof(network_t)));
    if (result == nullptr) return out_of_memory();

    network_header_t header = {};
    kr_status_t status = read_network_header(file, result, &header);
    if (status == KR_STATUS_SUCCESS && vocab_size < 1) status = refuse_value();
    if (status != KR_STATUS_SUCCESS) {
        destroy_network(result);
        return status;
    }

    const body_args_t args = {context, &header, vocab_size, enable_context_caching};
    const char *tag = TAG_BODY_DECODER;
    switch (header.type) {
        case NETWORK_DECODER_WINDOWED: {
            windowed_network_t *body = nullptr;
            status = read_windowed_body(file, &args, &body);
            result->body = body;
            tag = TAG_BODY_WINDOWED;
            break;
        }
        case NETWORK_DECODER_PARALLEL: {
            parallel_network_t *body = nullptr;
            status = read_parallel_body(file, &args, &body);
            result->body = body;
            tag = TAG_BODY_PARALLEL;
            break;
        }
        case NETWORK_DECODER_LOCAL_GLOBAL: {
            local_global_network_t *body = nullptr;
            status = read_local_global_body(file, &args, &body);
            result->body = body;
            tag = TAG_BODY_LOCAL_GLOBAL;
            break;
        }
        case NETWORK_DECODER_MOE: {
            moe_network_t *body = nullptr;
            status = read_moe_network(file, context, header.hidden_size, header.layer_count, header.context_length,
                                      header.heads, header.eps, header.rope_base, header.kv_heads,
                                      enable_context_caching ? 1 : 0, &body);
            result->body = body;
            if (status == KR_STATUS_SUCCESS &&
                (body->final_norm->dim != header.hidden_size ||
                 !vocabulary_matrices_match(body->embedding, body->output, header.hidden_size, vocab_size))) {
                status = refuse_value();
            }
            tag = TAG_BODY_MOE;
            break;
        }
        case NETWORK_EMBEDDING: {
            embedding_network_t *body = nullptr;
            status = read_embedding_body(file, &args, &body);
            result->body = body;
            tag = TAG_BODY_EMBEDDING;
            break;
        }
        case NETWORK_OCR: {
            ocr_network_t *body = nullptr;
            status = read_ocr_network(file, context, header.hidden_size, header.layer_count, header.context_length,
                                      header.heads, header.eps, header.rope_base, header.kv_heads, &body);
            result->body = body;
            // The image prompt fetches embedding rows up to its largest id.
            if (status == KR_STATUS_SUCCESS &&
                (vocab_size <= OCR_LARGEST_PROMPT_ID ||
                 !vocabulary_matrices_match(body->embedding, body->output, header.hidden_size, vocab_size))) {
                status = refuse_value();
            }
            tag = TAG_BODY_OCR;
            break;
        }
        case NETWORK_VISION_LANGUAGE: {
            const vision_language_header_t vision_header = {header.hidden_size,    header.layer_count, header.eps,
                                                            header.context_length, header.heads,
                                                            header.kv_heads,       header.rope_base};
            vision_language_network_t *body = nullptr;
            status = read_vision_language_network(file, context, &vision_header, vocab_size, enable_context_caching,
                                                  &body);
            result->body = body;
            tag = TAG_BODY_VISION_LANGUAGE;
            break;
        }
        default: {
            decoder_network_t *body = nullptr;
            status = read_decoder_body(file, &args, &body);
            result->body = body;
            break;
        }
    }
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(tag);
        destroy_network(result);
        return status;
    }
    *network = result;
    return KR_STATUS_SUCCESS;
}

int32_t network_position(const network_t *network) {
    if (network == nullptr || network->body == nullptr) return -1;
    switch (network->type) {
        case NETWORK_DECODER_WINDOWED: return static_cast<const windowed_network_t *>(network->body)->position;
        case NETWORK_DECODER_PARALLEL: return static_cast<const parallel_network_t *>(network->body)->position;
        case NETWORK_DECODER_LOCAL_GLOBAL:
            return static_cast<const local_global_network_t *>(network->body)->position;
        case NETWORK_DECODER_MOE: return static_cast<const moe_network_t *>(network->body)->position;
        case NETWORK_OCR: return static_cast<const ocr_network_t *>(network->body)->position;
        case NETWORK_VISION_LANGUAGE:
            return static_cast<const vision_language_network_t *>(network->body)->position;
        default: {
            decoder_parameters_t parameters;
            if (!decoder_parameters(network->type, &parameters)) return -1;
            return static_cast<const decoder_network_t *>(network->body)->position;
        }
    }
}

void network_reset_position(network_t *network) {
    if (network == nullptr || network->body == nullptr) return;
    switch (network->type) {
        case NETWORK_DECODER_WINDOWED:
            static_cast<windowed_network_t *>(network->body)->position = 0;
            break;
        case NETWORK_DECODER_PARALLEL:
            static_cast<parallel_network_t *>(network->body)->position = 0;
            break;
        case NETWORK_DECODER_LOCAL_GLOBAL:
            static_cast<local_global_network_t *>(network->body)->position = 0;
            break;
        case NETWORK_DECODER_MOE:
            static_cast<moe_network_t *>(network->body)->position = 0;
            break;
        case NETWORK_OCR:
            static_cast<ocr_network_t *>(network->body)->position = 0;
            break;
        case NETWORK_VISION_LANGUAGE:
            vision_language_rewind(static_cast<vision_language_network_t *>(network->body));
            break;
        default: {
            decoder_parameters_t parameters;
            if (decoder_parameters(network->type, &parameters)) {
                static_cast<decoder_network_t *>(network->body)->position = 0;
            }
            break;
        }
    }
}
