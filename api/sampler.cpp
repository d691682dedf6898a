// Penalties, the nucleus sampler with its PCG32 generator, and the scoring of
// the chosen token by the log-softmax of the raw logits.
#include "api/sampler.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "api/instance.h"
#include "core/error_stack.h"
#include "tokenizer/tokenizer.h"

namespace {

// Descending log-probability, NaN below every number, equal values (and two
// NaN) by ascending token id: a strict weak order for any input.
bool log_prob_before(const log_prob_entry_t &a, const log_prob_entry_t &b) {
    const bool a_nan = isnan(a.log_prob);
    const bool b_nan = isnan(b.log_prob);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.log_prob != b.log_prob) return a.log_prob > b.log_prob;
    return a.token < b.token;
}

// Index of the first largest value, NaN ignored; 0 when there is none.
int32_t first_maximum(const float *values, int32_t count, float *maximum) {
    int32_t best = -1;
    float best_value = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        if (isnan(values[i])) continue;
        if (best < 0 || values[i] > best_value) {
            best = i;
            best_value = values[i];
        }
    }
    if (maximum != nullptr) *maximum = best < 0 ? NAN : best_value;
    return best < 0 ? 0 : best;
}

// Sorts entries[0..count) by descending probability, keeping the input
// order among equal probabilities (the probabilities are non-negative, so
// their bit patterns order like the values): a stable least-significant-
// byte-first radix sort on the complemented bits, using buffer[0..count).
// Entries that arrive in ascending token order leave sorted by descending
// probability and ascending token, at the cost of a few passes instead of
// n log n comparisons.
void sort_by_probability(probability_entry_t *entries, probability_entry_t *buffer, int32_t count) {
    probability_entry_t *from = entries;
    probability_entry_t *to = buffer;
    for (int shift = 0; shift < 32; shift += 8) {
        int32_t histogram[257] = {};
        for (int32_t i = 0; i < count; i++) {
            uint32_t bits;
            memcpy(&bits, &from[i].probability, sizeof(bits));
            histogram[((~bits >> shift) & 0xFFu) + 1]++;
        }
        bool one_bucket = false;
        for (int b = 1; b <= 256; b++) one_bucket = one_bucket || histogram[b] == count;
        if (one_bucket) continue;  // every key has this byte: the pass would change nothing
        for (int b = 1; b <= 256; b++) histogram[b] += histogram[b - 1];
        for (int32_t i = 0; i < count; i++) {
            uint32_t bits;
            memcpy(&bits, &from[i].probability, sizeof(bits));
            to[histogram[(~bits >> shift) & 0xFFu]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != entries) memcpy(entries, from, static_cast<size_t>(count) * sizeof(probability_entry_t));
}

// The biased exponent of a non-negative float: 0 for zero and subnormals.
uint32_t probability_exponent(float p) {
    uint32_t bits;
    memcpy(&bits, &p, sizeof(bits));
    return (bits >> 23) & 0xFFu;
}

std::atomic<uint64_t> g_sampler_count{0};

}  // namespace

kr_status_t create_sampler(int32_t vocabulary_size, uint64_t rng_state, sampler_t **sampler) {
    sampler_t *created = static_cast<sampler_t *>(api_calloc(1, sizeof(sampler_t)));
    if (created != nullptr) {
        created->work = static_cast<probability_entry_t *>(
            api_calloc(2 * static_cast<size_t>(vocabulary_size > 0 ? vocabulary_size : 1), sizeof(probability_entry_t)));
    }
    if (created == nullptr || created->work == nullptr) {
        free(created);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    created->rng_state = rng_state;
    created->vocabulary_size = vocabulary_size;
    *sampler = created;
    return KR_STATUS_SUCCESS;
}

void destroy_sampler(sampler_t *sampler) {
    if (sampler == nullptr) return;
    free(sampler->work);
    free(sampler);
}

uint64_t fresh_rng_state(void) {
    // The first sampler of the process starts at the time in seconds; every
    // later one adds a multiple of an odd 64-bit constant, so two samplers
    // created in the same second start far apart in the state space.
    const uint64_t index = g_sampler_count.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint64_t>(time(nullptr)) + index * 0x9E3779B97F4A7C15ull;
}

uint32_t pcg32_next(sampler_t *sampler) {
    const uint64_t old = sampler->rng_state;
    sampler->rng_state = old * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t x = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    const uint32_t rotation = static_cast<uint32_t>(old >> 59);
    return (x >> rotation) | (x << ((0u - rotation) & 31u));
}

void apply_penalties(float *logits, const int32_t *counts, int32_t count, float presence_penalty,
                     float frequency_penalty) {
    if (presence_penalty > 0.0f) {
        for (int32_t t = 0; t < count; t++) {
            if (counts[t] > 0) logits[t] -= presence_penalty;
        }
    }
    if (frequency_penalty > 0.0f) {
        for (int32_t t = 0; t < count; t++) {
            if (counts[t] > 0) logits[t] -= static_cast<float>(counts[t]) * frequency_penalty;
        }
    }
}

int32_t sample_next_token(sampler_t *sampler, const float *logits, float temperature, float top_p) {
    const int32_t count = sampler->vocabulary_size;
    float maximum = 0.0f;
    const int32_t greedy = first_maximum(logits, count, &maximum);
    if (temperature == 0.0f || count <= 1 || !isfinite(maximum)) return greedy;

    // Softmax at the temperature, in float, summed in index order.
    probability_entry_t *work = sampler->work;
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        const float p = isnan(logits[i]) ? 0.0f : expf((logits[i] - maximum) / temperature);
        work[i].probability = p;
        sum += p;
    }
    if (!(sum > 0.0f) || !isfinite(sum)) return greedy;
    const float inverse = 1.0f / sum;

    // The nucleus is a prefix of the entries sorted by descending probability.
    // Entries whose float exponent is at least `cut_exponent` go to the
    // front, the rest to the back, both in token order; the cut is the
    // highest exponent that leaves at most half of 1 - top_p of the mass in
    // the back, so the running sum reaches top_p inside the front (the half
    // is the margin for float rounding of that sum), and only the front needs
    // sorting. Every front entry sorts before every back entry, so sorting
    // the back as well (when the sum has not reached top_p in the front)
    // gives exactly the full sort.
    double exponent_mass[256] = {};
    for (int32_t i = 0; i < count; i++) {
        const float p = work[i].probability * inverse;
        work[i].probability = p;
        exponent_mass[probability_exponent(p)] += p;
    }
    const double back_budget = 0.5 * (1.0 - static_cast<double>(top_p));
    uint32_t cut_exponent = 0;
    double back_mass = 0.0;
    while (cut_exponent < 255 && back_mass + exponent_mass[cut_exponent] <= back_budget) {
        back_mass += exponent_mass[cut_exponent];
        cut_exponent++;
    }
    probability_entry_t *back_entries = work + count;  // the second half, until they move behind the front
    int32_t front = 0;
    int32_t back = 0;
    for (int32_t i = 0; i < count; i++) {
        const float p = work[i].probability;
        if (probability_exponent(p) >= cut_exponent) work[front++] = probability_entry_t{p, i};  // front <= i
        else back_entries[back++] = probability_entry_t{p, i};
    }
    memcpy(work + front, back_entries, static_cast<size_t>(back) * sizeof(probability_entry_t));
    sort_by_probability(work, work + count, front);

    float cumulative = 0.0f;
    int32_t cut = -1;
    for (int32_t k = 0; k < front && cut < 0; k++) {
        cumulative += work[k].probability;
        if (cumulative >= top_p) cut = k;
    }
    if (cut < 0) {
        sort_by_probability(work + front, work + count, count - front);
        for (int32_t k = front; k < count && cut < 0; k++) {
            cumulative += work[k].probability;
            if (cumulative >= top_p) cut = k;
        }
    }
    // Keep entries 0..cut renormalised; when the sum never reached top_p
    // (rounding), nothing is cut and nothing divided.
    int32_t end = count;
    if (cut >= 0) {
        end = cut + 1;
        for (int32_t k = 0; k < end; k++) work[k].probability /= cumulative;
    }

    const float r = static_cast<float>(static_cast<double>(pcg32_next(sampler)) / 4294967295.0);
    float running = 0.0f;
    int32_t last_nonzero = 0;
    for (int32_t k = 0; k < end; k++) {
        const float before = running;
        running += work[k].probability;
        if (work[k].probability > 0.0f) last_nonzero = k;
        if (before <= r && running > r) return work[k].token;
    }
    // r at or past the running total (float rounding): the least likely
    // entry still in the nucleus.
    return work[last_nonzero].token;
}

void score_token(const float *logits, int32_t count, log_prob_entry_t *work, int32_t token, int32_t num_top,
                 float *log_prob) {
    float maximum = 0.0f;
    first_maximum(logits, count, &maximum);
    // log-sum-exp with the maximum subtracted: every term is at most 1, so the
    // sum never overflows whatever the range of the logits. The terms are
    // float (each within an ulp, 6e-8 relative) and summed in double, so the
    // logarithm is exact to well below the rounding of the float result.
    double sum = 0.0;
    for (int32_t i = 0; i < count; i++) {
        if (isnan(logits[i])) continue;
        sum += static_cast<double>(expf(logits[i] - maximum));
    }
    const float log_sum = static_cast<float>(log(sum));
    for (int32_t i = 0; i < count; i++) {
        work[i].log_prob = (logits[i] - maximum) - log_sum;
        work[i].token = i;
    }
    *log_prob = work[token].log_prob;
    if (num_top > 0) std::partial_sort(work, work + num_top, work + count, log_prob_before);
}

kr_status_t compute_log_probs(const tokenizer_t *tokenizer, const float *logits, int32_t count,
                              log_prob_entry_t *work, int32_t token, int32_t num_top_choices,
                              kr_orrin_completion_token_t *record) {
    const int32_t num_top = std::min(num_top_choices, count);
    score_token(logits, count, work, token, num_top, &record->token.log_prob);
    kr_status_t status = token_to_text(tokenizer, token, &record->token.token);
    if (status != KR_STATUS_SUCCESS) return status;
    if (num_top <= 0) return KR_STATUS_SUCCESS;

    record->top_choices =
        static_cast<kr_orrin_top_choice_t *>(api_calloc(static_cast<size_t>(num_top), sizeof(kr_orrin_top_choice_t)));
    if (record->top_choices == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    record->num_top_choices = num_top;
    for (int32_t j = 0; j < num_top; j++) {
        record->top_choices[j].log_prob = work[j].log_prob;
        status = token_to_text(tokenizer, work[j].token, &record->top_choices[j].token);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    return KR_STATUS_SUCCESS;
}
