// The embedding network (type 11): its normalisation step, its reader's
// refusals, its forward pass against a double-precision reference, the
// reproducibility of its vectors, its bidirectional window, and the export
// over a whole model file.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "api/instance.h"
#include "core/error_stack.h"
#include "model/attention.h"
#include "model/embedding/embedding.h"
#include "tokenizer/tokenizer.h"
#include "tests/model/network_fixture.h"
#include "tests/tokenizer/fixtures.h"
#include "tools/model_writer.h"
#include "tests/support/temp_files.h"

namespace {

uint32_t bits_of(float value) {
    uint32_t bits = 0;
    memcpy(&bits, &value, 4);
    return bits;
}

float float_of(uint32_t bits) {
    float value = 0.0f;
    memcpy(&value, &bits, 4);
    return value;
}

// ---- The normalisation step --------------------------------------------------------------

// Over every binade of the normal floats and 64 mantissas in each, the
// factor is within 0.07 % of 1 / sqrt(s).
TEST(EmbeddingNormalise, WithinSevenHundredthsOfAPercent) {
    double worst = 0.0;
    for (int exponent = -125; exponent <= 126; exponent++) {
        for (int step = 0; step < 64; step++) {
            const float s = ldexpf(1.0f + static_cast<float>(step) / 64.0f, exponent);
            const double f = embedding_inverse_norm(s);
            worst = std::max(worst, fabs(f * sqrt(static_cast<double>(s)) - 1.0));
        }
    }
    EXPECT_LT(worst, 7e-4);
    EXPECT_GT(worst, 1e-5);  // the approximation, not an exact square root
}

// Bit patterns of the factor, computed apart from the library with the
// same float32 steps.
TEST(EmbeddingNormalise, GoldenBitPatterns) {
    EXPECT_EQ(bits_of(embedding_inverse_norm(1.0f)), 0x3f8002aeu);
    EXPECT_EQ(bits_of(embedding_inverse_norm(2.0f)), 0x3f351cbau);
    EXPECT_EQ(bits_of(embedding_inverse_norm(25.0f)), 0x3e4cadc7u);
    // The constants are the float32 values of these bit patterns.
    EXPECT_EQ(bits_of(2.38924456f), 0x4018e962u);
    EXPECT_EQ(bits_of(0.703952253f), 0x3f343637u);

    std::vector<float> v = {3.0f, -4.0f};
    embedding_normalise(v.data(), 2);
    EXPECT_EQ(bits_of(v[0]), bits_of(3.0f * float_of(0x3e4cadc7u)));
    EXPECT_EQ(bits_of(v[1]), bits_of(-4.0f * float_of(0x3e4cadc7u)));
}

TEST(EmbeddingNormalise, ZeroStaysZero) {
    std::vector<float> v(16, 0.0f);
    embedding_normalise(v.data(), 16);
    for (float x : v) EXPECT_EQ(bits_of(x), 0u);
}

// The sum runs in float32 from index 0: a large value first swallows the
// small ones after it.
TEST(EmbeddingNormalise, SumsInSinglePrecisionFromTheFirstValue) {
    std::vector<float> v = {4096.0f, 1.0f, 1.0f, 1.0f};  // 2^24 + 1 + 1 + 1 stays 2^24 in float32
    embedding_normalise(v.data(), 4);
    const float factor = embedding_inverse_norm(16777216.0f);
    EXPECT_EQ(bits_of(v[0]), bits_of(4096.0f * factor));
    EXPECT_EQ(bits_of(v[1]), bits_of(factor));
}

// ---- Fixtures ------------------------------------------------------------------------------

// Hidden 32, three layers (the third global with period 3), four heads of 8
// over two key-value heads, MLP 48, a window of 2 on each side, a first
// projection of 40 rows.
network_shape_t embedding_shape(uint32_t seed = 3) {
    network_shape_t s = fixture_shape(NETWORK_EMBEDDING, WEIGHT_TAG_F32, seed);
    s.layers = 3;
    s.global_period = 3;
    s.window = 2;
    s.context_length = 32;
    s.rope_base = 200.0f;
    s.local_base = 20.0f;
    s.eps = 1e-6f;
    return s;
}

std::vector<float> engine_embedding(network_t *network, const std::vector<int32_t> &tokens) {
    std::vector<float> result(static_cast<size_t>(network->hidden_size), NAN);
    const kr_status_t status =
        embedding_forward(network, tokens.data(), static_cast<int32_t>(tokens.size()), result.data());
    EXPECT_EQ(status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    return result;
}

// The embedding pass in double precision from the description, normalised
// exactly.
reference::vec reference_embedding(const network_desc_t &d, const std::vector<int32_t> &tokens) {
    using namespace reference;
    const int64_t n = static_cast<int64_t>(tokens.size()), hidden = d.hidden_size;
    const matrix table = to_matrix(d.embedding);
    vec x(static_cast<size_t>(n * hidden));
    const double scale = std::sqrt(static_cast<double>(static_cast<float>(hidden)));
    for (int64_t i = 0; i < n; i++) {
        for (int64_t c = 0; c < hidden; c++) x[i * hidden + c] = table.w[tokens[i] * hidden + c] * scale;
    }
    rope global_rope;
    global_rope.head_dim = global_rope.rotary_dims = d.blocks[0].attention.wq.rows / d.heads;
    global_rope.base = static_cast<double>(d.rope_base);
    global_rope.interleaved = false;
    rope local_rope = global_rope;
    local_rope.base = static_cast<double>(d.local_base);
    for (size_t l = 0; l < d.blocks.size(); l++) {
        const block_desc_t &b = d.blocks[l];
        const bool global = (l + 1) % static_cast<size_t>(d.global_period) == 0;
        decoder_block block;
        block.dim = hidden;
        block.eps = d.eps;
        block.sandwich = true;
        block.bidirectional = true;
        block.window = global ? d.context_length : d.window;
        block.attention_norm = b.attention_norm;
        block.post_attention_norm = b.post_attention_norm;
        block.mlp_norm = b.mlp_norm;
        block.post_mlp_norm = b.post_mlp_norm;
        block.attn = to_attention(b.attention, d.heads, d.kv_heads, d.eps, true);
        block.mlp.kind = GELU_TANH;
        block.mlp.gate = to_matrix(b.gate);
        block.mlp.down = to_matrix(b.down);
        block.mlp.up = to_matrix(b.up);
        kv_history unused;
        decoder_block_forward(block, global ? global_rope : local_rope, unused, x, n, 0, 0);
    }
    x = rms_norm(x, n, hidden, d.final_norm, d.eps, true);
    vec pooled(static_cast<size_t>(hidden), 0.0);
    for (int64_t i = 0; i < n; i++) {
        for (int64_t c = 0; c < hidden; c++) pooled[c] += x[i * hidden + c] / static_cast<double>(n);
    }
    vec y = matmul(to_matrix(d.second_projection), matmul(to_matrix(d.first_projection), pooled, 1), 1);
    double squares = 0.0;
    for (double v : y) squares += v * v;
    for (double &v : y) v /= std::sqrt(squares);
    return y;
}

double squared_length(const std::vector<float> &v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return sum;
}

// ---- Forward ---------------------------------------------------------------------------------

// Float32 and quantised weights, short and long inputs: the vector matches
// the reference within the normalisation's 0.07 % and float rounding, and
// has unit length to the same accuracy.
TEST(EmbeddingForward, MatchesTheReference) {
    for (int32_t tag : {WEIGHT_TAG_F32, WEIGHT_TAG_QUANT}) {
        network_shape_t shape = embedding_shape();
        shape.matrix_tag = tag;
        shape.projection = 48;  // whole 16-row blocks for the quantised storage
        const network_desc_t desc = make_network(shape);
        test_context_t cpu;
        network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
        ASSERT_NE(network, nullptr);
        for (int32_t count : {1, 2, 5, 17, 31}) {
            SCOPED_TRACE("tag " + std::to_string(tag) + ", " + std::to_string(count) + " tokens");
            const std::vector<int32_t> tokens = token_run(count, FIXTURE_VOCAB, 40 + count);
            const std::vector<float> engine = engine_embedding(network.get(), tokens);
            const reference::vec expected = reference_embedding(desc, tokens);
            ASSERT_EQ(engine.size(), expected.size());
            EXPECT_LT(largest_difference(engine, expected), 7e-4 * largest_magnitude(expected) + 2e-5);
            EXPECT_NEAR(std::sqrt(squared_length(engine)), 1.0, 7e-4);
        }
    }
}

// The same input gives the same bits on every call, after other inputs, and
// on one thread or four.
TEST(EmbeddingForward, ReproducibleAcrossCallsAndThreads) {
    const network_desc_t desc = make_network(embedding_shape(9));
    const std::vector<int32_t> tokens = token_run(23, FIXTURE_VOCAB, 5);
    test_context_t one("cpu:1"), four("cpu:4");
    network_ptr first = load_desc(one.context, desc, FIXTURE_VOCAB);
    network_ptr second = load_desc(four.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<float> once = engine_embedding(first.get(), tokens);
    engine_embedding(first.get(), token_run(30, FIXTURE_VOCAB, 6));
    const std::vector<float> again = engine_embedding(first.get(), tokens);
    const std::vector<float> threaded = engine_embedding(second.get(), tokens);
    EXPECT_EQ(memcmp(once.data(), again.data(), once.size() * 4), 0);
    EXPECT_EQ(memcmp(once.data(), threaded.data(), once.size() * 4), 0);
}

// Counts outside 1 .. context length - 1 and tokens outside the embedding
// are refused before anything runs; other types are refused with 210.
TEST(EmbeddingForward, RefusesItsArguments) {
    const network_desc_t desc = make_network(embedding_shape());
    test_context_t cpu;
    network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(network, nullptr);
    std::vector<float> result(32);
    const std::vector<int32_t> long_run = token_run(32, FIXTURE_VOCAB, 1);
    struct refusal_t {
        const char *what;
        std::vector<int32_t> tokens;
        int64_t code;
    };
    const std::vector<refusal_t> cases = {
        {"no tokens", {}, 101},
        {"context length", long_run, 101},
        {"negative token", {1, -1}, 101},
        {"token past the embedding", {1, 48}, 101},
    };
    for (const refusal_t &c : cases) {
        SCOPED_TRACE(c.what);
        error_stack_begin();
        EXPECT_EQ(embedding_forward(network.get(), c.tokens.data(), static_cast<int32_t>(c.tokens.size()),
                                    result.data()),
                  KR_STATUS_INVALID_ARGUMENT);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_EQ(codes[0], c.code);
    }
    // One token fewer than the context length runs (the last row of every
    // rotary table).
    const std::vector<int32_t> longest(long_run.begin(), long_run.end() - 1);
    EXPECT_EQ(embedding_forward(network.get(), longest.data(), 31, result.data()), KR_STATUS_SUCCESS);

    const network_desc_t decoder = make_network(fixture_shape(NETWORK_DECODER));
    network_ptr other = load_desc(cpu.context, decoder, FIXTURE_VOCAB);
    error_stack_begin();
    const int32_t token = 1;
    EXPECT_EQ(embedding_forward(other.get(), &token, 1, result.data()), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
}

// A local block's row 0 sees rows 0 .. window only: changing a row past the
// window leaves it bit for bit, changing the last row inside changes it.
TEST(EmbeddingForward, LocalBlocksSeeOnlyTheirWindow) {
    const network_desc_t desc = make_network(embedding_shape());
    test_context_t cpu;
    network_ptr network = load_desc(cpu.context, desc, FIXTURE_VOCAB);
    ASSERT_NE(network, nullptr);
    embedding_network_t *body = static_cast<embedding_network_t *>(network->body);
    decoder_block_t *block = body->blocks[0];  // layer 1 of period 3: local
    ASSERT_EQ(block->window, 2);
    ASSERT_EQ(body->blocks[2]->window, desc.context_length);  // layer 3: global

    const int32_t n = 8, hidden = desc.hidden_size;
    weight_generator_t generator(17);
    const reference::vec input = generator.vector(static_cast<int64_t>(n) * hidden, -2.0, 2.0);
    auto row_zero = [&](int32_t changed_row) {
        std::vector<float> rows(input.begin(), input.end());
        if (changed_row >= 0) {
            for (int32_t c = 0; c < hidden; c++) rows[static_cast<size_t>(changed_row) * hidden + c] += 1.0f;
        }
        buffer_t *x = layer_scratch(cpu.context, static_cast<int64_t>(n) * hidden);
        EXPECT_NE(x, nullptr);
        EXPECT_EQ(memory_ops.buffer_write[cpu.context->backend_kind](cpu.context->backend, x, rows.data(), 0,
                                                                     n * hidden * 4),
                  KR_STATUS_SUCCESS);
        EXPECT_EQ(decoder_block_forward(block, body->local_rope, nullptr, x, n, 0), KR_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(hidden));
        EXPECT_EQ(memory_ops.buffer_read[cpu.context->backend_kind](cpu.context->backend, x, out.data(), 0,
                                                                    hidden * 4),
                  KR_STATUS_SUCCESS);
        scratch_release(cpu.context, x);
        return out;
    };
    const std::vector<float> plain = row_zero(-1);
    for (int32_t outside : {3, 5, 7}) {
        const std::vector<float> changed = row_zero(outside);
        EXPECT_EQ(memcmp(plain.data(), changed.data(), plain.size() * 4), 0) << "row " << outside;
    }
    EXPECT_NE(memcmp(plain.data(), row_zero(2).data(), plain.size() * 4), 0);
}

// ---- Reader ------------------------------------------------------------------------------

// Shapes that would overrun the result or leave tokens without a row are
// refused with 210 and status 3 under the body's tag; a cut inside the
// projections with status 2.
TEST(EmbeddingReader, RefusesBrokenBodies) {
    auto reshape = [](weight_desc_t &w, int32_t rows, int32_t cols) {
        w.tag = WEIGHT_TAG_F32;
        w.rows = rows;
        w.cols = cols;
        w.values.assign(static_cast<size_t>(rows) * cols, 0.25);
    };
    struct broken_t {
        const char *what;
        std::function<void(network_desc_t &)> change;
    };
    const std::vector<broken_t> cases = {
        {"first projection reads another width", [&](network_desc_t &d) { reshape(d.first_projection, 40, 24); }},
        {"second projection gives more values", [&](network_desc_t &d) { reshape(d.second_projection, 40, 40); }},
        {"second projection gives fewer values", [&](network_desc_t &d) { reshape(d.second_projection, 16, 40); }},
        {"projections do not chain", [&](network_desc_t &d) { reshape(d.second_projection, 32, 24); }},
        {"embedding below the vocabulary", [&](network_desc_t &d) { reshape(d.embedding, FIXTURE_VOCAB - 1, 32); }},
        {"embedding of another width", [&](network_desc_t &d) { reshape(d.embedding, 48, 24); }},
        {"window 0", [](network_desc_t &d) { d.window = 0; }},
        {"window past the context", [](network_desc_t &d) { d.window = d.context_length + 1; }},
        {"global period 0", [](network_desc_t &d) { d.global_period = 0; }},
        {"local base 0", [](network_desc_t &d) { d.local_base = 0.0f; }},
    };
    const network_desc_t base = make_network(embedding_shape());
    test_context_t cpu;
    for (const broken_t &c : cases) {
        SCOPED_TRACE(c.what);
        network_desc_t desc = base;
        c.change(desc);
        network_ptr network;
        error_stack_begin();
        const kr_status_t status = read_section(cpu.context, write_network_section(desc), FIXTURE_VOCAB, false,
                                                &network);
        const std::vector<std::string> stack = take_error_stack();
        EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(network, nullptr);
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack.front().find(" 000000D2:"), std::string::npos) << stack.front();
        EXPECT_NE(stack.back().find("3091f8c"), std::string::npos) << stack.back();
    }

    // Cut inside the second projection, and right after the first.
    const std::vector<uint8_t> section = write_network_section(base);
    const size_t second_bytes = 12 + static_cast<size_t>(32) * 40 * 4;
    for (size_t cut : {second_bytes / 2, second_bytes}) {
        network_ptr network;
        EXPECT_EQ(read_section(cpu.context, std::vector<uint8_t>(section.begin(), section.end() - cut),
                               FIXTURE_VOCAB, false, &network),
                  KR_STATUS_IO_ERROR);
        EXPECT_EQ(network, nullptr);
        take_error_stack();
    }
}

// Cut anywhere, a small type-11 section fails cleanly: no network, nothing
// leaked (the sanitizer build checks).
TEST(EmbeddingReader, TruncationFailsCleanly) {
    network_shape_t shape = embedding_shape();
    shape.hidden = 16;
    shape.layers = 2;
    shape.heads = 2;
    shape.kv_heads = 1;
    shape.intermediate = 16;
    shape.projection = 8;
    shape.vocab_rows = FIXTURE_VOCAB;
    shape.global_period = 2;
    const std::vector<uint8_t> section = write_network_section(make_network(shape));
    test_context_t cpu;
    network_ptr whole;
    ASSERT_EQ(read_section(cpu.context, section, FIXTURE_VOCAB, false, &whole), KR_STATUS_SUCCESS);
    for (size_t length = 0; length < section.size(); length += 3) {
        network_ptr network;
        ASSERT_NE(read_section(cpu.context, std::vector<uint8_t>(section.begin(), section.begin() + length),
                               FIXTURE_VOCAB, false, &network),
                  KR_STATUS_SUCCESS)
            << "cut at " << length;
        ASSERT_EQ(network, nullptr);
        take_error_stack();
    }
}

// ---- The export over a model file ---------------------------------------------------------

// A model file of the fixture tokenizer (21 ids) and a type-11 network with a
// context of 8 positions, or a type-0 network.
std::string write_model(int32_t type, const std::string &label) {
    network_shape_t shape = type == NETWORK_EMBEDDING ? embedding_shape() : fixture_shape(type);
    shape.context_length = 8;
    const model_bytes_t file = assemble_model_file(model_header_fields_t{}, scored_section_bytes(scored_bpe_fixture()),
                                                   write_network_section(make_network(shape)));
    const std::string path = temp_file_path("embedding_" + label, ".ornm");
    EXPECT_TRUE(write_bytes_to_path(path, file));
    return path;
}

struct loaded_model_t {
    std::string path;
    kr_orrin_t *instance = nullptr;
    loaded_model_t(int32_t type, const std::string &label) : path(write_model(type, label)) {
        EXPECT_EQ(kr_orrin_init(path.c_str(), "cpu:2", false, &instance), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
    }
    ~loaded_model_t() {
        kr_orrin_delete(instance);
        unlink(path.c_str());
    }
};

// "b" has no merge with itself: k letters give k + 2 ids with the
// begin- and end-of-sequence ids.
TEST(EmbeddingExport, PromptLengthBoundary) {
    loaded_model_t model(NETWORK_EMBEDDING, "boundary");
    ASSERT_NE(model.instance, nullptr);
    int32_t count = 0;
    int32_t *ids = nullptr;
    ASSERT_EQ(tokenizer_encode(model.instance->tokenizer, "bbbbbb", true, true, &count, &ids), KR_STATUS_SUCCESS);
    free(ids);
    ASSERT_EQ(count, 8);  // the context length

    int32_t size = -1;
    float *vector = nullptr;
    ASSERT_EQ(kr_orrin_generate_embeddings(model.instance, "bbbbb", &size, &vector), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    ASSERT_EQ(size, 32);
    ASSERT_NE(vector, nullptr);
    const std::vector<float> result(vector, vector + size);
    kr_orrin_delete_embeddings(vector);
    EXPECT_NEAR(std::sqrt(squared_length(result)), 1.0, 7e-4);

    size = -1;
    vector = nullptr;
    EXPECT_EQ(kr_orrin_generate_embeddings(model.instance, "bbbbbb", &size, &vector), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(vector, nullptr);
    const std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_NE(stack[0].find(" 000000D3: Prompt length is not smaller than model's context length"),
              std::string::npos)
        << stack[0];

    // The same prompt again after the refusal: the same bits.
    ASSERT_EQ(kr_orrin_generate_embeddings(model.instance, "bbbbb", &size, &vector), KR_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(vector, result.data(), result.size() * 4), 0);
    kr_orrin_delete_embeddings(vector);
}

// The export against the network's own forward for the prompt's ids.
TEST(EmbeddingExport, EncodesWithBothMarkers) {
    loaded_model_t model(NETWORK_EMBEDDING, "markers");
    ASSERT_NE(model.instance, nullptr);
    int32_t size = 0;
    float *vector = nullptr;
    ASSERT_EQ(kr_orrin_generate_embeddings(model.instance, "ab a", &size, &vector), KR_STATUS_SUCCESS);
    int32_t count = 0;
    int32_t *ids = nullptr;
    ASSERT_EQ(tokenizer_encode(model.instance->tokenizer, "ab a", true, true, &count, &ids), KR_STATUS_SUCCESS);
    ASSERT_GE(count, 3);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[count - 1], 2);
    const std::vector<float> direct = engine_embedding(model.instance->network, std::vector<int32_t>(ids, ids + count));
    free(ids);
    EXPECT_EQ(memcmp(vector, direct.data(), direct.size() * 4), 0);
    kr_orrin_delete_embeddings(vector);
}

// A text model refuses the call after the argument checks, which come first.
TEST(EmbeddingExport, OtherTypesAreRefused) {
    loaded_model_t model(NETWORK_DECODER, "decoder");
    ASSERT_NE(model.instance, nullptr);
    int32_t size = -1;
    float *vector = nullptr;
    EXPECT_EQ(kr_orrin_generate_embeddings(model.instance, "ab", &size, nullptr), KR_STATUS_INVALID_ARGUMENT);
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_NE(stack[0].find("Argument `embeddings` is NULL."), std::string::npos) << stack[0];

    EXPECT_EQ(kr_orrin_generate_embeddings(model.instance, "ab", &size, &vector), KR_STATUS_INVALID_ARGUMENT);
    stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_NE(stack[0].find("This Orrin model doesn't support `kr_orrin_generate_embeddings`"), std::string::npos)
        << stack[0];
    EXPECT_EQ(size, -1);
    EXPECT_EQ(vector, nullptr);
}

}  // namespace
