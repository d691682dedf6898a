// The launchers of the elementwise, layout, rotary, quantising and image
// ops against the fake runtime: the failure codes of their copies and fills,
// the calls and launch geometry they queue, and their declines (status 3,
// nothing queued, nothing pushed) for records the host implementation must
// judge, among them the byte offsets that are not whole floats of every
// launcher that takes offsets (the table shared with the other backends).
// Their results are checked by the op-check table (op_check_*.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "backends/cuda/cuda_device.h"
#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/kv.h"
#include "core/ops/matmul.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/softmax.h"
#include "core/ops/topk.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "gpu/offset_alignment.h"
#include "support/error_stack_helpers.h"

namespace {

// Hands back the error codes pushed since the last error_stack_begin and opens a fresh stack, so
// each check sees only the codes of the calls made after the previous one.
std::vector<int64_t> codes() {
    std::vector<int64_t> list = take_error_codes();
    error_stack_begin();
    return list;
}

// Every test starts on a reset fake runtime with a new device. TearDown frees the buffers made
// through buffer() before it destroys the device, then requires that the fake runtime has no
// allocation left alive, which also catches memory a launcher allocated and did not release.
class CudaLaunchers : public testing::Test {
   protected:
    void SetUp() override {
        fake_cuda_reset();
        // Discards whatever an earlier test left on the error stack.
        codes();
        ASSERT_EQ(cuda_device_create(0, &device_), KR_STATUS_SUCCESS);
    }
    void TearDown() override {
        // In the offset test buffers_ is empty and device_ has been set to null, so only
        // cuda_device_destroy runs, and it receives null.
        for (buffer_t *buffer : buffers_) cuda_buffer_free(device_, buffer);
        cuda_device_destroy(device_);
        EXPECT_EQ(fake_cuda_live_allocations(), 0);
    }
    // Records each buffer so that TearDown frees it, so a test never frees its own buffers.
    buffer_t *buffer(int32_t bytes) {
        buffer_t *made = cuda_buffer_alloc(device_, bytes, 0);
        EXPECT_NE(made, nullptr);
        buffers_.push_back(made);
        return made;
    }
    cuda_device_t *device_ = nullptr;
    std::vector<buffer_t *> buffers_;
};

TEST_F(CudaLaunchers, CopyAndFillFailuresReportTheirCodes) {
    buffer_t *a = buffer(4096), *b = buffer(4096);
    const unary_args_t copy = {a, b, 64, 0, 0};
    const fill_args_t zero = {a, 64, 0};
    // Pads both rows and columns: a 2-D copy, a 2-D fill and a fill per block.
    const pad_copy_args_t pad = {a, b, 2, 4, 5, 3, 2, 3};
    const strided_copy_args_t crop = {a, b, 2, 3, 4, 5, 6, 2};
    // Each case arms one failure on the nth call of one kind made after arming, and names the
    // single code the launcher must push for it.
    struct failure_case_t {
        const char *what;
        kr_status_t (*launcher)(void *, void *, const void *);
        const void *args;
        fake_cuda_call_t call;
        int32_t nth;
        int64_t code;
    };
    // The pad record has two blocks, so it queues two copies and four fills: nth 2 is its second
    // copy and nth 4 is its last fill.
    const failure_case_t cases[] = {
        {"copy", cuda_copy, &copy, FAKE_CUDA_MEMCPY_ASYNC, 1, 826},
        {"zero", cuda_zero, &zero, FAKE_CUDA_MEMSET_ASYNC, 1, 828},
        {"pad copy, the copy", cuda_pad_copy, &pad, FAKE_CUDA_MEMCPY_ASYNC, 2, 826},
        {"pad copy, the column fill", cuda_pad_copy, &pad, FAKE_CUDA_MEMSET_ASYNC, 1, 828},
        {"pad copy, the row fill", cuda_pad_copy, &pad, FAKE_CUDA_MEMSET_ASYNC, 4, 828},
        {"strided copy", cuda_strided_copy, &crop, FAKE_CUDA_MEMCPY_ASYNC, 2, 826},
    };
    for (const failure_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        fake_cuda_fail(c.call, c.nth, CUDA_RT_ERROR_LAUNCH_FAILURE);
        // The exact vector check also proves that the launcher pushes nothing besides its one
        // code.
        EXPECT_EQ(c.launcher(device_, nullptr, c.args), KR_STATUS_RUNTIME_ERROR);
        // Reading the codes also clears the stack, so the retry below starts with an empty one.
        EXPECT_EQ(codes(), std::vector<int64_t>{c.code});
        // The next call has nothing armed and succeeds.
        EXPECT_EQ(c.launcher(device_, nullptr, c.args), KR_STATUS_SUCCESS);
        EXPECT_EQ(codes(), std::vector<int64_t>{});
    }
}

TEST_F(CudaLaunchers, PadCopyQueuesNoEmptyFills) {
    buffer_t *a = buffer(4096), *b = buffer(4096);
    // copies and fills are the calls the launcher must add; the fake's counters run on across
    // cases, so the loop compares differences.
    struct pad_case_t {
        const char *what;
        pad_copy_args_t args;
        int64_t copies, fills;
    };
    // Each block gets one copy of its input, plus one fill for the missing columns and one for the
    // missing rows, but only when something is missing. In "columns only", three blocks with
    // matching rows and fewer columns give 3 copies and 3 fills. In "no input", each block is one
    // fill and nothing is copied.
    const pad_case_t cases[] = {
        {"equal extents", {a, b, 3, 4, 5, 4, 5, 2}, 3, 0},
        {"columns only", {a, b, 3, 4, 5, 4, 2, 2}, 3, 3},
        {"rows only", {a, b, 3, 4, 5, 1, 5, 2}, 3, 3},
        {"rows and columns", {a, b, 3, 4, 5, 1, 2, 2}, 3, 6},
        {"no input", {a, b, 3, 4, 5, 0, 0, 2}, 0, 3},
    };
    for (const pad_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t copies = fake_cuda_calls(FAKE_CUDA_MEMCPY_ASYNC), fills = fake_cuda_calls(FAKE_CUDA_MEMSET_ASYNC);
        EXPECT_EQ(cuda_pad_copy(device_, nullptr, &c.args), KR_STATUS_SUCCESS);
        EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_MEMCPY_ASYNC) - copies, c.copies);
        EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_MEMSET_ASYNC) - fills, c.fills);
    }
}

TEST_F(CudaLaunchers, LaunchGeometry) {
    // Sets the fake's grid limit to 4. The cases show which launchers cap their grids by it
    // (rotary, append, row broadcast) and which do not (softmax keeps 9 blocks for 9 rows).
    fake_cuda_set_grid_clamp(4);
    buffer_t *a = buffer(1 << 16), *b = buffer(1 << 16), *c = buffer(1 << 16), *d = buffer(1 << 16);
    const rope_args_t rope = {a, b, 3, 10, 6, 8, 8, 0, 1};
    const softmax_args_t softmax = {a, b, 9, 100, 0, 0};
    const kv_append_args_t append = {a, b, c, d, 2, 5, 100, 0, 8};
    const row_broadcast_args_t rows = {a, b, c, 20, 50, 0, 0, 0};
    // 9 products round up to one whole warp of 32 threads. The 5 x 5 image and 3 x 3 kernel give
    // the 3 x 3 output on the grid's y and z.
    const conv2d_args_t small_kernel = {a, b, c, 1, 0, 1, 2, 1, 5, 5, 3, 3};  // 9 products
    // 5 x 8 x 8 = 320 products are more than 256, so the block stops at 256. The 8 x 8 kernel on
    // an 8 x 8 image leaves a 1 x 1 output.
    const conv2d_args_t wide_kernel = {a, b, c, 1, 0, 1, 2, 5, 8, 8, 8, 8};   // 320 products
    // 600 rows at one thread each need ceil(600 / 256) = 3 blocks of 256.
    const topk_args_t topk = {a, b, c, 600, 2, 8};
    struct geometry_case_t {
        const char *what;
        kr_status_t (*launcher)(void *, void *, const void *);
        const void *args;
        cuda_dim3_t grid, block;
    };
    // Rotary: 10 and 6 are cut to the limit 4, and 3 stays. Row broadcast: 20 rows over 8 give 3,
    // and 50 columns over 8 give 7, which is cut to 4.
    const geometry_case_t cases[] = {
        {"rotary: every axis clamped", cuda_rope_apply, &rope, {3, 4, 4}, {256, 1, 1}},
        {"softmax: a block of 512 per row", cuda_softmax, &softmax, {9, 1, 1}, {512, 1, 1}},
        {"append: one block per multiprocessor, a warp per row", cuda_kv_append_u8, &append, {4, 1, 1}, {32, 8, 1}},
        {"row broadcast: 8 x 8, columns clamped", cuda_add_row, &rows, {3, 4, 1}, {8, 8, 1}},
        {"convolution: products in whole warps", cuda_conv2d, &small_kernel, {2, 3, 3}, {32, 1, 1}},
        {"convolution: at most 256 threads", cuda_conv2d, &wide_kernel, {2, 1, 1}, {256, 1, 1}},
        {"top-k: a thread per row", cuda_topk, &topk, {3, 1, 1}, {256, 1, 1}},
    };
    for (const geometry_case_t &g : cases) {
        SCOPED_TRACE(g.what);
        ASSERT_EQ(g.launcher(device_, nullptr, g.args), KR_STATUS_SUCCESS);
        // The launcher's kernel is the last launch it queues, so back() is the one this case
        // produced.
        const fake_cuda_launch_t &launch = fake_cuda_launches().back();
        EXPECT_EQ(launch.grid.x, g.grid.x);
        EXPECT_EQ(launch.grid.y, g.grid.y);
        EXPECT_EQ(launch.grid.z, g.grid.z);
        EXPECT_EQ(launch.block.x, g.block.x);
        EXPECT_EQ(launch.block.y, g.block.y);
        EXPECT_EQ(launch.block.z, g.block.z);
        // A null stream argument must become the runtime's default stream.
        EXPECT_EQ(launch.stream, CUDA_DEFAULT_STREAM);
    }
}

TEST_F(CudaLaunchers, DeclineRecordsTheHostMustJudge) {
    // Each buffer is 256 bytes, so records reaching past that are outside their buffers. For
    // example, kernel_too_big puts a 3 x 3 kernel on a 2 x 2 image, and k_above_row asks for 5 of
    // 4 experts.
    buffer_t *a = buffer(256), *b = buffer(256), *c = buffer(256), *d = buffer(256);
    const row_broadcast_args_t rows_outside = {a, b, c, 8, 9, 0, 0, 0};       // 288 bytes of 256
    const scalar_args_t negative_offset = {a, b, 1.0f, 4, -4, 0};
    const rms_norm_args_t weight_outside = {a, b, c, 1e-5f, 1, 16, 0, 0, 200};
    const rope_args_t odd_head = {a, b, 1, 1, 1, 7, 6, 0, 0};
    const rope_2d_args_t no_merge = {a, b, 2, 1, 4, 10000.0f, 0, 1, 1};
    const kv_append_args_t no_window = {a, b, c, d, 1, 1, 4, 0, 0};
    const quantize_rows_args_t shared_rows = {a, b, c, 1, 0, 2, 2, 4, 0};
    const topk_args_t k_above_row = {a, b, c, 2, 5, 4};
    const resize_args_t empty_input = {a, b, 2, 2, 0, 3, 1};
    const conv2d_args_t kernel_too_big = {a, b, c, 1, 0, 1, 1, 1, 2, 2, 3, 3};
    const pad_copy_args_t crop = {a, b, 1, 2, 2, 3, 2, 1};
    const strided_copy_args_t short_stride = {a, b, 1, 2, 3, 2, 2, 1};
    // A 16-byte copy from offset 0 to offset 4 of the same buffer, so the two ranges share 12
    // bytes.
    const unary_args_t overlapping_copy = {a, a, 16, 4, 0};
    struct decline_case_t {
        const char *what;
        kr_status_t (*launcher)(void *, void *, const void *);
        const void *args;
    };
    const decline_case_t cases[] = {
        {"rows outside y", cuda_add_row, &rows_outside},
        {"negative offset", cuda_add_scalar, &negative_offset},
        {"weight outside", cuda_rms_norm, &weight_outside},
        {"odd head dimension", cuda_rope_apply, &odd_head},
        {"merge size 0", cuda_rope_2d, &no_merge},
        {"window 0", cuda_kv_append_u8, &no_window},
        {"two rows to one output row", cuda_quantize_rows_u8, &shared_rows},
        {"k above the row", cuda_topk_softmax, &k_above_row},
        {"empty input image", cuda_resize_bilinear, &empty_input},
        {"kernel larger than the image", cuda_conv2d, &kernel_too_big},
        {"crop", cuda_pad_copy, &crop},
        {"stride below width", cuda_strided_copy, &short_stride},
        {"overlapping copy", cuda_copy, &overlapping_copy},
    };
    // A decline is silent: it returns the invalid-argument status, and it queues no launch, copy
    // or fill and pushes no error code. This leaves the caller free to run the host implementation
    // instead.
    for (const decline_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t launches = fake_cuda_launches().size();
        const int64_t copies = fake_cuda_calls(FAKE_CUDA_MEMCPY_ASYNC), fills = fake_cuda_calls(FAKE_CUDA_MEMSET_ASYNC);
        EXPECT_EQ(c.launcher(device_, nullptr, c.args), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(fake_cuda_launches().size(), launches);
        EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_MEMCPY_ASYNC), copies);
        EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_MEMSET_ASYNC), fills);
        EXPECT_EQ(codes(), std::vector<int64_t>{});
    }
}

// Every launcher that takes byte offsets into float or int32 buffers
// declines each such offset that is not a whole word, field by field, before
// it allocates or queues anything (the shared table of offset_alignment.h).
// Copies, fills and axis swaps move bytes here: any offset runs.
TEST_F(CudaLaunchers, OffsetsThatAreNotWholeWordsDecline) {
    device_context_t *context = nullptr;
    ASSERT_EQ(device_context_create(BACKEND_CUDA, device_, &context), KR_STATUS_SUCCESS);
    // The counter adds up launches, copies, fills and device allocations, so a launcher that
    // allocates or queues anything before declining changes it. The alignment table compares it
    // before and after each record.
    const offset_alignment_backend_t backend = {context, {}, [](device_context_t *) {
        return static_cast<int64_t>(fake_cuda_launches().size()) + fake_cuda_calls(FAKE_CUDA_MEMCPY_ASYNC) +
               fake_cuda_calls(FAKE_CUDA_MEMSET_ASYNC) + fake_cuda_calls(FAKE_CUDA_MALLOC);
    }};
    expect_offsets_not_whole_words_decline(backend);
    // The context owns the fixture's device from here on.
    device_context_destroy(context);
    // Without this, TearDown would destroy the device the context has already destroyed.
    device_ = nullptr;
}

}  // namespace
