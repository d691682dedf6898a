/*
 * Saves and restores a network's token history and per-layer key-value caches.
 * network_context_state gathers pointers into the network body as a context_state_t, which
 * save_context and load_context then use. Save writes the type, name, version, count, optional
 * image digest and token ids, then each layer's leading cache slots; load reads the same sequence
 * back in that order. load_context checks name, version, count and the remaining file length
 * before reading into the caches. It sets cached_length and the digest only after every cache has
 * loaded.
 */
#include "model/context_file.h"

#include <stdlib.h>
#include <string.h>

#include "api/kr_orrin.h"
#include "core/error_stack.h"
#include "model/kv_cache.h"
#include "model/moe/moe.h"
#include "model/network.h"
#include "model/vision/vision_language.h"
#include "model/weights.h"

#define TAG_SAVE_CACHE "24ed00d"
#define TAG_LOAD_CACHE "f6a3b7e"

namespace {

// The version is stored without its terminator; the static_assert below fails the build if the
// library's version string has any other length.
constexpr size_t VERSION_LENGTH = 5;  // "2.1.0" without its terminator
constexpr size_t IMAGE_DIGEST_BYTES = 32;
static_assert(sizeof(KR_ORRIN_VERSION) - 1 == VERSION_LENGTH, "context files store a 5-byte version");

// Every body type with context files uses the same field names, so one template fills the shared
// fields; image_digest and rope_position stay null for the caller to set.
template <typename Body>
context_state_t state_of(Body *body) {
    return {body->context_caching, &body->position, &body->cached_length, body->token_history, body->layer_count,
            body->caches, nullptr, nullptr};
}

// Pushes the argument error naming the rejected field and returns the invalid-argument status.
kr_status_t invalid(const char *what) {
    error_stack_push(&ERROR_ARGUMENT_INVALID, what);
    return KR_STATUS_INVALID_ARGUMENT;
}

// A short write is status 2; the caller's trace says where.
kr_status_t write_bytes(FILE *file, const void *bytes, size_t size) {
    return fwrite(bytes, 1, size, file) == size ? KR_STATUS_SUCCESS : KR_STATUS_IO_ERROR;
}

// Unlike write_bytes, a short read pushes the read-parameter error itself, so every read failure
// in a load carries a cause.
kr_status_t read_exact(FILE *file, void *bytes, size_t size) {
    if (fread(bytes, 1, size, file) == size) return KR_STATUS_SUCCESS;
    error_stack_push(&MODEL_ERROR_READ_PARAMETER);
    return KR_STATUS_IO_ERROR;
}

// Counts and token ids go to and from the file as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "context files are little-endian");

}  // namespace

// Clears *state first, so a false result leaves every pointer null. Decoder-family types share one
// body layout and are handled before the switch; the vision-language body also supplies its image
// digest and rope position.
bool network_context_state(network_t *network, context_state_t *state) {
    *state = {};
    if (network == nullptr || network->body == nullptr) return false;
    if (network_type_is_decoder_family(network->type)) {
        *state = state_of(static_cast<decoder_network_t *>(network->body));
        return true;
    }
    switch (network->type) {
        case NETWORK_DECODER_PARALLEL:
            *state = state_of(static_cast<parallel_network_t *>(network->body));
            return true;
        case NETWORK_DECODER_MOE:
            *state = state_of(static_cast<moe_network_t *>(network->body));
            return true;
        case NETWORK_VISION_LANGUAGE: {
            vision_language_network_t *body = static_cast<vision_language_network_t *>(network->body);
            *state = state_of(body);
            state->image_digest = body->image_digest;
            state->rope_position = &body->rope_position;
            return true;
        }
        default:
            return false;
    }
}

// Adds 4 bytes for the count, 4 per token id and the digest if present, then, for each layer, keys
// and values of every kv head for count slots. Each slot holds head_dim codes plus 8 bytes, one
// float32 intercept and one slope. For example, count 10 with one layer of 8 kv heads, head_dim 64
// and 1-byte codes gives 4 + 40 + 2 * 8 * 10 * 72 = 11564.
int64_t context_payload_bytes(const context_state_t *state, int32_t count) {
    int64_t bytes = 4 + 4 * static_cast<int64_t>(count);
    if (state->image_digest != nullptr) bytes += IMAGE_DIGEST_BYTES;
    for (int32_t i = 0; i < state->layer_count; i++) {
        const kv_cache_t *cache = state->caches[i];
        const int64_t slot = static_cast<int64_t>(cache->head_dim) * kv_element_size(cache->element_kind) + 8;
        bytes += 2 * static_cast<int64_t>(cache->num_kv_heads) * count * slot;
    }
    return bytes;
}

// Writes in layout order and stops at the first failed write. The name goes out without length or
// terminator, so only a reader whose own name has the same length can parse the rest.
// save_kv_cache refuses a count above a cache's capacity.
kr_status_t save_context(network_t *network, const context_state_t *state, FILE *file) {
    const int32_t count = *state->cached_length;
    kr_status_t status = KR_STATUS_SUCCESS;
    if ((status = write_bytes(file, &network->type, 4)) != KR_STATUS_SUCCESS ||
        (status = write_bytes(file, network->name, strlen(network->name))) != KR_STATUS_SUCCESS ||
        (status = write_bytes(file, KR_ORRIN_VERSION, VERSION_LENGTH)) != KR_STATUS_SUCCESS ||
        (status = write_bytes(file, &count, 4)) != KR_STATUS_SUCCESS ||
        (state->image_digest != nullptr &&
         (status = write_bytes(file, state->image_digest, IMAGE_DIGEST_BYTES)) != KR_STATUS_SUCCESS) ||
        (status = write_bytes(file, state->token_history, 4 * static_cast<size_t>(count))) != KR_STATUS_SUCCESS) {
        return status;
    }
    for (int32_t i = 0; i < state->layer_count; i++) {
        KR_RETURN_IF_ERROR(save_kv_cache(state->caches[i], file, count), TAG_SAVE_CACHE);
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t load_context(network_t *network, FILE *file) {
    context_state_t state;
    if (!network_context_state(network, &state)) return invalid("context->type");

    // Name and version: a mismatch leaves the network as it was.
    const size_t name_length = strlen(network->name);
    // Holds exactly the stored name, whose length is taken from this network's own name.
    char *name = static_cast<char *>(malloc(name_length + 1));
    if (name == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    kr_status_t status = read_exact(file, name, name_length);
    // The names are compared only after a full read, and the buffer is freed before either early
    // return.
    const bool same_name = status == KR_STATUS_SUCCESS && memcmp(name, network->name, name_length) == 0;
    free(name);
    if (status != KR_STATUS_SUCCESS) return status;
    if (!same_name) return invalid("context->name");
    char version[VERSION_LENGTH];
    if ((status = read_exact(file, version, VERSION_LENGTH)) != KR_STATUS_SUCCESS) return status;
    if (memcmp(version, KR_ORRIN_VERSION, VERSION_LENGTH) != 0) return invalid("context->version");

    // From here on the caches are overwritten: until the load completes the
    // network holds no valid history.
    *state.position = 0;
    *state.cached_length = 0;
    if (state.rope_position != nullptr) *state.rope_position = 0;
    if (state.image_digest != nullptr) memset(state.image_digest, 0, IMAGE_DIGEST_BYTES);

    int32_t count = 0;
    if ((status = read_exact(file, &count, 4)) != KR_STATUS_SUCCESS) return status;
    // The count sizes every read below: it must fit the history and every
    // cache, and the file must hold what it implies.
    if (count < 1 || count > network->context_length) return invalid("context->count");
    // A count above any layer's max_positions could not be held even after that cache grows.
    for (int32_t i = 0; i < state.layer_count; i++) {
        if (count > state.caches[i]->max_positions) return invalid("context->count");
    }
    // Subtracting 4 accounts for the count already read; a negative result from
    // model_file_bytes_left skips the check.
    const int64_t left = model_file_bytes_left(file);
    if (left >= 0 && left < context_payload_bytes(&state, count) - 4) {
        error_stack_push(&MODEL_ERROR_READ_PARAMETER);
        return KR_STATUS_IO_ERROR;
    }
    // The digest is read aside and kept only once the caches are loaded.
    uint8_t digest[IMAGE_DIGEST_BYTES] = {};
    if (state.image_digest != nullptr && (status = read_exact(file, digest, IMAGE_DIGEST_BYTES)) != KR_STATUS_SUCCESS) {
        return status;
    }
    // Token ids land in the history before the caches load. cached_length stays 0 until every
    // layer succeeds, so a partial load leaves no history marked valid.
    if ((status = read_exact(file, state.token_history, 4 * static_cast<size_t>(count))) != KR_STATUS_SUCCESS) {
        return status;
    }
    for (int32_t i = 0; i < state.layer_count; i++) {
        // load_kv_cache grows each cache to count slots before reading into it.
        KR_RETURN_IF_ERROR(load_kv_cache(state.caches[i], file, count), TAG_LOAD_CACHE);
    }
    *state.cached_length = count;
    // position stays 0 even on success; only cached_length and the digest are taken from the file.
    if (state.image_digest != nullptr) memcpy(state.image_digest, digest, IMAGE_DIGEST_BYTES);
    return KR_STATUS_SUCCESS;
}
