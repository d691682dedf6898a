// Token choice and token scoring for the generation loop.
//
// Each generated token goes through three stages, in this order:
// apply_penalties (lowers the logits of tokens already generated),
// sample_next_token (greedy at temperature 0, else a nucleus draw from the
// softmax at the temperature), and score_token / compute_log_probs (the
// log-softmax of the raw logits: the chosen token's log-probability and the
// most likely alternatives).
//
// Orders are total and deterministic: entries sort by descending value, equal
// values by ascending token id, NaN below every number. The nucleus sorts only
// the entries that can belong to it and the top choices come from partial
// selection, with results identical to a full sort under that order.
#pragma once

#include <stdint.h>

#include "api/kr_orrin.h"
#include "core/status.h"

struct tokenizer_t;

// One softmax probability of the sampler's work area.
struct probability_entry_t {
    float probability;
    int32_t token;
};

// One log-probability of the scoring work area.
struct log_prob_entry_t {
    float log_prob;
    int32_t token;
};

// The random state and the work area of one instance.
struct sampler_t {
    uint64_t rng_state;          // PCG32 state; the only state kept between generations
    int32_t vocabulary_size;     // V, the number of logits
    probability_entry_t *work;   // [2V], rewritten by every draw: the entries, then the sort's second buffer
};

// Creates a sampler for V logits with the given random state. 200 / status 1
// when memory is exhausted; *sampler is written only on success.
kr_status_t create_sampler(int32_t vocabulary_size, uint64_t rng_state, sampler_t **sampler);
// NULL is ignored.
void destroy_sampler(sampler_t *sampler);

// A random state for seed -1 at creation: the time mixed with a process-wide
// counter, so instances created in the same second draw different streams.
uint64_t fresh_rng_state(void);

// PCG32 (XSH RR): the next 32 random bits; advances rng_state.
uint32_t pcg32_next(sampler_t *sampler);

// Lowers logits[t] by presence_penalty for every token t with counts[t] > 0,
// then by counts[t] * frequency_penalty. A penalty of 0 (or less) is skipped.
void apply_penalties(float *logits, const int32_t *counts, int32_t count, float presence_penalty,
                     float frequency_penalty);

// The next token from V = sampler->vocabulary_size penalised logits.
// Temperature 0: the first maximum (NaN ignored). Otherwise: softmax at the
// temperature (float), the shortest prefix of the sorted entries whose running
// sum reaches top_p renormalised, and one PCG32 draw over it. A draw at or past
// the running total (float rounding) gives the last entry with non-zero
// probability. Logits without any finite maximum give the greedy answer.
int32_t sample_next_token(sampler_t *sampler, const float *logits, float temperature, float top_p);

// Log-softmax of `count` raw logits into work[0..count): the token's
// log-probability is returned in *log_prob, and the num_top most likely
// entries (num_top <= count) are moved to work[0..num_top) in descending
// order. The sum runs in double with the maximum subtracted, so any logit
// range is safe.
void score_token(const float *logits, int32_t count, log_prob_entry_t *work, int32_t token, int32_t num_top,
                 float *log_prob);

// Fills a completion-token record: the token's text and log-probability and,
// when num_top_choices > 0, that many top choices with their texts (fewer when
// the vocabulary is smaller). On failure the record may hold part of its
// texts; the caller releases it whole. Status of token_to_text, or 1 when the
// top-choice array cannot be allocated (nothing pushed).
kr_status_t compute_log_probs(const tokenizer_t *tokenizer, const float *logits, int32_t count,
                              log_prob_entry_t *work, int32_t token, int32_t num_top_choices,
                              kr_orrin_completion_token_t *record);
