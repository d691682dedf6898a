// CPU attention score and value kernels against the host implementations,
// at every instruction-set level present and at several thread counts.
#include <math.h>

#include "core/op_impls.h"
#include "core/ops/attention.h"
#include "tests/core/ops/attention_support.h"

namespace {

struct kernel_shape_t {
    const char *path;  // what the shape exercises
    int32_t B, N, K, H, G, D;
};

const kernel_shape_t kernel_shapes[] = {
    {"D 10: vectors then 2 scalar components; 11 queries and 5 keys: two 4x2 score block rows, an odd key, 3 single "
     "queries; three 3-row value blocks and 2 single rows",
     1, 11, 5, 1, 1, 10},
    {"grouped heads, two batches, D 64: whole vectors and one 64-component block", 2, 9, 17, 4, 2, 64},
    {"D 37: every member's tail", 2, 3, 2, 2, 1, 37},
    {"one of everything", 1, 1, 1, 1, 1, 1},
    {"D 72: a 64 block, an 8 block and no tail; 16 queries: four 4-query score blocks, five 3-row value blocks "
     "and a single row",
     1, 16, 3, 2, 2, 72},
    {"no keys", 1, 4, 0, 2, 1, 16},
};

enum kernel_op_t { SCORES, SCORES_U8, VALUES, VALUES_U8 };
const char *const kernel_op_names[] = {"scores", "scores u8", "values", "values u8"};

// Inputs of one case, made once and run on several contexts.
struct kernel_inputs_t {
    std::vector<float> query;    // [B][N][H][D]
    std::vector<float> keys;     // [B][K][G][D]
    std::vector<float> probs;    // [B][H][N][K]
    std::vector<uint8_t> codes;  // [B][capacity][G][D]
    std::vector<float> params;   // [B][capacity][2]
    int32_t capacity;
};

kernel_inputs_t make_inputs(const kernel_shape_t &s, uint32_t seed) {
    kernel_inputs_t in;
    // Each batch keeps one more row than it has keys, so a kernel that steps through the u8 codes
    // by K instead of by capacity reads the wrong rows.
    in.capacity = s.K + 1;
    in.query = random_floats(static_cast<size_t>(s.B) * s.N * s.H * s.D, seed);
    // One extra element, here and for the probabilities, keeps the buffer from being empty when K
    // is 0, as in the "no keys" shape.
    in.keys = random_floats(static_cast<size_t>(s.B) * s.K * s.G * s.D + 1, seed + 1);
    in.probs = random_floats(static_cast<size_t>(s.B) * s.H * s.N * s.K + 1, seed + 2, 0.0f, 1.0f);
    in.codes = random_codes(static_cast<size_t>(s.B) * in.capacity * s.G * s.D, seed + 3);
    in.params = random_floats(static_cast<size_t>(s.B) * in.capacity * 2, seed + 4);
    // Even entries are each row's slope and odd entries its offset, as key_value reads them.
    // Taking the absolute value and dividing by 200 keeps every slope non-negative and small.
    for (size_t i = 0; i < in.params.size(); i += 2) in.params[i] = fabsf(in.params[i]) / 200.0f;
    return in;
}

// Runs the op on `context` through run_op (its CPU slot) or, with `host`
// set, through the host implementation; returns the output.
std::vector<float> run_kernel(device_context_t *context, kernel_op_t op, const kernel_shape_t &s,
                              const kernel_inputs_t &in, bool host) {
    // The score ops fill [B][H][N][K]. The value ops fill the query's own layout [B][N][H][D], so
    // that case reuses the query's element count.
    const bool scores = op == SCORES || op == SCORES_U8;
    const size_t out_count = scores ? static_cast<size_t>(s.B) * s.H * s.N * s.K : in.query.size();
    // One element past the output is preset to -7. After the run it must still hold -7, so any
    // write beyond out_count is caught before the value is dropped.
    device_buffer_t output(context, std::vector<float>(out_count + 1, -7.0f));
    device_buffer_t query(context, in.query), keys(context, in.keys), probs(context, in.probs);
    device_buffer_t codes(context, in.codes), params(context, in.params);
    kr_status_t status = KR_STATUS_SUCCESS;
    switch (op) {
        case SCORES: {
            // The three trailing zeros are passed the same way to the host path and the run_op
            // path, so both sides see identical arguments.
            attention_scores_args_t args = {output.buffer, query.buffer, keys.buffer, s.B, s.N, s.K, s.H, s.G, s.D,
                                            0, 0, 0};
            status = host ? generic_attention_scores(context, &args) : run_op(context, OP_ATTENTION_SCORES, &args);
            break;
        }
        case SCORES_U8: {
            attention_scores_u8_args_t args = {output.buffer, query.buffer, codes.buffer, params.buffer, s.B, s.N,
                                               s.K, in.capacity, s.H, s.G, s.D};
            status = host ? generic_attention_scores_u8(context, &args)
                          : run_op(context, OP_ATTENTION_SCORES_U8, &args);
            break;
        }
        case VALUES: {
            attention_values_args_t args = {output.buffer, probs.buffer, keys.buffer, s.B, s.N, s.K, s.H, s.G, s.D,
                                            0, 0, 0};
            status = host ? generic_attention_values(context, &args) : run_op(context, OP_ATTENTION_VALUES, &args);
            break;
        }
        case VALUES_U8: {
            attention_values_u8_args_t args = {output.buffer, probs.buffer, codes.buffer, params.buffer, s.B, s.N,
                                               s.K, in.capacity, s.H, s.G, s.D};
            status = host ? generic_attention_values_u8(context, &args)
                          : run_op(context, OP_ATTENTION_VALUES_U8, &args);
            break;
        }
    }
    // EXPECT rather than ASSERT, so a failed status is reported and the output is still read and
    // checked for the overrun.
    EXPECT_EQ(status, KR_STATUS_SUCCESS);
    std::vector<float> result = output.read();
    EXPECT_EQ(result.back(), -7.0f) << "wrote past the output";
    result.pop_back();
    return result;
}

// Sum of |a_i * b_i| behind each output element, for the rounding bound.
std::vector<double> magnitudes(kernel_op_t op, const kernel_shape_t &s, const kernel_inputs_t &in) {
    std::vector<double> out;
    // Query head h reads key head h / group. Every shape keeps H a multiple of G; for example, H 4
    // and G 2 give a group of 2, so heads 0 and 1 share key head 0.
    const int32_t group = s.H / s.G;
    auto key_value = [&](int32_t b, int32_t k, int32_t g, int32_t m) -> double {
        if (op == SCORES || op == VALUES) return in.keys[((static_cast<size_t>(b) * s.K + k) * s.G + g) * s.D + m];
        // Rows are laid out with a stride of capacity, not K. With K 5 and capacity 6, batch 1 key
        // 0 is position 6.
        const size_t position = static_cast<size_t>(b) * in.capacity + k;
        return static_cast<double>(in.codes[(position * s.G + g) * s.D + m]) * in.params[2 * position] +
               in.params[2 * position + 1];
    };
    if (op == SCORES || op == SCORES_U8) {
        for (int32_t b = 0; b < s.B; b++)
            for (int32_t h = 0; h < s.H; h++)
                for (int32_t i = 0; i < s.N; i++)
                    for (int32_t k = 0; k < s.K; k++) {
                        double sum = 0.0;
                        for (int32_t m = 0; m < s.D; m++) {
                            sum += fabs(in.query[((static_cast<size_t>(b) * s.N + i) * s.H + h) * s.D + m] *
                                        key_value(b, k, h / group, m));
                        }
                        // The sum is divided by sqrt(D), the same scale as a score. For D 64 that
                        // divides it by 8.
                        out.push_back(sum / sqrt(static_cast<double>(s.D)));
                    }
    } else {
        // The loop order b, i, h, m pushes bounds in the same order as the value output
        // [B][N][H][D], so magnitude[i] lines up with got[i].
        for (int32_t b = 0; b < s.B; b++)
            for (int32_t i = 0; i < s.N; i++)
                for (int32_t h = 0; h < s.H; h++)
                    for (int32_t m = 0; m < s.D; m++) {
                        double sum = 0.0;
                        for (int32_t k = 0; k < s.K; k++) {
                            sum += fabs(in.probs[((static_cast<size_t>(b) * s.H + h) * s.N + i) * s.K + k] *
                                        key_value(b, k, h / group, m));
                        }
                        out.push_back(sum);
                    }
    }
    return out;
}

// Members whose sums are formed exactly as the host implementation's.
bool bit_exact(kernel_op_t op, int32_t flags) {
    // AVX2 is tested first, so a level whose flags include both AVX2 and SSE4.1 counts as inexact.
    if ((flags & ISA_AVX2) != 0) return false;
    // At SSE4.1 only the value kernels sum in the host's order. The score kernels there get the
    // tolerance instead.
    if ((flags & ISA_SSE4_1) != 0) return op == VALUES || op == VALUES_U8;
    return true;
}

TEST(AttentionKernels, MembersAgreeWithHostAtEveryLevelAndThreadCount) {
    // The seed is advanced once per shape, and the failure messages print it so a case can be
    // rerun.
    uint32_t seed = 1000;
    for (const kernel_shape_t &shape : kernel_shapes) {
        const kernel_inputs_t inputs = make_inputs(shape, ++seed);
        for (kernel_op_t op : {SCORES, SCORES_U8, VALUES, VALUES_U8}) {
            // The reference comes from a one-thread context and is computed once per shape and op,
            // then reused at every level and thread count.
            cpu_context_holder_t host_cpu(1);
            const std::vector<float> host = run_kernel(host_cpu.context, op, shape, inputs, true);
            const std::vector<double> magnitude = magnitudes(op, shape, inputs);
            // The number of rounded additions behind each output: D products per score and K
            // products per value element.
            const int32_t terms = (op == SCORES || op == SCORES_U8) ? shape.D : shape.K;
            for (const isa_level_t &level : isa_levels) {
                // Levels the machine cannot run are skipped, so the set of levels checked depends
                // on the host processor.
                if (!isa_level_present(level.flags)) continue;
                std::vector<float> first;
                // The one-thread result is kept, and the four-thread result must match it bit for
                // bit, whether or not the level matches the host exactly.
                for (int threads : {1, 4}) {
                    cpu_context_holder_t cpu(threads, level.flags);
                    const std::vector<float> got = run_kernel(cpu.context, op, shape, inputs, false);
                    ASSERT_EQ(got.size(), host.size());
                    if (threads == 1) {
                        first = got;
                    } else {
                        EXPECT_EQ(first_bit_difference(got, first), -1)
                            << kernel_op_names[op] << " " << level.name << ": thread counts differ; " << shape.path;
                    }
                    // When the level is not exact, the tolerance is (terms + 4) · 2^-24 ·
                    // magnitude · 2. For D 64 this is 68 · 2 / 16777216 ≈ 8.1e-6 times the sum of
                    // |products|.
                    for (size_t i = 0; i < got.size(); i++) {
                        // Bit-exact members are compared as raw 4-byte patterns with memcmp, so
                        // any difference in rounding fails. This also tells -0.0 from 0.0.
                        if (bit_exact(op, level.flags)) {
                            ASSERT_EQ(0, memcmp(&got[i], &host[i], 4))
                                << kernel_op_names[op] << " " << level.name << " at " << i << ": " << got[i]
                                << " vs " << host[i] << "; " << shape.path << " seed " << seed;
                        } else {
                            // k-term sums: k units of rounding of the sum of
                            // magnitudes, plus the dequantisation and scale.
                            ASSERT_NEAR(got[i], host[i], (terms + 4) * 0x1p-24 * magnitude[i] * 2)
                                << kernel_op_names[op] << " " << level.name << " at " << i << "; " << shape.path
                                << " seed " << seed;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
