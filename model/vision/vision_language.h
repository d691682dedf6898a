// The vision-language network (network type 17): a vision encoder turns an
// image's patches into rows of the text width, those rows replace the image
// placeholder of a chat-template prompt, and a causal text decoder runs over
// the whole sequence with rotary positions from three streams (one along the
// sequence, two along the image grid). The encoder's three intermediate
// features are added to the image rows after text layers 0, 1 and 2.
//
// With context caching on, a SHA-256 digest of the patches (and the grid)
// lets a later request with the same image and the same prompt start reuse
// the key-value caches of the earlier one instead of encoding the image
// again. The reuse never reaches past `cached_length`, the positions the
// caches are known to hold.
//
// Section body after the network header (little-endian):
//   image normalisation (3 float32 means, 3 float32 deviations, int32 flags),
//   int32 max pixels (replaced by VISION_MAX_PIXELS), int32 min pixels,
//   int32 patch size, int32 merge size,
//   the seven vision values (six int32 and a float32 rope base),
//   the token embedding (host matrix), the vision encoder
//   (model/vision/vision_encoder.h), layer_count decoder blocks with Q/K norms and
//   the SiLU gated MLP, the final RMS norm. The output matrix re-reads the
//   embedding's bytes.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"
#include "model/prefill_progress.h"
#include "model/vision/vision_encoder.h"

struct weight_matrix_t;
struct decoder_block_t;
struct rope_t;
struct rms_norm_t;
struct kv_cache_t;
struct image_normalization_t;

// Largest area an image is resized to: the stored value is replaced by it.
inline constexpr int32_t VISION_MAX_PIXELS = 4194304;
// The largest token id of the image chat template: the vocabulary and the
// embedding must hold it.
inline constexpr int32_t VISION_LARGEST_TEMPLATE_ID = 151655;
// Sequence index of the image placeholder in an image prompt.
inline constexpr int32_t VISION_PLACEHOLDER_INDEX = 4;
// Rotary pairs given to the three position streams (sequence, grid row,
// grid column).
inline constexpr int32_t VISION_ROPE_SECTIONS[3] = {24, 20, 20};

// How the generation loop prepares an image for this network.
struct vision_resize_params_t {
    int32_t max_pixels;  // VISION_MAX_PIXELS
    int32_t min_pixels;  // >= 1
    int32_t patch_size;  // P: equals the encoder's patch size
    int32_t merge_size;  // M: equals the encoder's merge size
    image_normalization_t *normalization;
};

struct vision_language_network_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    int32_t patch_size;
    int32_t merge_size;
    int32_t feature_count;       // VISION_FEATURE_COUNT
    weight_matrix_t *embedding;  // host [rows > VISION_LARGEST_TEMPLATE_ID][hidden_size]
    vision_encoder_t *vision;    // output width = hidden_size
    decoder_block_t **blocks;    // [layer_count]
    rope_t *rope;                // context_length rows, split halves; rows written by each prefill
    rms_norm_t *final_norm;      // over hidden_size
    weight_matrix_t *output;     // device, the embedding's bytes [rows >= vocabulary][hidden_size]
    vision_resize_params_t *image_params;
    uint8_t context_caching;     // load-time switch: reuse an earlier request's caches
    int32_t context_length;
    int32_t position;            // sequence positions the caches hold; where the next row goes
    int32_t cached_length;       // leading positions of the caches that token_history describes; survives a reset
    kv_cache_t **caches;         // [layer_count]
    int32_t *token_history;      // [context_length]: token id per sequence position (image positions unwritten)
    int32_t rope_position;       // next value of the three position streams
    int32_t rope_sections[3];    // VISION_ROPE_SECTIONS
    uint8_t image_digest[32];    // digest of the image the caches hold (zero: none)
};

// The header values the body reader needs.
struct vision_language_header_t {
    int32_t hidden_size;
    int32_t layer_count;
    float eps;
    int32_t context_length;
    int32_t heads;
    int32_t kv_heads;
    float rope_base;
};

// Reads the body. Refused with 210 and status 3 on top of the parts' own
// checks: resize parameters whose patch or merge size differs from the
// vision values' (or is below 1), min pixels below 1, a vocabulary or an
// embedding that does not reach VISION_LARGEST_TEMPLATE_ID, an embedding or
// output of another width, an output with fewer rows than the vocabulary,
// an encoder whose output width is not hidden_size, blocks of different
// head lengths. `*out` is null on entry and on failure; everything read is
// freed.
kr_status_t read_vision_language_network(FILE *file, device_context_t *context,
                                         const vision_language_header_t *header, int32_t vocab_size,
                                         bool context_caching, vision_language_network_t **out);

// Frees the body and everything it owns; null is ignored.
void destroy_vision_language_network(vision_language_network_t *network);

// Sets both position counters to 0; the caches, token_history,
// cached_length and the digest stay for the next request to reuse.
void vision_language_rewind(vision_language_network_t *network);

// Sequence rows a prefill of `count` ids runs: count + I - 1 with an image
// of I = grid_height x grid_width / merge^2 tokens, count without.
int64_t vision_language_rows(int32_t count, int32_t grid_height, int32_t grid_width, int32_t merge_size,
                             bool with_image);

// The (t, h, w) rotary positions of the rows of one prefill, from stream
// value `start`: with an image (grid_height > 0) the four rows before the
// placeholder get (r, r, r) with r counting up, image token k gets
// (r, r + k / (grid_width / merge), r + k % (grid_width / merge)) with r
// unchanged, r then grows by max(grid_height, grid_width) / merge, and every
// later row gets (r, r, r) counting up. Without an image every row gets
// (r, r, r). Writes 3 x vision_language_rows(...) values; returns the
// stream value after the last row.
int32_t vision_language_positions(int32_t start, int32_t count, int32_t grid_height, int32_t grid_width,
                                  int32_t merge_size, int32_t *triples);

// Runs `count` ids from the current position and writes the logits of the
// last sequence row (`vocabulary_size` floats). With an image (`image`
// non-null: grid_height x grid_width patches in merge-block order, 3 x
// patch_size^2 float32 each) ids[VISION_PLACEHOLDER_INDEX] is replaced by
// the image's rows; without one grid_height and grid_width are ignored.
//
// With context caching on, at position 0 and with an image whose digest
// matches the caches', the leading rows the caches already hold (the five
// template rows and the image at least, never past cached_length, and never
// the last two ids) are skipped together with the encoder.
//
// With a progress record, the encoder reports its blocks over 90 percent
// from the record's progress, then the text layers over 10 more; a reused
// image adds its 90 without reports.
//
// Refused with status 3 before anything is written: null arguments, count <
// 1, an id outside the embedding, vocabulary_size outside 1 .. output rows,
// an image with fewer than VISION_PLACEHOLDER_INDEX + 1 ids or a grid that
// is not whole merge blocks, a sequence that would pass the context length
// (101), working buffers past INT32_MAX bytes. A failure after that leaves
// `position` where it was, cached_length no larger than the positions still
// valid and, when the image had not been reused, no digest.
kr_status_t vision_language_prefill(vision_language_network_t *network, prefill_progress_t *progress,
                                    const int32_t *ids, int32_t count, int32_t grid_height, int32_t grid_width,
                                    const float *image, float *logits, int32_t vocabulary_size);
