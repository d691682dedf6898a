// Context files: a network's token history and every layer's key-value
// cache, written so that a later instance of the same model can load them
// and skip the cached prefix of its next prompt.
//
// Layout (little-endian, no padding, no terminators): int32 network type;
// the network name's bytes (its length is not stored: the reader takes it
// from its own network); the 5 bytes "2.1.0"; int32 count; for the
// vision-language network the 32-byte digest of the image its caches hold;
// count int32 token ids; then, layer by layer, the count leading slots of the layer's
// cache as save_kv_cache writes them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/status.h"

struct network_t;
struct kv_cache_t;

// What a context file holds of a network, by reference into its body.
struct context_state_t {
    uint8_t context_caching;  // the load-time switch
    int32_t *position;        // where the next token goes
    int32_t *cached_length;   // leading entries of token_history the caches hold
    int32_t *token_history;   // [context_length]
    int32_t layer_count;
    kv_cache_t **caches;      // [layer_count]
    uint8_t *image_digest;    // [32], vision-language network only; null otherwise
    int32_t *rope_position;   // vision-language network only: its position streams; null otherwise
};

// The state of a network type that has context files (0, 2, 3, 4, 6-9, 14,
// 17);
// false for every other type.
bool network_context_state(network_t *network, context_state_t *state);

// Bytes of the file after the type, name and version for `count` positions.
int64_t context_payload_bytes(const context_state_t *state, int32_t count);

// Writes the whole file for the cached_length leading positions. The caller
// has checked that there is a history to save.
kr_status_t save_context(network_t *network, const context_state_t *state, FILE *file);

// Reads the rest of a context file (after the network type) into the
// network: name and version first (a mismatch changes nothing: 101, status
// 3), then the count, which must lie in 1 .. context length, and the length
// of the rest of the file, which must be exactly what this network writes
// for that count (shorter: 202, status 2; longer: 101 "context->count",
// status 3), before anything is read into the network. A file saved by a
// network of another shape is refused whenever its length differs; one of
// the same length cannot be told apart, as the file stores no shape. From
// there on a failure leaves the network without a valid history (position
// and cached_length 0), so the next prompt runs in full.
kr_status_t load_context(network_t *network, FILE *file);
