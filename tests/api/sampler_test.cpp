// The sampler and the scoring: PCG32 known answers, greedy ties, the
// nucleus (against a full-sort reference), the draw at the top of the range,
// penalties, and log-probabilities for any logit range.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <map>
#include <vector>

#include "api/sampler.h"

namespace {

// Creates the sampler over `vocabulary` ids, seeded with `state`. A failed creation is reported
// but does not stop the test, so `sampler` can stay null. The destructor hands whatever was stored
// to destroy_sampler.
struct sampler_holder {
    sampler_t *sampler = nullptr;
    explicit sampler_holder(int32_t vocabulary, uint64_t state = 0) {
        EXPECT_EQ(create_sampler(vocabulary, state, &sampler), KR_STATUS_SUCCESS);
    }
    ~sampler_holder() { destroy_sampler(sampler); }
};

// Each case seeds a sampler, then checks six outputs and the state after them. The tables show
// that an output comes from the state before it advances. For seeds 0 and 42, (old ^ old >> 18) >>
// 27 is 0, so their first output is 0.
TEST(Sampler, Pcg32KnownAnswers) {
    // Computed independently (Python, arbitrary-precision integers) from the
    // XSH RR definition with multiplier 6364136223846793005 and increment
    // 1442695040888963407.
    const struct {
        uint64_t state;
        uint32_t outputs[6];
        uint64_t state_after;
    } cases[] = {
        {0, {0x0, 0x602bf3fd, 0xe823a24e, 0x7a7ecbd9, 0x89fd6c06, 0xae646aa8}, 0x8f947f36d0d0f606ull},
        {42, {0x0, 0x75830bbd, 0x0e6dfdb2, 0xce19afdf, 0xd8cfe2c3, 0x012b061e}, 0x06b6f019aa7b0de0ull},
        {~0ull, {0xfff00001, 0xea6f52ec, 0xbc82e8d4, 0xd57bff22, 0xdfd368fa, 0x32074c80}, 0x9f077c86bf717b8dull},
    };
    for (const auto &c : cases) {
        sampler_holder holder(4, c.state);
        for (uint32_t expected : c.outputs) EXPECT_EQ(pcg32_next(holder.sampler), expected);
        // After six draws the stored state must equal the sixth successor of the seed, so there
        // are no extra or missing advances.
        EXPECT_EQ(holder.sampler->rng_state, c.state_after);
    }
}

// Temperature 0 picks the first index holding the largest logit. NaN entries never win, and if
// every entry is NaN the answer is index 0.
TEST(Sampler, GreedyPicksTheFirstMaximum) {
    sampler_holder holder(5);
    const float ties[] = {1.0f, 3.0f, 2.0f, 3.0f, 3.0f};
    EXPECT_EQ(sample_next_token(holder.sampler, ties, 0.0f, 1.0f), 1);
    const float nan_first[] = {NAN, 1.0f, NAN, 4.0f, 4.0f};
    EXPECT_EQ(sample_next_token(holder.sampler, nan_first, 0.0f, 1.0f), 3);
    const float all_nan[] = {NAN, NAN, NAN, NAN, NAN};
    EXPECT_EQ(sample_next_token(holder.sampler, all_nan, 0.0f, 1.0f), 0);
    // Greedy draws nothing from the generator.
    EXPECT_EQ(holder.sampler->rng_state, 0u);
}

// The sampler's algorithm written the plain way: a full sort of every entry.
int32_t reference_sample(uint64_t *state, const std::vector<float> &logits, float temperature, float top_p) {
    const int32_t count = (int32_t)logits.size();
    // Subtracting the largest logit keeps every expf argument at or below 0, so no term can
    // overflow.
    float maximum = logits[0];
    for (float l : logits) maximum = std::max(maximum, l);
    std::vector<probability_entry_t> work(logits.size());
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        work[i].probability = expf((logits[i] - maximum) / temperature);
        sum += work[i].probability;
    }
    const float inverse = 1.0f / sum;
    for (int32_t i = 0; i < count; i++) {
        work[i].probability *= inverse;
        work[i].token = i;
    }
    // Sorts by descending probability and breaks ties by the lower token. The order is then fully
    // fixed, which is needed to match the sampler draw for draw.
    std::sort(work.begin(), work.end(), [](const probability_entry_t &a, const probability_entry_t &b) {
        return a.probability != b.probability ? a.probability > b.probability : a.token < b.token;
    });
    float cumulative = 0.0f;
    int32_t end = count;
    // Keeps the shortest prefix whose running sum reaches top_p and rescales it by that sum. With
    // 0.5, 0.3, 0.15 and 0.05 at top_p 0.75, the prefix ends after two entries, which become 0.625
    // and 0.375. If rounding never lets the sum reach top_p, every entry is kept unscaled.
    for (int32_t k = 0; k < count; k++) {
        cumulative += work[k].probability;
        if (cumulative >= top_p) {
            end = k + 1;
            for (int32_t j = 0; j < end; j++) work[j].probability /= cumulative;
            break;
        }
    }
    // Draws one PCG32 value through a temporary sampler from `*state` and writes the new state
    // back, so repeated calls follow the same sequence as the real sampler.
    sampler_t sampler = {*state, count, nullptr};
    // Dividing by 2^32 - 1 makes r lie in [0, 1], so an output of 0xFFFFFFFF gives r exactly 1.
    const float r = (float)((double)pcg32_next(&sampler) / 4294967295.0);
    *state = sampler.rng_state;
    float running = 0.0f;
    int32_t last = 0;
    for (int32_t k = 0; k < end; k++) {
        const float before = running;
        running += work[k].probability;
        // Remembers the last entry with non-zero probability. When r is 1, or rounding leaves r
        // past the final sum, that entry is returned and an underflowed zero entry never is.
        if (work[k].probability > 0.0f) last = k;
        if (before <= r && running > r) return work[k].token;
    }
    return work[last].token;
}

TEST(Sampler, NucleusEqualsAFullSort) {
    // Random logits of several spreads, with repeated values for ties, at
    // several temperatures and nucleus sizes.
    uint64_t generator = 12345;
    // A 64-bit LCG whose top 53 bits, divided by 2^53, give a double in [0, 1), so the logits are
    // the same on every run.
    auto next_unit = [&generator]() {
        generator = generator * 6364136223846793005ull + 1442695040888963407ull;
        return (double)(generator >> 11) / 9007199254740992.0;
    };
    for (int32_t vocabulary : {2, 7, 300, 3000}) {
        for (float spread : {0.5f, 4.0f, 30.0f}) {
            std::vector<float> logits((size_t)vocabulary);
            // Rounding down to a multiple of 1/64 leaves only 64 levels per spread, so larger
            // vocabularies are sure to repeat values.
            for (float &l : logits) l = (float)(std::floor(next_unit() * 64.0) / 64.0) * spread;
            for (float temperature : {0.3f, 1.0f, 2.5f}) {
                // A top_p of 1e-6 keeps only the most likely entry, and 1.0 exercises the case
                // where rounding may keep everything.
                for (float top_p : {1e-6f, 0.5f, 0.9f, 0.999f, 1.0f}) {
                    sampler_holder holder(vocabulary, 99);
                    uint64_t reference_state = 99;
                    for (int draw = 0; draw < 8; draw++) {
                        const int32_t expected = reference_sample(&reference_state, logits, temperature, top_p);
                        ASSERT_EQ(sample_next_token(holder.sampler, logits.data(), temperature, top_p), expected)
                            << "V " << vocabulary << " spread " << spread << " T " << temperature << " top_p "
                            << top_p << " draw " << draw;
                    }
                }
            }
        }
    }
}

// The logit at index 1 carries 0.5 and the one at index 3 carries 0.3. With two map keys, ids 0
// and 2 were never drawn, and 10000 draws put each share within 0.02.
TEST(Sampler, DrawsStayInTheNucleusWithTheRightFrequencies) {
    // Probabilities 0.5, 0.3, 0.15, 0.05: top_p 0.75 keeps the first two,
    // renormalised to 0.625 and 0.375.
    const std::vector<float> logits = {logf(0.15f), logf(0.5f), logf(0.05f), logf(0.3f)};
    sampler_holder holder(4, 2024);
    std::map<int32_t, int> counts;
    const int draws = 10000;
    for (int i = 0; i < draws; i++) counts[sample_next_token(holder.sampler, logits.data(), 1.0f, 0.75f)]++;
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_NEAR(counts[1] / (double)draws, 0.625, 0.02);
    EXPECT_NEAR(counts[3] / (double)draws, 0.375, 0.02);
}

// A state whose next PCG32 output is 0xFFFFFFFF (r = 1 exactly): the top bits
// of old ^ (old >> 18) from bit 27 to 58 must all be set.
uint64_t state_drawing_all_ones() {
    uint64_t old = 0;
    // Output bit b - 27 is old bit b XOR old bit b + 18. Going from high bits to low, each partner
    // is already fixed, and bits past 63 count as 0. Setting bit b exactly when its partner is
    // clear makes every XOR 1. Bits 59 to 63 stay clear, and rotating all ones changes nothing
    // anyway.
    for (int bit = 58; bit >= 27; bit--) {
        const uint64_t partner = bit + 18 < 64 ? (old >> (bit + 18)) & 1u : 0u;
        if (partner == 0) old |= 1ull << bit;
    }
    return old;
}

TEST(Sampler, DrawAtTheTopOfTheRangeNeverFallsToTokenZero) {
    const uint64_t state = state_drawing_all_ones();
    {
        sampler_t probe = {state, 1, nullptr};
        ASSERT_EQ(pcg32_next(&probe), 0xFFFFFFFFu);
    }
    // Token 0 is the least likely and lies outside the nucleus.
    const float logits[] = {-5.0f, 0.0f, 1.0f, 2.0f};
    sampler_holder small_nucleus(4, state);
    EXPECT_EQ(sample_next_token(small_nucleus.sampler, logits, 1.0f, 0.5f), 3);
    // Nothing cut: the least likely entry with non-zero probability, never
    // the underflowed one.
    const float zero_last[] = {2.0f, 1.0f, -200.0f, 0.0f};
    sampler_holder underflow(4, state);
    EXPECT_EQ(sample_next_token(underflow.sampler, zero_last, 1.0f, 1.0f), 3);
}

TEST(Sampler, PenaltyTable) {
    const struct {
        float presence;
        float frequency;
        float expected;  // logit of a token generated 3 times, from 5
    } cases[] = {{0.5f, 0.0f, 4.5f}, {0.0f, 0.5f, 3.5f}, {0.5f, 0.5f, 3.0f}, {0.0f, 0.0f, 5.0f}, {-1.0f, -1.0f, 5.0f}};
    for (const auto &c : cases) {
        float logits[] = {5.0f, 5.0f, 5.0f};
        const int32_t counts[] = {3, 0, 1};
        apply_penalties(logits, counts, 3, c.presence, c.frequency);
        EXPECT_EQ(logits[0], c.expected) << c.presence << " " << c.frequency;
        // A token with count 0 keeps its logit whatever the penalties are.
        EXPECT_EQ(logits[1], 5.0f);
    }
}

TEST(Scoring, LogProbabilitiesFormADistribution) {
    const std::vector<float> logits = {1.0f, 3.0f, -2.0f, 3.0f, 0.5f, NAN, 2.0f};
    std::vector<log_prob_entry_t> work(logits.size());
    float chosen = 0.0f;
    // Scores chosen token 4 and ranks all 7 entries. The NaN logit is left out of the
    // normalisation and is ranked last with a NaN log-probability.
    score_token(logits.data(), (int32_t)logits.size(), work.data(), 4, 7, &chosen);
    double total = 0.0;
    for (const log_prob_entry_t &e : work)
        if (!isnan(e.log_prob)) total += exp(e.log_prob);
    EXPECT_NEAR(total, 1.0, 1e-6);
    // Descending, ties by lower id, NaN last.
    const int32_t order[] = {1, 3, 6, 0, 4, 2, 5};
    for (int i = 0; i < 7; i++) EXPECT_EQ(work[i].token, order[i]) << i;
    EXPECT_TRUE(isnan(work[6].log_prob));
    EXPECT_FLOAT_EQ(chosen, work[4].log_prob);
    // The expected probability is e^0.5 over the sum of the six finite exponentials, with the NaN
    // term excluded.
    EXPECT_NEAR(exp(chosen), exp(0.5) / (exp(1) + 2 * exp(3) + exp(-2) + exp(0.5) + exp(2)), 1e-6);
}

TEST(Scoring, WideLogitRangeStaysFinite) {
    // A range of 800: the terms would overflow a double if the minimum were
    // subtracted instead of the maximum.
    const std::vector<float> logits = {-400.0f, 400.0f, 0.0f, 399.0f};
    std::vector<log_prob_entry_t> work(logits.size());
    float chosen = 0.0f;
    // With the maximum of 400 subtracted, the log of the sum is 400 + log1p(e^-1) plus negligible
    // terms. The chosen token at -400 therefore gets -800 - log1p(e^-1). Subtracting the minimum
    // instead would need e^800, which is beyond a double's range of about e^709.
    score_token(logits.data(), 4, work.data(), 0, 2, &chosen);
    EXPECT_TRUE(isfinite(chosen));
    EXPECT_NEAR(chosen, -800.0f - log1pf(expf(-1.0f)), 1e-3f);
    EXPECT_EQ(work[0].token, 1);
    EXPECT_NEAR(work[0].log_prob, -log1pf(expf(-1.0f)), 1e-6f);
    EXPECT_EQ(work[1].token, 3);
}

TEST(Scoring, TopSelectionMatchesAFullSort) {
    std::vector<float> logits(3000);
    // (i * 7919) % 113 gives at most 113 levels across 3000 entries, so each value repeats about
    // 26 times and tie order matters.
    for (size_t i = 0; i < logits.size(); i++) logits[i] = (float)((i * 7919) % 113) / 8.0f;  // many ties
    std::vector<log_prob_entry_t> full(logits.size());
    float chosen = 0.0f;
    // Asks for no ranked entries, so the test sorts this output itself as the reference for the
    // 128-entry ranking below.
    score_token(logits.data(), (int32_t)logits.size(), full.data(), 5, 0, &chosen);
    std::sort(full.begin(), full.end(), [](const log_prob_entry_t &a, const log_prob_entry_t &b) {
        return a.log_prob != b.log_prob ? a.log_prob > b.log_prob : a.token < b.token;
    });
    std::vector<log_prob_entry_t> partial(logits.size());
    score_token(logits.data(), (int32_t)logits.size(), partial.data(), 5, 128, &chosen);
    for (int i = 0; i < 128; i++) {
        EXPECT_EQ(partial[i].token, full[i].token) << i;
        EXPECT_EQ(partial[i].log_prob, full[i].log_prob) << i;
    }
}

TEST(Sampler, SeedsAtCreationDiffer) {
    // Two successive calls must return different states.
    const uint64_t first = fresh_rng_state();
    const uint64_t second = fresh_rng_state();
    EXPECT_NE(first, second);
}

}  // namespace
