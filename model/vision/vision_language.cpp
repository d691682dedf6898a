// The vision-language network: its reader, its destructor and its only
// forward, the prefill that runs an image prompt or one more token.
#include "model/vision/vision_language.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include "core/backend.h"
#include "core/byte_count.h"
#include "core/platform_files.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "core/ops/rope.h"
#include "model/attention.h"
#include "model/vision/image_layers.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "model/weights.h"

namespace {

// ---- SHA-256 through mbedTLS ----------------------------------------------------------

// The 2.x series names its status-returning calls with a _ret suffix (the
// plain names return nothing there); 3.x keeps only the plain names.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
int sha256_starts(mbedtls_sha256_context *ctx) { return mbedtls_sha256_starts(ctx, 0); }
int sha256_update(mbedtls_sha256_context *ctx, const void *data, size_t size) {
    return mbedtls_sha256_update(ctx, static_cast<const unsigned char *>(data), size);
}
int sha256_finish(mbedtls_sha256_context *ctx, uint8_t digest[32]) { return mbedtls_sha256_finish(ctx, digest); }
#else
// The 2.x names take the same arguments; in both series the 0 passed to starts selects SHA-256
// rather than SHA-224.
int sha256_starts(mbedtls_sha256_context *ctx) { return mbedtls_sha256_starts_ret(ctx, 0); }
int sha256_update(mbedtls_sha256_context *ctx, const void *data, size_t size) {
    return mbedtls_sha256_update_ret(ctx, static_cast<const unsigned char *>(data), size);
}
int sha256_finish(mbedtls_sha256_context *ctx, uint8_t digest[32]) { return mbedtls_sha256_finish_ret(ctx, digest); }
#endif

// The digest of the patches and the grid they form. False when mbedTLS
// fails (the image then cannot be matched with an earlier one).
bool image_digest_of(const float *patches, int64_t patch_bytes, int32_t grid_height, int32_t grid_width,
                     uint8_t digest[32]) {
    // The patches and the grid are hashed as their raw in-memory bytes, so only a little-endian
    // host gives the byte order the digest is defined over; another host fails to build.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digest covers little-endian bytes");
    const int32_t grid[2] = {grid_height, grid_width};
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    // The && chain stops at the first nonzero mbedTLS status, so finish runs only after every
    // update succeeded. Hashing the grid after the patches makes the same patch bytes laid out as
    // a 4 x 8 grid and as an 8 x 4 grid give different digests.
    const bool ok = sha256_starts(&ctx) == 0 && sha256_update(&ctx, patches, static_cast<size_t>(patch_bytes)) == 0 &&
                    sha256_update(&ctx, grid, sizeof(grid)) == 0 && sha256_finish(&ctx, digest) == 0;
    // Runs on both outcomes, so no path leaves the context unfreed.
    mbedtls_sha256_free(&ctx);
    return ok;
}

// The prefill clears network->image_digest with memset to zero, so a digest of all zero bytes
// counts as no image held, and plan_prefill never compares against it.
bool digest_is_set(const uint8_t digest[32]) {
    for (int i = 0; i < 32; i++) {
        if (digest[i] != 0) return true;
    }
    return false;
}

// ---- Reader ---------------------------------------------------------------------------

kr_status_t refuse(void) { return layer_value_refused(); }

// A read failure passes through with its own status; a value read below `low` is refused. For
// example, with low 1 a stored 0 is refused.
kr_status_t read_int_at_least(FILE *file, int32_t low, int32_t *value) {
    const kr_status_t status = read_i32_field(file, value);
    if (status != KR_STATUS_SUCCESS) return status;
    return *value >= low ? KR_STATUS_SUCCESS : refuse();
}

// The normalisation and the four integers; the stored maximum is replaced.
kr_status_t read_resize_params(FILE *file, vision_resize_params_t *params) {
    KR_RETURN_IF_ERROR(read_image_normalization(file, &params->normalization), "4a92d3c");
    // The stored maximum must still be read so that min pixels, patch size and merge size come
    // from their own offsets.
    int32_t stored_max = 0;
    kr_status_t status = read_i32_field(file, &stored_max);
    if (status == KR_STATUS_SUCCESS) status = read_int_at_least(file, 1, &params->min_pixels);
    if (status == KR_STATUS_SUCCESS) status = read_int_at_least(file, 1, &params->patch_size);
    if (status == KR_STATUS_SUCCESS) status = read_int_at_least(file, 1, &params->merge_size);
    // Set after the reads whatever their status, so the stored maximum never takes effect.
    params->max_pixels = VISION_MAX_PIXELS;
    return status;
}

// Each of the six integers must be at least 1, and reading stops at the first that fails. isfinite
// rejects NaN and infinities, and the second test rejects 0 and negatives.
kr_status_t read_vision_values(FILE *file, vision_values_t *v) {
    int32_t *integers[] = {&v->dim, &v->depth, &v->heads, &v->position_count, &v->patch_size, &v->merge_size};
    for (int32_t *value : integers) {
        const kr_status_t status = read_int_at_least(file, 1, value);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    const kr_status_t status = read_f32_field(file, &v->rope_base);
    if (status != KR_STATUS_SUCCESS) return status;
    return isfinite(v->rope_base) && v->rope_base > 0.0f ? KR_STATUS_SUCCESS : refuse();
}

// Reads the output matrix from the embedding's bytes and returns to where
// the file was.
kr_status_t read_tied_output(device_context_t *context, FILE *file, int64_t embedding_position,
                             weight_matrix_t **output) {
    // The position just past the final norm is kept so the file can be returned there after the
    // embedding's bytes are read a second time.
    const int64_t end = platform_file_tell(file);
    if (end < 0 || !platform_file_seek(file, embedding_position, SEEK_SET)) {
        error_stack_push(&MODEL_ERROR_SEEK_FILE);
        return KR_STATUS_IO_ERROR;
    }
    KR_RETURN_IF_ERROR(read_weight_matrix(context, file, output), "a7d897f");
    // Leaves the file where the body's bytes end, as if the output had not been re-read. On
    // failure the matrix already read stays in *output, and the caller's destroy frees it.
    if (!platform_file_seek(file, end, SEEK_SET)) {
        error_stack_push(&MODEL_ERROR_SEEK_FILE);
        return KR_STATUS_IO_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

// Everything but the derived parts, in file order, with the checks of the
// whole; then the rotary table, the caches and the history.
kr_status_t read_body_parts(FILE *file, const vision_language_header_t *header, int32_t vocab_size,
                            vision_language_network_t *body) {
    // Each step fills part of `body` and returns at the first failure. The caller then destroys
    // the partly filled network, so every array is allocated zeroed before its parts are created.
    device_context_t *context = body->context;
    // image_params is allocated by the caller before this runs.
    KR_RETURN_IF_ERROR(read_resize_params(file, body->image_params), "b2c50be");
    vision_values_t values = {};
    kr_status_t status = read_vision_values(file, &values);
    if (status != KR_STATUS_SUCCESS) return status;
    // The generation loop cuts patches and blocks with the resize
    // parameters; the encoder reads them with the vision values.
    if (body->image_params->patch_size != values.patch_size || body->image_params->merge_size != values.merge_size) {
        return refuse();
    }
    // These match the resize parameters already, so either copy serves the prefill.
    body->patch_size = values.patch_size;
    body->merge_size = values.merge_size;
    body->feature_count = VISION_FEATURE_COUNT;

    // Recorded before the embedding is read, so read_tied_output can seek back to the same bytes
    // for the output matrix.
    const int64_t embedding_position = platform_file_tell(file);
    if (embedding_position < 0) {
        error_stack_push(&MODEL_ERROR_SEEK_FILE);
        return KR_STATUS_IO_ERROR;
    }
    KR_RETURN_IF_ERROR(read_host_matrix(context, file, &body->embedding), "bf3018f");
    KR_RETURN_IF_ERROR(read_vision_encoder(file, context, &values, header->eps, &body->vision), "6c534b4");

    // Zeroed so that, after a failed block, destroy sees null for every block not yet read.
    body->blocks = static_cast<decoder_block_t **>(calloc(static_cast<size_t>(header->layer_count), sizeof(void *)));
    if (body->blocks == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    for (int32_t i = 0; i < header->layer_count; i++) {
        KR_RETURN_IF_ERROR(read_decoder_block(file, context, header->hidden_size, header->context_length,
                                              header->context_length, header->heads, header->eps, header->kv_heads,
                                              true, false, false, ACTIVATION_SILU, &body->blocks[i]),
                           "e15fe87");
    }
    // The output matrix has no bytes of its own in the file; it follows from the embedding's.
    KR_RETURN_IF_ERROR(read_rms_norm(file, context, header->hidden_size, false, header->eps, &body->final_norm),
                       "60bc497");
    status = read_tied_output(context, file, embedding_position, &body->output);
    if (status != KR_STATUS_SUCCESS) return status;

    // The template ids index the embedding; the logits are read from the
    // output's rows; the encoder's rows join the text rows.
    const uint32_t hidden = static_cast<uint32_t>(header->hidden_size);
    const weight_matrix_t *embedding = body->embedding, *output = body->output;
    // One rotary table and one cache shape serve all layers, so each block must have block 0's
    // head length, and each must have a Q norm.
    const int32_t head_dim = body->blocks[0]->attention->head_dim;
    // The vocabulary must exceed the largest template id; 151656 is the smallest that passes. The
    // output's row cap keeps rows x 4 bytes within int32 for compute_logits.
    bool fits = vocab_size > VISION_LARGEST_TEMPLATE_ID && embedding->fetch_row != nullptr &&
                embedding->cols == hidden && embedding->rows >= static_cast<uint32_t>(vocab_size) &&
                output->multiply != nullptr && output->cols == hidden &&
                output->rows >= static_cast<uint32_t>(vocab_size) && output->rows <= INT32_MAX / 4 &&
                body->vision->output_width == header->hidden_size;
    for (int32_t i = 0; i < header->layer_count; i++) {
        fits = fits && body->blocks[i]->attention->head_dim == head_dim &&
               body->blocks[i]->attention->q_norm != nullptr;
    }
    if (!fits) return refuse();

    // A single table of context_length rows with head_dim rotary dimensions, rewritten per prefill
    // by write_rope_rows.
    KR_RETURN_IF_ERROR(create_rope(context, header->context_length, head_dim, head_dim, 0, header->rope_base,
                                   &body->rope),
                       "3cbb751");
    // Zeroed for the same reason as the blocks: a failed cache leaves null in the later entries.
    body->caches = static_cast<kv_cache_t **>(calloc(static_cast<size_t>(header->layer_count), sizeof(void *)));
    if (body->caches == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    for (int32_t i = 0; i < header->layer_count; i++) {
        KR_RETURN_IF_ERROR(create_kv_cache(context, header->context_length, header->kv_heads, head_dim, KV_CODES_U8,
                                           &body->caches[i]),
                           "3e10efb");
    }
    // Zeroed; image positions are never written by the prefill, so they hold zero or whatever an
    // earlier run left.
    body->token_history =
        static_cast<int32_t *>(calloc(static_cast<size_t>(header->context_length), sizeof(int32_t)));
    if (body->token_history == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_SUCCESS;
}

}  // namespace

// On failure `*out` stays null, and everything already read is freed by
// destroy_vision_language_network.
kr_status_t read_vision_language_network(FILE *file, device_context_t *context,
                                         const vision_language_header_t *header, int32_t vocab_size,
                                         bool context_caching, vision_language_network_t **out) {
    *out = nullptr;
    // calloc zeroes every pointer and counter, so position, rope_position, cached_length and the
    // digest start at zero, and destroy can run on a network at any stage of reading.
    vision_language_network_t *body =
        static_cast<vision_language_network_t *>(calloc(1, sizeof(vision_language_network_t)));
    if (body == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    body->context = context;
    body->hidden_size = header->hidden_size;
    body->layer_count = header->layer_count;
    body->context_length = header->context_length;
    body->context_caching = context_caching ? 1 : 0;
    memcpy(body->rope_sections, VISION_ROPE_SECTIONS, sizeof(body->rope_sections));
    body->image_params = static_cast<vision_resize_params_t *>(calloc(1, sizeof(vision_resize_params_t)));
    // When the params allocation fails, the body is not read and the failure goes straight to
    // destroy.
    kr_status_t status = body->image_params != nullptr ? read_body_parts(file, header, vocab_size, body)
                                                       : layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    if (status != KR_STATUS_SUCCESS) {
        destroy_vision_language_network(body);
        return status;
    }
    *out = body;
    return KR_STATUS_SUCCESS;
}

// Parts are released roughly in the reverse of reading order. The two arrays are tested before
// their loops because a failed read may not have allocated them.
void destroy_vision_language_network(vision_language_network_t *body) {
    if (body == nullptr) return;
    device_context_t *context = body->context;
    free(body->token_history);
    destroy_weight_matrix(context, body->output);
    destroy_rms_norm(body->final_norm);
    if (body->caches != nullptr) {
        // Covers all layer_count entries; entries that were never created are null from calloc.
        for (int32_t i = body->layer_count - 1; i >= 0; i--) destroy_kv_cache(body->caches[i]);
        free(body->caches);
    }
    destroy_rope(body->rope);
    if (body->blocks != nullptr) {
        for (int32_t i = body->layer_count - 1; i >= 0; i--) destroy_decoder_block(body->blocks[i]);
        free(body->blocks);
    }
    destroy_vision_encoder(body->vision);
    destroy_weight_matrix(context, body->embedding);
    if (body->image_params != nullptr) {
        // The normalisation belongs to the params and is freed with them.
        free(body->image_params->normalization);
        free(body->image_params);
    }
    free(body);
}

// cached_length, token_history and image_digest are left as they are, so plan_prefill can match
// the next request's prefix against them.
void vision_language_rewind(vision_language_network_t *network) {
    network->position = 0;
    network->rope_position = 0;
}

// With a grid of 4 x 6 and merge 2 the image gives 24 / 4 = 6 tokens, so 10 ids run 10 + 6 - 1 =
// 15 rows. The placeholder id is replaced by the image rows and has no row of its own.
int64_t vision_language_rows(int32_t count, int32_t grid_height, int32_t grid_width, int32_t merge_size,
                             bool with_image) {
    if (!with_image) return count;
    const int64_t tokens = static_cast<int64_t>(grid_height) * grid_width / (static_cast<int64_t>(merge_size) * merge_size);
    return count + tokens - 1;
}

// Worked example with start 0, count 7, grid 4 x 6 and merge 2: rows 0-3 get (0,0,0) to (3,3,3).
// The six image tokens get (4,4,4), (4,4,5), (4,4,6), (4,5,4), (4,5,5) and (4,5,6). r becomes 4 +
// 3 = 7, ids 5 and 6 get (7,7,7) and (8,8,8), and 9 is returned after 12 rows.
int32_t vision_language_positions(int32_t start, int32_t count, int32_t grid_height, int32_t grid_width,
                                  int32_t merge_size, int32_t *triples) {
    int32_t r = start;
    int64_t row = 0;
    auto put = [&](int32_t t, int32_t h, int32_t w) {
        triples[3 * row] = t;
        triples[3 * row + 1] = h;
        triples[3 * row + 2] = w;
        row++;
    };
    int32_t first_text = 0;
    if (grid_height > 0) {
        for (int32_t j = 0; j < VISION_PLACEHOLDER_INDEX; j++, r++) put(r, r, r);
        // Exact quotients: check_prefill accepts only grids of whole merge blocks.
        const int32_t merged_height = grid_height / merge_size, merged_width = grid_width / merge_size;
        const int64_t tokens = static_cast<int64_t>(merged_height) * merged_width;
        for (int64_t k = 0; k < tokens; k++) {
            put(r, r + static_cast<int32_t>(k / merged_width), r + static_cast<int32_t>(k % merged_width));
        }
        // The largest h or w the image used is r + max - 1, so the text after the image starts
        // above every grid value.
        r += std::max(merged_height, merged_width);
        first_text = VISION_PLACEHOLDER_INDEX + 1;
    }
    // Without an image first_text is 0, so every id gets one row.
    for (int32_t j = first_text; j < count; j++, r++) put(r, r, r);
    return r;
}

namespace {

// ---- Prefill --------------------------------------------------------------------------

// What one prefill runs, decided before anything is written.
struct prefill_plan_t {
    const int32_t *ids;   // the ids that run (after a reused prefix)
    int32_t count;
    bool with_image;      // the image's rows are part of this run
    int32_t image_tokens; // I
    int32_t rows;         // L: sequence rows of this run
    int32_t start;        // position of the first row
    // Value of the three position streams at the first row of this run, fed to
    // vision_language_positions.
    int32_t rope_start;   // stream value of the first row
    // When set, with_image is false and the run covers only the ids after the reused ones.
    bool reused;          // the caches' image and leading rows were kept
    // Can be true without reuse; a successful full image run then stores it as the network's
    // digest.
    bool digest_ready;    // `digest` holds the image's digest
    uint8_t digest[32];
};

kr_status_t refuse_argument(const char *name) {
    error_stack_push(&ERROR_ARGUMENT_INVALID, name);
    return KR_STATUS_INVALID_ARGUMENT;
}

// The widest row (in floats) any working buffer of a text layer holds.
int64_t widest_text_row(const vision_language_network_t *network) {
    int64_t widest = network->hidden_size;
    for (int32_t i = 0; i < network->layer_count; i++) {
        const decoder_block_t *block = network->blocks[i];
        widest = std::max({widest, static_cast<int64_t>(block->mlp->gate->rows),
                           static_cast<int64_t>(block->attention->num_heads) * block->attention->head_dim});
    }
    return widest;
}

kr_status_t check_prefill(const vision_language_network_t *network, const int32_t *ids, int32_t count,
                          int32_t grid_height, int32_t grid_width, const float *image, const float *logits,
                          int32_t vocabulary_size) {
    if (ids == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "ids");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (logits == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "logits");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The cast fits: the reader capped output rows at INT32_MAX / 4.
    const int32_t output_rows = static_cast<int32_t>(network->output->rows);
    if (vocabulary_size < 1 || vocabulary_size > output_rows) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "vocabulary_size", vocabulary_size, 1, output_rows);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // With an image the placeholder at index 4 must exist, so at least 5 ids are required.
    const int32_t minimum = image != nullptr ? VISION_PLACEHOLDER_INDEX + 1 : 1;
    if (count < minimum) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "count", count, minimum);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int32_t embedding_rows = static_cast<int32_t>(network->embedding->rows);
    for (int32_t j = 0; j < count; j++) {
        if (ids[j] < 0 || ids[j] >= embedding_rows) {
            error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "ids", ids[j], 0, embedding_rows - 1);
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    int64_t rows = count;
    if (image != nullptr) {
        const int32_t m = network->merge_size;
        // Whole merge blocks only: with merge 2, a 5 x 6 grid is refused.
        if (grid_height < 1 || grid_width < 1 || grid_height % m != 0 || grid_width % m != 0) {
            return refuse_argument("grid");
        }
        int64_t bytes = 0;
        // The patch upload of grid_height x grid_width x 3 x P x P x 4 bytes must pass here,
        // because encode_image and plan_prefill compute it again without a check.
        if (!op_byte_count({grid_height, grid_width, 3, network->patch_size, network->patch_size, 4}, &bytes)) {
            return refuse_argument("grid");
        }
        rows = vision_language_rows(count, grid_height, grid_width, m, true);
    }
    // Every sequence position indexes the history, the rotary table and the
    // caches, which hold context_length positions.
    const int64_t room = static_cast<int64_t>(network->context_length) - network->position;
    if (rows > room) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "count", static_cast<int32_t>(std::min<int64_t>(rows, INT32_MAX)),
                         1, static_cast<int32_t>(room));
        return KR_STATUS_INVALID_ARGUMENT;
    }
    int64_t bytes = 0;
    // Bounds the scratch rows and the rotary position triples; `bytes` itself is discarded, and
    // only the pass or fail matters.
    if (!op_byte_count({rows, widest_text_row(network), 4}, &bytes) || !op_byte_count({rows, 3, 4}, &bytes)) {
        return refuse_argument("count");
    }
    return KR_STATUS_SUCCESS;
}

// Decides between a full run and the reuse of the caches' image and leading
// rows. Nothing is written into the network here.
void plan_prefill(const vision_language_network_t *network, const int32_t *ids, int32_t count, int32_t grid_height,
                  int32_t grid_width, const float *image, prefill_plan_t *plan) {
    *plan = {};
    plan->ids = ids;
    plan->count = count;
    plan->with_image = image != nullptr;
    plan->start = network->position;
    plan->rope_start = network->rope_position;
    if (image == nullptr) {
        plan->rows = count;
        return;
    }
    const int32_t m = network->merge_size;
    // The image token count I, exact because the grid is whole merge blocks.
    plan->image_tokens = static_cast<int32_t>(static_cast<int64_t>(grid_height) * grid_width / (m * m));
    plan->rows = count + plan->image_tokens - 1;
    // Without context caching no digest is made, so a network with caching off never stores one.
    if (!network->context_caching) return;
    const int64_t patch_bytes = static_cast<int64_t>(grid_height) * grid_width * 3 * network->patch_size *
                                network->patch_size * 4;
    plan->digest_ready = image_digest_of(image, patch_bytes, grid_height, grid_width, plan->digest);
    // Reuse is tried only at position 0 (after a rewind), with more than one id, and when the
    // caches hold an image whose digest equals this one.
    if (!plan->digest_ready || network->position != 0 || count <= 1 || !digest_is_set(network->image_digest) ||
        memcmp(plan->digest, network->image_digest, 32) != 0) {
        return;
    }
    // Id j >= 5 sits at sequence position I + j - 1; only positions below
    // cached_length are known to match the history.
    const int32_t tokens = plan->image_tokens;
    const int32_t *history = network->token_history;
    const int64_t known = network->cached_length;
    if (known < static_cast<int64_t>(VISION_PLACEHOLDER_INDEX) + tokens) return;
    // The placeholder id is not compared: its image is matched by the digest instead.
    for (int32_t j = 0; j < VISION_PLACEHOLDER_INDEX; j++) {
        if (history[j] != ids[j]) return;
    }
    int32_t same = VISION_PLACEHOLDER_INDEX + 1;
    // Id `same` was stored at position I + same - 1. With I = 6 and known 20, ids 5 to 14
    // (positions 10 to 19) are compared, and the loop stops at the first mismatch.
    while (same < count && static_cast<int64_t>(tokens) + same - 1 < known && ids[same] == history[tokens + same - 1]) {
        same++;
    }
    // At least the last two ids always run, so the run has rows and its last row yields the
    // logits. For example, with count 12 and all ids matching, 10 are reused and ids 10 and 11
    // run.
    const int32_t reused = std::min(same, count - 2);
    // Below 5 the image itself would not be covered, so a full run is made instead; this happens
    // whenever count < 7.
    if (reused < VISION_PLACEHOLDER_INDEX + 1) return;
    // Equals the larger merged extent, because both grid sides are multiples of m.
    const int32_t merged_extent = std::max(grid_height, grid_width) / m;
    plan->reused = true;
    plan->with_image = false;
    plan->ids = ids + reused;
    plan->count = count - reused;
    plan->rows = count - reused;
    plan->start = reused + tokens - 1;
    // Matches vision_language_positions from 0: with a 4 x 6 grid and merge 2 the extent is 3, id
    // 5 sits at stream value 7, and id 7 at 9 = 7 + 3 - 1.
    plan->rope_start = reused + merged_extent - 1;
}

// Fills the token rows of S (from byte 0, L rows of hidden) with embedding
// rows: with the image, ids 0-3 go to rows 0-3 and ids 5.. to rows 4 + I..;
// the image rows are left for the merged output.
kr_status_t embed_sequence(const vision_language_network_t *network, const prefill_plan_t &plan, buffer_t *s) {
    device_context_t *context = network->context;
    const uint32_t kind = context->backend_kind;
    float *rows = static_cast<float *>(memory_ops.buffer_map[kind](context->backend, s, false));
    if (rows == nullptr) {
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    const int64_t width = network->hidden_size;
    kr_status_t status = KR_STATUS_SUCCESS;
    // Stops at the first row whose fetch fails, and that status is returned.
    for (int32_t j = 0; j < plan.count && status == KR_STATUS_SUCCESS; j++) {
        if (plan.with_image && j == VISION_PLACEHOLDER_INDEX) continue;
        // With I = 6, id 5 lands on row 10, after the image rows 4 to 9.
        const int64_t row = plan.with_image && j > VISION_PLACEHOLDER_INDEX ? j + plan.image_tokens - 1 : j;
        status = network->embedding->fetch_row(context, network->embedding, rows + row * width, plan.ids[j]);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE("d134232");
            KR_TRACE("b13b7b9");
        }
    }
    memory_ops.buffer_unmap[kind](context->backend, s, status == KR_STATUS_SUCCESS);
    return status;
}

// The buffers of one image encoding: the uploaded patches, the merged rows
// and the three features (I rows of hidden each).
struct image_buffers_t {
    buffer_t *patches;
    buffer_t *merged;
    buffer_t *features[VISION_FEATURE_COUNT];
};

// Called once after the text layers, whether they succeeded or not. Resetting *b keeps any freed
// pointer from being used again.
void release_image_buffers(device_context_t *context, image_buffers_t *b) {
    for (buffer_t *feature : b->features) free_buffer(context->backend_kind, context->backend, feature);
    free_buffer(context->backend_kind, context->backend, b->merged);
    free_buffer(context->backend_kind, context->backend, b->patches);
    *b = {};
}

// Uploads the patches, runs the encoder and copies the merged rows into
// rows 4 .. 4 + I - 1 of S.
kr_status_t encode_image(const vision_language_network_t *network, prefill_progress_t *progress,
                         int32_t grid_height, int32_t grid_width, const float *image, int32_t image_tokens,
                         buffer_t *s, image_buffers_t *b) {
    device_context_t *context = network->context;
    const uint32_t kind = context->backend_kind;
    // Narrowed to int32: check_prefill has already passed this product through op_byte_count.
    const int32_t patch_bytes = static_cast<int32_t>(static_cast<int64_t>(grid_height) * grid_width * 3 *
                                                     network->patch_size * network->patch_size * 4);
    const int32_t rows_bytes = static_cast<int32_t>(static_cast<int64_t>(image_tokens) * network->hidden_size * 4);
    b->patches = alloc_work_buffer(kind, context->backend, patch_bytes);
    b->merged = alloc_work_buffer(kind, context->backend, rows_bytes);
    for (buffer_t *&feature : b->features) feature = alloc_work_buffer(kind, context->backend, rows_bytes);
    bool allocated = b->patches != nullptr && b->merged != nullptr;
    for (buffer_t *feature : b->features) allocated = allocated && feature != nullptr;
    // Buffers that were allocated stay in *b, and the caller's release frees them.
    if (!allocated) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);

    KR_RETURN_IF_ERROR(memory_ops.buffer_write[kind](context->backend, b->patches, image, 0, patch_bytes), "aba5af0");
    // The encoder reports its blocks over this span from the record's current progress.
    if (progress != nullptr) progress->progress_span = 90.0f;
    KR_RETURN_IF_ERROR(
        vision_encoder_forward(network->vision, progress, grid_height, grid_width, b->patches, b->merged, b->features),
        "7667deb");
    // The patches are freed as soon as the encoder is done, so they are not held through the copy
    // and the text layers; the pointer is nulled so the later release skips nothing twice.
    free_buffer(kind, context->backend, b->patches);
    b->patches = nullptr;
    unary_args_t copy = {s, b->merged, rows_bytes, VISION_PLACEHOLDER_INDEX * network->hidden_size * 4, 0};
    KR_RETURN_IF_ERROR(layer_run_op(context, OP_COPY, &copy), "a22a211");
    free_buffer(kind, context->backend, b->merged);
    b->merged = nullptr;
    return KR_STATUS_SUCCESS;
}

// Uploads the rows' rotary positions and writes their table rows.
kr_status_t write_rope_rows(vision_language_network_t *network, const prefill_plan_t &plan, int32_t grid_height,
                            int32_t grid_width, int32_t *rope_end) {
    device_context_t *context = network->context;
    const uint32_t kind = context->backend_kind;
    // rows x 3 int32 values; check_prefill bounded this size.
    buffer_t *positions = alloc_work_buffer(kind, context->backend, plan.rows * 3 * 4);
    if (positions == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    int32_t *triples = static_cast<int32_t *>(memory_ops.buffer_map[kind](context->backend, positions, false));
    if (triples == nullptr) {
        free_buffer(kind, context->backend, positions);
        error_stack_push(&ERROR_HOST_OBJECT_ALLOC);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    *rope_end = vision_language_positions(plan.rope_start, plan.count, plan.with_image ? grid_height : 0,
                                          grid_width, network->merge_size, triples);
    memory_ops.buffer_unmap[kind](context->backend, positions, true);

    rope_t *rope = network->rope;
    // The table must reach the last sequence row of this run before it is written.
    kr_status_t status = grow_rope(rope, plan.start + plan.rows);
    if (status != KR_STATUS_SUCCESS) {
        free_buffer(kind, context->backend, positions);
        return status;
    }
    rope_sections_args_t args = {rope->table,
                                 positions,
                                 3 * network->rope_sections[1],
                                 3 * network->rope_sections[2],
                                 rope->base,
                                 plan.rows,
                                 rope->rotary_dims,
                                 plan.start * rope->rotary_dims * 4};
    status = layer_run_op(context, OP_ROPE_TABLE_SECTIONS, &args);
    // Freed on success and on failure alike; on a grow failure it was freed above.
    free_buffer(kind, context->backend, positions);
    if (status != KR_STATUS_SUCCESS) KR_TRACE("3cdfcd3");
    return status;
}

// The text layers over S, the features added after layers 0-2 to the image
// rows.
kr_status_t run_text_layers(vision_language_network_t *network, prefill_progress_t *progress,
                            const prefill_plan_t &plan, buffer_t *s, const image_buffers_t &b) {
    device_context_t *context = network->context;
    // The text layers report over the final 10 percent, after the encoder's span.
    if (progress != nullptr) prefill_progress_begin(progress, 10.0f);
    for (int32_t i = 0; i < network->layer_count; i++) {
        KR_RETURN_IF_ERROR(
            decoder_block_forward(network->blocks[i], network->rope, network->caches[i], s, plan.rows, plan.start),
            "b11e936");
        // The features are added only when the image was encoded in this run; a reused image's
        // rows are already in the caches.
        if (plan.with_image && i < VISION_FEATURE_COUNT) {
            const int32_t values = plan.image_tokens * network->hidden_size;
            const int32_t offset = VISION_PLACEHOLDER_INDEX * network->hidden_size * 4;
            elementwise_args_t add = {s, s, b.features[i], values, offset, offset, 0};
            const kr_status_t status = layer_run_op(context, OP_ADD, &add);
            if (status != KR_STATUS_SUCCESS) return status;
        }
        if (progress != nullptr) prefill_progress_step(progress, i + 1, network->layer_count);
    }
    return KR_STATUS_SUCCESS;
}

// Final norm of the last row of S and its logits.
kr_status_t compute_logits(vision_language_network_t *network, buffer_t *s, int32_t rows, float *logits,
                           int32_t vocabulary_size) {
    device_context_t *context = network->context;
    const uint32_t kind = context->backend_kind;
    // Byte offset of the last row; only it is normed, in place, since only its logits are
    // returned.
    const int32_t last = (rows - 1) * network->hidden_size * 4;
    KR_RETURN_IF_ERROR(rms_norm_forward(network->final_norm, 1, s, s, last, last), "98942bb");
    // Fits int32 because the reader capped the output's rows.
    const int32_t logits_bytes = static_cast<int32_t>(network->output->rows * 4);  // checked at load
    buffer_t *row = alloc_work_buffer(kind, context->backend, logits_bytes);
    if (row == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    kr_status_t status = KR_STATUS_SUCCESS;
    fill_args_t zero = {row, logits_bytes, 0};
    if ((status = layer_run_op(context, OP_ZERO, &zero)) != KR_STATUS_SUCCESS) {
        KR_TRACE("d48b2f2");
    } else if ((status = layer_multiply(context, network->output, row, s, 1, 0, last)) != KR_STATUS_SUCCESS) {
        // layer_multiply has traced the product.
    } else if ((status = memory_ops.buffer_read[kind](context->backend, row, logits, 0, vocabulary_size * 4)) !=
               KR_STATUS_SUCCESS) {
        KR_TRACE("d8cd1c6");
    }
    free_buffer(kind, context->backend, row);
    return status;
}

}  // namespace

kr_status_t vision_language_prefill(vision_language_network_t *network, prefill_progress_t *progress,
                                    const int32_t *ids, int32_t count, int32_t grid_height, int32_t grid_width,
                                    const float *image, float *logits, int32_t vocabulary_size) {
    if (network == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "network");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    kr_status_t status =
        check_prefill(network, ids, count, grid_height, grid_width, image, logits, vocabulary_size);
    if (status != KR_STATUS_SUCCESS) return status;
    prefill_plan_t plan;
    // Everything that can be refused has been checked, and plan_prefill writes nothing, so the
    // network is untouched up to here.
    plan_prefill(network, ids, count, grid_height, grid_width, image, &plan);

    // From here on the caches are rewritten from plan.start: the history is
    // valid only below it, and an image they held is gone unless reused.
    network->cached_length = std::min(network->cached_length, plan.start);
    // A run from 0 or one that encodes an image drops any earlier digest. A reused run (start > 0,
    // no image) keeps the digest it matched.
    if (plan.start == 0 || plan.with_image) memset(network->image_digest, 0, sizeof(network->image_digest));

    device_context_t *context = network->context;
    // L rows of hidden floats, with the size bounded by check_prefill.
    buffer_t *s = layer_scratch(context, static_cast<int64_t>(plan.rows) * network->hidden_size);
    if (s == nullptr) return layer_allocation_failed(&ERROR_BUFFER_ALLOC);
    image_buffers_t b = {};
    int32_t rope_end = 0;
    // A reused image skips the encoder's share of the progress.
    if (plan.reused && progress != nullptr) progress->progress += 90.0f;
    // Each stage runs only if every earlier one succeeded; the first failure's status is kept.
    if ((status = embed_sequence(network, plan, s)) == KR_STATUS_SUCCESS && plan.with_image) {
        status = encode_image(network, progress, grid_height, grid_width, image, plan.image_tokens, s, &b);
    }
    if (status == KR_STATUS_SUCCESS) status = write_rope_rows(network, plan, grid_height, grid_width, &rope_end);
    if (status == KR_STATUS_SUCCESS) status = run_text_layers(network, progress, plan, s, b);
    // Frees the features and any buffers left by a failed encoding, on every path.
    release_image_buffers(context, &b);

    if (status == KR_STATUS_SUCCESS) {
        // The history of text rows; image positions keep what they held.
        int32_t *history = network->token_history + plan.start;
        // Uses the same row mapping as embed_sequence, so the history matches what the caches
        // hold; with I = 6, id 5 is recorded at start + 10.
        for (int32_t j = 0; j < plan.count; j++) {
            if (plan.with_image && j == VISION_PLACEHOLDER_INDEX) continue;
            const int32_t row = plan.with_image && j > VISION_PLACEHOLDER_INDEX ? j + plan.image_tokens - 1 : j;
            history[row] = plan.ids[j];
        }
        // Everything up to the new position is now in the caches and described by the history, so
        // cached_length advances with it.
        network->position = plan.start + plan.rows;
        network->cached_length = network->position;
        network->rope_position = rope_end;
        // The digest is stored only for an image encoded in this run with a digest made; a reused
        // run already holds it.
        if (plan.with_image && plan.digest_ready) memcpy(network->image_digest, plan.digest, 32);
        status = compute_logits(network, s, plan.rows, logits, vocabulary_size);
    }
    // Released on every path past the scratch allocation.
    scratch_release(context, s);
    return status;
}
