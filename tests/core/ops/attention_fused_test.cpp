// Fused attention: host and CPU against the double-precision reference
// within the bound of its key-dropping rule, the dropping and rescaling
// between key blocks, no keys, and the CPU kernels at every level, plain and
// with relative-position terms.
#include <math.h>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/core/ops/attention_reference.h"
#include "tests/core/ops/attention_support.h"

namespace {

// Keys scoring more than 20 - ln 8 below the row maximum may be dropped.
const double fused_drop = 20.0 - log(8.0);

attention_problem_t random_problem(int32_t B, int32_t N, int32_t K, int32_t H, int32_t G, int32_t D, uint32_t seed,
                                   float spread) {
    attention_problem_t p;
    p.B = B, p.N = N, p.K = K, p.H = H, p.G = G, p.D = D;
    p.query = random_floats(static_cast<size_t>(B) * N * H * D, seed, -spread, spread);
    p.keys = random_floats(static_cast<size_t>(B) * K * G * D, seed + 1, -spread, spread);
    p.values = random_floats(static_cast<size_t>(B) * K * G * D, seed + 2);
    p.dropped_below = fused_drop;
    return p;
}

std::vector<float> run_fused(device_context_t *context, const attention_problem_t &p, bool host) {
    device_buffer_t output(context, std::vector<float>(p.query.size() + 1, -3.0f));
    device_buffer_t query(context, p.query);
    device_buffer_t keys(context, p.keys.empty() ? std::vector<float>{0.0f} : p.keys);
    device_buffer_t values(context, p.values.empty() ? std::vector<float>{0.0f} : p.values);
    attention_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, p.B, p.N, p.K, p.H, p.G, p.D, 0};
    EXPECT_EQ(host ? generic_attention_fused(context, &args) : run_op(context, OP_ATTENTION_FUSED, &args),
              KR_STATUS_SUCCESS);
    std::vector<float> got = output.read();
    EXPECT_EQ(got.back(), -3.0f) << "wrote past the output";
    got.pop_back();
    return got;
}

void expect_near_reference(const std::vector<float> &got, const attention_problem_t &p, const char *what) {
    const attention_expectation_t e = attention_reference(p);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], e.output[i], e.tolerance[i]) << what << " at " << i;
    }
}

TEST(AttentionFused, HostMatchesReferenceOverPartialBlocks) {
    // Query blocks of 256 and 44, key blocks of 256, 256 and 88; wide score
    // range so that keys are dropped and maxima grow between blocks.
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    const attention_problem_t p = random_problem(1, 300, 600, 2, 1, 16, 77, 2.5f);
    expect_near_reference(run_fused(context, p, true), p, "N 300 K 600");
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

TEST(AttentionFused, FarBelowBlockAddsNothingAndLargerBlockRescales) {
    cpu_context_holder_t cpu(1);
    const int32_t D = 8;
    // One query; key 10 of the first block scores 48, every other key scores
    // in [-1, 1]: the second block lies far below the running maximum.
    attention_problem_t p = random_problem(1, 1, 512, 1, 1, D, 5, 0.25f);
    for (int32_t m = 0; m < D; m++) p.query[m] = 1.0f;
    for (int32_t m = 0; m < D; m++) p.keys[10 * D + m] = 48.0f * sqrtf(static_cast<float>(D)) / D;
    attention_problem_t first_block = p;
    first_block.K = 256;
    first_block.keys.resize(256 * D);
    first_block.values.resize(256 * D);
    EXPECT_EQ(first_bit_difference(run_fused(cpu.context, p, true), run_fused(cpu.context, first_block, true)), -1);
    expect_near_reference(run_fused(cpu.context, p, true), p, "far below");

    // The large key in the second block instead: the first block's partial
    // output is rescaled by expf(M_old - M_new) before the second adds in.
    attention_problem_t late = random_problem(1, 1, 512, 1, 1, D, 5, 0.25f);
    for (int32_t m = 0; m < D; m++) late.query[m] = 1.0f;
    for (int32_t m = 0; m < D; m++) late.keys[300 * D + m] = 12.0f * sqrtf(static_cast<float>(D)) / D;
    expect_near_reference(run_fused(cpu.context, late, true), late, "rescaled");
    expect_near_reference(run_fused(cpu.context, late, false), late, "rescaled, cpu");
}

TEST(AttentionFused, NoKeysGiveZeros) {
    cpu_context_holder_t cpu(2);
    attention_problem_t p = random_problem(2, 3, 0, 2, 1, 4, 9, 1.0f);
    for (bool host : {true, false}) {
        const std::vector<float> got = run_fused(cpu.context, p, host);
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], 0.0f) << (host ? "host" : "cpu") << " at " << i;
    }
}

struct fused_shape_t {
    const char *path;  // what the shape exercises at the vector levels
    int32_t N, K, D;
};

// Blocks of 256 and partial ones at the vector levels' tile edges: score
// tiles of 4 queries by 2 keys, softmax in groups of 8 (4 at SSE4.1), value
// tiles of 3 query rows; D 40 suits no vector kernel.
const fused_shape_t fused_shapes[] = {
    {"D 32: full blocks and partial blocks of 2 queries and keys", 258, 258, 32},
    {"D 48: the SSE4.1 kernel at the AVX2 level too", 258, 258, 48},
    {"D 40: the written-out step throughout", 258, 258, 40},
    {"D 64: 7 leftover queries (a tile of 4, then 3 single rows; value rows 3, 3, 1), 5 leftover keys (two "
     "pairs, one single key, softmax padded from 5 to 8)",
     263, 261, 64},
    {"D 32: one partial block, 5 queries (value rows 3 then 2) by 13 keys", 5, 13, 32},
    {"D 64: one query, one key", 1, 1, 64},
};

// `run` (the CPU op on a context of the given threads and levels) at every
// level present, 1 and 3 threads: bit for bit the same over the thread
// counts, within the reference bound `e` of the truth, and so within that
// bound plus the host's (`host_e`) of the host result.
template <typename run_t>
void expect_every_level(const run_t &run, const std::vector<float> &host, const attention_expectation_t &e,
                        const attention_expectation_t &host_e, const char *path) {
    for (const isa_level_t &level : isa_levels) {
        if (!isa_level_present(level.flags)) continue;
        std::vector<float> first;
        for (int threads : {1, 3}) {
            cpu_context_holder_t cpu(threads, level.flags);
            const std::vector<float> got = run(cpu.context);
            if (threads == 1) {
                first = got;
            } else {
                EXPECT_EQ(first_bit_difference(got, first), -1) << level.name << "; " << path;
            }
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_NEAR(got[i], host[i], e.tolerance[i] + host_e.tolerance[i])
                    << level.name << " at " << i << "; " << path;
                ASSERT_NEAR(got[i], e.output[i], e.tolerance[i]) << level.name << " at " << i << "; " << path;
            }
        }
    }
}

TEST(AttentionFused, CpuMatchesHostAtEveryLevelAndThreadCount) {
    for (const fused_shape_t &shape : fused_shapes) {
        const attention_problem_t p = random_problem(2, shape.N, shape.K, 2, 1, shape.D, 300 + shape.D + shape.N, 1.5f);
        cpu_context_holder_t host_cpu(1);
        const std::vector<float> host = run_fused(host_cpu.context, p, true);
        const attention_expectation_t e = attention_reference(p);
        expect_every_level([&](device_context_t *context) { return run_fused(context, p, false); }, host, e, e,
                           shape.path);
    }
}

// Relative-position terms on a key_height x key_width grid: key blocks of
// 256 start inside a grid row, so the terms of one block span partial rows.
struct rel_pos_shape_t {
    const char *path;
    int32_t B, N, H, key_height, key_width, D;
};

const rel_pos_shape_t rel_pos_shapes[] = {
    {"D 64: 2 query blocks (256 + 7), 261 keys as 9 rows of 29 (a block edge inside a row)", 1, 263, 3, 9, 29, 64},
    {"D 32: 2 batches, 5 queries by 3 rows of 7 keys", 2, 5, 2, 3, 7, 32},
    {"D 48: 258 queries by 17 x 16 keys (272: blocks of 256 and 16)", 1, 258, 2, 17, 16, 48},
    {"D 40: the written-out step, 300 keys as one row", 1, 37, 2, 1, 300, 40},
    {"D 64: one query, one key", 1, 1, 1, 1, 1, 64},
};

std::vector<float> run_rel_pos(device_context_t *context, const attention_problem_t &p, bool host) {
    device_buffer_t output(context, std::vector<float>(p.query.size() + 1, -3.0f));
    device_buffer_t query(context, p.query), keys(context, p.keys), values(context, p.values);
    device_buffer_t rel_h(context, p.rel_h), rel_w(context, p.rel_w);
    attention_rel_pos_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, rel_h.buffer,
                                     rel_w.buffer,  p.B,          p.N,         p.K,           p.H,
                                     p.G,           p.D,          p.key_height, p.key_width, 0};
    // The CPU op called directly: run_op would hide a decline behind the host.
    EXPECT_EQ(host ? generic_attention_rel_pos(context, &args) : cpu_attention_rel_pos(context->backend, nullptr, &args),
              KR_STATUS_SUCCESS);
    std::vector<float> got = output.read();
    EXPECT_EQ(got.back(), -3.0f) << "wrote past the output";
    got.pop_back();
    return got;
}

TEST(AttentionFused, RelPosCpuMatchesHostAtEveryLevelAndThreadCount) {
    for (const rel_pos_shape_t &shape : rel_pos_shapes) {
        const int32_t K = shape.key_height * shape.key_width;
        attention_problem_t p = random_problem(shape.B, shape.N, K, shape.H, 1, shape.D, 500 + shape.N + K, 1.5f);
        const size_t rows = static_cast<size_t>(shape.B) * shape.H * shape.N;
        p.key_height = shape.key_height, p.key_width = shape.key_width;
        // Terms as large as the scores, so a misplaced one shows.
        p.rel_h = random_floats(rows * shape.key_height, 700 + K, -3.0f, 3.0f);
        p.rel_w = random_floats(rows * shape.key_width, 800 + K, -3.0f, 3.0f);
        cpu_context_holder_t host_cpu(1);
        const std::vector<float> host = run_rel_pos(host_cpu.context, p, true);
        attention_problem_t exact = p;  // the host composite drops no keys
        exact.dropped_below = 0.0;
        const attention_expectation_t e = attention_reference(p);
        const attention_expectation_t e_exact = attention_reference(exact);
        for (size_t i = 0; i < host.size(); i++) ASSERT_NEAR(host[i], e_exact.output[i], e_exact.tolerance[i]);
        expect_every_level([&](device_context_t *context) { return run_rel_pos(context, p, false); }, host, e,
                           e_exact, shape.path);
    }
}

TEST(AttentionFused, RelPosCpuDeclinesQuantisedKeysAndBadGrids) {
    // Quantised keys run the host composite (same result as calling it);
    // a grid that does not cover the keys is reported by the host (101).
    cpu_context_holder_t cpu(1);
    attention_problem_t p = random_problem(1, 3, 6, 1, 1, 32, 41, 1.0f);
    p.key_height = 2, p.key_width = 3;
    p.rel_h = random_floats(3 * 2, 42, -1.0f, 1.0f);
    p.rel_w = random_floats(3 * 3, 43, -1.0f, 1.0f);
    device_buffer_t query(cpu.context, p.query), keys(cpu.context, p.keys), values(cpu.context, p.values);
    device_buffer_t rel_h(cpu.context, p.rel_h), rel_w(cpu.context, p.rel_w);
    std::vector<float> outputs[2];
    for (int host = 0; host < 2; host++) {
        device_buffer_t output(cpu.context, std::vector<float>(p.query.size(), 0.0f));
        attention_rel_pos_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, rel_h.buffer,
                                         rel_w.buffer,  1,            3,           6,             1,
                                         1,             32,           2,           3,             1};
        if (!host) {
            EXPECT_EQ(cpu_attention_rel_pos(cpu.context->backend, nullptr, &args), KR_STATUS_INVALID_ARGUMENT);
        }
        ASSERT_EQ(host ? generic_attention_rel_pos(cpu.context, &args) : run_op(cpu.context, OP_ATTENTION_REL_POS, &args),
                  KR_STATUS_SUCCESS);
        outputs[host] = output.read();
    }
    EXPECT_EQ(first_bit_difference(outputs[0], outputs[1]), -1);
    device_buffer_t output(cpu.context, std::vector<float>(p.query.size(), 0.0f));
    attention_rel_pos_args_t bad = {output.buffer, query.buffer, keys.buffer, values.buffer, rel_h.buffer,
                                    rel_w.buffer,  1,            3,           6,             1,
                                    1,             32,           3,           3,             0};
    error_stack_begin();
    EXPECT_EQ(cpu_attention_rel_pos(cpu.context->backend, nullptr, &bad), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(take_error_codes().empty());
    EXPECT_EQ(run_op(cpu.context, OP_ATTENTION_REL_POS, &bad), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{101}));
}

}  // namespace
