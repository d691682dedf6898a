// Attention over the key-value cache (ops 4/5): the host implementation
// against a double-precision reference, the CPU kernels against the host
// formulas bit for bit, and the CPU op against the host at every
// instruction-set level and thread count.
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "core/cpu/attention/attention_kv_kernels.h"
#include "core/op_impls.h"
#include "core/ops/kv.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/core/ops/kv_test_support.h"

namespace {

const double UNIT_ROUNDOFF = ldexp(1.0, -24);

template <typename code_t>
constexpr int32_t TOP_CODE = sizeof(code_t) == 1 ? 255 : 65535;

template <typename code_t>
constexpr uint32_t ATTENTION_OP = sizeof(code_t) == 1 ? OP_ATTENTION_KV_U8 : OP_ATTENTION_KV_U16;

// One layer's cache as the ops see it, keys and values alike.
template <typename code_t>
struct cache_t {
    int32_t kv_heads = 0, window = 0, d = 0;
    std::vector<code_t> keys, values;                   // [kv_heads][window][d]
    std::vector<float> key_intercepts, key_slopes;      // [kv_heads][window]
    std::vector<float> value_intercepts, value_slopes;  // [kv_heads][window]
};

// Random codes over the whole code range with values in about [-2, 2];
// every seventh row is constant (slope 0).
template <typename code_t>
cache_t<code_t> random_cache(int32_t kv_heads, int32_t window, int32_t d, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> code(0, TOP_CODE<code_t>);
    std::uniform_real_distribution<float> low(-2.0f, 0.0f), span(0.5f, 4.0f);
    cache_t<code_t> cache;
    cache.kv_heads = kv_heads;
    cache.window = window;
    cache.d = d;
    const size_t rows = static_cast<size_t>(kv_heads) * window;
    for (std::vector<code_t> *codes : {&cache.keys, &cache.values}) {
        codes->resize(rows * d);
        for (code_t &c : *codes) c = static_cast<code_t>(code(random));
    }
    for (size_t r = 0; r < rows; r++) {
        cache.key_intercepts.push_back(low(random));
        cache.key_slopes.push_back(r % 7 == 3 ? 0.0f : span(random) / TOP_CODE<code_t>);
        cache.value_intercepts.push_back(low(random));
        cache.value_slopes.push_back(r % 7 == 5 ? 0.0f : span(random) / TOP_CODE<code_t>);
    }
    return cache;
}

struct attention_case_t {
    int32_t heads, kv_heads, d, window, position, n;
};

std::ostream &operator<<(std::ostream &out, const attention_case_t &c) {
    return out << "heads " << c.heads << " kv_heads " << c.kv_heads << " d " << c.d << " window " << c.window
               << " position " << c.position << " n " << c.n;
}

// The attention in double precision from the dequantised codes (each
// dequantised value is the float the scheme defines), with an error bound
// per output element for any float implementation that sums the d products
// of a score in some order (at most d + 10 roundings of terms bounded by
// the absolute products), takes a softmax with expf and one division or
// reciprocal, and sums the weighted values in order:
//   score error    delta <= (d + 10) u scale sum|k q|
//   probabilities  relative error <= 2 delta + (L + 6) u
//   output         error <= (2 delta + (2 L + 10) u) sum p |v|, doubled for slack.
template <typename code_t>
void reference_attention(const attention_case_t &c, const cache_t<code_t> &cache, const std::vector<float> &query,
                         std::vector<double> *out, std::vector<double> *bound) {
    const double u = UNIT_ROUNDOFF;
    const float scale = 1.0f / sqrtf(static_cast<float>(c.d));
    const int32_t group = c.heads / c.kv_heads;
    out->assign(static_cast<size_t>(c.n) * c.heads * c.d, 0.0);
    bound->assign(out->size(), 0.0);
    for (int32_t j = 0; j < c.n; j++) {
        const int64_t p = static_cast<int64_t>(c.position) + j;
        const int64_t first = std::max<int64_t>(0, p + 1 - c.window);
        const int64_t length = p + 1 - first;
        for (int32_t q = 0; q < c.heads; q++) {
            std::vector<double> score(length), probability(length);
            double delta = 0;
            for (int64_t t = first; t <= p; t++) {
                const int64_t r = static_cast<int64_t>(q / group) * c.window + t % c.window;
                double sum = 0, magnitude = 0;
                for (int32_t m = 0; m < c.d; m++) {
                    const float key =
                        static_cast<float>(cache.keys[r * c.d + m]) * cache.key_slopes[r] + cache.key_intercepts[r];
                    const double product =
                        static_cast<double>(key) * query[(static_cast<size_t>(q) * c.n + j) * c.d + m];
                    sum += product;
                    magnitude += fabs(product);
                }
                score[t - first] = scale * sum;
                delta = std::max(delta, (c.d + 10) * u * scale * magnitude);
            }
            const double maximum = *std::max_element(score.begin(), score.end());
            double total = 0;
            for (int64_t i = 0; i < length; i++) total += probability[i] = exp(score[i] - maximum);
            for (double &v : probability) v /= total;
            const double relative = 2 * delta + (2.0 * length + 10) * u;
            for (int32_t m = 0; m < c.d; m++) {
                double value_sum = 0, weight = 0;
                for (int64_t t = first; t <= p; t++) {
                    const int64_t r = static_cast<int64_t>(q / group) * c.window + t % c.window;
                    const float value = static_cast<float>(cache.values[r * c.d + m]) * cache.value_slopes[r] +
                                        cache.value_intercepts[r];
                    value_sum += probability[t - first] * value;
                    weight += probability[t - first] * fabs(value);
                }
                const size_t index = (static_cast<size_t>(j) * c.heads + q) * c.d + m;
                (*out)[index] = value_sum;
                (*bound)[index] = 2 * relative * weight + 1e-30;
            }
        }
    }
}

// Buffers of one op call on a context; the output has `extra` sentinel
// bytes after the floats the op writes.
template <typename code_t>
struct attention_buffers_t {
    device_context_t *context;
    kv_attention_args_t args = {};

    attention_buffers_t(device_context_t *owner, const attention_case_t &c, const cache_t<code_t> &cache,
                        const std::vector<float> &query, int32_t extra = 0)
        : context(owner) {
        args.output =
            kv_make_buffer(context, std::vector<float>(static_cast<size_t>(c.n) * c.heads * c.d, 7.0f), extra);
        args.query = kv_make_buffer(context, query);
        args.keys = kv_make_buffer(context, cache.keys);
        args.key_intercepts = kv_make_buffer(context, cache.key_intercepts);
        args.key_slopes = kv_make_buffer(context, cache.key_slopes);
        args.values = kv_make_buffer(context, cache.values);
        args.value_intercepts = kv_make_buffer(context, cache.value_intercepts);
        args.value_slopes = kv_make_buffer(context, cache.value_slopes);
        args.n = c.n;
        args.window_length = c.window;
        args.position = c.position;
        args.num_heads = c.heads;
        args.num_kv_heads = c.kv_heads;
        args.head_dimension = c.d;
    }
    ~attention_buffers_t() {
        for (buffer_t *buffer : {args.output, args.query, args.keys, args.key_intercepts, args.key_slopes, args.values,
                                 args.value_intercepts, args.value_slopes}) {
            kv_free_buffer(context, buffer);
        }
    }
    std::vector<float> output() const {
        return kv_read_buffer<float>(context, args.output,
                                     static_cast<size_t>(args.n) * args.num_heads * args.head_dimension);
    }
};

template <typename code_t>
std::vector<float> run_attention(device_context_t *context, const attention_case_t &c, const cache_t<code_t> &cache,
                                 const std::vector<float> &query) {
    attention_buffers_t<code_t> buffers(context, c, cache, query);
    EXPECT_EQ(run_op(context, ATTENTION_OP<code_t>, &buffers.args), KR_STATUS_SUCCESS);
    return buffers.output();
}

void expect_within(const std::vector<float> &actual, const std::vector<double> &expected,
                   const std::vector<double> &bound, double bound_factor, const char *what, uint32_t seed) {
    ASSERT_EQ(actual.size(), expected.size());
    int failures = 0;
    for (size_t i = 0; i < actual.size() && failures < 5; i++) {
        if (!(fabs(actual[i] - expected[i]) <= bound_factor * bound[i])) {
            ADD_FAILURE() << what << ": index " << i << " got " << actual[i] << " expected " << expected[i] << " bound "
                          << bound_factor * bound[i] << " seed " << seed;
            failures++;
        }
    }
}

// Shapes: ring wrap-around (runs 3..3 then 0..2), slots equal to positions,
// a step that fills the ring exactly, odd and non-multiple-of-8 head
// dimensions (baseline kernels at every level), grouped heads, several
// queries per call (token slices), long windows.
const attention_case_t CASES[] = {
    {2, 1, 12, 4, 6, 1},    {8, 2, 16, 32, 0, 5},  {4, 4, 8, 7, 3, 4},     {6, 3, 5, 10, 20, 1},
    {4, 2, 64, 100, 37, 3}, {8, 2, 64, 50, 47, 3}, {4, 1, 128, 19, 60, 1}, {3, 1, 40, 300, 250, 9},
    {2, 2, 72, 33, 100, 1}, {1, 1, 17, 40, 0, 40},
};

// One random problem of a case with its reference output and error bound.
template <typename code_t>
struct problem_t {
    cache_t<code_t> cache;
    std::vector<float> query;  // [heads][n][d]
    std::vector<double> expected, bound;

    problem_t(const attention_case_t &c, uint32_t seed)
        : cache(random_cache<code_t>(c.kv_heads, c.window, c.d, seed)),
          query(kv_random_floats(static_cast<size_t>(c.heads) * c.n * c.d, seed)) {
        reference_attention(c, cache, query, &expected, &bound);
    }
};

template <typename code_t>
void check_host_against_reference() {
    // A copy-mapping backend: whatever an op maps without reading is
    // replaced by NaN patterns, so the sentinel after the output shows that
    // the output is mapped with its contents.
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    uint32_t seed = 100;
    for (const attention_case_t &c : CASES) {
        SCOPED_TRACE(testing::Message() << c);
        const problem_t<code_t> problem(c, ++seed);
        attention_buffers_t<code_t> buffers(context, c, problem.cache, problem.query, 16);
        ASSERT_EQ(run_op(context, ATTENTION_OP<code_t>, &buffers.args), KR_STATUS_SUCCESS);
        expect_within(buffers.output(), problem.expected, problem.bound, 1.0, "host", seed);
        const std::vector<uint8_t> tail = kv_read_buffer<uint8_t>(
            context, buffers.args.output, 16, static_cast<int32_t>(problem.expected.size() * sizeof(float)));
        EXPECT_EQ(tail, std::vector<uint8_t>(16, 0x5A));
    }
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0) << "every scratch buffer went back to the context's cache";
}

TEST(AttentionKvHost, MatchesDoubleReferenceU8) { check_host_against_reference<uint8_t>(); }
TEST(AttentionKvHost, MatchesDoubleReferenceU16) { check_host_against_reference<uint16_t>(); }

// ---- Per instruction-set level ----------------------------------------------

class AttentionKvLevel : public testing::TestWithParam<kv_isa_level_t> {
  protected:
    void SetUp() override {
        single_ = kv_cpu_context(1, GetParam().mask);
        several_ = kv_cpu_context(4, GetParam().mask);
        if (single_ == nullptr || several_ == nullptr) GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
    void TearDown() override {
        device_context_destroy(single_);
        device_context_destroy(several_);
    }
    device_context_t *single_ = nullptr;
    device_context_t *several_ = nullptr;
};

// The CPU op equals itself at 1 and 4 threads byte for byte and the host
// within the error bound of both (they differ in softmax division and, at
// the AVX levels, in the summation order of the scores).
template <typename code_t>
void check_cpu_against_host(device_context_t *single, device_context_t *several) {
    uint32_t seed = 500;
    for (const attention_case_t &c : CASES) {
        SCOPED_TRACE(testing::Message() << c);
        const problem_t<code_t> problem(c, ++seed);
        const cache_t<code_t> &cache = problem.cache;
        const std::vector<float> &query = problem.query;
        attention_buffers_t<code_t> host(single, c, cache, query);
        const generic_op_fn host_op = generic_op_table[ATTENTION_OP<code_t>];
        ASSERT_EQ(host_op(single, &host.args), KR_STATUS_SUCCESS);
        const std::vector<float> host_output = host.output();
        std::vector<double> host_values(host_output.begin(), host_output.end());

        const std::vector<float> one = run_attention(single, c, cache, query);
        const std::vector<float> four = run_attention(several, c, cache, query);
        ASSERT_EQ(memcmp(one.data(), four.data(), one.size() * sizeof(float)), 0) << "1 vs 4 threads, seed " << seed;
        expect_within(one, host_values, problem.bound, 2.0, "cpu vs host", seed);
        expect_within(one, problem.expected, problem.bound, 1.0, "cpu vs reference", seed);
    }
}

TEST_P(AttentionKvLevel, CpuMatchesHostU8) { check_cpu_against_host<uint8_t>(single_, several_); }
TEST_P(AttentionKvLevel, CpuMatchesHostU16) { check_cpu_against_host<uint16_t>(single_, several_); }

// The first query of a prompt attends to itself alone with probability
// exactly 1, so every head's output is its key-value head's dequantised row
// of slot 0 exactly: heads 0-3 read key-value head 0, heads 4-7 head 1.
template <typename code_t>
void check_first_query(device_context_t *context) {
    const attention_case_t c = {8, 2, 24, 16, 0, 1};
    const cache_t<code_t> cache = random_cache<code_t>(c.kv_heads, c.window, c.d, 3);
    const std::vector<float> query = kv_random_floats(static_cast<size_t>(c.heads) * c.d, 4);
    const std::vector<float> output = run_attention(context, c, cache, query);
    for (int32_t q = 0; q < c.heads; q++) {
        const size_t r = static_cast<size_t>(q / 4) * c.window;
        for (int32_t m = 0; m < c.d; m++) {
            const float value =
                static_cast<float>(cache.values[r * c.d + m]) * cache.value_slopes[r] + cache.value_intercepts[r];
            ASSERT_EQ(output[static_cast<size_t>(q) * c.d + m], value) << "head " << q << " m " << m;
        }
    }
}

TEST_P(AttentionKvLevel, FirstQueryReadsItsOwnHeadGroup) {
    check_first_query<uint8_t>(several_);
    check_first_query<uint16_t>(several_);
}

// ---- Kernel members, bit for bit ---------------------------------------------

template <typename code_t>
struct kernel_set_t {
    kv_scores_kernel_fn<code_t> scores;
    kv_values_kernel_fn<code_t> values;
    bool lanes;  // eight lane sums (AVX, AVX2)
    bool fused;  // lane sums by fused multiply-add
    // The eight-lane levels' members over rows dequantised once (null at the baseline).
    kv_dequantize_kernel_fn<code_t> dequantize = nullptr;
    kv_scores_rows_kernel_fn scores_rows = nullptr;
    kv_values_rows_kernel_fn values_rows = nullptr;
    // The keys' rows for scores_rows (null: the plain dequantize).
    kv_dequantize_kernel_fn<code_t> dequantize_keys = nullptr;
};

template <typename code_t>
kernel_set_t<code_t> kernels_for(int32_t mask) {
    if constexpr (sizeof(code_t) == 1) {
        if (mask & ISA_AVX512F) {
            return {avx2_kv_scores_u8,        avx2_kv_values_u8,         true, true,
                    avx512f_kv_dequantize_u8, avx512f_kv_scores_rows_u8, avx512f_kv_values_rows,
                    avx512f_kv_dequantize_keys_u8};
        }
        if (mask & ISA_AVX2) {
            return {avx2_kv_scores_u8,     avx2_kv_values_u8,      true, true,
                    avx2_kv_dequantize_u8, avx2_kv_scores_rows_u8, avx2_kv_values_rows};
        }
        if (mask & ISA_AVX) {
            return {avx_kv_scores_u8,     avx_kv_values_u8,      true, false,
                    avx_kv_dequantize_u8, avx_kv_scores_rows_u8, avx_kv_values_rows};
        }
        return {sse2_kv_scores_u8, sse2_kv_values_u8, false, false};
    } else {
        if (mask & ISA_AVX512F) {
            return {avx2_kv_scores_u16,        avx2_kv_values_u16,         true, false,
                    avx512f_kv_dequantize_u16, avx512f_kv_scores_rows_u16, avx512f_kv_values_rows,
                    avx512f_kv_dequantize_keys_u16};
        }
        if (mask & ISA_AVX2) {
            return {avx2_kv_scores_u16,     avx2_kv_values_u16,      true, false,
                    avx2_kv_dequantize_u16, avx2_kv_scores_rows_u16, avx2_kv_values_rows};
        }
        if (mask & ISA_AVX) {
            return {avx_kv_scores_u16,     avx_kv_values_u16,      true, false,
                    avx_kv_dequantize_u16, avx_kv_scores_rows_u16, avx_kv_values_rows};
        }
        return {sse2_kv_scores_u16, sse2_kv_values_u16, false, false};
    }
}

// Scores: the baseline sums each key's products in component order like the
// host; the eight-lane members sum lane m mod 8 in order and fold the lanes
// into the row left to right. Values: every member multiplies then adds, key
// by key. Code rows live in vectors of exactly count * d elements, so any
// read past the last key shows under AddressSanitizer.
template <typename code_t>
void check_kernels(int32_t mask) {
    const kernel_set_t<code_t> kernels = kernels_for<code_t>(mask);
    const std::vector<int32_t> dimensions = kernels.lanes ? std::vector<int32_t>{8, 16, 24, 40, 64, 72, 128}
                                                          : std::vector<int32_t>{1, 5, 8, 12, 15, 16, 17, 31, 33, 64};
    const int32_t counts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 48};
    uint32_t seed = 900;
    for (int32_t d : dimensions) {
        for (int32_t count : counts) {
            SCOPED_TRACE(testing::Message() << "d " << d << " count " << count << " seed " << ++seed);
            const cache_t<code_t> cache = random_cache<code_t>(1, count, d, seed);
            const std::vector<float> query = kv_random_floats(d, seed);
            const std::vector<float> start = kv_random_floats(count, seed + 1);
            const float scale = 1.0f / sqrtf(static_cast<float>(d));

            std::vector<float> row = start;
            kernels.scores(query.data(), d, cache.keys.data(), cache.key_intercepts.data(), cache.key_slopes.data(),
                           count, scale, row.data());
            for (int32_t s = 0; s < count; s++) {
                float lanes[8] = {};
                float sum = start[s];
                for (int32_t m = 0; m < d; m++) {
                    const float key =
                        static_cast<float>(cache.keys[static_cast<size_t>(s) * d + m]) * cache.key_slopes[s] +
                        cache.key_intercepts[s];
                    if (!kernels.lanes) {
                        sum = sum + key * query[m];
                    } else if (kernels.fused) {
                        lanes[m % 8] = fmaf(key, query[m], lanes[m % 8]);
                    } else {
                        lanes[m % 8] = lanes[m % 8] + key * query[m];
                    }
                }
                if (kernels.lanes) {
                    sum = lanes[0] + start[s];
                    for (int lane = 1; lane < 8; lane++) sum = sum + lanes[lane];
                }
                ASSERT_EQ(row[s], sum * scale) << "score of key " << s;
            }

            std::vector<float> output = kv_random_floats(d, seed + 2);
            std::vector<float> expected = output;
            kernels.values(cache.values.data(), cache.value_intercepts.data(), cache.value_slopes.data(), count, d,
                           start.data(), output.data());
            for (int32_t s = 0; s < count; s++) {
                for (int32_t m = 0; m < d; m++) {
                    const float value =
                        static_cast<float>(cache.values[static_cast<size_t>(s) * d + m]) * cache.value_slopes[s] +
                        cache.value_intercepts[s];
                    expected[m] = expected[m] + value * start[s];
                }
            }
            ASSERT_EQ(memcmp(output.data(), expected.data(), sizeof(float) * d), 0) << "values";

            // The same scores and values, bit for bit, from rows dequantised
            // once (as heads sharing a key-value head read them).
            if (kernels.dequantize == nullptr) continue;
            std::vector<float> key_rows(static_cast<size_t>(count) * d), value_rows(key_rows.size());
            const kv_dequantize_kernel_fn<code_t> dequantize_keys =
                kernels.dequantize_keys != nullptr ? kernels.dequantize_keys : kernels.dequantize;
            dequantize_keys(cache.keys.data(), cache.key_intercepts.data(), cache.key_slopes.data(), count, d,
                            key_rows.data());
            kernels.dequantize(cache.values.data(), cache.value_intercepts.data(), cache.value_slopes.data(), count,
                               d, value_rows.data());
            std::vector<float> row_from_rows = start;
            kernels.scores_rows(query.data(), d, key_rows.data(), count, scale, row_from_rows.data());
            ASSERT_EQ(memcmp(row_from_rows.data(), row.data(), sizeof(float) * count), 0) << "scores from rows";
            std::vector<float> output_from_rows = kv_random_floats(d, seed + 2);
            kernels.values_rows(value_rows.data(), count, d, start.data(), output_from_rows.data());
            ASSERT_EQ(memcmp(output_from_rows.data(), output.data(), sizeof(float) * d), 0) << "values from rows";
        }
    }
}

TEST_P(AttentionKvLevel, KernelsFollowTheirSummationOrder) {
    check_kernels<uint8_t>(GetParam().mask);
    check_kernels<uint16_t>(GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(Levels, AttentionKvLevel, testing::ValuesIn(KV_ISA_LEVELS),
                         [](const testing::TestParamInfo<kv_isa_level_t> &info) { return info.param.name; });

// ---- Row softmax of the CPU task -------------------------------------------------

TEST(KvRowSoftmax, DividesBySumAndHandlesExtremes) {
    const float single[] = {-3.5f};
    float out[4];
    kv_row_softmax(single, 1, out);
    EXPECT_EQ(out[0], 1.0f);

    const float equal[] = {2.0f, 2.0f, 2.0f, 2.0f};
    kv_row_softmax(equal, 4, out);
    for (float p : out) EXPECT_EQ(p, 0.25f);

    // A very low score next to finite ones gets exactly 0.
    const float masked[] = {1.0f, -3e38f, 0.5f};
    kv_row_softmax(masked, 3, out);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[0], expf(0.0f) / (1.0f + expf(-0.5f)));
}

// The row's maximum is taken sixteen lanes at a time: for every length
// around the lane steps and the largest score at every place (first, inside
// a step, in the tail, twice, as +0 beside -0), the result equals the loop
// written out here bit for bit; a NaN first score makes the row NaN, a later
// one is passed over by the maximum as by the loop.
TEST(KvRowSoftmax, MaximumInLanesEqualsTheLoop) {
    const auto loop = [](const std::vector<float> &input) {
        float maximum = input[0];
        for (size_t i = 1; i < input.size(); i++) {
            if (input[i] > maximum) maximum = input[i];
        }
        std::vector<float> output(input.size());
        float sum = 0.0f;
        for (size_t i = 0; i < input.size(); i++) {
            output[i] = expf(input[i] - maximum);
            sum = sum + output[i];
        }
        for (float &p : output) p = p / sum;
        return output;
    };
    uint32_t seed = 40;
    for (int64_t length : {1, 2, 15, 16, 17, 18, 31, 33, 47, 64, 100}) {
        for (int64_t top = 0; top < length; top += (length > 20 ? 7 : 1)) {
            std::vector<float> input = kv_random_floats(static_cast<size_t>(length), ++seed);
            for (float &x : input) x = -fabsf(x) * 8.0f;
            input[static_cast<size_t>(top)] = 0.0f;
            if (top + 1 < length) input[static_cast<size_t>(length - 1)] = -0.0f;
            SCOPED_TRACE(testing::Message() << "length " << length << " top " << top);
            const std::vector<float> expected = loop(input);
            std::vector<float> output(input.size());
            kv_row_softmax(input.data(), length, output.data());
            ASSERT_EQ(memcmp(output.data(), expected.data(), sizeof(float) * output.size()), 0);
            if (length > 1) {
                input[static_cast<size_t>(length / 2)] = NAN;
                kv_row_softmax(input.data(), length, output.data());
                const std::vector<float> with_nan = loop(input);
                for (size_t i = 0; i < output.size(); i++) EXPECT_EQ(isnan(output[i]), isnan(with_nan[i]));
                input[0] = NAN;
                kv_row_softmax(input.data(), length, output.data());
                for (float p : output) EXPECT_TRUE(isnan(p));
            }
        }
    }
}

// ---- Ring steps ----------------------------------------------------------------

// Appends positions [position, position + n) of `keys`/`values` (float rows
// [position][kv_heads][d]) and attends with their queries.
template <typename code_t>
void append_and_attend(device_context_t *context, buffer_t *const cache_buffers[6], const attention_case_t &shape,
                       const std::vector<float> &keys, const std::vector<float> &values,
                       const std::vector<float> &queries, int32_t position, int32_t n, std::vector<float> *output,
                       kr_status_t *status) {
    const size_t row = static_cast<size_t>(shape.kv_heads) * shape.d;
    const uint32_t append = sizeof(code_t) == 1 ? OP_KV_APPEND_U8 : OP_KV_APPEND_U16;
    for (int which = 0; which < 2; which++) {
        const std::vector<float> &source = which == 0 ? keys : values;
        buffer_t *rows = kv_make_buffer(
            context, std::vector<float>(source.begin() + position * row, source.begin() + (position + n) * row));
        kv_append_args_t args = {};
        args.xq = cache_buffers[3 * which];
        args.intercept = cache_buffers[3 * which + 1];
        args.slope = cache_buffers[3 * which + 2];
        args.xf = rows;
        args.num_kv_heads = shape.kv_heads;
        args.n = n;
        args.head_dimension = shape.d;
        args.position = position;
        args.window_length = shape.window;
        ASSERT_EQ(run_op(context, append, &args), KR_STATUS_SUCCESS);
        kv_free_buffer(context, rows);
    }
    // Queries of these positions, head-major: [heads][n][d].
    std::vector<float> step_queries;
    for (int32_t q = 0; q < shape.heads; q++) {
        for (int32_t j = 0; j < n; j++) {
            const float *source = queries.data() + (static_cast<size_t>(position + j) * shape.heads + q) * shape.d;
            step_queries.insert(step_queries.end(), source, source + shape.d);
        }
    }
    buffer_t *query = kv_make_buffer(context, step_queries);
    buffer_t *out = kv_make_buffer(context, std::vector<float>(static_cast<size_t>(n) * shape.heads * shape.d));
    kv_attention_args_t args = {out,
                                query,
                                cache_buffers[0],
                                cache_buffers[1],
                                cache_buffers[2],
                                cache_buffers[3],
                                cache_buffers[4],
                                cache_buffers[5],
                                n,
                                shape.window,
                                position,
                                shape.heads,
                                shape.kv_heads,
                                shape.d};
    *status = run_op(context, ATTENTION_OP<code_t>, &args);
    if (*status == KR_STATUS_SUCCESS) {
        const std::vector<float> result =
            kv_read_buffer<float>(context, out, static_cast<size_t>(n) * shape.heads * shape.d);
        output->insert(output->end(), result.begin(), result.end());
    }
    kv_free_buffer(context, query);
    kv_free_buffer(context, out);
}

// A prompt longer than a sliding window, run token by token and in the
// largest steps the ring allows, gives the same outputs byte for byte; a
// step past that limit is refused (it would let a later row overwrite a
// slot an earlier query still sees).
template <typename code_t>
void check_ring_steps(device_context_t *context) {
    const attention_case_t shape = {4, 2, 16, 5, 0, 0};
    const int32_t positions = 13;
    const size_t row = static_cast<size_t>(shape.kv_heads) * shape.d;
    const std::vector<float> keys = kv_random_floats(positions * row, 31);
    const std::vector<float> values = kv_random_floats(positions * row, 32);
    const std::vector<float> queries = kv_random_floats(static_cast<size_t>(positions) * shape.heads * shape.d, 33);
    const size_t cache_rows = static_cast<size_t>(shape.kv_heads) * shape.window;

    std::vector<float> outputs[2];
    for (int run = 0; run < 2; run++) {
        buffer_t *cache[6];
        for (int which = 0; which < 2; which++) {
            cache[3 * which] = kv_make_buffer(context, std::vector<code_t>(cache_rows * shape.d));
            cache[3 * which + 1] = kv_make_buffer(context, std::vector<float>(cache_rows));
            cache[3 * which + 2] = kv_make_buffer(context, std::vector<float>(cache_rows));
        }
        int32_t position = 0;
        while (position < positions) {
            const int32_t step =
                run == 0 ? 1 : std::min(kv_attention_max_step(position, shape.window), positions - position);
            kr_status_t status = KR_STATUS_SUCCESS;
            append_and_attend<code_t>(context, cache, shape, keys, values, queries, position, step, &outputs[run],
                                      &status);
            ASSERT_EQ(status, KR_STATUS_SUCCESS) << "position " << position << " step " << step;
            position += step;
        }
        if (run == 1) {
            // Two more rows once the ring has wrapped: refused with a message.
            kv_reset_errors();
            kr_status_t status = KR_STATUS_SUCCESS;
            std::vector<float> ignored;
            append_and_attend<code_t>(context, cache, shape, keys, values, queries, 6, 2, &ignored, &status);
            EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101});
        }
        for (buffer_t *buffer : cache) kv_free_buffer(context, buffer);
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    EXPECT_EQ(memcmp(outputs[0].data(), outputs[1].data(), outputs[0].size() * sizeof(float)), 0);
}

TEST(AttentionKvRing, StepsUpToTheLimitEqualTokenByToken) {
    EXPECT_EQ(kv_attention_max_step(0, 5), 5);
    EXPECT_EQ(kv_attention_max_step(3, 5), 2);
    EXPECT_EQ(kv_attention_max_step(4, 5), 1);
    EXPECT_EQ(kv_attention_max_step(2000000000, 5), 1);

    device_context_t *cpu = kv_cpu_context(3, 0);
    ASSERT_NE(cpu, nullptr);
    check_ring_steps<uint8_t>(cpu);
    check_ring_steps<uint16_t>(cpu);
    device_context_destroy(cpu);

    fake_backend_t fake;
    device_context_t *host = fake_backend_context(&fake);
    ASSERT_NE(host, nullptr);
    check_ring_steps<uint8_t>(host);
    device_context_destroy(host);
}

// ---- Append then attend, against float attention ---------------------------

// Float keys and values appended with op 48 or 49 and attended with op 4 or
// 5 give float attention over the original rows to within the quantisation
// error: each dequantised element is within half a code step e of its
// float, so a score moves by at most scale * sum|q| * e_key and an output by
// e_value plus twice the largest score shift times the largest |value|.
// The uint16 cache comes out far closer than the uint8 one. This also pins
// the slope and intercept fields of the two records to each other.
template <typename code_t>
double append_attend_error(device_context_t *context) {
    const attention_case_t c = {4, 2, 32, 64, 0, 20};
    const size_t row = static_cast<size_t>(c.kv_heads) * c.d;
    const float largest_value = 2.0f;
    const std::vector<float> keys = kv_random_floats(c.n * row, 41, -2.0f, 2.0f);
    const std::vector<float> values = kv_random_floats(c.n * row, 42, -largest_value, largest_value);
    const std::vector<float> queries = kv_random_floats(static_cast<size_t>(c.n) * c.heads * c.d, 43);
    const size_t cache_rows = static_cast<size_t>(c.kv_heads) * c.window;
    buffer_t *cache[6];
    for (int which = 0; which < 2; which++) {
        cache[3 * which] = kv_make_buffer(context, std::vector<code_t>(cache_rows * c.d));
        cache[3 * which + 1] = kv_make_buffer(context, std::vector<float>(cache_rows));
        cache[3 * which + 2] = kv_make_buffer(context, std::vector<float>(cache_rows));
    }
    std::vector<float> output;
    kr_status_t status = KR_STATUS_RUNTIME_ERROR;
    append_and_attend<code_t>(context, cache, c, keys, values, queries, 0, c.n, &output, &status);
    EXPECT_EQ(status, KR_STATUS_SUCCESS);
    const std::vector<float> key_slopes = kv_read_buffer<float>(context, cache[2], cache_rows);
    const std::vector<float> value_slopes = kv_read_buffer<float>(context, cache[5], cache_rows);
    for (buffer_t *buffer : cache) kv_free_buffer(context, buffer);
    if (status != KR_STATUS_SUCCESS) return INFINITY;

    const double key_step = *std::max_element(key_slopes.begin(), key_slopes.end()) * 0.5 * (1 + 1e-3);
    const double value_step = *std::max_element(value_slopes.begin(), value_slopes.end()) * 0.5 * (1 + 1e-3);
    const double scale = 1.0 / sqrt(static_cast<double>(c.d));
    double worst = 0;
    for (int32_t j = 0; j < c.n; j++) {
        for (int32_t q = 0; q < c.heads; q++) {
            const float *query = queries.data() + (static_cast<size_t>(j) * c.heads + q) * c.d;
            const int32_t h = q / (c.heads / c.kv_heads);
            std::vector<double> weight(j + 1);
            double query_norm = 0;
            for (int32_t m = 0; m < c.d; m++) query_norm += fabs(query[m]);
            for (int32_t t = 0; t <= j; t++) {
                double sum = 0;
                for (int32_t m = 0; m < c.d; m++) sum += static_cast<double>(keys[t * row + h * c.d + m]) * query[m];
                weight[t] = scale * sum;
            }
            const double maximum = *std::max_element(weight.begin(), weight.end());
            double total = 0;
            for (double &v : weight) total += v = exp(v - maximum);
            const double shift = scale * query_norm * key_step;
            const double bound = 1.5 * (value_step + 2 * shift * largest_value) + 1e-5;
            for (int32_t m = 0; m < c.d; m++) {
                double expected = 0;
                for (int32_t t = 0; t <= j; t++) expected += weight[t] / total * values[t * row + h * c.d + m];
                const double error = fabs(output[(static_cast<size_t>(j) * c.heads + q) * c.d + m] - expected);
                EXPECT_LE(error, bound) << "query " << j << " head " << q << " m " << m;
                worst = std::max(worst, error);
            }
        }
    }
    return worst;
}

TEST(AttentionKvEndToEnd, QuantisedCacheApproximatesFloatAttention) {
    device_context_t *context = kv_cpu_context(2, cpu_detect_isa_flags());
    ASSERT_NE(context, nullptr);
    // Measured: about 1e-2 for uint8 and 3e-5 for uint16.
    const double error_u8 = append_attend_error<uint8_t>(context);
    const double error_u16 = append_attend_error<uint16_t>(context);
    EXPECT_LT(error_u16 * 50, error_u8) << "uint16 error " << error_u16 << ", uint8 error " << error_u8;
    device_context_destroy(context);
}

// ---- Failure handling --------------------------------------------------------

TEST(AttentionKvArguments, RefusedWithMessages) {
    device_context_t *context = kv_cpu_context(2, 0);
    ASSERT_NE(context, nullptr);
    const attention_case_t c = {4, 2, 8, 6, 2, 2};
    const cache_t<uint8_t> cache = random_cache<uint8_t>(c.kv_heads, c.window, c.d, 8);
    const std::vector<float> query = kv_random_floats(static_cast<size_t>(c.heads) * c.n * c.d, 8);
    // Freed before the context that owns the buffers.
    auto buffers_owner = std::make_unique<attention_buffers_t<uint8_t>>(context, c, cache, query);
    attention_buffers_t<uint8_t> &buffers = *buffers_owner;
    buffer_t *small = kv_make_buffer(context, std::vector<float>(c.kv_heads * c.window - 1));

    struct bad_case_t {
        const char *name;
        kv_attention_args_t args;
        int64_t code;
    };
    std::vector<bad_case_t> bad;
    auto add = [&](const char *name, int64_t code, auto spoil) {
        kv_attention_args_t args = buffers.args;
        spoil(&args);
        bad.push_back({name, args, code});
    };
    add("null keys", 100, [](kv_attention_args_t *a) { a->keys = nullptr; });
    add("zero kv heads", 101, [](kv_attention_args_t *a) { a->num_kv_heads = 0; });
    add("heads not a multiple of kv heads", 101, [](kv_attention_args_t *a) { a->num_heads = 3; });
    add("zero head dimension", 101, [](kv_attention_args_t *a) { a->head_dimension = 0; });
    add("negative position", 101, [](kv_attention_args_t *a) { a->position = -1; });
    add("short value slopes", 101, [&](kv_attention_args_t *a) { a->value_slopes = small; });
    add("window larger than the cache", 101, [](kv_attention_args_t *a) { a->window_length = 7; });
    add("step past the ring limit", 101, [](kv_attention_args_t *a) { a->position = 5; });
    for (const bad_case_t &b : bad) {
        SCOPED_TRACE(b.name);
        kv_reset_errors();
        EXPECT_EQ(run_op(context, OP_ATTENTION_KV_U8, &b.args), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{b.code});
    }
    // uint16 codes need twice the bytes of the uint8 cache built here.
    kv_reset_errors();
    EXPECT_EQ(run_op(context, OP_ATTENTION_KV_U16, &buffers.args), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101});
    kv_free_buffer(context, small);
    buffers_owner.reset();
    device_context_destroy(context);
}

// The host's score rows (one per head, as long as the visible range) would
// need 2 GiB here: 2048 heads over 2^18 visible positions. The host reports
// 804 with status 1 instead of asking for a wrapped size.
TEST(AttentionKvScratch, HostScoreRowsBeyondBufferSizeGiveStatus1) {
    const attention_case_t c = {2048, 1, 1, 1 << 18, (1 << 18) - 1, 1};
    const cache_t<uint8_t> cache = random_cache<uint8_t>(c.kv_heads, c.window, c.d, 21);
    const std::vector<float> query(c.heads, 1.0f);
    fake_backend_t fake;
    device_context_t *host = fake_backend_context(&fake);
    ASSERT_NE(host, nullptr);
    {
        attention_buffers_t<uint8_t> buffers(host, c, cache, query);
        kv_reset_errors();
        EXPECT_EQ(run_op(host, OP_ATTENTION_KV_U8, &buffers.args), KR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{804});
    }
    device_context_destroy(host);
    EXPECT_EQ(fake.buffers_alive, 0);
}

// A window of 100000 positions run on a thread with a 256 KiB stack: the
// two score rows (800 KB) come from the heap, never from the stack.
struct small_stack_run_t {
    device_context_t *context;
    kv_attention_args_t *args;
    kr_status_t status;
};

TEST(AttentionKvScratch, LongWindowOnSmallStack) {
    device_context_t *context = kv_cpu_context(1, cpu_detect_isa_flags());
    ASSERT_NE(context, nullptr);
    const attention_case_t c = {1, 1, 8, 100000, 100004, 1};
    const cache_t<uint8_t> cache = random_cache<uint8_t>(c.kv_heads, c.window, c.d, 12);
    const std::vector<float> query = kv_random_floats(c.d, 12);
    // Freed before the context that owns the buffers.
    auto buffers_owner = std::make_unique<attention_buffers_t<uint8_t>>(context, c, cache, query);
    attention_buffers_t<uint8_t> &buffers = *buffers_owner;
    small_stack_run_t run = {context, &buffers.args, KR_STATUS_RUNTIME_ERROR};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void *opaque) -> void * {
                      small_stack_run_t *r = static_cast<small_stack_run_t *>(opaque);
                      r->status = run_op(r->context, OP_ATTENTION_KV_U8, r->args);
                      return nullptr;
                  },
                  &run),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(run.status, KR_STATUS_SUCCESS);
    std::vector<double> expected, bound;
    reference_attention(c, cache, query, &expected, &bound);
    expect_within(buffers.output(), expected, bound, 1.0, "long window", 12);
    buffers_owner.reset();
    device_context_destroy(context);
}

}  // namespace
