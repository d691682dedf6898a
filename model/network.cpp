// Network section reader and destructor (work in progress: every type is
// refused until the body readers land).
#include "model/network.h"

#include <stdlib.h>

#include "core/error_stack.h"

static const error_descriptor_t ERROR_NETWORK_VALUE = {210, nullptr};

kr_status_t read_network(FILE *file, device_context_t *context, bool enable_context_caching,
                         int32_t vocab_size, network_t **network) {
    (void)file;
    (void)context;
    (void)enable_context_caching;
    (void)vocab_size;
    *network = nullptr;
    error_stack_push(&ERROR_NETWORK_VALUE);
    return KR_STATUS_INVALID_ARGUMENT;
}

void destroy_network(network_t *network) {
    if (network == nullptr) return;
    free(network->name);
    free(network);
}

kr_status_t network_forward(network_t *network, const int32_t *tokens, int32_t n, float *logits,
                            int32_t logits_count) {
    (void)network;
    (void)tokens;
    (void)n;
    (void)logits;
    (void)logits_count;
    error_stack_push(&ERROR_NETWORK_VALUE);
    return KR_STATUS_INVALID_ARGUMENT;
}

int32_t network_position(const network_t *network) {
    (void)network;
    return -1;
}

void network_reset_position(network_t *network) { (void)network; }
