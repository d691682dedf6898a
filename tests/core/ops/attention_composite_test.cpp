// Composite attention ops (plain, relative-position, masked; float and
// uint8 keys and values) and fused attention against a double-precision
// reference, on a host-only copying backend and on CPU contexts.
#include <float.h>
#include <math.h>

#include <functional>
#include <memory>

#include "core/op_impls.h"
#include "core/ops/attention.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/core/ops/attention_reference.h"
#include "tests/core/ops/attention_support.h"

namespace {

// Picks the op family a case runs: PLAIN reads only query, keys and values, REL_POS adds the rel_h
// and rel_w terms, and MASKED adds one key range per query.
enum composite_kind_t { PLAIN, REL_POS, MASKED };

struct composite_case_t {
    const char *name;
    composite_kind_t kind;
    bool u8;  // codes built in the test, run through the u8 composites
    int32_t B, N, K, H, G, D;
    // Only REL_POS cases read these; run_case sizes rel_h at key_height terms and rel_w at
    // key_width terms per (batch, head, query) row.
    int32_t key_height, key_width;
};

// Codes and (slope, intercept) pairs per key position, and the float values
// they read as ((float)code * slope + intercept, as the ops compute it).
struct u8_tensor_t {
    std::vector<uint8_t> codes;  // [B][capacity][G][D]
    std::vector<float> params;   // [B][capacity][2]
    std::vector<float> dequantised;  // [B][K][G][D]
};

// Codes are made for `capacity` positions per batch, but only the first K positions of each batch
// go into `dequantised`. Slopes come out in [0, 1/128] and intercepts in [-1, 1]; for example,
// slope 0.005, intercept -0.3 and code 200 read as 0.7.
u8_tensor_t make_u8(int32_t B, int32_t K, int32_t capacity, int32_t G, int32_t D, uint32_t seed) {
    u8_tensor_t t;
    const size_t row = static_cast<size_t>(G) * D;
    t.codes = random_codes(static_cast<size_t>(B) * capacity * row, seed);
    t.params = random_floats(static_cast<size_t>(B) * capacity * 2, seed + 1, -1.0f, 1.0f);
    // Only even indices, the slopes, are rewritten; odd indices keep their intercept drawn from
    // [-1, 1], so a code of 255 adds at most about 2.
    for (size_t i = 0; i < t.params.size(); i += 2) t.params[i] = fabsf(t.params[i]) / 128.0f;  // slope
    for (int32_t b = 0; b < B; b++) {
        for (int32_t k = 0; k < K; k++) {
            // The batch stride is `capacity`, not K, so positions K..capacity-1 are skipped while
            // `dequantised` stays dense; with capacity 9, b 1 and k 0 give position 9.
            const size_t position = static_cast<size_t>(b) * capacity + k;
            for (size_t m = 0; m < row; m++) {
                t.dequantised.push_back(static_cast<float>(t.codes[position * row + m]) * t.params[2 * position] +
                                        t.params[2 * position + 1]);
            }
        }
    }
    return t;
}

// Gives two ints per query, first and last key index; ranges depend only on N and K. With K 11 and
// i 5, first is 15 % 11 = 4 and last is 4 + 1 + 1 = 6; with i 7, first is 10 and last is clamped
// from 13 to 10, a single key.
std::vector<int32_t> make_ranges(int32_t N, int32_t K) {
    std::vector<int32_t> ranges;
    for (int32_t i = 0; i < N; i++) {
        const int32_t first = (i * 3) % K;
        int32_t last = first + 1 + i % 4;
        if (last > K - 1) last = K - 1;
        ranges.push_back(first);
        ranges.push_back(last);
    }
    return ranges;
}

// Runs one case on `context`; returns the output.
std::vector<float> run_case(device_context_t *context, const composite_case_t &c, attention_problem_t *problem,
                            uint32_t seed) {
    // The u8 ops get this as their stride and must skip the two trailing positions of every batch;
    // the float ops get dense keys with stride K.
    const int32_t capacity = c.K + 2;  // codes of unused positions follow each batch
    // The problem is filled with the same inputs the op sees, so that attention_reference can
    // recompute the result from it alone.
    problem->B = c.B, problem->N = c.N, problem->K = c.K, problem->H = c.H, problem->G = c.G, problem->D = c.D;
    problem->query = random_floats(static_cast<size_t>(c.B) * c.N * c.H * c.D, seed, -2.0f, 2.0f);
    u8_tensor_t key_codes, value_codes;
    // For u8 cases the reference sees the dequantised floats, while the op reads only codes and
    // (slope, intercept) pairs.
    if (c.u8) {
        key_codes = make_u8(c.B, c.K, capacity, c.G, c.D, seed + 10);
        value_codes = make_u8(c.B, c.K, capacity, c.G, c.D, seed + 20);
        problem->keys = key_codes.dequantised;
        problem->values = value_codes.dequantised;
    } else {
        problem->keys = random_floats(static_cast<size_t>(c.B) * c.K * c.G * c.D, seed + 1, -2.0f, 2.0f);
        problem->values = random_floats(static_cast<size_t>(c.B) * c.K * c.G * c.D, seed + 2, -1.0f, 1.0f);
    }
    // One row per (batch, head, query): 2 x 2 x 4 = 16 rows for the 2x3 float case, giving 32
    // rel_h and 48 rel_w terms.
    if (c.kind == REL_POS) {
        const size_t rows = static_cast<size_t>(c.B) * c.H * c.N;
        problem->key_height = c.key_height;
        problem->key_width = c.key_width;
        problem->rel_h = random_floats(rows * c.key_height, seed + 3, -1.0f, 1.0f);
        problem->rel_w = random_floats(rows * c.key_width, seed + 4, -1.0f, 1.0f);
    }
    if (c.kind == MASKED) problem->ranges = make_ranges(c.N, c.K);

    // The output is zero-filled and sized like the query, since each query row yields one output
    // row of width D.
    device_buffer_t output(context, std::vector<float>(problem->query.size(), 0.0f));
    device_buffer_t query(context, problem->query);
    // Buffers the chosen op does not read, and empty inputs, get a single element, so that no
    // buffer is created empty and every args field holds a buffer.
    device_buffer_t keys(context, c.u8 ? std::vector<float>{0.0f} : problem->keys);
    device_buffer_t values(context, c.u8 ? std::vector<float>{0.0f} : problem->values);
    device_buffer_t kcodes(context, c.u8 ? key_codes.codes : std::vector<uint8_t>{0});
    device_buffer_t kparams(context, c.u8 ? key_codes.params : std::vector<float>{0.0f});
    device_buffer_t vcodes(context, c.u8 ? value_codes.codes : std::vector<uint8_t>{0});
    device_buffer_t vparams(context, c.u8 ? value_codes.params : std::vector<float>{0.0f});
    device_buffer_t rel_h(context, problem->rel_h.empty() ? std::vector<float>{0.0f} : problem->rel_h);
    device_buffer_t rel_w(context, problem->rel_w.empty() ? std::vector<float>{0.0f} : problem->rel_w);
    device_buffer_t ranges(context, problem->ranges.empty() ? std::vector<int32_t>{0} : problem->ranges);

    // Dispatches on (u8, kind) to one of six ops; the u8 argument sets take `capacity` right after
    // K.
    kr_status_t status = KR_STATUS_SUCCESS;
    if (!c.u8 && c.kind == PLAIN) {
        attention_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, c.B, c.N, c.K, c.H, c.G,
                                 c.D, 0};
        status = run_op(context, OP_ATTENTION, &args);
    } else if (!c.u8 && c.kind == REL_POS) {
        attention_rel_pos_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, rel_h.buffer,
                                         rel_w.buffer,  c.B,          c.N,         c.K,           c.H,
                                         c.G,           c.D,          c.key_height, c.key_width, 0};
        status = run_op(context, OP_ATTENTION_REL_POS, &args);
    } else if (!c.u8) {
        attention_masked_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, ranges.buffer,
                                        c.B, c.N, c.K, c.H, c.G, c.D, 0};
        status = run_op(context, OP_ATTENTION_MASKED, &args);
    } else if (c.kind == PLAIN) {
        attention_u8_args_t args = {output.buffer, query.buffer, kcodes.buffer, kparams.buffer, vcodes.buffer,
                                    vparams.buffer, c.B, c.N, c.K, capacity, c.H, c.G, c.D};
        status = run_op(context, OP_ATTENTION_U8, &args);
    } else if (c.kind == REL_POS) {
        attention_rel_pos_u8_args_t args = {output.buffer, query.buffer, kcodes.buffer, kparams.buffer,
                                            vcodes.buffer, vparams.buffer, rel_h.buffer, rel_w.buffer,
                                            c.B, c.N, c.K, capacity, c.H, c.G, c.D, c.key_height, c.key_width};
        status = run_op(context, OP_ATTENTION_REL_POS_U8, &args);
    } else {
        attention_masked_u8_args_t args = {output.buffer, query.buffer,  kcodes.buffer, kparams.buffer,
                                           vcodes.buffer, vparams.buffer, ranges.buffer, c.B,
                                           c.N,           c.K,            capacity,      c.H,
                                           c.G,           c.D};
        status = run_op(context, OP_ATTENTION_MASKED_U8, &args);
    }
    // A failed status does not stop the case; the output is still read and then compared, with the
    // case name in the message.
    EXPECT_EQ(status, KR_STATUS_SUCCESS) << c.name;
    return output.read();
}

// Every case runs on the host backend and on CPU contexts with 1 and 4 threads; the one-query,
// one-key case leaves a single score per row.
const composite_case_t composite_cases[] = {
    // name, kind, u8, B, N, K, H, G, D, key_height, key_width
    {"bidirectional, grouped heads", PLAIN, false, 2, 5, 7, 4, 2, 10, 0, 0},
    {"bidirectional, one query one key", PLAIN, false, 1, 1, 1, 1, 1, 3, 0, 0},
    {"relative positions 2x3", REL_POS, false, 2, 4, 6, 2, 1, 8, 2, 3},
    {"masked ranges", MASKED, false, 2, 9, 11, 4, 2, 12, 0, 0},
    {"u8 bidirectional", PLAIN, true, 2, 5, 7, 4, 2, 10, 0, 0},
    {"u8 relative positions 3x2", REL_POS, true, 1, 3, 6, 2, 2, 16, 3, 2},
    {"u8 masked ranges", MASKED, true, 2, 6, 9, 2, 1, 9, 0, 0},
};

// ASSERT_NEAR stops at the first element outside its own tolerance and reports the case, the
// context, the index and the seed needed to rerun it.
void expect_matches_reference(const std::vector<float> &got, const attention_problem_t &problem, const char *name,
                              const char *where, uint32_t seed) {
    // The reference is built from the problem that run_case filled, so it must be called after
    // run_case has run.
    const attention_expectation_t expected = attention_reference(problem);
    ASSERT_EQ(got.size(), expected.output.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], expected.output[i], expected.tolerance[i])
            << name << " on " << where << " at " << i << " seed " << seed;
    }
}

TEST(AttentionComposite, MatchesDoubleReferenceOnHostBackend) {
    fake_backend_t fake;
    fake.copy_mapping = true;  // proves every partial write maps with read set
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    // The seed is pre-incremented, so the first case gets 101, and the seed reported on a mismatch
    // is the one passed to run_case.
    uint32_t seed = 100;
    for (const composite_case_t &c : composite_cases) {
        attention_problem_t problem;
        std::vector<float> got = run_case(context, c, &problem, ++seed);
        expect_matches_reference(got, problem, c.name, "host backend", seed);
    }
    // The context is destroyed before the count is checked; each case's device buffers are already
    // gone when run_case returns, so any buffer still alive afterwards was never released.
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

TEST(AttentionComposite, MatchesDoubleReferenceOnCpu) {
    // The seed restarts at 201 for each thread count, so the 1-thread and 4-thread runs see
    // identical inputs.
    for (int threads : {1, 4}) {
        cpu_context_holder_t cpu(threads);
        uint32_t seed = 200;
        for (const composite_case_t &c : composite_cases) {
            attention_problem_t problem;
            std::vector<float> got = run_case(cpu.context, c, &problem, ++seed);
            expect_matches_reference(got, problem, c.name, threads == 1 ? "cpu:1" : "cpu:4", seed);
        }
    }
}

}  // namespace
