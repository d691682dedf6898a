// Text networks end to end: a small fixture of every text type, written by
// the network writer and read by read_network, run by network_forward and
// matched against the double-precision reference forward; prompts against
// single steps, thread counts, host implementations, prefix reuse, the
// logits length, and the header checks of the network section.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/error_stack.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "tests/model/network_fixture.h"
#include "tests/support/fake_backend.h"

namespace {

// The engine keeps float32 activations and computes every product in float
// (a dot product of k terms is within about k * 2^-24 of exact, relative to
// the sum of |terms|, and k <= 128 here), and widths 1-4 of the quantised
// product may round the activations to 8 bits per group of 8 (a relative
// step of 1/255). The reference rounds the cached keys and values exactly as
// the cache does, so what remains is float arithmetic through two layers,
// norms and softmax: a few hundred roundings of 2^-24 deep, about 1e-5 of
// the logit scale (measured: at most 4e-6 relative on these fixtures). The
// bound allows 5e-5 of the logit scale, and for mixed widths the activation
// rounding (a few 1e-3). A wrong per-type parameter moves the logits by far
// more (PerTypeParametersShow checks that).
double reference_tolerance(const std::vector<double> &reference_logits, int32_t tag) {
    const double relative = tag == WEIGHT_TAG_QUANT_MIXED ? 5e-3 : 5e-5;
    return relative * (1.0 + largest_magnitude(reference_logits));
}

struct fixture_case_t {
    int32_t type;
    int32_t tag;
};

std::string case_name(const testing::TestParamInfo<fixture_case_t> &info) {
    const char *tag = info.param.tag == WEIGHT_TAG_F32         ? "f32"
                      : info.param.tag == WEIGHT_TAG_NAMED_F32 ? "named_f32"
                      : info.param.tag == WEIGHT_TAG_QUANT     ? "q8"
                                                               : "mixed";
    return "type" + std::to_string(info.param.type) + "_" + tag;
}

class NetworkTypeTest : public testing::TestWithParam<fixture_case_t> {};

// A prompt of 6 tokens, then 3 single steps: every call's logits against
// the reference's.
TEST_P(NetworkTypeTest, MatchesReferenceForward) {
    const fixture_case_t c = GetParam();
    const network_desc_t desc = make_network(fixture_shape(c.type, c.tag));
    test_context_t cpu("cpu:2");
    network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(network, nullptr);
    reference::network_runner reference(desc);

    const std::vector<int32_t> tokens = token_run(9, FIXTURE_VOCAB, 3);
    std::vector<std::vector<int32_t>> calls = {{tokens.begin(), tokens.begin() + 6}};
    for (size_t i = 6; i < tokens.size(); i++) calls.push_back({tokens[i]});
    for (const std::vector<int32_t> &call : calls) {
        const std::vector<float> engine = engine_forward(network.get(), call, FIXTURE_VOCAB);
        const std::vector<double> expected = reference.forward(call, FIXTURE_VOCAB);
        EXPECT_LE(largest_difference(engine, expected), reference_tolerance(expected, c.tag))
            << "call of " << call.size() << " tokens at position " << reference.position - (int64_t)call.size();
    }
    EXPECT_EQ(network_position(network.get()), 9);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, NetworkTypeTest,
    testing::Values(fixture_case_t{0, WEIGHT_TAG_F32}, fixture_case_t{1, WEIGHT_TAG_F32},
                    fixture_case_t{3, WEIGHT_TAG_F32}, fixture_case_t{4, WEIGHT_TAG_F32},
                    fixture_case_t{6, WEIGHT_TAG_F32}, fixture_case_t{7, WEIGHT_TAG_F32},
                    fixture_case_t{8, WEIGHT_TAG_F32}, fixture_case_t{9, WEIGHT_TAG_F32},
                    fixture_case_t{10, WEIGHT_TAG_F32}, fixture_case_t{14, WEIGHT_TAG_F32},
                    // Stored forms: named float32, 8-bit codes (tied types re-read
                    // the quantised embedding on the device), mixed widths.
                    fixture_case_t{0, WEIGHT_TAG_NAMED_F32}, fixture_case_t{0, WEIGHT_TAG_QUANT},
                    fixture_case_t{4, WEIGHT_TAG_QUANT}, fixture_case_t{10, WEIGHT_TAG_QUANT},
                    fixture_case_t{14, WEIGHT_TAG_QUANT}, fixture_case_t{7, WEIGHT_TAG_QUANT_MIXED},
                    fixture_case_t{3, WEIGHT_TAG_QUANT_MIXED}),
    case_name);

// Each fixture pins its type's parameters: the reference with one parameter
// changed misses the engine by far more than the tolerance.
TEST(NetworkTypes, PerTypeParametersShow) {
    using mutation_t = std::function<void(reference::network_runner &)>;
    const mutation_t flip_pairs = [](reference::network_runner &r) {
        r.global_rope.interleaved = !r.global_rope.interleaved;
        r.local_rope.interleaved = !r.local_rope.interleaved;
    };
    struct mutation_case_t {
        int32_t type;
        const char *what;
        mutation_t change;
    };
    const std::vector<mutation_case_t> cases = {
        {0, "split halves", flip_pairs},
        {1, "split halves", flip_pairs},
        {1, "no window", [](reference::network_runner &r) { for (auto &b : r.blocks) b.window = 0; }},
        {3, "interleaved", flip_pairs},
        {3, "whole-head rotation", [](reference::network_runner &r) { r.global_rope.rotary_dims = r.global_rope.head_dim; }},
        {3, "SiLU", [](reference::network_runner &r) { for (auto &b : r.parallel_blocks) b.mlp.kind = reference::SILU; }},
        {4, "interleaved", flip_pairs},
        {4, "no embedding scale", [](reference::network_runner &r) { r.params.scale_embedding = false; }},
        {4, "SiLU", [](reference::network_runner &r) { for (auto &b : r.blocks) b.mlp.kind = reference::SILU; }},
        {7, "interleaved", flip_pairs},
        {8, "no factors", [](reference::network_runner &r) { r.global_rope.factors.clear(); }},
        {8, "magnitude 1", [](reference::network_runner &r) { r.global_rope.magnitude = 1.0; }},
        {9, "no factors", [](reference::network_runner &r) { r.global_rope.factors.clear(); }},
        {9, "split halves", flip_pairs},
        {10, "no embedding scale", [](reference::network_runner &r) { r.params.scale_embedding = false; }},
        {10, "every layer global", [](reference::network_runner &r) {
             for (size_t i = 0; i < r.blocks.size(); i++) { r.blocks[i].window = 0; r.global_layer[i] = true; } }},
        {10, "local base for every layer", [](reference::network_runner &r) { r.global_rope.base = r.local_rope.base; }},
        {14, "interleaved", flip_pairs},
        {14, "8-bit cache", [](reference::network_runner &r) { r.params.kv_bits = 8; }},
    };
    for (const mutation_case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ": " + c.what);
        const network_desc_t desc = make_network(fixture_shape(c.type));
        test_context_t cpu;
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        reference::network_runner changed(desc);
        c.change(changed);
        const std::vector<int32_t> tokens = token_run(12, FIXTURE_VOCAB, 5);
        const std::vector<float> engine = engine_forward(network.get(), tokens, FIXTURE_VOCAB);
        const std::vector<double> expected = changed.forward(tokens, FIXTURE_VOCAB);
        EXPECT_GT(largest_difference(engine, expected), 10 * reference_tolerance(expected, WEIGHT_TAG_F32));
    }
}

// Types 0 and 6 are one network: identical bodies give identical logits.
TEST(NetworkTypes, AltDecoderIsTheDecoder) {
    network_desc_t desc = make_network(fixture_shape(NETWORK_DECODER));
    test_context_t cpu;
    network_ptr zero = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    desc.type = NETWORK_DECODER_ALT;
    network_ptr six = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(six, nullptr);
    const std::vector<int32_t> tokens = token_run(7, FIXTURE_VOCAB, 11);
    EXPECT_EQ(engine_forward(zero.get(), tokens, FIXTURE_VOCAB), engine_forward(six.get(), tokens, FIXTURE_VOCAB));
}

// One n-token call equals n single-token calls: on the decoder, on a
// sliding window of 4 with a 10-token prompt (the prompt crosses the
// window), and on the local/global network with a local window of 4. The
// windowed runs are also matched against the reference.
TEST(NetworkForward, PromptEqualsSingleSteps) {
    for (int32_t type : {NETWORK_DECODER, NETWORK_DECODER_WINDOWED, NETWORK_DECODER_LOCAL_GLOBAL}) {
        SCOPED_TRACE("type " + std::to_string(type));
        network_shape_t shape = fixture_shape(type);
        shape.window = 4;
        const network_desc_t desc = make_network(shape);
        test_context_t cpu;
        network_ptr whole = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        network_ptr stepped = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(stepped, nullptr);
        const std::vector<int32_t> tokens = token_run(10, FIXTURE_VOCAB, 17);

        const std::vector<float> prompt = engine_forward(whole.get(), tokens, FIXTURE_VOCAB);
        std::vector<float> step;
        for (int32_t token : tokens) step = engine_forward(stepped.get(), {token}, FIXTURE_VOCAB);
        reference::network_runner reference(desc);
        const std::vector<double> expected = reference.forward(tokens, FIXTURE_VOCAB);

        // The same kernels over different row counts: float reordering only.
        EXPECT_LE(largest_difference(prompt, step), reference_tolerance(expected, WEIGHT_TAG_F32));
        EXPECT_LE(largest_difference(prompt, expected), reference_tolerance(expected, WEIGHT_TAG_F32));
        EXPECT_EQ(network_position(whole.get()), 10);
        EXPECT_EQ(network_position(stepped.get()), 10);
    }
}

// A prompt whose working buffers would pass the piece limit runs in pieces
// (here of 3 rows, the limit lowered to 3 rows of the widest buffer) with
// the logits of the whole prompt.
TEST(NetworkForward, LongPromptRunsInPieces) {
    for (int32_t type : {NETWORK_DECODER, NETWORK_DECODER_PARALLEL, NETWORK_DECODER_LOCAL_GLOBAL}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const network_desc_t desc = make_network(fixture_shape(type));
        test_context_t cpu;
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        const std::vector<int32_t> tokens = token_run(10, FIXTURE_VOCAB, 19);
        const int64_t saved = network_piece_byte_limit;
        network_piece_byte_limit = 3 * 48 * 4;  // the MLP's 48 floats are the widest row
        const std::vector<float> pieces = engine_forward(network.get(), tokens, FIXTURE_VOCAB);
        network_piece_byte_limit = saved;
        reference::network_runner reference(desc);
        const std::vector<double> expected = reference.forward(tokens, FIXTURE_VOCAB);
        EXPECT_LE(largest_difference(pieces, expected), reference_tolerance(expected, WEIGHT_TAG_F32));
        EXPECT_EQ(network_position(network.get()), 10);
    }
}

// The CPU backend's results do not depend on its thread count.
TEST(NetworkForward, ThreadCountsGiveTheSameLogits) {
    for (int32_t tag : {WEIGHT_TAG_F32, WEIGHT_TAG_QUANT, WEIGHT_TAG_QUANT_MIXED}) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        const network_desc_t desc = make_network(fixture_shape(NETWORK_DECODER, tag));
        test_context_t one("cpu:1"), four("cpu:4");
        network_ptr a = load_desc(one.context, desc, FIXTURE_VOCAB);
        network_ptr b = load_desc(four.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const std::vector<int32_t> tokens = token_run(8, FIXTURE_VOCAB, 23);
        EXPECT_EQ(engine_forward(a.get(), tokens, FIXTURE_VOCAB), engine_forward(b.get(), tokens, FIXTURE_VOCAB));
        EXPECT_EQ(engine_forward(a.get(), {3}, FIXTURE_VOCAB), engine_forward(b.get(), {3}, FIXTURE_VOCAB));
    }
}

// The host implementations and the CPU backend compute the same network;
// both sit within the reference tolerance, so they differ by at most twice
// it (float reordering, and for widths 1-4 the CPU's 8-bit activations).
TEST(NetworkForward, HostImplementationsAgreeWithTheCpu) {
    for (int32_t tag : {WEIGHT_TAG_F32, WEIGHT_TAG_QUANT, WEIGHT_TAG_QUANT_MIXED}) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        const network_desc_t desc = make_network(fixture_shape(NETWORK_DECODER_LOCAL_GLOBAL, tag));
        test_context_t cpu("cpu:2"), host("cpu:1", true);
        network_ptr a = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        network_ptr b = load_desc(host.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        reference::network_runner reference(desc);
        const std::vector<int32_t> tokens = token_run(8, FIXTURE_VOCAB, 29);
        const std::vector<double> expected = reference.forward(tokens, FIXTURE_VOCAB);
        const std::vector<float> on_cpu = engine_forward(a.get(), tokens, FIXTURE_VOCAB);
        const std::vector<float> on_host = engine_forward(b.get(), tokens, FIXTURE_VOCAB);
        const double tolerance = reference_tolerance(expected, tag);
        EXPECT_LE(largest_difference(on_host, expected), tolerance);
        EXPECT_LE(largest_difference(on_cpu, on_host), 2 * tolerance);
    }
}

// On a backend whose mapping is a host copy (as on a GPU: a map without
// read hands out undefined bytes and an unmap writes the whole copy back)
// the networks still match the reference, and every buffer they took goes
// back: after the network and the scratch cache are gone, none is alive.
TEST(NetworkForward, CopyMappingBackend) {
    for (int32_t type : {NETWORK_DECODER, NETWORK_DECODER_PARALLEL, NETWORK_DECODER_LOCAL_GLOBAL}) {
        SCOPED_TRACE("type " + std::to_string(type));
        fake_backend_t fake;
        fake.copy_mapping = true;
        device_context_t *context = fake_backend_context(&fake);
        ASSERT_NE(context, nullptr);
        {
            const network_desc_t desc = make_network(fixture_shape(type, WEIGHT_TAG_QUANT));
            network_ptr network = load_desc(context, desc, FIXTURE_VOCAB);
            ASSERT_NE(network, nullptr);
            reference::network_runner reference(desc);
            for (const std::vector<int32_t> &call : {token_run(5, FIXTURE_VOCAB, 43), std::vector<int32_t>{7}}) {
                const std::vector<double> expected = reference.forward(call, FIXTURE_VOCAB);
                EXPECT_LE(largest_difference(engine_forward(network.get(), call, FIXTURE_VOCAB), expected),
                          reference_tolerance(expected, WEIGHT_TAG_QUANT));
            }
        }
        scratch_clear(context);
        EXPECT_EQ(fake.buffers_alive, 0);
        device_context_destroy(context);
    }
}

// Exactly logits_count floats are written, however many rows the output
// matrix has (48 here, 40 in the vocabulary).
TEST(NetworkForward, WritesExactlyTheVocabulary) {
    for (int32_t type : {0, 1, 3, 4, 10, 14}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const network_desc_t desc = make_network(fixture_shape(type));
        test_context_t cpu;
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        std::vector<float> logits(48, 12345.0f);
        const int32_t tokens[] = {1, 2, 3};
        ASSERT_EQ(network_forward(network.get(), tokens, 3, logits.data(), FIXTURE_VOCAB), KR_STATUS_SUCCESS);
        for (int32_t i = 0; i < FIXTURE_VOCAB; i++) EXPECT_NE(logits[i], 12345.0f) << i;
        for (int32_t i = FIXTURE_VOCAB; i < 48; i++) EXPECT_EQ(logits[i], 12345.0f) << i;
    }
}

// Arguments out of range are refused before anything runs.
TEST(NetworkForward, RefusesBadArguments) {
    const network_desc_t desc = make_network(fixture_shape(NETWORK_DECODER));
    test_context_t cpu;
    network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(network, nullptr);
    std::vector<float> logits(48);
    const int32_t good[] = {1, 2};
    const int32_t outside[] = {1, 48};
    const int32_t negative[] = {-1};
    EXPECT_EQ(network_forward(network.get(), good, 0, logits.data(), FIXTURE_VOCAB), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network_forward(network.get(), outside, 2, logits.data(), FIXTURE_VOCAB), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network_forward(network.get(), negative, 1, logits.data(), FIXTURE_VOCAB), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network_forward(network.get(), good, 2, logits.data(), 49), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network_forward(network.get(), good, 2, nullptr, FIXTURE_VOCAB), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network_forward(network.get(), nullptr, 2, logits.data(), FIXTURE_VOCAB), KR_STATUS_INVALID_ARGUMENT);
    std::vector<int32_t> too_long(65, 1);
    EXPECT_EQ(network_forward(network.get(), too_long.data(), 65, logits.data(), FIXTURE_VOCAB),
              KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(network_position(network.get()), 0);
    // The whole context is usable.
    std::vector<int32_t> full(64, 1);
    EXPECT_EQ(network_forward(network.get(), full.data(), 64, logits.data(), FIXTURE_VOCAB), KR_STATUS_SUCCESS);
    EXPECT_EQ(network_forward(network.get(), good, 1, logits.data(), FIXTURE_VOCAB), KR_STATUS_INVALID_ARGUMENT);
    take_error_stack();
}

// With context caching, a prompt at position 0 skips the prefix the caches
// hold (all but its last two tokens at most); the logits are those of a
// fresh network. A single token run at position 0 after a reset invalidates
// the cached positions after it.
TEST(NetworkForward, PrefixReuse) {
    const network_desc_t desc = make_network(fixture_shape(NETWORK_DECODER));
    test_context_t cpu;
    network_ptr cached = load_desc(cpu.context, desc, FIXTURE_VOCAB, true);
    ASSERT_NE(cached, nullptr);
    decoder_network_t *body = static_cast<decoder_network_t *>(cached->body);
    auto fresh_logits = [&](const std::vector<int32_t> &tokens) {
        network_ptr fresh = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        return engine_forward(fresh.get(), tokens, FIXTURE_VOCAB);
    };
    // Reused and recomputed rows differ by float reordering only.
    auto tolerance_of = [](const std::vector<float> &logits) {
        return reference_tolerance(std::vector<double>(logits.begin(), logits.end()), WEIGHT_TAG_F32);
    };

    // The embedding rows fetched are the tokens each call runs.
    fetched_rows_t fetched(body->embedding);
    const std::vector<int32_t> first = token_run(10, FIXTURE_VOCAB, 31);
    engine_forward(cached.get(), first, FIXTURE_VOCAB);
    EXPECT_EQ(body->cached_length, 10);
    EXPECT_EQ(fetched.take(), 10);

    // Same 10 tokens again: positions 0-7 reused, 8 and 9 run.
    network_reset_position(cached.get());
    EXPECT_EQ(body->cached_length, 10);
    std::vector<float> again = engine_forward(cached.get(), first, FIXTURE_VOCAB);
    EXPECT_EQ(fetched.take(), 2);
    const std::vector<float> fresh_first = fresh_logits(first);
    EXPECT_LE(largest_difference(again, fresh_first), tolerance_of(fresh_first));
    EXPECT_EQ(body->position, 10);

    // A longer prompt sharing the 10 tokens: all 10 reused.
    network_reset_position(cached.get());
    std::vector<int32_t> longer = first;
    longer.push_back(5);
    longer.push_back(6);
    const std::vector<float> fresh_longer = fresh_logits(longer);
    EXPECT_LE(largest_difference(engine_forward(cached.get(), longer, FIXTURE_VOCAB), fresh_longer),
              tolerance_of(fresh_longer));
    EXPECT_EQ(fetched.take(), 2);
    EXPECT_EQ(body->cached_length, 12);

    // The reused rows come from the caches: with the value rows of positions
    // 0-7 zeroed, the same prompt no longer gives a fresh network's logits.
    // Without caching the rows are recomputed and nothing changes.
    for (bool caching : {true, false}) {
        SCOPED_TRACE(caching ? "caching" : "no caching");
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB, caching);
        ASSERT_NE(network, nullptr);
        decoder_network_t *held = static_cast<decoder_network_t *>(network->body);
        engine_forward(network.get(), first, FIXTURE_VOCAB);
        for (int32_t layer = 0; layer < held->layer_count; layer++) {
            const kv_cache_t *cache = held->caches[layer];
            const int32_t bytes = cache->capacity * cache->num_kv_heads * 4;
            const std::vector<float> zeros(static_cast<size_t>(cache->capacity * cache->num_kv_heads), 0.0f);
            ASSERT_EQ(memory_ops.buffer_write[cpu.context->backend_kind](cpu.context->backend,
                                                                         cache->value_slopes, zeros.data(), 0, bytes),
                      KR_STATUS_SUCCESS);
            ASSERT_EQ(memory_ops.buffer_write[cpu.context->backend_kind](
                          cpu.context->backend, cache->value_intercepts, zeros.data(), 0, bytes),
                      KR_STATUS_SUCCESS);
        }
        network_reset_position(network.get());
        const double difference = largest_difference(engine_forward(network.get(), first, FIXTURE_VOCAB), fresh_first);
        if (caching) {
            EXPECT_GT(difference, 100 * tolerance_of(fresh_first));
        } else {
            EXPECT_LE(difference, tolerance_of(fresh_first));
        }
    }

    // One different token at position 0: the caches after it no longer match.
    network_reset_position(cached.get());
    const int32_t other = (first[0] + 1) % FIXTURE_VOCAB;
    engine_forward(cached.get(), {other}, FIXTURE_VOCAB);
    EXPECT_EQ(body->cached_length, 1);
    EXPECT_EQ(fetched.take(), 1);
    network_reset_position(cached.get());
    std::vector<int32_t> changed = first;
    changed[0] = other;
    const std::vector<float> fresh_changed = fresh_logits(changed);
    EXPECT_LE(largest_difference(engine_forward(cached.get(), changed, FIXTURE_VOCAB), fresh_changed),
              tolerance_of(fresh_changed));
    EXPECT_EQ(fetched.take(), 9);
}

// Type 10 with 6 layers and global period 3: layers 3 and 6 (from 1) are
// global, with caches of the whole context; the others are rings of the
// window.
TEST(NetworkTypes, LocalGlobalLayers) {
    network_shape_t shape = fixture_shape(NETWORK_DECODER_LOCAL_GLOBAL);
    shape.layers = 6;
    shape.global_period = 3;
    shape.window = 4;
    const network_desc_t desc = make_network(shape);
    test_context_t cpu;
    network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(network, nullptr);
    const local_global_network_t *body = static_cast<const local_global_network_t *>(network->body);
    for (int32_t i = 0; i < 6; i++) {
        const bool global = i == 2 || i == 5;
        EXPECT_EQ(body->caches[i]->max_positions, global ? 64 : 4) << "layer " << i + 1;
    }
    reference::network_runner reference(desc);
    const std::vector<int32_t> tokens = token_run(9, FIXTURE_VOCAB, 37);
    const std::vector<double> expected = reference.forward(tokens, FIXTURE_VOCAB);
    EXPECT_LE(largest_difference(engine_forward(network.get(), tokens, FIXTURE_VOCAB), expected),
              reference_tolerance(expected, WEIGHT_TAG_F32));
}

// The factor table of types 8 and 9, checked against the reference, which
// states the choice on its own. Type 9 takes rope_factors_32 for exactly 32
// heads and rope_factors_64 otherwise, whatever the head length: its first
// head_dim / 2 entries, one per rotary pair. Type 8 takes one factor per pair
// from the head of its 48-entry table.
TEST(NetworkTypes, FactorTables) {
    struct shape_case_t {
        int32_t type, heads, kv_heads, head_dim, hidden;
        const float *table;  // the table whose first head_dim / 2 entries the rotation uses
    };
    const shape_case_t cases[] = {
        {9, 1, 1, 128, 32, rope_factors_64},   // 64 pairs, the whole table
        {9, 24, 8, 128, 16, rope_factors_64},  // 24 heads of 128
        {9, 32, 8, 64, 16, rope_factors_32},   // 32 heads of 64: the whole 32-entry table
        {9, 2, 1, 64, 32, rope_factors_64},    // not 32 heads: the 64-entry table's first 32, not the 32-entry one
        {9, 4, 2, 96, 32, rope_factors_64},    // 48 pairs from the 64-entry table, not type 8's 48-entry one
        {9, 2, 2, 32, 32, rope_factors_64},    // 16 pairs: the 64-entry table's first 16
        {9, 32, 8, 32, 16, rope_factors_32},   // 16 pairs of 32 heads: the 32-entry table's first 16
        {9, 40, 8, 64, 16, rope_factors_64},   // more than 32 heads: the 64-entry table again
        {8, 1, 1, 64, 32, rope_factors_48},    // 32 pairs: the 48-entry table's first 32
        {8, 2, 1, 8, 32, rope_factors_48},
    };
    for (const shape_case_t &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", heads " + std::to_string(c.heads) + ", head_dim " +
                     std::to_string(c.head_dim));
        network_shape_t shape = fixture_shape(c.type);
        shape.heads = c.heads;
        shape.kv_heads = c.kv_heads;
        shape.head_dim = c.head_dim;
        shape.hidden = c.hidden;
        shape.layers = 1;
        const network_desc_t desc = make_network(shape);
        test_context_t cpu;
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        const int32_t pairs = c.head_dim / 2;
        const float *factors = static_cast<const decoder_network_t *>(network->body)->rope->factors;
        ASSERT_NE(factors, nullptr);
        EXPECT_EQ(std::vector<float>(factors, factors + pairs), std::vector<float>(c.table, c.table + pairs));
        reference::network_runner reference(desc);
        ASSERT_EQ(reference.global_rope.factors.size(), static_cast<size_t>(pairs));
        const std::vector<int32_t> tokens = token_run(6, FIXTURE_VOCAB, 41);
        const std::vector<double> expected = reference.forward(tokens, FIXTURE_VOCAB);
        EXPECT_LE(largest_difference(engine_forward(network.get(), tokens, FIXTURE_VOCAB), expected),
                  reference_tolerance(expected, WEIGHT_TAG_F32));
    }
}

// ---- Header checks ---------------------------------------------------------------------

struct header_case_t {
    const char *what;
    std::function<void(network_desc_t &)> change;
    bool accepted;
};

TEST(NetworkSection, HeaderChecks) {
    error_stack_begin();
    const std::vector<header_case_t> cases = {
        {"type 5", [](network_desc_t &d) { d.type = 5; }, false},
        {"type 12", [](network_desc_t &d) { d.type = 12; }, false},
        {"type 13", [](network_desc_t &d) { d.type = 13; }, false},
        {"type 15", [](network_desc_t &d) { d.type = 15; }, false},
        {"type 18", [](network_desc_t &d) { d.type = 18; }, false},
        {"type -1", [](network_desc_t &d) { d.type = -1; }, false},
        // A type-0 body under another type's header: the other bodies start
        // with fields of their own (expert counts, local base, OCR sizes,
        // image parameters), so the read fails.
        {"type 2", [](network_desc_t &d) { d.type = 2; }, false},
        {"type 11", [](network_desc_t &d) { d.type = 11; }, false},
        {"type 16", [](network_desc_t &d) { d.type = 16; }, false},
        {"type 17", [](network_desc_t &d) { d.type = 17; }, false},
        {"name length 0", [](network_desc_t &d) { d.name.clear(); }, false},
        {"hidden 0", [](network_desc_t &d) { d.hidden_size = 0; }, false},
        {"layers 0", [](network_desc_t &d) { d.layer_count = 0; }, false},
        {"eps 0", [](network_desc_t &d) { d.eps = 0.0f; }, true},
        {"eps -0.001", [](network_desc_t &d) { d.eps = -0.001f; }, false},
        {"eps NaN", [](network_desc_t &d) { d.eps = NAN; }, false},
        {"eps infinite", [](network_desc_t &d) { d.eps = INFINITY; }, false},
        {"context 0", [](network_desc_t &d) { d.context_length = 0; }, false},
        {"context 2^24 + 1", [](network_desc_t &d) { d.context_length = (1 << 24) + 1; }, false},
        {"context 2^31 - 1", [](network_desc_t &d) { d.context_length = INT32_MAX; }, false},
        {"heads 0", [](network_desc_t &d) { d.heads = 0; }, false},
        {"kv heads 0", [](network_desc_t &d) { d.kv_heads = 0; }, false},
        {"kv heads 3 of 4", [](network_desc_t &d) { d.kv_heads = 3; }, false},
        {"kv heads 8 of 4", [](network_desc_t &d) { d.kv_heads = 8; }, false},
        {"rope base 0", [](network_desc_t &d) { d.rope_base = 0.0f; }, false},
        {"rope base -1", [](network_desc_t &d) { d.rope_base = -1.0f; }, false},
        {"rope base NaN", [](network_desc_t &d) { d.rope_base = NAN; }, false},
        {"rope base infinite", [](network_desc_t &d) { d.rope_base = INFINITY; }, false},
    };
    const network_desc_t base = make_network(fixture_shape(NETWORK_DECODER));
    test_context_t cpu;
    for (const header_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        network_desc_t desc = base;
        c.change(desc);
        network_ptr network;
        error_stack_begin();
        const kr_status_t status = read_section(cpu.context, write_network_section(desc), FIXTURE_VOCAB, false,
                                                &network);
        const std::vector<int64_t> codes = take_error_codes();
        if (c.accepted) {
            EXPECT_EQ(status, KR_STATUS_SUCCESS);
            EXPECT_NE(network, nullptr);
        } else {
            EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(network, nullptr);
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes[0], 210);
        }
    }
}

// The extras of types 1, 3 and 10.
TEST(NetworkSection, TypeExtrasChecks) {
    struct extra_case_t {
        int32_t type;
        const char *what;
        std::function<void(network_desc_t &)> change;
        bool accepted;
    };
    const std::vector<extra_case_t> cases = {
        {1, "window = context", [](network_desc_t &d) { d.window = d.context_length; }, true},
        {1, "window 0", [](network_desc_t &d) { d.window = 0; }, false},
        {1, "window context + 1", [](network_desc_t &d) { d.window = d.context_length + 1; }, false},
        {3, "rotary 8 = head", [](network_desc_t &d) { d.rotary_dims = 8; }, true},
        {3, "rotary 2", [](network_desc_t &d) { d.rotary_dims = 2; }, true},
        {3, "rotary 0", [](network_desc_t &d) { d.rotary_dims = 0; }, false},
        {3, "rotary odd", [](network_desc_t &d) { d.rotary_dims = 3; }, false},
        {3, "rotary past the head", [](network_desc_t &d) { d.rotary_dims = 10; }, false},
        {10, "local base 0", [](network_desc_t &d) { d.local_base = 0.0f; }, false},
        {10, "local base NaN", [](network_desc_t &d) { d.local_base = NAN; }, false},
        {10, "window 0", [](network_desc_t &d) { d.window = 0; }, false},
        {10, "window context + 1", [](network_desc_t &d) { d.window = d.context_length + 1; }, false},
        {10, "period 0", [](network_desc_t &d) { d.global_period = 0; }, false},
        {10, "period 1", [](network_desc_t &d) { d.global_period = 1; }, true},
        {10, "unused -1", [](network_desc_t &d) { d.unused = -1; }, false},
    };
    test_context_t cpu;
    for (const extra_case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ": " + c.what);
        network_desc_t desc = make_network(fixture_shape(c.type));
        c.change(desc);
        network_ptr network;
        const kr_status_t status = read_section(cpu.context, write_network_section(desc), FIXTURE_VOCAB, false,
                                                &network);
        take_error_stack();
        EXPECT_EQ(status, c.accepted ? KR_STATUS_SUCCESS : KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(network != nullptr, c.accepted);
    }
}

// A tied type re-reads the embedding as its output and leaves the file at
// the end of the section.
TEST(NetworkSection, TiedOutputIsTheEmbedding) {
    for (int32_t type : {NETWORK_DECODER_TIED_GELU, NETWORK_DECODER_KV16, NETWORK_DECODER_LOCAL_GLOBAL}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const network_desc_t desc = make_network(fixture_shape(type));
        std::vector<uint8_t> section = write_network_section(desc);
        const size_t size = section.size();
        section.push_back(0x5A);  // a byte after the section
        test_context_t cpu;
        byte_file_t file(section);
        network_t *network = nullptr;
        ASSERT_EQ(read_network(file.file, cpu.context, false, FIXTURE_VOCAB, &network), KR_STATUS_SUCCESS);
        EXPECT_EQ(ftell(file.file), static_cast<long>(size));
        const weight_matrix_t *embedding = nullptr, *output = nullptr;
        if (type == NETWORK_DECODER_LOCAL_GLOBAL) {
            embedding = static_cast<local_global_network_t *>(network->body)->embedding;
            output = static_cast<local_global_network_t *>(network->body)->output;
        } else {
            embedding = static_cast<decoder_network_t *>(network->body)->embedding;
            output = static_cast<decoder_network_t *>(network->body)->output;
        }
        EXPECT_EQ(output->rows, embedding->rows);
        EXPECT_EQ(output->cols, embedding->cols);
        EXPECT_EQ(output->location, static_cast<uint32_t>(WEIGHT_ON_DEVICE));
        destroy_network(network);
    }
}

// Forward refuses the types it does not run, without touching the network.
TEST(NetworkForward, RefusesOtherTypes) {
    error_stack_begin();
    network_t network = {};
    network.type = NETWORK_EMBEDDING;
    float logits[4];
    const int32_t token = 0;
    EXPECT_EQ(network_forward(&network, &token, 1, logits, 4), KR_STATUS_INVALID_ARGUMENT);
    const std::vector<int64_t> codes = take_error_codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], 210);
}

// A failing block is traced with its kind's tag: the rotation of a 6-token
// prompt fails once the network's rotary table is swapped for one of 4
// positions.
TEST(NetworkForward, FailingBlockTracesItsKind) {
    const struct {
        int32_t type;
        const char *tag;
    } cases[] = {
        {NETWORK_DECODER, "b11e936"},
        {NETWORK_DECODER_MOE, "5ad5b59"},
        {NETWORK_DECODER_PARALLEL, "5f40509"},
    };
    const char *const tags[] = {"b11e936", "5ad5b59", "5f40509"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        test_context_t cpu;
        network_ptr network = load_desc(cpu.context, make_network(fixture_shape(c.type)), FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        rope_t **rope = c.type == NETWORK_DECODER_MOE        ? &static_cast<moe_network_t *>(network->body)->rope
                        : c.type == NETWORK_DECODER_PARALLEL ? &static_cast<parallel_network_t *>(network->body)->rope
                                                             : &static_cast<decoder_network_t *>(network->body)->rope;
        rope_t *short_table = nullptr;
        ASSERT_EQ(create_rope(cpu.context, 4, (*rope)->head_dim, (*rope)->rotary_dims, (*rope)->interleaved,
                              (*rope)->base, &short_table),
                  KR_STATUS_SUCCESS);
        std::swap(*rope, short_table);
        const std::vector<int32_t> tokens = token_run(6, FIXTURE_VOCAB, 3);
        std::vector<float> logits(FIXTURE_VOCAB);
        error_stack_begin();
        EXPECT_NE(network_forward(network.get(), tokens.data(), 6, logits.data(), FIXTURE_VOCAB), KR_STATUS_SUCCESS);
        std::swap(*rope, short_table);
        destroy_rope(short_table);
        std::string stack;
        for (const std::string &line : take_error_stack()) stack += line + "\n";
        for (const char *tag : tags) {
            EXPECT_EQ(stack.find(tag) != std::string::npos, strcmp(tag, c.tag) == 0) << tag << " in\n" << stack;
        }
    }
}

}  // namespace
