// The instance behind kr_orrin_t and the internals the interface shares with
// the model reader and the generation loop.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>

#include <atomic>

#include "api/kr_orrin.h"
#include "api/sampler.h"
#include "core/device_context.h"

struct tokenizer_t;
struct network_t;

// One loaded model on one device. load_model allocates it zeroed (calloc)
// and fills model_name, tokenizer and network; kr_orrin_init stores
// the device context and allocates the rest. Every part may be NULL in a
// partly built instance; kr_orrin_delete releases whatever is there.
struct kr_orrin_t {
    device_context_t *device_context;  // the instance's own context (its only reference)
    char *model_name;                  // model name from the file header; owned
    tokenizer_t *tokenizer;            // owned
    network_t *network;                // owned
    float *logits;                     // [V] raw logits of the last step, V = tokenizer_vocab_size
    sampler_t *sampler;                // owned
    int32_t *token_history;            // [context_length] ids by position during a generation
    int32_t *token_counts;             // [V] times each token was generated in this generation
    float *penalised_logits;           // [V] logits with penalties applied
    log_prob_entry_t *log_probs;       // [V] scoring work area
    std::atomic<bool> interrupt_requested;  // set by kr_orrin_interrupt from any thread
    // A caller's own interrupt flag for the call it is about to make, or
    // null. A generation clears interrupt_requested when it starts, so an
    // interrupt that a caller accepted for a request still waiting to start
    // would be lost; this flag is not cleared, and once it is set the
    // generation ends after its current token as for interrupt_requested.
    // The thread that makes the call sets it before and resets it after.
    const std::atomic<bool> *caller_interrupt;
};

// Whether the generation running on `instance` must end after its current
// token: takes (clears) interrupt_requested and reads caller_interrupt.
bool generation_interrupted(kr_orrin_t *instance);

// The NULL check of the exports: pushes 100 "Argument `name` is NULL." and
// answers false when `pointer` is NULL. Chained with || in parameter order,
// the first missing argument is reported.
bool argument_given(const void *pointer, const char *name);

// The finiteness check of the float arguments: pushes 101 "Argument `name`
// value `v` is not finite." and answers false for NaN and the infinities.
bool argument_finite(float value, const char *name);

// Allocates the buffers of an instance whose tokenizer and network are set
// (logits, sampler, history, counts, penalised logits, scoring work area), all
// zeroed except the sampler's work area. 200 (a failed sampler also its tag) /
// status 1 on failure; the caller then deletes the instance.
kr_status_t allocate_instance_buffers(kr_orrin_t *instance);

// Reads a whole model file from its start into a new zeroed instance (see
// read_model_parts). On success `*out` holds the instance with its model
// name, tokenizer and network set (the caller fills the rest; the device
// context is not stored). On failure everything built is freed and `*out` is
// null. The file stays open.
kr_status_t load_model(device_context_t *context, bool enable_context_caching, FILE *file, kr_orrin_t **out);

// How the interface drives a network. The library's table runs the network's
// own forward pass and position field; the generation tests install a
// scripted network instead.
struct network_driver_t {
    // Runs `count` tokens at the current position, advances it and writes the
    // last token's logits_count logits.
    kr_status_t (*forward)(network_t *network, const int32_t *tokens, int32_t count, float *logits,
                           int32_t logits_count);
    // Where the next token goes, or -1 for a network type without a position.
    int32_t (*position)(const network_t *network);
    // Sets the position (both counters where a type has two) to 0.
    void (*rewind)(network_t *network);
};
extern network_driver_t network_driver;
extern const network_driver_t library_network_driver;

// Fields of the network record that the interface reads.
int32_t network_type_of(const network_t *network);
int32_t network_context_length(const network_t *network);
const char *network_name(const network_t *network);
// Whether the network type generates text through network_forward.
bool network_generates_text(const network_t *network);

// Allocators of the instance buffers and of everything a generation hands
// out (the caller frees it with free). Tests replace them to inject failures.
extern void *(*api_calloc)(size_t count, size_t size);
extern void *(*api_realloc)(void *pointer, size_t size);
