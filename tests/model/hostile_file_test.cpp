// Damaged and hostile network sections: every shape that disagrees with the
// header or the vocabulary, non-finite or huge header values, truncation at
// every byte and random byte changes. Each must fail with its status and
// leave nothing allocated (the sanitizer build checks leaks and overruns),
// and a damaged section that still loads must run without touching memory
// outside its buffers.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "model/kv_cache.h"
#include "model/layers.h"
#include "tests/model/network_fixture.h"

namespace {

// A network small enough to truncate at every byte: hidden 16, one layer of
// two heads of 8 over one key-value head, MLP 16, 16 rows for a vocabulary
// of 16.
network_shape_t tiny_shape(int32_t type) {
    network_shape_t s = fixture_shape(type);
    s.hidden = 16;
    s.layers = type == NETWORK_DECODER_LOCAL_GLOBAL ? 2 : 1;
    s.heads = 2;
    s.kv_heads = 1;
    s.head_dim = 8;
    s.intermediate = 16;
    s.vocab_rows = 16;
    s.context_length = 16;
    if (type == NETWORK_DECODER_ROPE_SCALED || type == NETWORK_DECODER_ROPE_FACTORS) {
        s.heads = 1;
        s.head_dim = 64;  // 32 pairs
    }
    return s;
}
constexpr int32_t TINY_VOCAB = 16;

// Replaces a weight by a float32 one of another shape (random values).
void reshape(weight_desc_t &w, int32_t rows, int32_t cols) {
    w.tag = WEIGHT_TAG_F32;
    w.rows = rows;
    w.cols = cols;
    w.values.assign(static_cast<size_t>(rows) * cols, 0.25);
}

// Gives every block `heads` query heads and `kv_heads` key-value heads of
// `head_dim` over the fixture's 32-wide hidden state.
void set_attention_heads(network_desc_t &d, int32_t heads, int32_t kv_heads, int32_t head_dim) {
    d.heads = heads;
    d.kv_heads = kv_heads;
    for (block_desc_t &b : d.blocks) {
        reshape(b.attention.wq, heads * head_dim, 32);
        reshape(b.attention.wk, kv_heads * head_dim, 32);
        reshape(b.attention.wv, kv_heads * head_dim, 32);
        reshape(b.attention.wo, 32, heads * head_dim);
    }
}

struct corruption_t {
    int32_t type;
    const char *what;
    std::function<void(network_desc_t &)> change;
};

// Every case is refused with 210 and status 3, and nothing leaks.
TEST(HostileNetwork, ShapeMismatchesAreRefused) {
    const std::vector<corruption_t> cases = {
        {0, "wq rows not heads x head_dim", [](network_desc_t &d) { reshape(d.blocks[0].attention.wq, 48, 32); }},
        {0, "wk for another head count", [](network_desc_t &d) { reshape(d.blocks[0].attention.wk, 32, 32); }},
        {0, "wv for another head count", [](network_desc_t &d) { reshape(d.blocks[0].attention.wv, 8, 32); }},
        {0, "wq reads another width", [](network_desc_t &d) { reshape(d.blocks[0].attention.wq, 32, 16); }},
        {0, "wo maps to another width", [](network_desc_t &d) { reshape(d.blocks[0].attention.wo, 16, 32); }},
        {0, "wo reads another width", [](network_desc_t &d) { reshape(d.blocks[0].attention.wo, 32, 40); }},
        {0, "gate and up differ", [](network_desc_t &d) { reshape(d.blocks[1].gate, 64, 32); }},
        {0, "down maps to another width", [](network_desc_t &d) { reshape(d.blocks[1].down, 48, 48); }},
        {0, "down reads another width", [](network_desc_t &d) { reshape(d.blocks[1].down, 32, 64); }},
        {0, "embedding columns", [](network_desc_t &d) { reshape(d.embedding, 48, 16); }},
        {0, "embedding rows below the vocabulary", [](network_desc_t &d) { reshape(d.embedding, 39, 32); }},
        {0, "output rows below the vocabulary", [](network_desc_t &d) { reshape(d.output, 32, 32); }},
        {0, "output columns", [](network_desc_t &d) { reshape(d.output, 48, 16); }},
        {0, "final norm length", [](network_desc_t &d) { d.final_norm.resize(31); }},
        {0, "attention norm length", [](network_desc_t &d) { d.blocks[0].attention_norm.resize(33, 1.0); }},
        {0, "head length differs between layers",
         [](network_desc_t &d) {
             attention_desc_t &a = d.blocks[1].attention;
             reshape(a.wq, 64, 32);  // 4 heads of 16
             reshape(a.wk, 32, 32);
             reshape(a.wv, 32, 32);
             reshape(a.wo, 32, 64);
         }},
        {0, "odd head length",
         [](network_desc_t &d) {
             for (block_desc_t &b : d.blocks) {
                 reshape(b.attention.wq, 12, 32);  // 4 heads of 3
                 reshape(b.attention.wk, 6, 32);
                 reshape(b.attention.wv, 6, 32);
                 reshape(b.attention.wo, 32, 12);
             }
         }},
        {0, "hidden size against the matrices", [](network_desc_t &d) { d.hidden_size = 16; }},
        {0, "heads against the matrices", [](network_desc_t &d) { d.heads = 8; d.kv_heads = 2; }},
        {0, "NaN epsilon", [](network_desc_t &d) { d.eps = NAN; }},
        {0, "huge context", [](network_desc_t &d) { d.context_length = INT32_MAX; }},
        {0, "context just past the cap", [](network_desc_t &d) { d.context_length = (1 << 24) + 1; }},
        {0, "huge layer count", [](network_desc_t &d) { d.layer_count = 1 << 30; }},
        {0, "name longer than the cap", [](network_desc_t &d) { d.name.assign(5000, 'n'); }},
        {3, "norm bias length", [](network_desc_t &d) { d.parallel_blocks[0].norm_bias.resize(30); }},
        {3, "up and down disagree", [](network_desc_t &d) { reshape(d.parallel_blocks[0].down, 32, 40); }},
        {3, "rotary count past the head", [](network_desc_t &d) { d.rotary_dims = 16; }},
        {3, "final norm bias length", [](network_desc_t &d) { d.final_norm_bias.resize(16); }},
        {9, "32 heads of 128: 64 pairs past the 32 factors of 32 heads",
         [](network_desc_t &d) { set_attention_heads(d, 32, 8, 128); }},
        {9, "32 heads of 66: 33 pairs past the 32 factors of 32 heads",
         [](network_desc_t &d) { set_attention_heads(d, 32, 32, 66); }},
        {9, "1 head of 130: 65 pairs past the 64 factors",
         [](network_desc_t &d) { set_attention_heads(d, 1, 1, 130); }},
        {8, "49 rotary pairs: past the 48 factors",
         [](network_desc_t &d) { set_attention_heads(d, 1, 1, 98); }},
        {10, "Q/K norm length", [](network_desc_t &d) { d.blocks[0].attention.q_norm.resize(4); }},
        {10, "post norm length", [](network_desc_t &d) { d.blocks[1].post_mlp_norm.resize(40, 0.0); }},
        {14, "tied embedding below the vocabulary", [](network_desc_t &d) { reshape(d.embedding, 32, 32); }},
    };
    test_context_t cpu;
    for (const corruption_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ": " + c.what);
        network_desc_t desc = make_network(fixture_shape(c.type));
        c.change(desc);
        network_ptr network;
        error_stack_begin();
        const kr_status_t status =
            read_section(cpu.context, write_network_section(desc), FIXTURE_VOCAB, false, &network);
        const std::vector<int64_t> codes = take_error_codes();
        EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(network, nullptr);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], 210);
    }
}

// A vocabulary larger than the embedding is refused; one of 1 is accepted.
TEST(HostileNetwork, VocabularyAgainstTheMatrices) {
    const network_desc_t desc = make_network(fixture_shape(NETWORK_DECODER));
    test_context_t cpu;
    for (int32_t vocab : {49, 0, -1}) {
        network_ptr network;
        EXPECT_EQ(read_section(cpu.context, write_network_section(desc), vocab, false, &network),
                  KR_STATUS_INVALID_ARGUMENT)
            << vocab;
        take_error_stack();
    }
    network_ptr network;
    EXPECT_EQ(read_section(cpu.context, write_network_section(desc), 1, false, &network), KR_STATUS_SUCCESS);
}

// Truncated at every byte (every 5th for the types whose readers are shared
// with another), the section fails cleanly: status 2 (or 3 where a cut
// length field reads as a value out of range), no network, no leak.
TEST(HostileNetwork, TruncationAtEveryByte) {
    for (int32_t type : {0, 1, 3, 4, 6, 7, 8, 9, 10, 14}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::vector<uint8_t> section = write_network_section(make_network(tiny_shape(type)));
        test_context_t cpu;
        network_ptr whole;
        ASSERT_EQ(read_section(cpu.context, section, TINY_VOCAB, true, &whole), KR_STATUS_SUCCESS);
        const size_t stride = type == 0 || type == 1 || type == 3 || type == 10 ? 1 : 5;
        for (size_t length = 0; length < section.size(); length += stride) {
            network_ptr network;
            const kr_status_t status = read_section(
                cpu.context, std::vector<uint8_t>(section.begin(), section.begin() + length), TINY_VOCAB, true,
                &network);
            ASSERT_NE(status, KR_STATUS_SUCCESS) << "cut at " << length;
            ASSERT_EQ(network, nullptr);
            take_error_stack();
        }
    }
}

// Random single-byte changes never crash: the section is refused, or it
// loads and runs (the values may be nonsense, the memory accesses not).
TEST(HostileNetwork, RandomByteChanges) {
    for (int32_t type : {0, 3, 10}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::vector<uint8_t> section = write_network_section(make_network(tiny_shape(type)));
        test_context_t cpu;
        std::mt19937 random(1234 + type);
        int loaded = 0;
        for (int trial = 0; trial < 300; trial++) {
            std::vector<uint8_t> damaged = section;
            const size_t at = random() % damaged.size();
            damaged[at] = static_cast<uint8_t>(damaged[at] ^ (1u << (random() % 8)));
            network_ptr network;
            if (read_section(cpu.context, damaged, TINY_VOCAB, true, &network) == KR_STATUS_SUCCESS) {
                loaded++;
                std::vector<float> logits(TINY_VOCAB);
                const int32_t tokens[] = {1, 2, 3};
                network_forward(network.get(), tokens, 3, logits.data(), TINY_VOCAB);
                network_forward(network.get(), tokens, 1, logits.data(), TINY_VOCAB);
            }
            take_error_stack();
        }
        EXPECT_GT(loaded, 0);  // most changes hit weight values, which load
    }
}

}  // namespace

// ---- Allocations sized by header values ----------------------------------------
//
// The tests of this suite also run as their own CTest entry with the
// sanitizer allocator refusing any single allocation above 256 MB, so a
// reader that sizes memory by a header value before checking it fails them.

// A header width of 2^28 over norms of 32 values: each norm's stored shape
// is read and refused before anything of 2^28 floats (1 GiB) is allocated.
TEST(HeaderSizedAllocation, HugeHiddenSizeIsRefusedBeforeItSizesAVector) {
    test_context_t cpu;
    for (int32_t type : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 14}) {
        SCOPED_TRACE("type " + std::to_string(type));
        network_desc_t desc = make_network(fixture_shape(type));
        desc.hidden_size = 1 << 28;
        network_ptr network;
        error_stack_begin();
        EXPECT_EQ(read_section(cpu.context, write_network_section(desc), FIXTURE_VOCAB, false, &network),
                  KR_STATUS_INVALID_ARGUMENT);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], 210);
    }
}

// A declared context of 2^24 positions (2^22 for the long heads of types 8
// and 9, whose whole table would pass INT32_MAX bytes) loads with tables and
// caches of their first capacity, and its logits are those of the same
// network declaring 64 positions, bit for bit.
TEST(HeaderSizedAllocation, DeclaredContextCostsMemoryOnlyWhenUsed) {
    test_context_t cpu;
    const std::vector<int32_t> tokens = token_run(12, FIXTURE_VOCAB, 3);
    for (int32_t type : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 14}) {
        SCOPED_TRACE("type " + std::to_string(type));
        network_shape_t shape = fixture_shape(type);
        shape.context_length = 64;
        network_ptr small = load_desc(cpu.context, make_network(shape), FIXTURE_VOCAB);
        shape.context_length = shape.head_dim > 16 ? 1 << 22 : 1 << 24;
        network_ptr large = load_desc(cpu.context, make_network(shape), FIXTURE_VOCAB);
        ASSERT_NE(small, nullptr);
        ASSERT_NE(large, nullptr);
        const std::vector<float> expected = engine_forward(small.get(), tokens, FIXTURE_VOCAB);
        const std::vector<float> logits = engine_forward(large.get(), tokens, FIXTURE_VOCAB);
        EXPECT_EQ(memcmp(logits.data(), expected.data(), expected.size() * sizeof(float)), 0);
        if (type == NETWORK_DECODER) {
            const decoder_network_t *body = static_cast<const decoder_network_t *>(large->body);
            EXPECT_EQ(body->rope->capacity, ROPE_INITIAL_POSITIONS);
            EXPECT_EQ(body->caches[0]->capacity, KV_CACHE_INITIAL_CAPACITY);
        }
    }
}
