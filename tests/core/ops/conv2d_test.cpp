// Convolution op 10: the host implementation against a double-precision
// reference, the CPU tasks against the host at every instruction-set level
// and thread count, and the rejected shapes.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>

#include "core/cpu/cpu_device.h"
#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/image.h"
#include "tests/core/ops/op_test_buffers.h"
#include "support/error_stack_helpers.h"

namespace {

struct conv_shape_t {
    int32_t batch, out_channels, in_channels, height, width, kernel_h, kernel_w, stride, pad;
    int64_t out_h() const { return (height + 2 * pad - kernel_h) / stride + 1; }
    int64_t out_w() const { return (width + 2 * pad - kernel_w) / stride + 1; }
    size_t output_count() const { return static_cast<size_t>(batch) * out_channels * out_h() * out_w(); }
    size_t input_count() const { return static_cast<size_t>(batch) * in_channels * height * width; }
    size_t weight_count() const { return static_cast<size_t>(out_channels) * in_channels * kernel_h * kernel_w; }
    int64_t terms() const { return static_cast<int64_t>(in_channels) * kernel_h * kernel_w; }
};

std::ostream &operator<<(std::ostream &os, const conv_shape_t &s) {
    return os << "batch " << s.batch << " oc " << s.out_channels << " ic " << s.in_channels << " " << s.height << "x"
              << s.width << " kernel " << s.kernel_h << "x" << s.kernel_w << " stride " << s.stride << " pad "
              << s.pad;
}

struct conv_data_t {
    std::vector<float> input, weights;
};

conv_data_t random_conv_data(const conv_shape_t &s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    conv_data_t data{std::vector<float>(s.input_count()), std::vector<float>(s.weight_count())};
    for (float &v : data.input) v = value(rng);
    for (float &v : data.weights) v = value(rng);
    return data;
}

// The exact sum (double) and the sum of |products| of every output element.
void reference_conv(const conv_shape_t &s, const conv_data_t &data, std::vector<double> *sum,
                    std::vector<double> *magnitude) {
    sum->assign(s.output_count(), 0.0);
    magnitude->assign(s.output_count(), 0.0);
    for (int64_t b = 0; b < s.batch; b++)
        for (int64_t oc = 0; oc < s.out_channels; oc++)
            for (int64_t oy = 0; oy < s.out_h(); oy++)
                for (int64_t ox = 0; ox < s.out_w(); ox++) {
                    const size_t o = ((b * s.out_channels + oc) * s.out_h() + oy) * s.out_w() + ox;
                    for (int64_t ic = 0; ic < s.in_channels; ic++)
                        for (int64_t ky = 0; ky < s.kernel_h; ky++)
                            for (int64_t kx = 0; kx < s.kernel_w; kx++) {
                                const int64_t iy = oy * s.stride - s.pad + ky, ix = ox * s.stride - s.pad + kx;
                                if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) continue;
                                const double p =
                                    static_cast<double>(
                                        data.input[((b * s.in_channels + ic) * s.height + iy) * s.width + ix]) *
                                    data.weights[((oc * s.in_channels + ic) * s.kernel_h + ky) * s.kernel_w + kx];
                                (*sum)[o] += p;
                                (*magnitude)[o] += fabs(p);
                            }
                }
}

conv2d_args_t conv_args(const conv_shape_t &s, buffer_t *output, buffer_t *input, buffer_t *weights) {
    return {output, input, weights, s.stride, s.pad, s.batch, s.out_channels, s.in_channels,
            s.height, s.width, s.kernel_h, s.kernel_w};
}

// Runs op 10 on the context through run_op (or the host implementation
// itself) and returns the output.
std::vector<float> run_conv(device_context_t *context, const conv_shape_t &s, const conv_data_t &data,
                            kr_status_t expected_status = KR_STATUS_SUCCESS, bool host = false) {
    buffer_list_t buffers(context);
    const conv2d_args_t args = conv_args(s, buffers.add(std::vector<float>(s.output_count(), NAN)),
                                         buffers.add(data.input), buffers.add(data.weights));
    const kr_status_t status = host ? generic_conv2d(context, &args) : run_op(context, OP_CONV2D, &args);
    EXPECT_EQ(status, expected_status) << s;
    return read_buffer<float>(context, args.output, s.output_count());
}

std::vector<float> run_host_conv(device_context_t *context, const conv_shape_t &s, const conv_data_t &data) {
    return run_conv(context, s, data, KR_STATUS_SUCCESS, true);
}

// Shapes: padding wider than the kernel's reach, strides that skip input,
// a kernel exactly as large as the bordered input (one output), 1x1 kernels
// (a per-pixel product over channels) and channel counts below, at and above
// the 4- and 8-lane widths (3 takes the scalar task at every level).
const conv_shape_t shapes[] = {
    {1, 2, 3, 5, 6, 3, 3, 1, 1},   {2, 3, 4, 7, 5, 2, 3, 2, 0}, {1, 4, 1, 4, 4, 1, 1, 1, 0},
    {1, 2, 2, 3, 3, 5, 5, 1, 1},   {1, 2, 3, 4, 4, 3, 3, 3, 2}, {2, 3, 8, 6, 5, 3, 2, 1, 1},
    {1, 5, 16, 9, 7, 4, 4, 4, 0},  {1, 2, 12, 5, 5, 1, 1, 1, 0}, {3, 2, 24, 4, 6, 2, 2, 2, 1},
    {1, 3, 0, 4, 4, 3, 3, 1, 1},   {1, 2, 3, 3, 3, 0, 0, 1, 0},
};

TEST(Conv2dTest, HostMatchesDoubleReference) {
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    uint32_t seed = 100;
    for (const conv_shape_t &s : shapes) {
        const conv_data_t data = random_conv_data(s, ++seed);
        const std::vector<float> host = run_host_conv(context.get(), s, data);
        std::vector<double> exact, magnitude;
        reference_conv(s, data, &exact, &magnitude);
        for (size_t i = 0; i < host.size(); i++) {
            // A sum of k rounded products: within k * 2^-24 * sum |products|.
            const double tolerance = s.terms() * 0x1p-24 * magnitude[i];
            ASSERT_NEAR(host[i], exact[i], tolerance) << s << " index " << i << " seed " << seed;
        }
    }
}

// The levels a CPU device can be limited to.
struct isa_level_t {
    const char *name;
    int32_t flags;
};
void PrintTo(const isa_level_t &level, std::ostream *os) { *os << level.name; }
const isa_level_t levels[] = {
    {"baseline", 0},
    {"sse41", ISA_SSE4_1},
    {"avx2", ISA_SSE4_1 | ISA_AVX | ISA_AVX2},
};

// A CPU context with `threads` threads limited to `flags`.
context_ptr make_level_context(int threads, int32_t flags) {
    context_ptr context = make_cpu_context(threads);
    if (context != nullptr) static_cast<cpu_device_t *>(context->backend)->isa_flags = flags;
    return context;
}

class Conv2dLevelTest : public testing::TestWithParam<isa_level_t> {
  protected:
    void SetUp() override {
        if ((cpu_detect_isa_flags() & GetParam().flags) != GetParam().flags) {
            GTEST_SKIP() << "this processor lacks " << GetParam().name;
        }
    }
};

TEST_P(Conv2dLevelTest, CpuMatchesHostWithOneAndManyThreads) {
    context_ptr one = make_level_context(1, GetParam().flags);
    context_ptr many = make_level_context(4, GetParam().flags);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(many, nullptr);
    uint32_t seed = 200;
    for (const conv_shape_t &s : shapes) {
        const conv_data_t data = random_conv_data(s, ++seed);
        const std::vector<float> host = run_host_conv(one.get(), s, data);
        const std::vector<float> single = run_conv(one.get(), s, data);
        const std::vector<float> threaded = run_conv(many.get(), s, data);
        ASSERT_EQ(memcmp(single.data(), threaded.data(), single.size() * sizeof(float)), 0)
            << s << " seed " << seed << ": 1 and 4 threads differ";
        std::vector<double> exact, magnitude;
        reference_conv(s, data, &exact, &magnitude);
        for (size_t i = 0; i < host.size(); i++) {
            // Both sum the same k products (the CPU adds the border's zero
            // products too) in different orders, each within
            // k * 2^-24 * sum |products| of the exact sum.
            const double tolerance = 2 * s.terms() * 0x1p-24 * magnitude[i];
            ASSERT_NEAR(single[i], host[i], tolerance)
                << s << " index " << i << " seed " << seed << " exact " << exact[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Conv2dLevelTest, testing::ValuesIn(levels),
                         [](const testing::TestParamInfo<isa_level_t> &info) { return info.param.name; });

// A vector task runs only when its lane count divides the channels: with
// AVX2 present, 3 channels give exactly the scalar task's result and 4 or 12
// exactly the 4-lane task's.
TEST(Conv2dTest, TaskChoiceFollowsChannelMultiples) {
    const int32_t avx2 = ISA_SSE4_1 | ISA_AVX | ISA_AVX2;
    if ((cpu_detect_isa_flags() & avx2) != avx2) GTEST_SKIP() << "this processor lacks avx2";
    context_ptr top = make_level_context(1, avx2);
    context_ptr sse41 = make_level_context(1, ISA_SSE4_1);
    context_ptr baseline = make_level_context(1, 0);
    const conv_shape_t scalar_shape = {1, 3, 3, 6, 6, 3, 3, 1, 1};
    const conv_shape_t quad_shapes[] = {{1, 3, 4, 6, 6, 3, 3, 1, 1}, {1, 3, 12, 6, 6, 3, 3, 1, 1}};
    const conv_data_t scalar_data = random_conv_data(scalar_shape, 300);
    EXPECT_EQ(run_conv(top.get(), scalar_shape, scalar_data), run_conv(baseline.get(), scalar_shape, scalar_data));
    for (const conv_shape_t &s : quad_shapes) {
        const conv_data_t data = random_conv_data(s, 301);
        EXPECT_EQ(run_conv(top.get(), s, data), run_conv(sse41.get(), s, data)) << s;
    }
}

// Records that would read or write past a buffer: status 3 with an argument
// message (the CPU declines them, the host implementation reports them) and
// the output untouched.
TEST(Conv2dTest, RejectedShapesLeaveTheOutputUntouched) {
    struct bad_case_t {
        const char *name;
        conv2d_args_t args;  // buffers filled in below
        size_t weight_count;
    } cases[] = {
        // Literally (2 - 3) / 2 + 1 = 1 output row, whose taps pass the input's end.
        {"kernel taller than the bordered input", {nullptr, nullptr, nullptr, 2, 0, 1, 1, 1, 2, 4, 3, 1}, 3},
        {"kernel wider than the bordered input", {nullptr, nullptr, nullptr, 1, 0, 1, 1, 1, 2, 2, 1, 3}, 3},
        {"stride 0", {nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, 2, 2, 1, 1}, 1},
        {"negative pad", {nullptr, nullptr, nullptr, 1, -1, 1, 1, 1, 2, 2, 1, 1}, 1},
        {"negative channels", {nullptr, nullptr, nullptr, 1, 0, 1, 1, -1, 2, 2, 1, 1}, 1},
        {"output byte count past 32 bits", {nullptr, nullptr, nullptr, 1, 0, 1 << 14, 1 << 14, 1, 2, 2, 1, 1}, 1},
        {"output buffer too small", {nullptr, nullptr, nullptr, 1, 1, 1, 1, 1, 2, 2, 1, 1}, 1},
        {"weights buffer too small", {nullptr, nullptr, nullptr, 1, 0, 1, 1, 1, 2, 2, 2, 1}, 1},
    };
    context_ptr context = make_cpu_context(2);
    ASSERT_NE(context, nullptr);
    error_stack_begin();
    for (bad_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        buffer_list_t buffers(context.get());
        c.args.output = buffers.add(std::vector<float>(4, -7.0f));
        c.args.input = buffers.add(std::vector<float>(8, 1.0f));
        c.args.weights = buffers.add(std::vector<float>(c.weight_count, 1.0f));
        EXPECT_EQ(run_op(context.get(), OP_CONV2D, &c.args), KR_STATUS_INVALID_ARGUMENT);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(read_buffer<float>(context.get(), c.args.output, 4), std::vector<float>(4, -7.0f));
    }
}

// A border so wide that the CPU's bordered copy would pass 2 GiB while the
// output stays small: the CPU declines and the host implementation, which
// makes no copy, computes it.
TEST(Conv2dTest, WideBorderFallsBackToTheHost) {
    context_ptr context = make_cpu_context(2);
    ASSERT_NE(context, nullptr);
    const conv_shape_t s = {1, 1, 1, 1, 1, 1, 1, 20000, 20000};  // 3x3 output, only the centre sees the input
    const conv_data_t data = {{3.0f}, {0.5f}};
    EXPECT_EQ(run_conv(context.get(), s, data), (std::vector<float>{0, 0, 0, 0, 1.5f, 0, 0, 0, 0}));
}

TEST(Conv2dTest, WorkCopyAllocationFailureReturnsOutOfMemory) {
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    const conv_shape_t s = {1, 2, 3, 4, 4, 3, 3, 1, 1};
    const conv_data_t data = random_conv_data(s, 400);
    void *(*saved)(int64_t) = conv2d_work_alloc;
    // Fail the first copy, then the second (the first must then be freed).
    for (int fail_at : {1, 2}) {
        SCOPED_TRACE(fail_at);
        static int calls, fail_call;
        calls = 0;
        fail_call = fail_at;
        conv2d_work_alloc = [](int64_t size) -> void * {
            return ++calls == fail_call ? nullptr : cpu_aligned_alloc(size);
        };
        error_stack_begin();
        const std::vector<float> output = run_conv(context.get(), s, data, KR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_BUFFER_ALLOC});
        for (float v : output) ASSERT_TRUE(isnan(v)) << "output written";
    }
    conv2d_work_alloc = saved;
}

}  // namespace
