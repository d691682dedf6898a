// Attention building blocks on hand-checked cases, and the composites'
// dispatch, size limits, chunking and failure paths.
#include <math.h>

#include <string>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"
#include "core/ops/softmax.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/core/ops/attention_reference.h"
#include "tests/core/ops/attention_support.h"

namespace {

// Each case gives one key range for the single query row, and both outer blocks use that same
// pair, so they are masked alike. The expected strings show the range is inclusive at both ends
// and clipped to keys 0..7.
TEST(AttentionMask, RangesPerPosition) {
    cpu_context_holder_t cpu(1);
    struct mask_case_t {
        int32_t first, last;
        const char *kept;  // '1' where the score survives
    };
    // Keys outside the range become -infinity. {2, 4} keeps keys 2, 3 and 4, {5, 2} keeps none,
    // {7, 7} keeps only the last, and {INT32_MIN, INT32_MAX} must keep all eight.
    const mask_case_t cases[] = {
        {2, 4, "00111000"},         {0, 7, "11111111"},         {-5, 100, "11111111"},
        {9, 20, "00000000"},        {5, 2, "00000000"},         {INT32_MIN, INT32_MAX, "11111111"},
        {-3, -1, "00000000"},       {7, 7, "00000001"},
    };
    for (const mask_case_t &c : cases) {
        // Two outer blocks of one row each, after 2 floats of offset; the pair
        // sits after one pair of offset.
        std::vector<float> scores(2 + 16);
        // Each score equals its own index, so a surviving score shows which position it came from
        // and a misplaced write cannot pass.
        for (size_t i = 0; i < scores.size(); i++) scores[i] = static_cast<float>(i);
        device_buffer_t buffer(cpu.context, scores);
        // The leading pair 99, 99 lies in the skipped offset. If it were read instead, 99..99 lies
        // past key 7 and every score would be masked.
        device_buffer_t ranges(cpu.context, std::vector<int32_t>{99, 99, c.first, c.last});
        // By the test's own comment, the last two 8s are byte offsets: 8 bytes are the 2 leading
        // floats of scores, and also the one leading int32 pair of ranges.
        attention_mask_args_t args = {buffer.buffer, ranges.buffer, 2, 1, 8, 8, 8};
        ASSERT_EQ(run_op(cpu.context, OP_ATTENTION_MASK, &args), KR_STATUS_SUCCESS);
        std::vector<float> got = buffer.read();
        // The two floats ahead of the offset must be left exactly as they were.
        EXPECT_EQ(got[0], 0.0f);
        EXPECT_EQ(got[1], 1.0f);
        for (int o = 0; o < 2; o++) {
            for (int k = 0; k < 8; k++) {
                const float expected = c.kept[k] == '1' ? scores[2 + o * 8 + k] : -INFINITY;
                EXPECT_EQ(got[2 + o * 8 + k], expected) << c.first << ".." << c.last << " block " << o << " k " << k;
            }
        }
    }
}

// The expected rows match query * (K / N) - key + (K - 1) when K >= N, clamped to the last table
// row. With N 2 and K 4, query 1 and key 0 take 1 * 2 - 0 + 3 = 5. With N = K = 3 and only 3 rows,
// query 2 and key 0 would reach 4 and is clamped to 2.
TEST(RelPosGather, TableRowsByOffset) {
    cpu_context_holder_t cpu(1);
    struct gather_case_t {
        int32_t q_size, k_size, table_rows;
        std::vector<uint32_t> rows;  // expected table row per output row
    };
    const gather_case_t cases[] = {
        {3, 3, 5, {2, 1, 0, 3, 2, 1, 4, 3, 2}},
        {2, 4, 6, {3, 2, 1, 0, 5, 4, 3, 2}},
        {3, 3, 3, {2, 1, 0, 2, 2, 1, 2, 2, 2}},  // clamped to the last row
    };
    for (const gather_case_t &c : cases) {
        const int32_t row_length = 2;
        std::vector<uint32_t> table;
        // Table row t holds the pair (100 + t, 200 + t), so each output pair names the row it was
        // copied from. Checking both elements catches a half-copied row.
        for (int32_t t = 0; t < c.table_rows; t++) {
            table.push_back(100 + t);
            table.push_back(200 + t);
        }
        device_buffer_t table_buffer(cpu.context, table);
        // Filled with 7, which no table value equals, so an output row the op skips shows up.
        device_buffer_t output(cpu.context, std::vector<uint32_t>(c.rows.size() * row_length, 7));
        rel_pos_gather_args_t args = {output.buffer, table_buffer.buffer, c.q_size, c.k_size, row_length,
                                      c.table_rows};
        ASSERT_EQ(run_op(cpu.context, OP_REL_POS_GATHER, &args), KR_STATUS_SUCCESS);
        std::vector<uint32_t> got = output.read<uint32_t>();
        for (size_t r = 0; r < c.rows.size(); r++) {
            EXPECT_EQ(got[2 * r], 100 + c.rows[r]) << c.q_size << "/" << c.k_size << " row " << r;
            EXPECT_EQ(got[2 * r + 1], 200 + c.rows[r]) << c.q_size << "/" << c.k_size << " row " << r;
        }
    }
}

// Score (r, kh, kw), stored at r * 6 + kh * 3 + kw, gains rel_h[r * 2 + kh] + rel_w[r * 3 + kw].
// At 7 (r 1, kh 0, kw 1) that is -1 + 2000 + 20 = 2019. Every value is exact in float, so
// EXPECT_EQ needs no tolerance.
TEST(AddRelPosBias, AddsHeightAndWidthTerms) {
    cpu_context_holder_t cpu(1);
    // Two score rows of 2 x 3 keys.
    std::vector<float> scores = {0, 1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 60};
    std::vector<float> rel_h = {0.5f, 1.5f, -1.0f, -2.0f};
    std::vector<float> rel_w = {100, 200, 300, 1000, 2000, 3000};
    device_buffer_t s(cpu.context, scores), h(cpu.context, rel_h), w(cpu.context, rel_w);
    // Two score rows with key height 2 and key width 3, which the loops below walk in that order.
    rel_pos_bias_args_t args = {s.buffer, h.buffer, w.buffer, 2, 2, 3};
    ASSERT_EQ(run_op(cpu.context, OP_ADD_REL_POS_BIAS, &args), KR_STATUS_SUCCESS);
    std::vector<float> got = s.read();
    for (int r = 0; r < 2; r++) {
        for (int kh = 0; kh < 2; kh++) {
            for (int kw = 0; kw < 3; kw++) {
                const int at = r * 6 + kh * 3 + kw;
                EXPECT_EQ(got[at], (rel_h[r * 2 + kh] + rel_w[r * 3 + kw]) + scores[at]) << at;
            }
        }
    }
}

// One query row of all heads costs H * K * 4 bytes, and the budget decides how many such rows one
// chunk holds. With H 8 and K 4096 a row is 131072 bytes, so 134217728 bytes hold 1024 rows. N
// 2048 then splits into query chunks of 1024, B 10 with N 100 (1000 rows) fits whole, and B 20
// gets batch chunks of floor(1024 / 100) = 10. A single row of 64 * 2^20 * 4 bytes already exceeds
// the budget.
TEST(AttentionMaskedChunks, BudgetArithmetic) {
    struct chunk_case_t {
        int64_t B, N, H, K, budget;
        kr_status_t status;
        int64_t batch_chunk, query_chunk;
    };
    // 128 MiB, the same value the chunking test restores after changing the global budget.
    const int64_t budget = 134217728;
    const chunk_case_t cases[] = {
        {1, 2048, 8, 4096, budget, KR_STATUS_SUCCESS, 1, 1024},  // two query chunks
        {3, 100, 8, 4096, budget, KR_STATUS_SUCCESS, 3, 100},    // everything fits
        {10, 100, 8, 4096, budget, KR_STATUS_SUCCESS, 10, 100},  // 125 MiB: just fits
        {20, 100, 8, 4096, budget, KR_STATUS_SUCCESS, 10, 100},  // batch chunks of whole query ranges
        {1, 100, 1, 5, 5 * 20, KR_STATUS_SUCCESS, 1, 5},         // r = 5: chunks of 5 queries
        {1, 100, 1, 5, 13 * 20, KR_STATUS_SUCCESS, 1, 8},        // r = 13: rounded down to 8
        {1, 100, 64, 1 << 20, budget, KR_STATUS_OUT_OF_MEMORY, 0, 0},  // one query of all heads > budget
        {1, 100, 1024, 1 << 20, budget, KR_STATUS_OUT_OF_MEMORY, 0, 0},  // one query > 2 GiB
    };
    for (const chunk_case_t &c : cases) {
        int64_t batch_chunk = 0, query_chunk = 0, bytes = 0;
        // Chunk sizes are checked only on success; a refused case needs only the status.
        EXPECT_EQ(attention_masked_chunks(c.B, c.N, c.H, c.K, c.budget, &batch_chunk, &query_chunk, &bytes), c.status)
            << "B " << c.B << " N " << c.N;
        if (c.status != KR_STATUS_SUCCESS) continue;
        EXPECT_EQ(batch_chunk, c.batch_chunk) << "B " << c.B << " N " << c.N;
        EXPECT_EQ(query_chunk, c.query_chunk) << "B " << c.B << " N " << c.N;
        // The reported byte count must be the product of both chunk sizes and one row's bytes, and
        // never above the budget.
        EXPECT_EQ(bytes, batch_chunk * query_chunk * c.H * c.K * 4);
        EXPECT_LE(bytes, c.budget);
    }
}

// Runs op 37 on random data and returns its output.
std::vector<float> run_masked(device_context_t *context, int32_t B, int32_t N, int32_t K, int32_t H, int32_t G,
                              int32_t D, uint32_t seed) {
    // Query i keeps keys i % K through i % K + 2 + i % 5, capped at K - 1. With K 6, query 7 keeps
    // 1..5 and query 4 keeps 4..5, so ranges differ in start and length.
    std::vector<int32_t> ranges;
    for (int32_t i = 0; i < N; i++) {
        ranges.push_back(i % K);
        ranges.push_back((i % K + 2 + i % 5) < K ? i % K + 2 + i % 5 : K - 1);
    }
    device_buffer_t output(context, std::vector<float>(static_cast<size_t>(B) * N * H * D, 0.0f));
    // Each buffer has its own seed, and the same seed gives the same data across calls. Two runs
    // with one seed therefore see identical inputs and can be compared bit for bit.
    device_buffer_t query(context, random_floats(static_cast<size_t>(B) * N * H * D, seed));
    device_buffer_t keys(context, random_floats(static_cast<size_t>(B) * K * G * D, seed + 1));
    device_buffer_t values(context, random_floats(static_cast<size_t>(B) * K * G * D, seed + 2));
    device_buffer_t range_buffer(context, ranges);
    // The last field is the quantize flag, left at 0 here; the quantised test below passes 1 in
    // the same place.
    attention_masked_args_t args = {output.buffer, query.buffer, keys.buffer, values.buffer, range_buffer.buffer,
                                    B, N, K, H, G, D, 0};
    EXPECT_EQ(run_op(context, OP_ATTENTION_MASKED, &args), KR_STATUS_SUCCESS);
    return output.read();
}

// Runs the masked composite once under the default budget and again under budgets small enough to
// force chunking. This is done on a fake backend and on a three-thread CPU device, and each
// chunked output must equal the whole run bit for bit.
TEST(AttentionMasked, ChunkedEqualsUnchunked) {
    const int32_t B = 3, N = 13, K = 6, H = 2, G = 1, D = 8;
    // One query row of all heads is 2 * 6 * 4 = 48 bytes, so the budgets below come to 240, 576
    // and 1248 bytes.
    const int64_t row_bytes = H * K * 4;
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *host = fake_backend_context(&fake);
    cpu_context_holder_t cpu(3);
    for (device_context_t *context : {host, cpu.context}) {
        const std::vector<float> whole = run_masked(context, B, N, K, H, G, D, 31);
        // Query chunks of 5 (r = 5), of 8 (r = 12 rounded down) and batch
        // chunks of 2 whole query ranges (r = 2 * N).
        for (int64_t rows : {5, 12, 2 * N}) {
            // attention_masked_chunk_budget is a global the composite reads. It is set for each
            // run and put back to 128 MiB below, before other tests run.
            attention_masked_chunk_budget = rows * row_bytes;
            EXPECT_EQ(first_bit_difference(run_masked(context, B, N, K, H, G, D, 31), whole), -1) << "r " << rows;
        }
        attention_masked_chunk_budget = 134217728;
    }
    device_context_destroy(host);
    // No live buffers after destroy shows the chunked runs released every temporary they allocated
    // on the fake backend.
    EXPECT_EQ(fake.buffers_alive, 0);
}

// A fake backend whose op slots record the ops run and answer a status.
std::vector<uint32_t> recorded_ops;
// failing_status is returned only by the slot whose op equals failing_op. OP_COUNT matches no op,
// so by default every slot succeeds.
kr_status_t failing_status = KR_STATUS_SUCCESS;
uint32_t failing_op = OP_COUNT;

// One instantiation per op, because the slot signature carries no op number. Each records its own
// OP, so recorded_ops lists the steps in call order.
template <uint32_t OP>
kr_status_t recording_slot(void *, void *, const void *) {
    recorded_ops.push_back(OP);
    return OP == failing_op ? failing_status : KR_STATUS_SUCCESS;
}

// Fixture over the fake backend with recording slots for the eight attention-related ops; every
// other slot stays null.
class RecordingBackend : public ::testing::Test {
protected:
    void SetUp() override {
        slots[OP_ATTENTION_SCORES] = recording_slot<OP_ATTENTION_SCORES>;
        slots[OP_ATTENTION_SCORES_U8] = recording_slot<OP_ATTENTION_SCORES_U8>;
        slots[OP_ATTENTION_VALUES] = recording_slot<OP_ATTENTION_VALUES>;
        slots[OP_ATTENTION_VALUES_U8] = recording_slot<OP_ATTENTION_VALUES_U8>;
        slots[OP_SOFTMAX] = recording_slot<OP_SOFTMAX>;
        slots[OP_ATTENTION_MASK] = recording_slot<OP_ATTENTION_MASK>;
        slots[OP_ADD_REL_POS_BIAS] = recording_slot<OP_ADD_REL_POS_BIAS>;
        slots[OP_ATTENTION_FUSED] = recording_slot<OP_ATTENTION_FUSED>;
        backend_install_op_slots(BACKEND_TEST, slots, nullptr, nullptr);
        // Cleared after installing, with failing_op reset as well, so nothing from an earlier test
        // reaches this one's record.
        recorded_ops.clear();
        failing_op = OP_COUNT;
        context = fake_backend_context(&fake);
        ASSERT_NE(context, nullptr);
        buffer = alloc_buffer(BACKEND_TEST, &fake, 64);
        // Started last, so the codes a test takes come only from its own run_op calls.
        error_stack_begin();
    }
    void TearDown() override {
        free_buffer(BACKEND_TEST, &fake, buffer);
        device_context_destroy(context);
        // Only the fixture's buffer was ever meant to be alive. After freeing it, anything left is
        // a temporary a composite did not release.
        EXPECT_EQ(fake.buffers_alive, 0);
        // An all-null slot table, so tests run later in the binary find no recording slots for
        // this backend.
        backend_op_fn none[OP_COUNT] = {};
        backend_install_op_slots(BACKEND_TEST, none, nullptr, nullptr);
    }
    backend_op_fn slots[OP_COUNT] = {};  // the recording slots installed
    fake_backend_t fake;
    device_context_t *context = nullptr;
    buffer_t *buffer = nullptr;  // stands for every input and output: the slots never touch it
};

// With the backend's own fused slot installed, OP_ATTENTION passes the whole call to it even at
// these small sizes. It runs no composite step and leaves only the fixture's buffer alive.
TEST_F(RecordingBackend, OwnFusedOpRunsAtEverySize) {
    attention_args_t args = {buffer, buffer, buffer, buffer, 1, 3, 5, 2, 1, 64, 0};
    ASSERT_EQ(run_op(context, OP_ATTENTION, &args), KR_STATUS_SUCCESS);
    EXPECT_EQ(recorded_ops, (std::vector<uint32_t>{OP_ATTENTION_FUSED}));
    EXPECT_EQ(fake.buffers_alive, 1);
}

TEST_F(RecordingBackend, FusedAttentionAboveTheThreshold) {
    // Without a fused op of the backend's own: H * B * N * K * 4 = 268435456
    // exactly gives materialised scores.
    slots[OP_ATTENTION_FUSED] = nullptr;
    backend_install_op_slots(BACKEND_TEST, slots, nullptr, nullptr);
    // After the four buffers: B 1, N 1, K 67108864, H 1, G 1, D 64 and quantize 0.
    attention_args_t args = {buffer, buffer, buffer, buffer, 1, 1, 67108864, 1, 1, 64, 0};
    ASSERT_EQ(run_op(context, OP_ATTENTION, &args), KR_STATUS_SUCCESS);
    EXPECT_EQ(recorded_ops, (std::vector<uint32_t>{OP_ATTENTION_SCORES, OP_SOFTMAX, OP_ATTENTION_VALUES}));
    // Any score buffer the composite allocated was released again, since only the fixture's buffer
    // is alive.
    EXPECT_EQ(fake.buffers_alive, 1);
    // One key more: the fused op on the caller's record (the backend's own
    // again, so that the slot records it).
    slots[OP_ATTENTION_FUSED] = recording_slot<OP_ATTENTION_FUSED>;
    backend_install_op_slots(BACKEND_TEST, slots, nullptr, nullptr);
    recorded_ops.clear();
    // num_keys is K, so the scores would now take 268435460 bytes, past the threshold.
    args.num_keys++;
    ASSERT_EQ(run_op(context, OP_ATTENTION, &args), KR_STATUS_SUCCESS);
    EXPECT_EQ(recorded_ops, (std::vector<uint32_t>{OP_ATTENTION_FUSED}));
    EXPECT_EQ(fake.buffers_alive, 1);
}

// For each composite, the step named in failing returns a runtime error. The record must end at
// that step, so no later step runs. The only code is 801, which the composite pushes because the
// slots push none, and every temporary is freed.
TEST_F(RecordingBackend, FailingStepLeaves801AndFreesTemporaries) {
    struct failure_case_t {
        const char *name;
        uint32_t op;        // composite
        uint32_t failing;   // step that fails
        std::vector<uint32_t> steps;
    };
    const failure_case_t cases[] = {
        {"op 31, scores", OP_ATTENTION, OP_ATTENTION_SCORES, {OP_ATTENTION_SCORES}},
        {"op 31, values", OP_ATTENTION, OP_ATTENTION_VALUES, {OP_ATTENTION_SCORES, OP_SOFTMAX, OP_ATTENTION_VALUES}},
        {"op 33, bias", OP_ATTENTION_REL_POS, OP_ADD_REL_POS_BIAS, {OP_ATTENTION_SCORES, OP_ADD_REL_POS_BIAS}},
        {"op 37, mask", OP_ATTENTION_MASKED, OP_ATTENTION_MASK, {OP_ATTENTION_SCORES, OP_ATTENTION_MASK}},
        {"op 43, softmax", OP_ATTENTION_U8, OP_SOFTMAX, {OP_ATTENTION_SCORES_U8, OP_SOFTMAX}},
        {"op 38, values", OP_ATTENTION_MASKED_U8, OP_ATTENTION_VALUES_U8,
         {OP_ATTENTION_SCORES_U8, OP_ATTENTION_MASK, OP_SOFTMAX, OP_ATTENTION_VALUES_U8}},
        {"op 34, bias", OP_ATTENTION_REL_POS_U8, OP_ADD_REL_POS_BIAS, {OP_ATTENTION_SCORES_U8, OP_ADD_REL_POS_BIAS}},
    };
    // Op 31 runs its composite steps only on a backend without a fused op.
    slots[OP_ATTENTION_FUSED] = nullptr;
    backend_install_op_slots(BACKEND_TEST, slots, nullptr, nullptr);
    const int32_t B = 2, N = 3, K = 4, H = 2, G = 1, D = 8;
    attention_args_t plain = {buffer, buffer, buffer, buffer, B, N, K, H, G, D, 0};
    // Key height 2 times key width 2 covers the 4 keys, so the rel-pos composites pass their
    // argument check and reach their steps.
    attention_rel_pos_args_t rel = {buffer, buffer, buffer, buffer, buffer, buffer, B, N, K, H, G, D, 2, 2, 0};
    attention_masked_args_t masked = {buffer, buffer, buffer, buffer, buffer, B, N, K, H, G, D, 0};
    attention_u8_args_t u8 = {buffer, buffer, buffer, buffer, buffer, buffer, B, N, K, K, H, G, D};
    attention_masked_u8_args_t masked_u8 = {buffer, buffer, buffer, buffer, buffer, buffer, buffer,
                                            B, N, K, K, H, G, D};
    attention_rel_pos_u8_args_t rel_u8 = {buffer, buffer, buffer, buffer, buffer, buffer, buffer, buffer,
                                          B, N, K, K, H, G, D, 2, 2};
    for (const failure_case_t &c : cases) {
        recorded_ops.clear();
        failing_op = c.failing;
        failing_status = KR_STATUS_RUNTIME_ERROR;
        // Picks the argument record for the composite; any op not named before falls through to
        // rel_u8, the record of op 34.
        const void *args = c.op == OP_ATTENTION ? static_cast<const void *>(&plain)
                           : c.op == OP_ATTENTION_REL_POS ? static_cast<const void *>(&rel)
                           : c.op == OP_ATTENTION_MASKED ? static_cast<const void *>(&masked)
                           : c.op == OP_ATTENTION_U8 ? static_cast<const void *>(&u8)
                           : c.op == OP_ATTENTION_MASKED_U8 ? static_cast<const void *>(&masked_u8)
                                                            : static_cast<const void *>(&rel_u8);
        EXPECT_EQ(run_op(context, c.op, args), KR_STATUS_RUNTIME_ERROR) << c.name;
        EXPECT_EQ(recorded_ops, c.steps) << c.name;
        // Each case expects exactly one 801 without restarting the stack, which relies on
        // take_error_codes removing the codes it returns.
        EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{801})) << c.name;
        EXPECT_EQ(fake.buffers_alive, 1) << c.name;  // only the test's own buffer
    }
}

// Each case makes one buffer the composite needs too large, so it must return out of memory with
// code 804 before any step or allocation. Ops 43 and 33 need H * N * K * 4 = 1024 * 8 * 65536 * 4
// = 2^31 bytes of scores. Op 37 needs 1024 * 65536 * 4 = 256 MiB for one query, or 4 GiB at K
// 2^20.
TEST_F(RecordingBackend, SizeLimitsFailWith804BeforeAnyStep) {
    struct limit_case_t {
        const char *name;
        uint32_t op;
        int32_t N, K, H;
    };
    const limit_case_t cases[] = {
        // Scores of 2147483648 bytes: refused by the ops without chunking.
        {"op 43", OP_ATTENTION_U8, 8, 65536, 1024},
        {"op 33", OP_ATTENTION_REL_POS, 8, 65536, 1024},
        // One query of all heads above the 128 MiB budget: no chunk can progress.
        {"op 37, one query above the budget", OP_ATTENTION_MASKED, 8, 65536, 1024},
        {"op 37, one query above 2 GiB", OP_ATTENTION_MASKED, 8, 1 << 20, 1024},
        // Key codes of K * B * G * D = 2^32 bytes for the quantised copies.
        {"op 31 quantised", OP_ATTENTION, 1, 65536, 64},
    };
    for (const limit_case_t &c : cases) {
        attention_u8_args_t u8 = {buffer, buffer, buffer, buffer, buffer, buffer, 1, c.N, c.K, c.K, c.H, 1, 8};
        // Key height 256 times key width K / 256 equals K, so op 33 fails on size and not on the
        // coverage check.
        attention_rel_pos_args_t rel = {buffer, buffer, buffer, buffer, buffer, buffer, 1, c.N, c.K, c.H, 1, 8,
                                        256, c.K / 256, 0};
        attention_masked_args_t masked = {buffer, buffer, buffer, buffer, buffer, 1, c.N, c.K, c.H, 1, 8, 0};
        // c.H fills both H and G, D is 1024 and quantize is 1. That makes 65536 * 64 * 1024 = 2^32
        // bytes of key codes.
        attention_args_t quantised = {buffer, buffer, buffer, buffer, 1, c.N, c.K, c.H, c.H, 1024, 1};
        const void *args = c.op == OP_ATTENTION_U8 ? static_cast<const void *>(&u8)
                           : c.op == OP_ATTENTION_REL_POS ? static_cast<const void *>(&rel)
                           : c.op == OP_ATTENTION ? static_cast<const void *>(&quantised)
                                                  : static_cast<const void *>(&masked);
        EXPECT_EQ(run_op(context, c.op, args), KR_STATUS_OUT_OF_MEMORY) << c.name;
        EXPECT_TRUE(recorded_ops.empty()) << c.name;
        EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{804})) << c.name;
        EXPECT_EQ(fake.buffers_alive, 1) << c.name;
    }
}

// Key height 2 times width 4 gives 8 positions for 6 keys. This is refused with status invalid
// argument and the single code 101, with no step recorded.
TEST_F(RecordingBackend, RelPosTermsMustCoverTheKeys) {
    attention_rel_pos_args_t rel = {buffer, buffer, buffer, buffer, buffer, buffer, 1, 2, 6, 1, 1, 8, 2, 4, 0};
    EXPECT_EQ(run_op(context, OP_ATTENTION_REL_POS, &rel), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(recorded_ops.empty());
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{101}));
}

// A backend that cannot map a buffer (host memory exhausted): the host
// implementations report 803 with status 1 and unmap every view they took.
int maps_allowed = 0;
int maps_taken = 0;
int unmaps_done = 0;
buffer_map_fn real_map = nullptr;
buffer_unmap_fn real_unmap = nullptr;

void *limited_map(void *backend, buffer_t *buffer, bool read) {
    if (maps_taken >= maps_allowed) return nullptr;
    maps_taken++;
    return real_map(backend, buffer, read);
}
void counting_unmap(void *backend, buffer_t *buffer, bool dirty) {
    unmaps_done++;
    real_unmap(backend, buffer, dirty);
}

// Swaps the fake backend's map and unmap in memory_ops, then calls each host implementation
// straight from generic_op_table. For an op taking m views, allowed runs from 0 to m - 1, so the
// first map fails, then the second, and so on. Softmax with allowed 1 maps one view, fails on the
// second, and must unmap exactly that one, return out of memory and push only 803.
TEST(HostImplementations, FailedMapGives803AndUnmapsTheRest) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    real_map = memory_ops.buffer_map[BACKEND_TEST];
    real_unmap = memory_ops.buffer_unmap[BACKEND_TEST];
    memory_ops.buffer_map[BACKEND_TEST] = limited_map;
    memory_ops.buffer_unmap[BACKEND_TEST] = counting_unmap;
    error_stack_begin();
    {
        device_buffer_t a(context, std::vector<float>(64, 0.5f));
        device_buffer_t b(context, std::vector<float>(64, 0.25f));
        device_buffer_t c(context, std::vector<float>(64, 0.125f));
        // One range pair, 0..1, for the mask case's single row.
        device_buffer_t ranges(context, std::vector<int32_t>{0, 1});
        softmax_args_t softmax = {a.buffer, b.buffer, 2, 4, 0, 0};
        attention_scores_args_t scores = {a.buffer, b.buffer, c.buffer, 1, 2, 2, 1, 1, 4, 0, 0, 0};
        attention_values_u8_args_t values_u8 = {a.buffer, b.buffer, c.buffer, c.buffer, 1, 2, 2, 2, 1, 1, 4};
        attention_mask_args_t mask = {a.buffer, ranges.buffer, 1, 1, 4, 0, 0};
        attention_args_t fused = {a.buffer, b.buffer, c.buffer, c.buffer, 1, 2, 2, 1, 1, 4, 0};
        struct map_case_t {
            uint32_t op;
            const void *args;
            int maps;  // views the op takes
        };
        const map_case_t cases[] = {{OP_SOFTMAX, &softmax, 2},
                                    {OP_ATTENTION_SCORES, &scores, 3},
                                    {OP_ATTENTION_VALUES_U8, &values_u8, 4},
                                    {OP_ATTENTION_MASK, &mask, 2},
                                    {OP_ATTENTION_FUSED, &fused, 5}};
        for (const map_case_t &m : cases) {
            for (int allowed = 0; allowed < m.maps; allowed++) {
                maps_allowed = allowed;
                maps_taken = 0;
                unmaps_done = 0;
                EXPECT_EQ(generic_op_table[m.op](context, m.args), KR_STATUS_OUT_OF_MEMORY) << m.op << " " << allowed;
                EXPECT_EQ(unmaps_done, allowed) << m.op << " " << allowed;
                EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{803})) << m.op << " " << allowed;
            }
        }
    }
    // memory_ops is global, so the backend's functions are put back before the context is
    // destroyed. Only EXPECT checks lie between the swap and here, so this restore is always
    // reached.
    memory_ops.buffer_map[BACKEND_TEST] = real_map;
    memory_ops.buffer_unmap[BACKEND_TEST] = real_unmap;
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

// Records reaching past a buffer (by a byte offset of one float, or by a
// few rows): status 3 with 101 and nothing written, from the host
// implementation on a fake backend and through the CPU device (whose
// implementations decline them for the host implementation to report).
// Every float buffer holds 16 floats.
void expect_ranges_rejected(device_context_t *context, bool host_only) {
    // The output starts as 16 copies of -7 and is checked unchanged after each refused op, so any
    // partial write before the range check would show.
    device_buffer_t out(context, std::vector<float>(16, -7.0f));
    device_buffer_t full(context, std::vector<float>(16, 0.5f));
    device_buffer_t ranges(context, std::vector<int32_t>{0, 1});
    // 4 rows of 4 floats fill the 16 exactly; the byte offset 4 then moves the input window one
    // float past its end.
    const softmax_args_t softmax = {out.buffer, full.buffer, 4, 4, 0, 4};
    const attention_scores_args_t scores = {out.buffer, full.buffer, full.buffer, 1, 2, 2, 1, 1, 8, 0, 4, 0};
    const attention_values_args_t values = {out.buffer, full.buffer, full.buffer, 1, 2, 2, 1, 1, 8, 4, 0, 0};
    const attention_scores_u8_args_t scores_u8 = {out.buffer, full.buffer, full.buffer, full.buffer,
                                                  2, 1, 4, 5, 1, 1, 1};
    const attention_values_u8_args_t values_u8 = {out.buffer, full.buffer, full.buffer, full.buffer,
                                                  1, 3, 4, 4, 1, 1, 8};
    const attention_mask_args_t mask = {out.buffer, ranges.buffer, 2, 1, 8, 4, 0};
    // The output's 2 * 2 rows of 4 floats fit, but 5 table rows of 4 floats need 20 floats from a
    // 16-float buffer.
    const rel_pos_gather_args_t gather = {out.buffer, full.buffer, 2, 2, 4, 5};
    // 2 rows of 3 * 3 keys need 18 floats of scores.
    const rel_pos_bias_args_t bias = {out.buffer, full.buffer, full.buffer, 2, 3, 3};
    // K 3, G 1 and D 8 need 24 floats of keys and values from 16-float buffers.
    const attention_args_t fused = {out.buffer, full.buffer, full.buffer, full.buffer, 1, 2, 3, 1, 1, 8, 0};
    struct range_case_t {
        const char *name;
        uint32_t op;
        const void *args;
    } cases[] = {
        {"softmax input offset", OP_SOFTMAX, &softmax},
        {"scores query offset", OP_ATTENTION_SCORES, &scores},
        {"values output offset", OP_ATTENTION_VALUES, &values},
        {"uint8 key parameters up to the last batch's keys", OP_ATTENTION_SCORES_U8, &scores_u8},
        {"uint8 value output rows", OP_ATTENTION_VALUES_U8, &values_u8},
        {"mask scores offset", OP_ATTENTION_MASK, &mask},
        {"gather table rows", OP_REL_POS_GATHER, &gather},
        {"bias scores rows", OP_ADD_REL_POS_BIAS, &bias},
        {"fused keys", OP_ATTENTION_FUSED, &fused},
    };
    for (const range_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // host_only calls the host implementation directly; otherwise run_op goes through the
        // device's dispatch.
        const kr_status_t status = host_only ? generic_op_table[c.op](context, c.args) : run_op(context, c.op, c.args);
        EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT);
        const std::vector<int64_t> codes = take_error_codes();
        // The guard turns an empty stack into 0, which fails the comparison instead of reading
        // past the vector.
        EXPECT_EQ(codes.empty() ? 0 : codes[0], ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(out.read(), std::vector<float>(16, -7.0f));
    }
}

TEST(HostImplementations, RangesPastTheBufferAreRejected) {
    fake_backend_t fake;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    error_stack_begin();
    expect_ranges_rejected(context, true);
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

// No live-buffer check here: that counter belongs to the fake backend, and this test runs on the
// CPU device.
TEST(CpuImplementations, RangesPastTheBufferAreDeclinedAndReported) {
    cpu_context_holder_t cpu(2);
    error_stack_begin();
    expect_ranges_rejected(cpu.context, false);
}

// Ops 33 and 34 always add the position terms: a missing rel_h or rel_w is
// status 3 with 100 (the composite then adds 801) and the output stays as
// it was, on the host and through the CPU device, with float keys, their
// quantised copies and uint8 keys.
void expect_missing_terms_reported(device_context_t *context) {
    // rel_h and rel_w hold B * H * N * 2 floats, matching key height 2 and width 2, which cover
    // the 4 keys. A null term is then the only thing wrong.
    const int32_t B = 1, N = 2, K = 4, H = 1, G = 1, D = 8;
    device_buffer_t out(context, std::vector<float>(N * H * D, -7.0f));
    device_buffer_t query(context, random_floats(N * H * D, 71));
    device_buffer_t keys(context, random_floats(K * G * D, 72)), values(context, random_floats(K * G * D, 73));
    // codes and params serve as both keys and values of the uint8 run; params holds 2 * K floats.
    device_buffer_t codes(context, random_codes(K * G * D, 74));
    device_buffer_t params(context, std::vector<float>(2 * K, 0.01f));
    device_buffer_t rel_h(context, random_floats(B * H * N * 2, 75)), rel_w(context, random_floats(B * H * N * 2, 76));
    const struct {
        const char *name;
        buffer_t *rel_h, *rel_w;
    } terms[] = {{"no rel_h", nullptr, rel_w.buffer}, {"no rel_w", rel_h.buffer, nullptr}, {"neither", nullptr, nullptr}};
    for (const auto &t : terms) {
        const attention_rel_pos_args_t floats = {out.buffer, query.buffer, keys.buffer, values.buffer, t.rel_h, t.rel_w,
                                                 B, N, K, H, G, D, 2, 2, 0};
        // The same record with quantize set, so the quantised path is checked for missing terms
        // too.
        attention_rel_pos_args_t quantised = floats;
        quantised.quantize = 1;
        const attention_rel_pos_u8_args_t u8 = {out.buffer, query.buffer, codes.buffer, params.buffer, codes.buffer,
                                                params.buffer, t.rel_h, t.rel_w, B, N, K, K, H, G, D, 2, 2};
        const struct {
            const char *name;
            uint32_t op;
            const void *args;
        } runs[] = {{"op 33", OP_ATTENTION_REL_POS, &floats},
                    {"op 33 quantised", OP_ATTENTION_REL_POS, &quantised},
                    {"op 34", OP_ATTENTION_REL_POS_U8, &u8}};
        for (const auto &r : runs) {
            SCOPED_TRACE(std::string(r.name) + ", " + t.name);
            // Reset before each run, together with the error stack, so each run's output and codes
            // are judged on their own.
            out.write(std::vector<float>(N * H * D, -7.0f));
            error_stack_begin();
            EXPECT_EQ(run_op(context, r.op, r.args), KR_STATUS_INVALID_ARGUMENT);
            const std::vector<int64_t> codes_pushed = take_error_codes();
            // The first code must be the null-argument one and the last the operator failure;
            // codes in between go unchecked.
            EXPECT_EQ(codes_pushed.empty() ? 0 : codes_pushed.front(), ERROR_CODE_NULL_ARGUMENT);
            EXPECT_EQ(codes_pushed.empty() ? 0 : codes_pushed.back(), ERROR_CODE_OPERATOR_FAILED);
            EXPECT_EQ(out.read(), std::vector<float>(N * H * D, -7.0f));
        }
    }
}

TEST(HostImplementations, MissingRelPosTermsAreReported) {
    fake_backend_t fake;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    expect_missing_terms_reported(context);
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

TEST(CpuImplementations, MissingRelPosTermsAreDeclinedAndReported) {
    cpu_context_holder_t cpu(2);
    expect_missing_terms_reported(cpu.context);
}

// The composites with `quantize` set run the row quantiser, which another
// part of the core provides; until it is linked in they are skipped.
TEST(AttentionQuantized, MatchesReferenceOverQuantisedKeysAndValues) {
    // The row quantiser's slot in generic_op_table is null when it is not built, and every
    // composite run below sets quantize.
    if (generic_op_table[OP_QUANTIZE_ROWS_U8] == nullptr) GTEST_SKIP() << "row quantiser not built";
    cpu_context_holder_t cpu(2);
    const int32_t B = 2, N = 5, K = 6, H = 4, G = 2, D = 8;
    attention_problem_t problem;
    problem.B = B, problem.N = N, problem.K = K, problem.H = H, problem.G = G, problem.D = D;
    problem.query = random_floats(static_cast<size_t>(B) * N * H * D, 61);
    const std::vector<float> keys = random_floats(static_cast<size_t>(B) * K * G * D, 62);
    const std::vector<float> values = random_floats(static_cast<size_t>(B) * K * G * D, 63);
    // The row code scheme over each key position's G * D floats.
    auto quantised = [&](const std::vector<float> &x) {
        std::vector<float> y(x.size());
        const size_t row = static_cast<size_t>(G) * D;
        for (size_t r = 0; r < x.size() / row; r++) {
            float lo = x[r * row], hi = x[r * row];
            for (size_t m = 1; m < row; m++) lo = fminf(lo, x[r * row + m]), hi = fmaxf(hi, x[r * row + m]);
            const float slope = (hi - lo) / 255.0f;
            for (size_t m = 0; m < row; m++) {
                const float code = slope == 0.0f ? 0.0f : static_cast<float>(lroundf((x[r * row + m] - lo) / slope));
                y[r * row + m] = code * slope + lo;
            }
        }
        return y;
    };
    // The reference gets the dequantised keys and values, while the device gets the raw floats and
    // quantises them itself; the query stays unquantised.
    problem.keys = quantised(keys);
    problem.values = quantised(values);
    std::vector<int32_t> ranges;
    // Query i keeps keys i % 3 through i % 3 + 2, all within K 6.
    for (int32_t i = 0; i < N; i++) ranges.push_back(i % 3), ranges.push_back(i % 3 + 2);
    // kind 0 is plain attention, 1 adds position terms with key height 2 and width 3 (6 keys), and
    // 2 masks by the ranges. Each kind sets quantize to 1.
    for (int kind = 0; kind < 3; kind++) {
        device_buffer_t output(cpu.context, std::vector<float>(problem.query.size(), 0.0f));
        device_buffer_t q(cpu.context, problem.query), k(cpu.context, keys), v(cpu.context, values);
        device_buffer_t rh(cpu.context, std::vector<float>(static_cast<size_t>(B) * H * N * 2, 0.25f));
        device_buffer_t rw(cpu.context, std::vector<float>(static_cast<size_t>(B) * H * N * 3, -0.5f));
        device_buffer_t rg(cpu.context, ranges);
        // A copy for each kind, so the terms or ranges added for one kind do not reach the next.
        attention_problem_t p = problem;
        kr_status_t status;
        if (kind == 0) {
            attention_args_t args = {output.buffer, q.buffer, k.buffer, v.buffer, B, N, K, H, G, D, 1};
            status = run_op(cpu.context, OP_ATTENTION, &args);
        } else if (kind == 1) {
            attention_rel_pos_args_t args = {output.buffer, q.buffer, k.buffer, v.buffer, rh.buffer, rw.buffer,
                                             B, N, K, H, G, D, 2, 3, 1};
            status = run_op(cpu.context, OP_ATTENTION_REL_POS, &args);
            p.key_height = 2, p.key_width = 3;
            // The reference reads the terms back from the device buffers, so it uses exactly the
            // values the op saw.
            p.rel_h = rh.read(), p.rel_w = rw.read();
        } else {
            attention_masked_args_t args = {output.buffer, q.buffer, k.buffer, v.buffer, rg.buffer,
                                            B, N, K, H, G, D, 1};
            status = run_op(cpu.context, OP_ATTENTION_MASKED, &args);
            p.ranges = ranges;
        }
        ASSERT_EQ(status, KR_STATUS_SUCCESS) << kind;
        const attention_expectation_t expected = attention_reference(p);
        std::vector<float> got = output.read();
        // Each element is compared within its own tolerance from the reference, not one bound for
        // the whole output.
        for (size_t i = 0; i < got.size(); i++) {
            // Dequantisation rounds twice per component on top of the bound.
            ASSERT_NEAR(got[i], expected.output[i], expected.tolerance[i] + 1e-5) << "kind " << kind << " at " << i;
        }
    }
}

}  // namespace
