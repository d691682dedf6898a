// Row softmax: the host implementation on hand-checked rows, the CPU members
// against it at every instruction-set level, and the polynomial exponential.
#include <float.h>
#include <math.h>

#include "core/cpu/elementwise/softmax_kernels.h"
#include "core/op_impls.h"
#include "core/ops/softmax.h"
#include "support/fake_backend.h"
#include "tests/core/ops/attention_support.h"

namespace {

// Builds the input buffer from the vector and an output buffer of the same byte size. With
// in_place the output field also points at the input buffer, so the result is read back from `in`
// and `out` goes unused. The last two fields stay 0 here; the copied-buffer test below sets them
// to 8 to start the rows at float 2.
std::vector<float> run_softmax(device_context_t *context, const std::vector<float> &input, int32_t m, int32_t n,
                               bool in_place = false) {
    device_buffer_t in(context, input);
    device_buffer_t out(context, static_cast<int64_t>(input.size() * sizeof(float)));
    softmax_args_t args = {in_place ? in.buffer : out.buffer, in.buffer, m, n, 0, 0};
    EXPECT_EQ(run_op(context, OP_SOFTMAX, &args), KR_STATUS_SUCCESS);
    return in_place ? in.read() : out.read();
}

// Measures the gap in steps of float spacing just above |b|. For example, b = 1 has spacing 2^-23,
// so a = 1 + 2^-22 scores 2. An infinite b makes the spacing inf - inf = NaN, and fmaxf then falls
// back to FLT_TRUE_MIN. Equal infinities never get that far because of the early return.
float ulp_distance(float a, float b) {
    if (a == b) return 0.0f;
    return fabsf(a - b) / fmaxf(nextafterf(fabsf(b), INFINITY) - fabsf(b), FLT_TRUE_MIN);
}

TEST(SoftmaxHost, HandCheckedRows) {
    cpu_context_holder_t cpu(1);
    struct row_case_t {
        const char *name;
        std::vector<float> row;
        std::vector<float> expected;
    };
    const float third = 1.0f / 3.0f;
    // Subtracting the row maximum keeps the -FLT_MAX cases finite. 0 - FLT_MAX gives exp of
    // -FLT_MAX, which is 0. A row that is entirely -FLT_MAX has every difference equal to 0, so
    // four terms of 1 give 0.25 each.
    const row_case_t cases[] = {
        {"single value gives 1", {42.5f}, {1.0f}},
        {"equal values give 1/n", {-3.0f, -3.0f, -3.0f}, {third, third, third}},
        {"minus infinity gives 0", {-INFINITY, 0.0f}, {0.0f, 1.0f}},
        {"-FLT_MAX gives 0", {0.0f, -FLT_MAX}, {1.0f, 0.0f}},
        {"-FLT_MAX throughout gives 1/n", {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX}, {0.25f, 0.25f, 0.25f, 0.25f}},
    };
    for (const row_case_t &c : cases) {
        const int32_t n = static_cast<int32_t>(c.row.size());
        // Each row goes through both the dispatched op and generic_softmax, and both must match
        // the same hand-worked values.
        std::vector<float> got = run_softmax(cpu.context, c.row, 1, n);
        // The host implementation runs when the CPU slot is bypassed.
        device_buffer_t in(cpu.context, c.row);
        device_buffer_t out(cpu.context, n * 4);
        softmax_args_t args = {out.buffer, in.buffer, 1, n, 0, 0};
        ASSERT_EQ(generic_softmax(cpu.context, &args), KR_STATUS_SUCCESS);
        std::vector<float> host = out.read();
        for (int32_t j = 0; j < n; j++) {
            // EXPECT_FLOAT_EQ allows a difference of up to 4 ulps, so 1/3 need not come out
            // exactly rounded.
            EXPECT_FLOAT_EQ(host[j], c.expected[j]) << c.name << " at " << j;
            EXPECT_FLOAT_EQ(got[j], c.expected[j]) << c.name << " at " << j;
        }
    }
}

TEST(SoftmaxHost, AgreesWithDoubleReference) {
    cpu_context_holder_t cpu(1);
    const int32_t m = 5, n = 37;
    const uint32_t seed = 7;
    // With inputs in [-20, 20], the largest gap to the row maximum is 40. e^-40 is about 4e-18,
    // which is far above FLT_MIN, so no term goes subnormal and a purely relative bound holds.
    std::vector<float> input = random_floats(static_cast<size_t>(m) * n, seed, -20.0f, 20.0f);
    device_buffer_t in(cpu.context, input);
    device_buffer_t out(cpu.context, m * n * 4);
    softmax_args_t args = {out.buffer, in.buffer, m, n, 0, 0};
    ASSERT_EQ(generic_softmax(cpu.context, &args), KR_STATUS_SUCCESS);
    std::vector<float> got = out.read();
    for (int32_t i = 0; i < m; i++) {
        double maximum = -INFINITY, sum = 0.0;
        for (int32_t j = 0; j < n; j++) maximum = fmax(maximum, input[i * n + j]);
        for (int32_t j = 0; j < n; j++) sum += exp(input[i * n + j] - maximum);
        for (int32_t j = 0; j < n; j++) {
            const double expected = exp(input[i * n + j] - maximum) / sum;
            // expf and the product each within an ulp or so, the sum of n
            // positive terms within n rounding steps.
            EXPECT_NEAR(got[i * n + j], expected, expected * (n + 4) * 0x1p-24) << "row " << i << " col " << j;
        }
    }
}

TEST(SoftmaxHost, RowsAtOffsetsKeepTheRestOfACopiedBuffer) {
    // A backend whose mapping is a copy: the output must be mapped with its
    // contents, or the unwritten floats around the rows come back as NaN.
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    {
        // The rows {1, 2} and {3, 4} sit at floats 2..5, which is 8 bytes in. The 9.0s around them
        // must survive the op.
        std::vector<float> data = {9.0f, 9.0f, 1.0f, 2.0f, 3.0f, 4.0f, 9.0f};
        device_buffer_t buffer(context, data);
        // The output is prefilled with 5.0 so that any float outside the rows that gets
        // overwritten, or that comes back as NaN from a blank copy, shows up.
        device_buffer_t output(context, std::vector<float>(7, 5.0f));
        softmax_args_t args = {output.buffer, buffer.buffer, 2, 2, 8, 8};
        ASSERT_EQ(run_op(context, OP_SOFTMAX, &args), KR_STATUS_SUCCESS);
        std::vector<float> got = output.read();
        EXPECT_EQ(got[0], 5.0f);
        EXPECT_EQ(got[1], 5.0f);
        EXPECT_EQ(got[6], 5.0f);
        // Only the first row's sum is checked. softmax([1, 2]) is about [0.269, 0.731].
        EXPECT_NEAR(got[2] + got[3], 1.0f, 1e-6f);

        // In place on the same copied buffer.
        softmax_args_t in_place = {buffer.buffer, buffer.buffer, 2, 2, 8, 8};
        ASSERT_EQ(run_op(context, OP_SOFTMAX, &in_place), KR_STATUS_SUCCESS);
        std::vector<float> again = buffer.read();
        EXPECT_EQ(again[0], 9.0f);
        EXPECT_EQ(again[6], 9.0f);
        // The in-place result on both rows must match the earlier out-of-place result bit for bit.
        EXPECT_EQ(0, memcmp(&again[2], &got[2], 4 * sizeof(float)));
    }
    // The inner block has already freed the test's own buffers, so after the context is destroyed
    // the fake must report no buffers still alive.
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

TEST(SoftmaxCpu, EmptyShapesWriteNothing) {
    cpu_context_holder_t cpu(4);
    std::vector<float> sentinel(8, 7.0f);
    for (int32_t level = 0; level < 2; level++) {
        // Level 0 clears every ISA flag to force the plain path. Level 1 uses whatever the machine
        // reports.
        cpu.device()->isa_flags = level == 0 ? 0 : cpu_detect_isa_flags();
        device_buffer_t out(cpu.context, sentinel);
        device_buffer_t in(cpu.context, sentinel);
        softmax_args_t no_rows = {out.buffer, in.buffer, 0, 8, 0, 0};
        ASSERT_EQ(run_op(cpu.context, OP_SOFTMAX, &no_rows), KR_STATUS_SUCCESS);
        softmax_args_t empty_rows = {out.buffer, in.buffer, 3, 0, 0, 0};
        ASSERT_EQ(run_op(cpu.context, OP_SOFTMAX, &empty_rows), KR_STATUS_SUCCESS);
        // Zero rows (m = 0) and zero-length rows (n = 0) must both succeed without writing
        // anything, leaving all eight 7.0 sentinels in place.
        EXPECT_EQ(out.read(), sentinel);
    }
}

// Each member against the host implementation: the scalar member bit for bit,
// the vector members within the error of the polynomial (2 ulp) plus the
// reassociated sum (n rounding steps).
TEST(SoftmaxCpu, MembersAgreeWithHostAtEveryLevel) {
    // With SSE4.1, a length that is a multiple of 4 (4, 8, 12, 16, 64, 1000) takes the vector
    // check further down. The lengths 1, 6 and 37 must match the host bit for bit at every level.
    const int32_t lengths[] = {1, 4, 6, 8, 12, 16, 37, 64, 1000};
    const int32_t row_counts[] = {1, 7, 33};
    for (const isa_level_t &level : isa_levels) {
        if (!isa_level_present(level.flags)) {
            printf("level %s not present on this machine\n", level.name);
            continue;
        }
        cpu_context_holder_t cpu(3, level.flags);
        for (int32_t n : lengths) {
            for (int32_t m : row_counts) {
                // The seed is built from n and m so each shape draws its own reproducible input,
                // and the seed is printed on failure.
                const uint32_t seed = static_cast<uint32_t>(n * 131 + m);
                std::vector<float> input = random_floats(static_cast<size_t>(m) * n, seed, -30.0f, 30.0f);
                input[0] = -INFINITY;  // a masked logit
                // Index 2 falls in the first row when n > 2, and in a later row when n is 1. Row 0
                // therefore carries both kinds of masked logit whenever n > 2.
                if (input.size() > 2) input[2] = -FLT_MAX;
                std::vector<float> host(input.size());
                for (int32_t i = 0; i < m; i++) softmax_row_reference(&input[i * n], &host[i * n], n);
                std::vector<float> got = run_softmax(cpu.context, input, m, n);
                // For example, n = 12 with SSE4.1 takes the tolerance path, while n = 6 or 37 must
                // match exactly even on a vector level.
                const bool vector = (level.flags & ISA_SSE4_1) != 0 && n % 4 == 0;
                for (size_t i = 0; i < got.size(); i++) {
                    if (!vector) {
                        ASSERT_EQ(0, memcmp(&got[i], &host[i], 4)) << level.name << " n " << n << " m " << m
                                                                   << " i " << i << " seed " << seed;
                    } else if (host[i] == 0.0f && (input[i] == -INFINITY || input[i] == -FLT_MAX)) {
                        // A masked logit that the host turns into exactly 0 must be exactly 0 from
                        // the vector members too, not merely close to it.
                        ASSERT_EQ(got[i], 0.0f) << level.name << " n " << n << " i " << i;
                    } else {
                        // The relative term is (n + 4) * 2^-23, about 1.2e-4 for n = 1000. The
                        // FLT_MIN term lets host values near zero pass when their relative bound
                        // would be too small.
                        ASSERT_NEAR(got[i], host[i], host[i] * (n + 4) * 0x1p-23 + FLT_MIN)
                            << level.name << " n " << n << " m " << m << " i " << i << " seed " << seed;
                    }
                }
            }
        }
    }
}

TEST(SoftmaxCpu, MemberChoiceFollowsRowLength) {
    if (!isa_level_present(ISA_SSE4_1 | ISA_AVX2)) GTEST_SKIP() << "needs SSE4.1 and AVX2";
    // The context is given SSE4.1, AVX and AVX2, so the choice below depends on n alone. n = 6
    // gets the scalar member, n = 12 (a multiple of 4 but not of 8) gets the four-lane member, and
    // n = 16 gets the eight-lane member.
    cpu_context_holder_t cpu(1, ISA_SSE4_1 | ISA_AVX | ISA_AVX2);
    struct choice_t {
        int32_t n;
        void (*member)(const float *, float *, int64_t, int32_t);
    };
    const choice_t choices[] = {{6, softmax_rows_scalar}, {12, softmax_rows_sse41}, {16, softmax_rows_avx2}};
    for (const choice_t &choice : choices) {
        std::vector<float> input = random_floats(static_cast<size_t>(choice.n) * 3, 99, -5.0f, 5.0f);
        std::vector<float> expected(input.size());
        // The member is called directly on three rows. The dispatched op must reproduce its output
        // exactly; a first_bit_difference of -1 is what the check demands.
        choice.member(input.data(), expected.data(), 3, choice.n);
        EXPECT_EQ(first_bit_difference(run_softmax(cpu.context, input, 3, choice.n), expected), -1)
            << "n " << choice.n;
    }
}

TEST(SoftmaxCpu, InPlaceAndThreadCountsGiveTheSameBits) {
    // With 67 rows, none of the counts 2, 5 or 8 splits the rows evenly. 48 is a multiple of both
    // 4 and 8.
    const int32_t m = 67, n = 48;
    std::vector<float> input = random_floats(static_cast<size_t>(m) * n, 5, -10.0f, 10.0f);
    cpu_context_holder_t one(1);
    std::vector<float> reference = run_softmax(one.context, input, m, n);
    for (int threads : {2, 5, 8}) {
        cpu_context_holder_t many(threads);
        EXPECT_EQ(first_bit_difference(run_softmax(many.context, input, m, n), reference), -1) << threads;
        // The in-place run must give the same bits as the single-context out-of-place reference.
        EXPECT_EQ(first_bit_difference(run_softmax(many.context, input, m, n, true), reference), -1) << threads;
    }
}

// fast_exp8 and its four-lane twin against expf: a few ulp over the normal
// range, gradual underflow, exact 0 and +infinity at the extremes, NaN kept.
TEST(FastExp, SweepAgainstExpf) {
    struct member_t {
        const char *name;
        int32_t flags;
        int lanes;
        void (*exp)(const float *, float *);
    };
    const member_t members[] = {{"fast_exp8", ISA_AVX2, 8, fast_exp8}, {"sse41", ISA_SSE4_1, 4, fast_exp4_sse41}};
    for (const member_t &member : members) {
        if (!isa_level_present(member.flags)) {
            printf("%s: level not present\n", member.name);
            continue;
        }
        // Eight-wide arrays serve both members; the four-lane member uses only the first four
        // entries.
        float in[8], out[8];
        float worst = 0.0f;
        // This is about 101,000 steps, with each lane offset by a further 1e-4. exp(-87) is about
        // 1.6e-38, just above FLT_MIN, and exp(88) stays below FLT_MAX. The whole sweep therefore
        // produces normal results only.
        for (float x = -87.0f; x <= 88.0f; x += 0.00173f) {
            for (int l = 0; l < member.lanes; l++) in[l] = x + l * 1e-4f;
            member.exp(in, out);
            for (int l = 0; l < member.lanes; l++) worst = fmaxf(worst, ulp_distance(out[l], expf(in[l])));
        }
        EXPECT_LE(worst, 2.0f) << member.name;

        // Subnormal results: absolute error within a few units of the
        // smallest subnormal step beyond the normal-range relative error.
        for (float x = -87.3f; x >= -103.0f; x -= 0.0137f) {
            for (int l = 0; l < member.lanes; l++) in[l] = x;
            member.exp(in, out);
            EXPECT_NEAR(out[0], expf(x), expf(x) * 4e-7f + 2 * FLT_TRUE_MIN) << member.name << " x " << x;
        }
        const float specials[][2] = {{-133.5f, 0.0f}, {-500.0f, 0.0f}, {-INFINITY, 0.0f},
                                     {100.0f, INFINITY}, {INFINITY, INFINITY}, {0.0f, 1.0f}};
        for (const auto &special : specials) {
            // Lane 1 holds 0.5 while the others hold the special value, so a special input must
            // not disturb its neighbour's result. 4e-7 is about three ulps at expf(0.5), roughly
            // 1.65.
            for (int l = 0; l < member.lanes; l++) in[l] = l == 1 ? 0.5f : special[0];
            member.exp(in, out);
            EXPECT_EQ(out[0], special[1]) << member.name << " x " << special[0];
            EXPECT_NEAR(out[1], expf(0.5f), 4e-7f) << member.name << " neighbour of " << special[0];
        }
        for (int l = 0; l < member.lanes; l++) in[l] = NAN;
        member.exp(in, out);
        // Every lane is NaN, and only lane 0 is required to stay NaN.
        EXPECT_TRUE(isnan(out[0])) << member.name;
    }
}

}  // namespace
