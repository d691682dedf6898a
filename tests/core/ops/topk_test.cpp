// Top-k ops 12 and 13 against hand-worked rows and a stable-sort reference.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/error_stack.h"
#include "core/ops/topk.h"
#include "tests/core/ops/op_test_buffers.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"

namespace {

const float NaN = nanf("");
const float INF = INFINITY;

struct topk_result_t {
    kr_status_t status;
    std::vector<int32_t> indices;
    std::vector<float> weights;
};

topk_result_t run_topk(device_context_t *context, uint32_t op, const std::vector<float> &scores, int32_t n,
                       int32_t k, int32_t experts) {
    buffer_list_t buffers(context);
    // Negative n or k is clamped so the count becomes 0 rather than wrapping; for example, n = -3
    // reads back empty vectors. The -7 fill shows any entry the op leaves unwritten.
    const size_t out_count = static_cast<size_t>(std::max(n, 0)) * std::max(k, 0);
    topk_args_t args = {};
    args.indices = buffers.add(std::vector<int32_t>(out_count, -7));
    args.weights = buffers.add(std::vector<float>(out_count, -7.0f));
    args.y = buffers.add(scores);
    args.n = n;
    args.k = k;
    args.num_experts = experts;
    topk_result_t result;
    result.status = run_op(context, op, &args);
    // Both outputs are read back whatever the status, so the failure tests can check that nothing
    // was written.
    result.indices = read_buffer<int32_t>(context, args.indices, out_count);
    result.weights = read_buffer<float>(context, args.weights, out_count);
    return result;
}

// The expected order: a stable sort by value, largest first, NaN after every number.
std::vector<int32_t> reference_order(const float *row, int32_t experts) {
    std::vector<int32_t> order(experts);
    std::iota(order.begin(), order.end(), 0);
    // When a NaN is involved, a comes before b only if a is a number and b is NaN. Two NaNs, like
    // equal numbers (including -0 and +0), compare as equivalent, so stable_sort keeps the lower
    // index first.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        if (isnan(row[a]) || isnan(row[b])) return !isnan(row[a]) && isnan(row[b]);
        return row[a] > row[b];
    });
    return order;
}

// Comparing representations lets NaN match NaN and tells -0 apart from +0, which == cannot do.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof(float)) == 0; }

struct topk_case_t {
    const char *name;
    std::vector<float> scores;
    int32_t n, k, experts;
    // Holds n * k entries, row after row.
    std::vector<int32_t> indices;  // expected
};

TEST(TopkTest, RowsSelectLargestWithTiesByLowerIndexAndNanLast) {
    // Some worked cases: {NaN, 1, NaN, 2, -INF} orders as 3 (2), 1 (1), 4 (-inf), then the NaNs at
    // 0 and 2. The second row {8, 8, -1} of "two rows" gives 0 before 1 by index.
    const topk_case_t cases[] = {
        {"worked example", {1, 3, 2}, 1, 2, 3, {1, 2}},
        {"k = 1", {1, 3, 2}, 1, 1, 3, {1}},
        {"k = num_experts", {1, 3, 2}, 1, 3, 3, {1, 2, 0}},
        {"ties by lower index", {5, 7, 5, 7}, 1, 3, 4, {1, 3, 0}},
        {"+0 ties -0", {-0.0f, 0.0f, -1}, 1, 2, 3, {0, 1}},
        {"NaN below every number", {NaN, 1, NaN, 2, -INF}, 1, 5, 5, {3, 1, 4, 0, 2}},
        {"two rows", {0, 9, 4, 8, 8, -1}, 2, 2, 3, {1, 2, 0, 1}},
    };
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    for (const topk_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        topk_result_t top = run_topk(context.get(), OP_TOPK, c.scores, c.n, c.k, c.experts);
        topk_result_t soft = run_topk(context.get(), OP_TOPK_SOFTMAX, c.scores, c.n, c.k, c.experts);
        ASSERT_EQ(top.status, KR_STATUS_SUCCESS);
        ASSERT_EQ(soft.status, KR_STATUS_SUCCESS);
        EXPECT_EQ(top.indices, c.indices);
        EXPECT_EQ(soft.indices, c.indices);
        for (int32_t r = 0; r < c.n; r++) {
            // Op 13 copies the selected scores bit for bit (NaN and -0 included).
            double max = -INFINITY, sum = 0;
            bool any_nan = false;
            for (int32_t j = 0; j < c.k; j++) {
                const float score = c.scores[r * c.experts + c.indices[r * c.k + j]];
                // OP_TOPK weights must be the selected scores themselves.
                EXPECT_TRUE(same_bits(top.weights[r * c.k + j], score)) << "row " << r << " j " << j;
                any_nan |= isnan(score);
                if (!isnan(score)) max = std::max(max, static_cast<double>(score));
            }
            // The softmax reference below is built only for rows whose k selected scores are all
            // numbers.
            if (any_nan) continue;  // a NaN among the k makes every weight NaN
            for (int32_t j = 0; j < c.k; j++) sum += exp(c.scores[r * c.experts + c.indices[r * c.k + j]] - max);
            // Op 12: softmax over the k selected. Each weight carries a few
            // roundings (exp, sum of k terms, one division): k + 3 ulps.
            float total = 0;
            for (int32_t j = 0; j < c.k; j++) {
                const double expected = exp(c.scores[r * c.experts + c.indices[r * c.k + j]] - max) / sum;
                // The tolerance scales with k: for k = 2 it is 5 * 2^-24 of the expected weight.
                EXPECT_NEAR(soft.weights[r * c.k + j], expected, (c.k + 3) * 0x1p-24 * expected)
                    << "row " << r << " j " << j;
                total += soft.weights[r * c.k + j];
            }
            // The weights of a row must sum to 1 within 2k steps of 2^-24.
            EXPECT_NEAR(total, 1.0f, 2 * c.k * 0x1p-24);
        }
    }
    // k = 1 writes weight exactly 1.
    EXPECT_EQ(run_topk(context.get(), OP_TOPK_SOFTMAX, {1, 3, 2}, 1, 1, 3).weights, std::vector<float>{1.0f});
}

// Op 12's weights bit for bit: the maximum by fmaxf, e_j = expf(w_j - max)
// summed in order from 0, then each e_j divided by the sum. The rows are
// chosen so that multiplying by the sum's reciprocal instead changes some
// weights (checked first). Host implementation on a fake backend and on the
// CPU device.
TEST(TopkTest, SoftmaxDividesEachWeightByTheSum) {
    const int32_t n = 64, k = 5, experts = 8;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> score(-6.0f, 6.0f);
    std::vector<float> scores(static_cast<size_t>(n * experts));
    // Uniform scores in [-6, 6] contain no NaN. Since the order is descending, the fmaxf loop
    // below always ends at the score of order[0].
    for (float &v : scores) v = score(rng);
    std::vector<int32_t> want_indices;
    std::vector<float> want, by_reciprocal;
    for (int32_t r = 0; r < n; r++) {
        const std::vector<int32_t> order = reference_order(scores.data() + r * experts, experts);
        float e[k], max = scores[r * experts + order[0]], sum = 0.0f;
        for (int32_t j = 1; j < k; j++) max = fmaxf(max, scores[r * experts + order[j]]);
        for (int32_t j = 0; j < k; j++) {
            want_indices.push_back(order[j]);
            e[j] = expf(scores[r * experts + order[j]] - max);
            // The sum is kept in float and added in selection order, j from 0, matching how the
            // weights are built.
            sum = sum + e[j];
        }
        const float reciprocal = 1.0f / sum;
        for (int32_t j = 0; j < k; j++) {
            want.push_back(e[j] / sum);
            by_reciprocal.push_back(e[j] * reciprocal);
        }
    }
    // If every division and reciprocal product agreed, this test could not tell the two methods
    // apart. The rows are therefore required to make them differ somewhere.
    ASSERT_NE(memcmp(want.data(), by_reciprocal.data(), 4 * want.size()), 0) << "the rows do not tell the two apart";
    // The same bit-exact expectations apply to every context the helper supplies.
    on_host_and_cpu([&](device_context_t *context) {
        const topk_result_t got = run_topk(context, OP_TOPK_SOFTMAX, scores, n, k, experts);
        ASSERT_EQ(got.status, KR_STATUS_SUCCESS);
        EXPECT_EQ(got.indices, want_indices);
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_TRUE(same_bits(got.weights[i], want[i])) << "weight " << i << ": " << got.weights[i] << " want " << want[i];
        }
    });
}

// Rows full of ties and NaN: the order must be the same total order however
// qsort proceeds, with no read or write outside the row (ASan).
TEST(TopkTest, RandomRowsWithTiesAndNanMatchStableOrder) {
    const uint32_t seed = 20261214;
    std::mt19937 rng(seed);
    const int32_t n = 40, experts = 61, k = 9;
    std::vector<float> scores(n * experts);
    for (float &s : scores) {
        const int pick = static_cast<int>(rng() % 10);
        // About 10% of entries are NaN, 10% are -inf, and the rest are integers from -3 to 3. Ties
        // are therefore everywhere, and the fixed seed is printed on failure.
        s = pick == 0 ? NaN : (pick == 1 ? -INF : static_cast<float>(static_cast<int>(rng() % 7) - 3));
    }
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    topk_result_t top = run_topk(context.get(), OP_TOPK, scores, n, k, experts);
    ASSERT_EQ(top.status, KR_STATUS_SUCCESS);
    for (int32_t r = 0; r < n; r++) {
        const std::vector<int32_t> order = reference_order(&scores[r * experts], experts);
        for (int32_t j = 0; j < k; j++) {
            ASSERT_EQ(top.indices[r * k + j], order[j]) << "seed " << seed << " row " << r << " j " << j;
        }
    }
}

TEST(TopkTest, CompareIsAStrictWeakOrder) {
    // The set includes two NaNs, two 2s at different indices, and both signed zeros. Over every
    // pair, compare must return the exact negation when its arguments are swapped, and its strict
    // "less" must be transitive over every triple.
    const float values[] = {NaN, -INF, -1, -0.0f, 0.0f, 2, 2, INF, NaN};
    const int count = sizeof(values) / sizeof(values[0]);
    std::vector<topk_item_t> items;
    for (int i = 0; i < count; i++) items.push_back({i, values[i]});
    for (const topk_item_t &a : items) {
        EXPECT_EQ(topk_compare(&a, &a), 0);
        for (const topk_item_t &b : items) {
            EXPECT_EQ(topk_compare(&a, &b), -topk_compare(&b, &a)) << a.index << " " << b.index;
            for (const topk_item_t &c : items) {
                if (topk_compare(&a, &b) < 0 && topk_compare(&b, &c) < 0) {
                    EXPECT_LT(topk_compare(&a, &c), 0) << a.index << " " << b.index << " " << c.index;
                }
            }
        }
    }
}

// An expert count far beyond what a stack array could hold.
TEST(TopkTest, LargeExpertCountUsesHeapItems) {
    // That is 3,145,728 experts, and the comment's 24 MiB implies 8 bytes per item.
    const int32_t experts = 3 << 20;  // 24 MiB of sort items
    std::vector<float> scores(experts);
    // j * 7919 reaches about 2.5e10, past int32, hence the int64 product. Every value is below
    // 2^24, so it converts to float exactly. Every value is also below the expert count, which
    // leaves 1e9 at index 12345 as the only maximum.
    for (int32_t j = 0; j < experts; j++) scores[j] = static_cast<float>((static_cast<int64_t>(j) * 7919) % experts);
    scores[12345] = 1e9f;
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    topk_result_t top = run_topk(context.get(), OP_TOPK, scores, 1, 2, experts);
    ASSERT_EQ(top.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(top.indices[0], 12345);
    // Only the top entry is checked.
    EXPECT_EQ(top.weights[0], 1e9f);
}

TEST(TopkTest, InvalidRecordsAreRejectedAndOutputsUntouched) {
    struct bad_case_t {
        const char *name;
        int32_t n, k, experts;
        size_t score_count;
    } cases[] = {
        {"k = 0", 1, 0, 3, 3},
        {"k > num_experts", 1, 4, 3, 3},
        {"scores buffer too small", 2, 1, 3, 3},
        {"byte count past 32 bits", 1 << 20, 1, 1 << 12, 3},
    };
    error_stack_begin();
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    for (const bad_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        buffer_list_t buffers(context.get());
        topk_args_t args = {};
        args.indices = buffers.add(std::vector<int32_t>(8, -7));
        args.weights = buffers.add(std::vector<float>(8, -7.0f));
        args.y = buffers.add(std::vector<float>(c.score_count, 1.0f));
        args.n = c.n;
        args.k = c.k;
        args.num_experts = c.experts;
        for (uint32_t op : {OP_TOPK, OP_TOPK_SOFTMAX}) {
            EXPECT_EQ(run_op(context.get(), op, &args), KR_STATUS_INVALID_ARGUMENT);
            // Each rejected call must push exactly one INVALID_ARGUMENT onto the error stack.
            EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_INVALID_ARGUMENT});
            // Both outputs must still hold all eight -7 entries after the rejection.
            EXPECT_EQ(read_buffer<int32_t>(context.get(), args.indices, 8), std::vector<int32_t>(8, -7));
            EXPECT_EQ(read_buffer<float>(context.get(), args.weights, 8), std::vector<float>(8, -7.0f));
        }
    }
}

TEST(TopkTest, NoRowsWritesNothingThroughCopyMappings) {
    fake_backend_t fake;
    fake.copy_mapping = true;  // a mapping without read would clobber the outputs
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    for (int32_t n : {0, -3}) {
        for (uint32_t op : {OP_TOPK, OP_TOPK_SOFTMAX}) {
            buffer_list_t buffers(context);
            // The fields are set positionally: indices, weights, scores, n, k = 1 and two experts.
            topk_args_t args = {buffers.add(std::vector<int32_t>{-7}), buffers.add(std::vector<float>{-7.0f}),
                                buffers.add(std::vector<float>{1.0f, 2.0f}), n, 1, 2};
            // A row count of zero or below succeeds and leaves the single -7 entries untouched.
            EXPECT_EQ(run_op(context, op, &args), KR_STATUS_SUCCESS);
            EXPECT_EQ(read_buffer<int32_t>(context, args.indices, 1)[0], -7);
            EXPECT_EQ(read_buffer<float>(context, args.weights, 1)[0], -7.0f);
        }
    }
    device_context_destroy(context);
}

TEST(TopkTest, ItemAllocationFailureReturnsOutOfMemory) {
    fake_backend_t fake;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    // The flag is set only after the context exists, so only host allocations made by the op fail.
    fake.fail_host_alloc = true;
    error_stack_begin();
    topk_result_t result = run_topk(context, OP_TOPK_SOFTMAX, {1, 3, 2}, 1, 2, 3);
    EXPECT_EQ(result.status, KR_STATUS_OUT_OF_MEMORY);
    // The failed allocation must push exactly BUFFER_ALLOC, and no index may have been written.
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_BUFFER_ALLOC});
    EXPECT_EQ(result.indices, (std::vector<int32_t>{-7, -7}));
    // The flag is cleared before destruction so the teardown runs with host allocation working
    // again.
    fake.fail_host_alloc = false;
    device_context_destroy(context);
}

}  // namespace
