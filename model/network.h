// Text networks: the network section of a model file, the per-type body
// records, and the forward pass that turns token ids into next-token logits.
//
// A network is read once by read_network, checked as a whole against its
// header and the tokenizer's vocabulary, and then never changes shape; only
// its position counters and key-value caches change while it runs. One
// network is driven by one thread at a time.
//
// Network types (the int32 `type` of the section):
//   0, 6  decoder (interleaved rotary pairs, SiLU MLP); 6 is the same network
//   1     decoder with a sliding attention window in every layer
//   2     mixture-of-experts decoder (model/moe/moe.h)
//   3     decoder with parallel attention and MLP branches, layer norms
//   4     decoder with GELU (erf) MLP, sqrt(hidden) embedding scale, tied output
//   7     decoder with split-half rotary pairs
//   8     decoder with the 48-entry rotary factor table and magnitude 1.1902381
//   9     decoder with the 32-entry rotary factor table for 32 heads, else the 64-entry one
//   10    decoder with local (windowed) and global layers, two rotary tables
//   11    bidirectional embedding encoder (model/embedding/embedding.h runs it)
//   14    decoder with split-half pairs, tied output and 16-bit key-value codes
//   16    OCR network (model/ocr/ocr_network.h)
//   17    vision-language network (model/vision/vision_language.h)
//   5, 12, 13, 15 and values above 17 are refused.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/status.h"

struct device_context_t;
struct weight_matrix_t;
struct rms_norm_t;
struct layer_norm_t;
struct rope_t;
struct mlp_t;
struct attention_t;
struct decoder_block_t;
struct kv_cache_t;

enum network_type : int32_t {
    NETWORK_DECODER = 0,
    NETWORK_DECODER_WINDOWED = 1,
    NETWORK_DECODER_MOE = 2,
    NETWORK_DECODER_PARALLEL = 3,
    NETWORK_DECODER_TIED_GELU = 4,
    NETWORK_RESERVED_5 = 5,
    NETWORK_DECODER_ALT = 6,
    NETWORK_DECODER_HALF_ROPE = 7,
    NETWORK_DECODER_ROPE_SCALED = 8,
    NETWORK_DECODER_ROPE_FACTORS = 9,
    NETWORK_DECODER_LOCAL_GLOBAL = 10,
    NETWORK_EMBEDDING = 11,
    NETWORK_RESERVED_12 = 12,
    NETWORK_RESERVED_13 = 13,
    NETWORK_DECODER_KV16 = 14,
    NETWORK_RESERVED_15 = 15,
    NETWORK_OCR = 16,
    NETWORK_VISION_LANGUAGE = 17,
};
#define NETWORK_TYPE_COUNT 18

// Largest context length a network section may declare. Every size derived
// from it (rotary tables, cache capacities, token histories) is computed in
// 64 bits and stays far from overflow.
#define NETWORK_MAX_CONTEXT_LENGTH (1 << 24)
// Longest network name accepted from a file.
#define NETWORK_MAX_NAME_LENGTH 4096

// Per-pair rotary frequency factors of types 9 (32 and 64 pairs) and 8 (48
// pairs). A factor above 1 slows the rotation of its pair.
extern const float rope_factors_32[32];
extern const float rope_factors_48[48];
extern const float rope_factors_64[64];

// The loaded network; heap record owned by the instance.
struct network_t {
    int32_t type;            // network_type
    char *name;              // NUL-terminated name from the section (malloc)
    int32_t context_length;  // largest number of positions, 1 .. NETWORK_MAX_CONTEXT_LENGTH
    void *body;              // the type's body record; null until the body is complete
    int32_t hidden_size;     // model width H >= 1
};

// Types 0, 4, 6, 7, 8, 9, 14.
struct decoder_network_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    float embedding_scale;       // 1.0, or sqrtf(hidden_size) for type 4
    weight_matrix_t *embedding;  // host [rows >= vocabulary][hidden_size]
    decoder_block_t **blocks;    // [layer_count]
    rope_t *rope;                // shared by all blocks
    rms_norm_t *final_norm;      // over hidden_size
    weight_matrix_t *output;     // device [rows >= vocabulary][hidden_size]
    uint8_t context_caching;     // load-time switch: reuse a matching prefix of token_history
    int32_t position;            // tokens held in the caches; where the next token goes
    int32_t cached_length;       // leading tokens of token_history the caches hold; survives a reset
    kv_cache_t **caches;         // [layer_count]
    int32_t *token_history;      // [context_length]: the token run at each position
};

// Type 1: every layer attends to the last `window` positions, its cache a
// ring of `window` slots.
struct windowed_network_t {
    device_context_t *context;
    weight_matrix_t *embedding;
    int32_t hidden_size;
    int32_t layer_count;
    decoder_block_t **blocks;
    rope_t *rope;
    rms_norm_t *final_norm;
    weight_matrix_t *output;
    int32_t position;
    kv_cache_t **caches;
    int32_t window;  // positions a query sees (the ring size of every cache)
};

// One type-3 block: x + attention(norm(x)) + mlp(norm(x)).
struct parallel_block_t {
    device_context_t *context;
    int32_t dim;              // = hidden_size
    layer_norm_t *norm;       // rows of dim, weight and bias
    attention_t *attention;   // as many key-value heads as query heads, no Q/K norms
    mlp_t *mlp;               // GELU (tanh form)
};

// Type 3.
struct parallel_network_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    weight_matrix_t *embedding;
    parallel_block_t **blocks;
    rope_t *rope;              // split halves over the first rotary_dims features of a head
    layer_norm_t *final_norm;  // rows of hidden_size
    weight_matrix_t *output;
    uint8_t context_caching;
    int32_t position;
    int32_t cached_length;
    kv_cache_t **caches;
    int32_t *token_history;
};

// Type 10: layer i (from 1) is global when i mod global_period = 0 (whole
// context, global_rope) and local otherwise (a window of `window` positions,
// local_rope).
struct local_global_network_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    int32_t global_period;
    weight_matrix_t *embedding;
    decoder_block_t **blocks;
    rope_t *global_rope;
    rope_t *local_rope;
    rms_norm_t *final_norm;  // multiplies by 1 + stored weight
    weight_matrix_t *output; // the embedding's bytes read as a device matrix
    int32_t position;
    kv_cache_t **caches;
    int32_t window;  // positions a local layer sees
};

// Type 11: layer i (from 1) is global when i mod global_period = 0 (global_rope,
// the whole input) and local otherwise (local_rope, `window` rows on each
// side, the block's own window). No caches and no position: model/embedding/embedding.h
// runs the whole input at once.
struct embedding_network_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    int32_t global_period;
    weight_matrix_t *embedding;
    decoder_block_t **blocks;
    rope_t *global_rope;
    rope_t *local_rope;
    rms_norm_t *final_norm;             // multiplies by 1 + stored weight
    weight_matrix_t *first_projection;  // device [any][hidden_size]
    weight_matrix_t *second_projection; // device [hidden_size][first_projection rows]
};

// Reads the network section at the file's position into a new network built
// on `context`, then checks it as a whole: every layer's matrix shapes
// against the header, embedding and output columns = hidden size, embedding
// and output rows >= `vocab_size` (the tokenizer's logits length; padding
// rows are allowed). Status 0 and `*network` set on success; on failure
// nothing is handed out (`*network` is null), everything built is freed, and
// the error stack holds the cause: 202 and status 2 for a short read, 210
// and status 3 for a value out of range or a shape mismatch, 200/803/804 and
// status 1 for memory. Types 16 and 17 also need a vocabulary (and embedding rows) past the
// largest id of their image prompts. Type 11 has no output matrix: its embedding rows are
// checked against the vocabulary and its projections against the hidden
// size. A tied output matrix is re-read from the
// embedding's bytes; the file is left at the end of the section.
kr_status_t read_network(FILE *file, device_context_t *context, bool enable_context_caching,
                         int32_t vocab_size, network_t **network);

// Types 0, 4, 6, 7, 8, 9 and 14: one decoder_network_t body.
bool network_type_is_decoder_family(int32_t type);

// Frees the body by type, the name and the record. Null is ignored.
void destroy_network(network_t *network);

// Runs tokens[0 .. n-1] at the network's position (types 0-4, 6-10,
// 14, and 17 without an image: model/vision/vision_language.h), advances the
// position and writes the last token's logits: exactly
// `logits_count` floats (the tokenizer's vocabulary size, at most the output
// matrix's rows). With context caching on, at position 0 a leading run of
// tokens that the caches already hold is skipped (at least the last two
// tokens always run). Refused with status 3 before anything runs: another
// network type (210), n < 1, a token outside the embedding, position + n
// past the context length, or logits_count out of range. A prompt is run in
// pieces where a sliding-window cache or a working buffer needs it; the
// result equals one step per token up to float rounding.
kr_status_t network_forward(network_t *network, const int32_t *tokens, int32_t n, float *logits,
                            int32_t logits_count);

// Largest working buffer, in bytes, that one piece of a forward pass may
// need per buffer: INT32_MAX, the largest buffer a backend hands out. A
// longer prompt runs in pieces of fewer rows. Tests lower it to exercise the
// pieces on small networks.
extern int64_t network_piece_byte_limit;

// The position field of the text types (tokens held; where the next token
// goes), -1 for types without one.
int32_t network_position(const network_t *network);
// Sets the position of a text type to 0 (both counters of type 17); the token history and its
// cached_length stay, so the next prompt can reuse a matching prefix.
void network_reset_position(network_t *network);
