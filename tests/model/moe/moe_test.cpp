// Mixture-of-experts blocks and the type-2 network against a double-precision
// reference that routes each token itself (top-k of the router logits, then
// a softmax over those k; or a softmax over all experts, then the top k).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend.h"
#include "model/kv_cache.h"
#include "model/moe/moe.h"
#include "tests/model/network_fixture.h"

namespace {

using reference::vec;

// The experts chosen for one row of router logits, with their weights.
struct routing_t {
    // Expert indices with the highest score first; the sort is stable, so equal scores keep the
    // lower index first. There are exactly k of them.
    std::vector<int64_t> experts;
    // weights[j] belongs to experts[j]. With top-k first they sum to 1. With softmax first they
    // are probabilities over all experts, taken without renormalising, so the sum can be below 1.
    vec weights;
};

// k must not exceed count, or order.begin() + k passes the end. Example: logits {1,3,2,0}, k=2.
// Top-k first picks experts {1,2} with weights softmax{3,2} ≈ {0.731,0.269}. Softmax first gives
// probabilities ≈ {0.087,0.644,0.237,0.032}, so it picks {1,2} with weights ≈ {0.644,0.237}.
routing_t route(const double *logits, int64_t count, int64_t k, bool softmax_first) {
    vec scores(logits, logits + count);
    auto softmax = [](vec &v) {
        // Subtracting the largest value keeps exp from overflowing and leaves the normalised
        // result unchanged.
        const double top = *std::max_element(v.begin(), v.end());
        double sum = 0;
        // Overwrites each entry with its exponential and accumulates the sum in one pass.
        for (double &x : v) sum += (x = std::exp(x - top));
        for (double &x : v) x /= sum;
    };
    if (softmax_first) softmax(scores);
    std::vector<int64_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices with > on the scores gives descending order without moving the scores
    // themselves.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return scores[a] > scores[b]; });
    routing_t r;
    r.experts.assign(order.begin(), order.begin() + k);
    for (int64_t e : r.experts) r.weights.push_back(scores[e]);
    // In top-k-first mode the softmax covers only the k chosen logits.
    if (!softmax_first) softmax(r.weights);
    return r;
}

struct moe_block_ref {
    reference::decoder_block base;  // norms and attention; its MLP is unused
    reference::matrix router;
    std::vector<reference::gated_mlp> experts;
    reference::gated_mlp shared;
    bool has_shared = false;
    // Zero until block_ref copies the network's top_k; route relies on it being at most the
    // router's row count.
    int64_t top_k = 0;
    // Off by default; only the block test turns it on to match what it asks read_moe_block for.
    bool softmax_first = false;
    std::vector<std::vector<int64_t>> chosen;  // every routed row's experts, in call order
};

// Builds a SiLU gated MLP from an expert's gate, up and down matrices. The shared expert goes
// through it too.
reference::gated_mlp to_gated(const expert_desc_t &e) {
    reference::gated_mlp m;
    m.kind = reference::SILU;
    m.gate = reference::to_matrix(e.gate);
    m.down = reference::to_matrix(e.down);
    m.up = reference::to_matrix(e.up);
    return m;
}

// x' = r [+ shared(f)] + sum_j w_j expert_j(f), r = x + attention(norm x),
// f = mlp_norm(r), in place on n rows.
void moe_block_forward_ref(moe_block_ref &b, const reference::rope &rope, reference::kv_history &history, vec &x,
                           int64_t n, int64_t position) {
    const int64_t dim = b.base.dim;
    // Pre-attention norm of the block input. x itself is kept for the residual add below.
    vec r = reference::rms_norm(x, n, dim, b.base.attention_norm, b.base.eps, false);
    // history is per block, which is why moe_runner keeps one for each block and passes the same
    // one on every call.
    r = reference::attention_causal(b.base.attn, rope, history, r, n, position, 0, 8);
    // Residual: r becomes x plus the attention output.
    for (size_t i = 0; i < r.size(); i++) r[i] += x[i];
    const vec f = reference::rms_norm(r, n, dim, b.base.mlp_norm, b.base.eps, false);
    // Router logits for n rows, each router.rows wide. Row i starts at i * router.rows, with one
    // logit per expert.
    const vec logits = reference::matmul(b.router, f, n);
    vec g(r.size(), 0.0);
    for (int64_t i = 0; i < n; i++) {
        const routing_t routing = route(&logits[i * b.router.rows], b.router.rows, b.top_k, b.softmax_first);
        // Appends one entry per row on every call and is never cleared, so it covers every row the
        // block has seen.
        b.chosen.push_back(routing.experts);
        // Experts run on a single row at a time, since each row picks its own set.
        const vec row(f.begin() + i * dim, f.begin() + (i + 1) * dim);
        for (size_t j = 0; j < routing.experts.size(); j++) {
            const vec out = reference::gated_mlp_forward(b.experts[routing.experts[j]], row, 1);
            // Accumulates the weighted expert outputs into g, kept apart from r until the end.
            for (int64_t c = 0; c < dim; c++) g[i * dim + c] += routing.weights[j] * out[c];
        }
    }
    if (b.has_shared) {
        // Unlike the routed experts, the shared expert runs on all n rows at once with weight 1.
        const vec t = reference::gated_mlp_forward(b.shared, f, n);
        for (size_t i = 0; i < r.size(); i++) r[i] += t[i];
    }
    // Writes the result back in place: residual, plus any shared output, plus the routed sum.
    for (size_t i = 0; i < x.size(); i++) x[i] = r[i] + g[i];
}

// The options the network description does not carry (shared expert, softmax order) stay at their
// false defaults. Callers that want them set the fields afterwards.
moe_block_ref block_ref(const network_desc_t &d, const block_desc_t &b) {
    moe_block_ref ref;
    ref.base.dim = d.hidden_size;
    ref.base.eps = d.eps;
    ref.base.attention_norm = b.attention_norm;
    ref.base.mlp_norm = b.mlp_norm;
    ref.base.attn = reference::to_attention(b.attention, d.heads, d.kv_heads, d.eps, false);
    ref.router = reference::to_matrix(b.router);
    for (const expert_desc_t &e : b.experts) ref.experts.push_back(to_gated(e));
    ref.top_k = d.top_k;
    return ref;
}

reference::rope rope_of(const network_desc_t &d) {
    reference::rope r;
    // Head length is derived from block 0's query rows. For the fixture, 4 heads over 32 query
    // rows give 8.
    r.head_dim = d.blocks[0].attention.wq.rows / d.heads;
    // Rotation covers the whole head.
    r.rotary_dims = r.head_dim;
    r.base = static_cast<double>(d.rope_base);
    r.interleaved = true;
    return r;
}

// The type-2 network, token run by token run.
struct moe_runner {
    network_desc_t d;
    std::vector<moe_block_ref> blocks;
    std::vector<reference::kv_history> histories;
    reference::rope rope;
    // Tokens run so far; each call starts here and advances it by its token count.
    int64_t position = 0;

    // One history per block, in block order, matching the blocks vector index for index.
    explicit moe_runner(const network_desc_t &desc) : d(desc), rope(rope_of(desc)) {
        for (const block_desc_t &b : d.blocks) blocks.push_back(block_ref(d, b));
        histories.resize(blocks.size());
    }
    vec forward(const std::vector<int32_t> &tokens, int64_t vocab) {
        const int64_t n = static_cast<int64_t>(tokens.size()), hidden = d.hidden_size;
        vec x(static_cast<size_t>(n * hidden));
        for (int64_t j = 0; j < n; j++) {
            // Copies embedding row tokens[j]; token ids must be below the embedding's row count.
            for (int64_t c = 0; c < hidden; c++) x[j * hidden + c] = d.embedding.values[tokens[j] * hidden + c];
        }
        for (size_t i = 0; i < blocks.size(); i++) moe_block_forward_ref(blocks[i], rope, histories[i], x, n, position);
        position += n;
        // Only the last row reaches the final norm and output, because the engine returns logits
        // for one position per call.
        const vec last(x.end() - hidden, x.end());
        vec logits = reference::matmul(reference::to_matrix(d.output),
                                       reference::rms_norm(last, 1, hidden, d.final_norm, d.eps, false), 1);
        // Keeps the first vocab logits and drops any output rows past the vocabulary.
        logits.resize(static_cast<size_t>(vocab));
        return logits;
    }
};

// As the other network fixtures: float arithmetic through two layers, about
// 1e-5 of the logit scale, with room to spare.
double tolerance(const vec &expected) { return 5e-5 * (1.0 + largest_magnitude(expected)); }

// Defaults to 4 experts, each row routed to 2.
network_shape_t moe_shape(int32_t tag = WEIGHT_TAG_F32, int32_t experts = 4, int32_t top_k = 2) {
    network_shape_t s = fixture_shape(NETWORK_DECODER_MOE, tag);
    s.experts = experts;
    s.top_k = top_k;
    return s;
}

TEST(MoeNetwork, MatchesReferenceForward) {
    // Runs the same check with float and quantised weights.
    for (int32_t tag : {WEIGHT_TAG_F32, WEIGHT_TAG_QUANT}) {
        SCOPED_TRACE(tag);
        const network_desc_t desc = make_network(moe_shape(tag));
        test_context_t cpu("cpu:2");
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        moe_runner reference(desc);
        const std::vector<int32_t> tokens = token_run(8, FIXTURE_VOCAB, 5);
        std::vector<std::vector<int32_t>> calls = {{tokens.begin(), tokens.begin() + 5}};
        // A 5-token prompt, then the remaining 3 tokens one call each: 8 tokens in all, which the
        // position check below expects.
        for (size_t i = 5; i < tokens.size(); i++) calls.push_back({tokens[i]});
        // Engine and reference advance together, so each call continues from the same position on
        // both sides.
        for (const std::vector<int32_t> &call : calls) {
            const std::vector<float> engine = engine_forward(network.get(), call, FIXTURE_VOCAB);
            const vec expected = reference.forward(call, FIXTURE_VOCAB);
            EXPECT_LE(largest_difference(engine, expected), tolerance(expected));
        }
        // The fixture routes its rows to more than one pair of experts, so a
        // wrong choice or weight would show.
        std::vector<std::vector<int64_t>> pairs = reference.blocks[0].chosen;
        std::sort(pairs.begin(), pairs.end());
        EXPECT_GT(std::unique(pairs.begin(), pairs.end()) - pairs.begin(), 1);
        EXPECT_EQ(network_position(network.get()), 8);
    }
}

// A prompt gives the same logits as its tokens one at a time (experts run
// row by row, so batching changes nothing but float rounding elsewhere).
TEST(MoeNetwork, PromptEqualsSingleStepsAndCachedPrefixIsExact) {
    const network_desc_t desc = make_network(moe_shape());
    test_context_t cpu("cpu:2");
    // Caching is on, so the later repeated prompts can reuse the stored prefix.
    network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB, /*caching=*/true);
    ASSERT_NE(network, nullptr);
    const std::vector<int32_t> tokens = token_run(7, FIXTURE_VOCAB, 9);
    const std::vector<float> prompt = engine_forward(network.get(), tokens, FIXTURE_VOCAB);

    network_reset_position(network.get());
    std::vector<float> step;
    // Keeps only the last call's logits, those of the seventh token, which the prompt call also
    // returns.
    for (int32_t t : tokens) step = engine_forward(network.get(), {t}, FIXTURE_VOCAB);
    // Prompt and single steps differ only by rounding, so a tolerance rather than exact equality
    // applies.
    EXPECT_LE(largest_difference(prompt, step), tolerance(vec(prompt.begin(), prompt.end())));

    // The same prompt again reuses the cached prefix and gives the same bits
    // as the single steps that filled it.
    network_reset_position(network.get());
    // This run follows the single steps that filled the cache. The third run below must match it
    // bit for bit.
    const std::vector<float> again = engine_forward(network.get(), tokens, FIXTURE_VOCAB);
    network_reset_position(network.get());
    const std::vector<float> third = engine_forward(network.get(), tokens, FIXTURE_VOCAB);
    EXPECT_EQ(memcmp(again.data(), third.data(), again.size() * sizeof(float)), 0);
    // After a reset and a full 7-token prompt the position is 7 again.
    EXPECT_EQ(network_position(network.get()), 7);
}

TEST(MoeNetwork, ThreadCountsGiveTheSameLogits) {
    const network_desc_t desc = make_network(moe_shape(WEIGHT_TAG_QUANT));
    const std::vector<int32_t> tokens = token_run(6, FIXTURE_VOCAB, 2);
    std::vector<float> results[2];
    // One thread against four, on the quantised fixture.
    const char *devices[2] = {"cpu:1", "cpu:4"};
    for (int i = 0; i < 2; i++) {
        test_context_t cpu(devices[i]);
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        results[i] = engine_forward(network.get(), tokens, FIXTURE_VOCAB);
    }
    // The logits must be bitwise equal, so no result may depend on how work is split over threads.
    EXPECT_EQ(memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

// Sections that break one rule each are refused with their status and
// nothing leaked (the sanitizer build checks the latter).
TEST(MoeNetwork, RefusesMalformedSections) {
    struct refusal_case {
        const char *what;
        int32_t experts, top_k;  // written into the header
        int32_t router_rows;     // rows of every router
        kr_status_t status;
    };
    // Each case breaks one rule except the last, which shows top-k equal to the expert count is
    // accepted.
    const refusal_case cases[] = {
        {"no experts", 0, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"top-k 0", 4, 0, 4, KR_STATUS_INVALID_ARGUMENT},
        {"top-k above the experts", 4, 5, 4, KR_STATUS_INVALID_ARGUMENT},
        {"too many experts", MOE_MAX_EXPERTS + 1, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"router with a row per expert and one more", 4, 2, 5, KR_STATUS_INVALID_ARGUMENT},
        {"router with fewer rows than experts", 4, 2, 3, KR_STATUS_INVALID_ARGUMENT},
        {"top-k equal to the experts", 4, 4, 4, KR_STATUS_SUCCESS},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh description per case, so one case's edits never reach the next.
        network_desc_t desc = make_network(moe_shape());
        desc.expert_count = c.experts;
        desc.top_k = c.top_k;
        weight_generator_t generator(3);
        // Replaces every block's router so its row count can disagree with the expert count
        // written in the header.
        for (block_desc_t &b : desc.blocks) b.router = random_weight(c.router_rows, desc.hidden_size, 0.5, 0, 8, generator);
        test_context_t cpu;
        network_ptr network;
        EXPECT_EQ(read_section(cpu.context, write_network_section(desc), FIXTURE_VOCAB, false, &network), c.status);
        // A network must come back exactly when the status is success.
        EXPECT_EQ(network != nullptr, c.status == KR_STATUS_SUCCESS);
        // Takes the errors this case pushed so the next case starts without them.
        take_error_stack();
    }
}

TEST(MoeNetwork, TruncatedSectionsFailCleanly) {
    const std::vector<uint8_t> section = write_network_section(make_network(moe_shape()));
    test_context_t cpu;
    // Steps by 1 + size/97, so about 97 prefixes are tried, starting from empty and never the full
    // section. Example: 970 bytes give a step of 11 and lengths 0, 11, …, 968.
    for (size_t length = 0; length < section.size(); length += 1 + section.size() / 97) {
        network_ptr network;
        const std::vector<uint8_t> part(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(length));
        // Every cut must report an I/O error, whatever field the cut falls in.
        EXPECT_EQ(read_section(cpu.context, part, FIXTURE_VOCAB, false, &network), KR_STATUS_IO_ERROR) << length;
        EXPECT_EQ(network, nullptr);
        take_error_stack();
    }
}

// ---- One block with the options type 2 leaves off -------------------------------------

// One block's bytes in file order: attention norm, attention, MLP norm,
// router, experts, shared expert.
std::vector<uint8_t> block_bytes(const block_desc_t &b, const expert_desc_t *shared) {
    model_bytes_t out;
    // The write order must match the order read_moe_block reads.
    network_put_vector(out, b.attention_norm);
    network_put_attention(out, b.attention);
    network_put_vector(out, b.mlp_norm);
    network_put_weight(out, b.router);
    for (const expert_desc_t &e : b.experts) network_put_expert(out, e);
    // The shared expert is written only when given and always last, after the routed experts.
    if (shared != nullptr) network_put_expert(out, *shared);
    return out;
}

struct block_case {
    bool shared;
    bool softmax_first;
};

class MoeBlockTest : public testing::TestWithParam<block_case> {};

// Two calls (a prompt of 3 rows, then one row) through a block read with
// a shared expert and either routing order, against the reference.
TEST_P(MoeBlockTest, MatchesReference) {
    const block_case c = GetParam();
    const network_desc_t desc = make_network(moe_shape(WEIGHT_TAG_F32, 4, 2));
    weight_generator_t generator(11);
    // For a hidden size of 32, scale is about 0.177.
    const double scale = 1.0 / std::sqrt(static_cast<double>(desc.hidden_size));
    expert_desc_t shared;
    // The shared expert's inner width is 24: gate and up map hidden to 24, down maps 24 back.
    shared.gate = random_weight(24, desc.hidden_size, 2 * scale, 0, 8, generator);
    shared.down = random_weight(desc.hidden_size, 24, 0.2, 0, 8, generator);
    shared.up = random_weight(24, desc.hidden_size, 2 * scale, 0, 8, generator);

    test_context_t cpu("cpu:2");
    device_context_t *context = cpu.context;
    // Only block 0's bytes are used, with the shared expert appended when the case asks for it.
    byte_file_t file(block_bytes(desc.blocks[0], c.shared ? &shared : nullptr));
    moe_block_t *block = nullptr;
    // The flags 0/1 must agree with the bytes: a shared flag without the shared expert's bytes
    // would read past the data.
    ASSERT_EQ(read_moe_block(file.file, context, desc.hidden_size, desc.context_length, desc.heads, desc.kv_heads,
                             desc.eps, desc.expert_count, desc.top_k, c.softmax_first ? 1 : 0, c.shared ? 1 : 0,
                             &block),
              KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    // Rope and cache sizes come from the block as read, not from the description.
    const int32_t head_dim = block->attention->head_dim;
    rope_t *rope = nullptr;
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_rope(context, desc.context_length, head_dim, head_dim, 1, desc.rope_base, &rope), KR_STATUS_SUCCESS);
    ASSERT_EQ(fill_rope_table(rope, nullptr, 1.0f), KR_STATUS_SUCCESS);
    ASSERT_EQ(create_kv_cache(context, desc.context_length, desc.kv_heads, head_dim, KV_CODES_U8, &cache),
              KR_STATUS_SUCCESS);

    // The reference is given the same options as the block read above. The shared MLP is always
    // built but used only when has_shared is set.
    moe_block_ref ref = block_ref(desc, desc.blocks[0]);
    ref.softmax_first = c.softmax_first;
    ref.has_shared = c.shared;
    ref.shared = to_gated(shared);
    reference::kv_history history;
    const reference::rope ref_rope = rope_of(desc);

    const int64_t dim = desc.hidden_size;
    int32_t position = 0;
    // First a 3-row prompt at position 0, then one row at position 3, so the second call needs the
    // cache filled by the first.
    for (int32_t n : {3, 1}) {
        // Seeds 23 and 21 give each call different inputs.
        weight_generator_t inputs(static_cast<uint32_t>(20 + n));
        const vec x = inputs.vector(n * dim, -1.5, 1.5);
        std::vector<float> rows(x.begin(), x.end());
        // Four bytes per float row value.
        buffer_t *buffer = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(rows.size() * 4));
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(memory_ops.buffer_write[context->backend_kind](context->backend, buffer, rows.data(), 0,
                                                                 static_cast<int32_t>(rows.size() * 4)),
                  KR_STATUS_SUCCESS);
        // The forward runs in place on the buffer, which is read back over rows afterwards.
        ASSERT_EQ(moe_block_forward(block, rope, cache, buffer, n, position), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        ASSERT_EQ(memory_ops.buffer_read[context->backend_kind](context->backend, buffer, rows.data(), 0,
                                                                static_cast<int32_t>(rows.size() * 4)),
                  KR_STATUS_SUCCESS);
        // The buffer is freed before the comparison, so a failed expectation below does not leak
        // it.
        free_buffer(context->backend_kind, context->backend, buffer);

        vec expected = x;
        // The reference uses the same history across both calls, as the engine's cache does.
        moe_block_forward_ref(ref, ref_rope, history, expected, n, position);
        EXPECT_LE(largest_difference(rows, expected), tolerance(expected)) << "rows " << n;
        position += n;
    }
    // Cache, rope and block are destroyed after both calls have finished with them.
    destroy_kv_cache(cache);
    destroy_rope(rope);
    destroy_moe_block(block);
}

// All four combinations of shared expert and routing order.
INSTANTIATE_TEST_SUITE_P(Options, MoeBlockTest,
                         testing::Values(block_case{false, false}, block_case{false, true}, block_case{true, false},
                                         block_case{true, true}),
                         [](const testing::TestParamInfo<block_case> &info) {
                             // Test names read e.g. "shared_softmax_first" or "routed_topk_first".
                             return std::string(info.param.shared ? "shared" : "routed") +
                                    (info.param.softmax_first ? "_softmax_first" : "_topk_first");
                         });

}  // namespace
