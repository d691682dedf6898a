// Failure paths of the CUDA attention launchers that use scratch buffers
// (fused attention, attention over the key-value cache): a failed scratch
// allocation reports 825 then 804 with status 1, a failed launch 828 with
// status 7, and either way every scratch buffer is freed. New queries run
// in chunks of 128; the key-value scratch size is computed in 64 bits. Shapes the host implementation must
// report are declined.
#include <gtest/gtest.h>

#include <vector>

#include "backends/cuda/cuda_device.h"
#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "core/ops/kv.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "support/error_stack_helpers.h"

namespace {

class CudaAttention : public testing::Test {
   protected:
    void SetUp() override {
        fake_cuda_reset();
        ASSERT_EQ(cuda_device_create(0, &device_), KR_STATUS_SUCCESS);
        take_error_codes();
        error_stack_begin();
    }
    void TearDown() override {
        for (buffer_t *buffer : buffers_) cuda_buffer_free(device_, buffer);
        cuda_device_destroy(device_);
        EXPECT_EQ(fake_cuda_live_allocations(), 0);
    }
    buffer_t *zeros(int32_t bytes) {
        buffer_t *buffer = cuda_buffer_alloc(device_, bytes, 0);
        EXPECT_NE(buffer, nullptr);
        const std::vector<uint8_t> contents(static_cast<size_t>(bytes), 0);
        EXPECT_EQ(cuda_buffer_write(device_, buffer, contents.data(), 0, bytes), KR_STATUS_SUCCESS);
        buffers_.push_back(buffer);
        return buffer;
    }
    kv_attention_args_t kv_args() {
        // 3 new queries at position 2, window 8, 2 heads, 1 key-value head, D 4.
        return {zeros(3 * 2 * 4 * 4), zeros(2 * 3 * 4 * 4), zeros(8 * 4), zeros(8 * 4), zeros(8 * 4),
                zeros(8 * 4),         zeros(8 * 4),         zeros(8 * 4), 3,           8,
                2,                    2,                    1,            4};
    }
    attention_args_t fused_args() {
        // 1 batch, 3 queries, 7 keys, 2 heads, 1 key-value head, D 4.
        return {zeros(3 * 2 * 4 * 4), zeros(3 * 2 * 4 * 4), zeros(7 * 4 * 4), zeros(7 * 4 * 4), 1, 3, 7, 2, 1, 4, 0};
    }

    cuda_device_t *device_ = nullptr;
    std::vector<buffer_t *> buffers_;
};

struct failure_case_t {
    const char *what;
    void (*arrange)();
    kr_status_t status;
    std::vector<int64_t> codes;
};

const failure_case_t failure_cases[] = {
    {"scratch allocation", [] { fake_cuda_fail(FAKE_CUDA_MALLOC, 1, CUDA_RT_ERROR_MEMORY_ALLOCATION); },
     KR_STATUS_OUT_OF_MEMORY, {ERROR_CODE_CUDA_ALLOC, ERROR_CODE_BUFFER_ALLOC}},
    {"first stage", [] { fake_cuda_fail(FAKE_CUDA_LAUNCH, 1, CUDA_RT_ERROR_INVALID_CONFIGURATION); },
     KR_STATUS_RUNTIME_ERROR, {ERROR_CODE_CUDA_KERNEL}},
    {"second stage fault", [] { fake_cuda_fault_launch(2, CUDA_RT_ERROR_LAUNCH_FAILURE); }, KR_STATUS_RUNTIME_ERROR,
     {ERROR_CODE_CUDA_KERNEL}},
    {"third stage", [] { fake_cuda_fail(FAKE_CUDA_LAUNCH, 3, CUDA_RT_ERROR_LAUNCH_FAILURE); }, KR_STATUS_RUNTIME_ERROR,
     {ERROR_CODE_CUDA_KERNEL}},
};

// Runs `launcher` once per failure case: status, messages, and only the
// argument buffers left allocated.
void check_failures(cuda_device_t *device, backend_op_fn launcher, const void *args) {
    const int64_t live = fake_cuda_live_allocations();
    for (const failure_case_t &c : failure_cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(launcher(device, nullptr, args), c.status);
        EXPECT_EQ(take_error_codes(), c.codes);
        error_stack_begin();
        EXPECT_EQ(fake_cuda_live_allocations(), live);
    }
}

TEST_F(CudaAttention, KeyValueFailuresFreeTheScratch) {
    const kv_attention_args_t args = kv_args();
    check_failures(device_, cuda_attention_kv_u8, &args);
}

TEST_F(CudaAttention, FusedFailuresFreeTheScratch) {
    const attention_args_t args = fused_args();
    check_failures(device_, cuda_attention_fused, &args);
    const int64_t live = fake_cuda_live_allocations();
    // The third scratch buffer failing frees the first two.
    fake_cuda_fail(FAKE_CUDA_MALLOC, 3, CUDA_RT_ERROR_MEMORY_ALLOCATION);
    EXPECT_EQ(cuda_attention_fused(device_, nullptr, &args), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{ERROR_CODE_CUDA_ALLOC, ERROR_CODE_BUFFER_ALLOC}));
    EXPECT_EQ(fake_cuda_live_allocations(), live);
}

TEST_F(CudaAttention, KeyValueQueriesRunInChunksOf128) {
    // 130 new queries from position 0: chunks of 128 and 2 queries, three
    // stages each, all on the default stream.
    const int32_t n = 130, window = 256;
    kv_attention_args_t args = {zeros(n * 4), zeros(n * 4), zeros(window), zeros(window * 4), zeros(window * 4),
                                zeros(window), zeros(window * 4), zeros(window * 4), n, window, 0, 1, 1, 1};
    const size_t first = fake_cuda_launches().size();
    ASSERT_EQ(cuda_attention_kv_u8(device_, nullptr, &args), KR_STATUS_SUCCESS);
    const std::vector<fake_cuda_launch_t> &launches = fake_cuda_launches();
    const char *const stages[3] = {"attention_kv_u8_scores_kernel", "attention_kv_u8_softmax_kernel",
                                   "attention_kv_u8_values_kernel"};
    ASSERT_EQ(launches.size() - first, 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(launches[first + i].name, stages[i % 3]);
        EXPECT_EQ(launches[first + i].grid.y, i < 3 ? 128u : 2u);
        EXPECT_EQ(launches[first + i].stream, CUDA_DEFAULT_STREAM);
    }
}

TEST_F(CudaAttention, KeyValueScratchIsSizedIn64Bits) {
    // 4096 heads x 131072 visible positions: one query's logits are 2^31
    // bytes, more than a buffer holds (in 32 bits the size would wrap).
    const int32_t heads = 4096, window = 131072;
    kv_attention_args_t args = {zeros(heads * 4), zeros(heads * 4), zeros(window), zeros(window * 4), zeros(window * 4),
                                zeros(window),    zeros(window * 4), zeros(window * 4), 1, window, window - 1,
                                heads,            1,                1};
    const int64_t launches = fake_cuda_calls(FAKE_CUDA_LAUNCH);
    EXPECT_EQ(cuda_attention_kv_u8(device_, nullptr, &args), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_BUFFER_ALLOC});
    EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_LAUNCH), launches);
}

TEST_F(CudaAttention, ShapesForTheHostAreDeclined) {
    kv_attention_args_t kv = kv_args();
    kv.n = 7;  // more new rows than the ring's free slots after position 2
    EXPECT_EQ(cuda_attention_kv_u16(device_, nullptr, &kv), KR_STATUS_INVALID_ARGUMENT);
    attention_args_t fused = fused_args();
    fused.num_heads = 3;  // not a multiple of the 2 key-value heads
    fused.num_kv_heads = 2;
    EXPECT_EQ(cuda_attention_fused(device_, nullptr, &fused), KR_STATUS_INVALID_ARGUMENT);
    attention_scores_u8_args_t scores = {zeros(64), zeros(64), zeros(64), zeros(64), 1, 1, 5, 4, 1, 1, 4};
    EXPECT_EQ(cuda_attention_scores_u8(device_, nullptr, &scores), KR_STATUS_INVALID_ARGUMENT);  // capacity < keys
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{}) << "the host implementation reports them";
}

}  // namespace
