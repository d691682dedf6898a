// The Metal device, buffers, encoding and their failure paths on the test
// runtime, and the runtime's own rules (argument types of message sends,
// Metal's usage rules).
#include <string.h>

#include <vector>

#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/topk.h"
#include "qmatmul/qmatmul_format.h"
#include "support/error_stack_helpers.h"
#include "tests/metal/metal_test_support.h"

namespace {

class MetalDeviceTest : public MetalTest {};

TEST_F(MetalDeviceTest, OnlyIndexZeroExists) {
    metal_device_t *device = nullptr;
    error_stack_begin();
    EXPECT_EQ(metal_device_create(1, &device), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(device, nullptr);
    const std::vector<std::string> lines = take_error_stack();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Argument `device_index` is invalid."), std::string::npos) << lines[0];
    device_context_t *context = nullptr;
    EXPECT_EQ(select_device("gpu:1", &context), KR_STATUS_INVALID_ARGUMENT);
}

// Each creation failure: its codes, its status, and nothing left alive.
TEST_F(MetalDeviceTest, CreationFailuresLeaveNothing) {
    struct failure_t {
        const char *name;
        void (*inject)();
        std::vector<int64_t> codes;
    };
    const failure_t failures[] = {
        {"device", [] { metal_test_config.no_device = true; }, {ERROR_CODE_METAL_DEVICE}},
        {"queue", [] { metal_test_config.no_queue = true; }, {ERROR_CODE_METAL_QUEUE}},
        {"library", [] { metal_test_config.no_library = true; }, {ERROR_CODE_METAL_LIBRARY, ERROR_CODE_DEVICE_FAILED}},
    };
    for (const failure_t &f : failures) {
        metal_test_reset();
        f.inject();
        error_stack_begin();
        metal_device_t *device = nullptr;
        EXPECT_EQ(metal_device_create(0, &device), KR_STATUS_RUNTIME_ERROR) << f.name;
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(take_error_codes(), f.codes) << f.name;
        EXPECT_EQ(objc_test_live_objects(), 0) << f.name << ": " << objc_test_live_summary();
    }
}

// A pipeline that cannot be made (missing function, refused state) fails the
// op's state hook with 833 and 800, and the context with 801 "init"; every
// state made before is destroyed.
TEST_F(MetalDeviceTest, FailingPipelineFailsTheContext) {
    for (int kind = 0; kind < 2; kind++) {
        metal_test_reset();
        if (kind == 0) metal_test_config.missing_function = "rms_norm_kernel";
        else metal_test_config.failing_pipeline = "attention_kv_softmax_kernel";
        error_stack_begin();
        device_context_t *context = nullptr;
        EXPECT_EQ(select_device("gpu", &context), KR_STATUS_RUNTIME_ERROR);
        EXPECT_EQ(context, nullptr);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_GE(codes.size(), 3u);
        EXPECT_EQ(codes[0], ERROR_CODE_METAL_PIPELINE);
        EXPECT_EQ(codes[1], ERROR_CODE_DEVICE_FAILED);
        EXPECT_EQ(codes[2], ERROR_CODE_OPERATOR_FAILED);
        EXPECT_EQ(objc_test_live_objects(), 0) << objc_test_live_summary();
    }
}

// Host record allocations failing at the k-th call: the device record, a
// device-list entry, a pipeline record or name, an op state. Each fails with
// 200 and status 1 and leaves nothing alive.
int32_t allocations_left = -1;
void *failing_alloc(size_t count, size_t size) {
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) allocations_left--;
    return calloc(count, size);
}

TEST_F(MetalDeviceTest, HostAllocationFailures) {
    metal_record_alloc = failing_alloc;
    // The device record.
    allocations_left = 0;
    error_stack_begin();
    metal_device_t *device = nullptr;
    EXPECT_EQ(metal_device_create(0, &device), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_OUT_OF_MEMORY});
    // The second name of a device list of two.
    metal_test_config.device_count = 2;
    allocations_left = 2;
    char **names = nullptr;
    int32_t count = 0;
    error_stack_begin();
    EXPECT_EQ(metal_list_devices(&names, &count), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_OUT_OF_MEMORY});
    // A context whose allocation after the first k fails: the first op
    // state, its pipeline record, its name, the next op state, a later one.
    for (int32_t k : {1, 3, 4, 5, 9}) {
        allocations_left = k;
        error_stack_begin();
        device_context_t *context = nullptr;
        EXPECT_EQ(select_device("gpu", &context), KR_STATUS_OUT_OF_MEMORY) << k;
        EXPECT_EQ(context, nullptr);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], ERROR_CODE_OUT_OF_MEMORY) << k;
        EXPECT_EQ(objc_test_live_objects(), 0) << k << ": " << objc_test_live_summary();
    }
    allocations_left = -1;
    metal_record_alloc = calloc;
}

TEST_F(MetalDeviceTest, ListsEveryDevice) {
    for (int32_t count : {0, 2}) {
        metal_test_config.device_count = count;
        char **names = nullptr;
        int32_t total = -1;
        ASSERT_EQ(metal_list_devices(&names, &total), KR_STATUS_SUCCESS);
        ASSERT_EQ(total, count);
        ASSERT_NE(names, nullptr);
        if (count == 2) {
            EXPECT_STREQ(names[0], "gpu:0 - Test GPU 0");
            EXPECT_STREQ(names[1], "gpu:1 - Test GPU 1");
        }
        metal_free_device_list(names, total);
        EXPECT_EQ(objc_test_live_objects(), 0);
    }
}

// Buffers: a zero-length buffer holds 4 bytes and reports 0; a failed
// allocation returns null; writes, reads and maps see the same shared bytes;
// unmap does nothing.
TEST_F(MetalDeviceTest, Buffers) {
    metal_device_t *device = nullptr;
    ASSERT_EQ(metal_device_create(0, &device), KR_STATUS_SUCCESS);
    buffer_t *empty = metal_buffer_alloc(device, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(metal_buffer_size(device, empty), 0);
    buffer_t *b = metal_buffer_alloc(device, 12, BUFFER_FLAG_WORK);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(metal_buffer_size(device, b), 12);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(metal_buffer_write(device, b, bytes, 7, 5), KR_STATUS_SUCCESS);
    uint8_t *view = static_cast<uint8_t *>(metal_buffer_map(device, b, false));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[9], 3);
    view[0] = 42;
    metal_buffer_unmap(device, b, false);
    uint8_t back[2] = {};
    EXPECT_EQ(metal_buffer_read(device, b, back, 0, 1), KR_STATUS_SUCCESS);
    EXPECT_EQ(back[0], 42);
    metal_test_config.buffers_until_failure = 0;
    EXPECT_EQ(metal_buffer_alloc(device, 16, 0), nullptr);
    metal_buffer_free(device, nullptr);
    metal_buffer_free(device, b);
    metal_buffer_free(device, empty);
    metal_device_destroy(device);
    metal_device_destroy(nullptr);
}

// Three ops then a read: the read commits the partly filled command buffer
// and waits; the count of encoders is not reset, so the fourth encoder after
// that commits by itself. A read with nothing pending waits for nothing.
TEST_F(MetalDeviceTest, EncodersCommitInFours) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    buffer_t *b = alloc_buffer(BACKEND_METAL, context->backend, 64);
    const std::vector<float> ones(16, 1.0f);
    ASSERT_EQ(memory_ops.buffer_write[BACKEND_METAL](context->backend, b, ones.data(), 0, 64), KR_STATUS_SUCCESS);
    float value = 0;
    EXPECT_EQ(memory_ops.buffer_read[BACKEND_METAL](context->backend, b, &value, 0, 4), KR_STATUS_SUCCESS);
    EXPECT_EQ(metal_test_counters.commits, 0);
    EXPECT_EQ(metal_test_counters.waits, 0);

    const elementwise_args_t add = {b, b, b, 16, 0, 0, 0};
    for (int i = 0; i < 3; i++) ASSERT_EQ(run_op(context, OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(metal_test_counters.commits, 0);
    EXPECT_EQ(memory_ops.buffer_read[BACKEND_METAL](context->backend, b, &value, 0, 4), KR_STATUS_SUCCESS);
    EXPECT_EQ(value, 8.0f);
    EXPECT_EQ(metal_test_counters.commits, 1);
    EXPECT_EQ(metal_test_counters.waits, 1);
    ASSERT_EQ(run_op(context, OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(metal_test_counters.commits, 2);
    EXPECT_EQ(memory_ops.buffer_read[BACKEND_METAL](context->backend, b, &value, 0, 4), KR_STATUS_SUCCESS);
    EXPECT_EQ(value, 16.0f);
    EXPECT_EQ(metal_test_counters.waits, 2);
    free_buffer(BACKEND_METAL, context->backend, b);
    device_context_destroy(context);
}

// Encoding failures: a dispatch without an encoder (835), a threadgroup above
// the pipeline's limit (836, the encoder ended so the next work is valid),
// and a command buffer whose execution fails (834 at the next read).
TEST_F(MetalDeviceTest, EncodingFailures) {
    metal_test_config.max_threads = 64;
    metal_device_t *device = nullptr;
    ASSERT_EQ(metal_device_create(0, &device), KR_STATUS_SUCCESS);
    metal_pipeline_t *pipeline = nullptr;
    ASSERT_EQ(metal_pipeline_create(device, "add_kernel", &pipeline), KR_STATUS_SUCCESS);
    error_stack_begin();
    EXPECT_EQ(metal_dispatch_threads(device, pipeline, 4, 1, 1), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(metal_blit_end(device), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{ERROR_CODE_METAL_ENCODER, ERROR_CODE_METAL_ENCODER}));
    error_stack_begin();

    buffer_t *b = metal_buffer_alloc(device, 64, 0);
    metal_compute_begin(device, pipeline);
    EXPECT_EQ(metal_dispatch_threadgroups(device, pipeline, 65, 1, 1, 1, 1, 1), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_METAL_THREADGROUP});
    error_stack_begin();
    EXPECT_EQ(device->compute_encoder, nullptr);
    // A blit after the failure opens a fresh encoder on the same command buffer.
    metal_blit_begin(device);
    EXPECT_EQ(metal_blit_end(device), KR_STATUS_SUCCESS);

    metal_test_config.failing_execution = 0;
    float value = 0;
    EXPECT_EQ(metal_buffer_read(device, b, &value, 0, 4), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{ERROR_CODE_METAL_EXECUTION, ERROR_CODE_TRACE}));
    error_stack_begin();
    metal_test_config.failing_execution = 1;
    metal_blit_begin(device);
    EXPECT_EQ(metal_blit_end(device), KR_STATUS_SUCCESS);
    EXPECT_EQ(metal_buffer_map(device, b, true), nullptr);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_METAL_EXECUTION});
    metal_buffer_free(device, b);
    metal_pipeline_destroy(device, pipeline);
    metal_pipeline_destroy(device, nullptr);
    // Work encoded and never committed is dropped with the device.
    metal_blit_begin(device);
    metal_device_destroy(device);
}

// An execution error in a command buffer committed before the last one is
// reported too.
TEST_F(MetalDeviceTest, EarlierExecutionErrorsAreReported) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    buffer_t *b = alloc_buffer(BACKEND_METAL, context->backend, 64);
    const elementwise_args_t add = {b, b, b, 16, 0, 0, 0};
    metal_test_config.failing_execution = 0;
    for (int i = 0; i < 8; i++) ASSERT_EQ(run_op(context, OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(metal_test_counters.commits, 2);
    error_stack_begin();
    float value = 0;
    EXPECT_EQ(memory_ops.buffer_read[BACKEND_METAL](context->backend, b, &value, 0, 4), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{ERROR_CODE_METAL_EXECUTION, ERROR_CODE_TRACE}));
    EXPECT_EQ(metal_test_counters.executed, 2);
    free_buffer(BACKEND_METAL, context->backend, b);
    device_context_destroy(context);
}

// A failed scratch allocation (attention's score buffer, top-k's sort space,
// the product's gathered input and, for several rows, its accumulator)
// returns 1 after 804 "Failed to allocate, out of memory." alone, before
// anything is encoded: no command buffer, no open encoder.
TEST_F(MetalDeviceTest, ScratchFailuresReport804) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    const metal_device_t *device = static_cast<metal_device_t *>(context->backend);
    buffer_t *b = alloc_buffer(BACKEND_METAL, context->backend, 4096);
    const kv_attention_args_t attention = {b, b, b, b, b, b, b, b, 1, 8, 0, 1, 1, 4};
    const topk_args_t topk = {b, b, b, 5, 2, 8};
    const qmatmul_args_t one_row = {b, b, b, b, b, 1, 1, {0, 0, 0, 1, 0, 0, 0, 0}, 0, 0};
    const qmatmul_args_t two_rows = {b, b, b, b, b, 2, 1, {0, 0, 0, 1, 0, 0, 0, 0}, 0, 0};
    const struct {
        const char *what;
        uint32_t op;
        const void *args;
        int32_t buffers_before_failure;
    } cases[] = {
        {"attention over the 8-bit cache", OP_ATTENTION_KV_U8, &attention, 0},
        {"attention over the 16-bit cache", OP_ATTENTION_KV_U16, &attention, 0},
        {"top-k", OP_TOPK, &topk, 0},
        {"top-k with softmax", OP_TOPK_SOFTMAX, &topk, 0},
        {"product, one row", OP_QMATMUL, &one_row, 0},
        {"product, two rows: the gathered input", OP_QMATMUL, &two_rows, 0},
        {"product, two rows: the accumulator", OP_QMATMUL, &two_rows, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        error_stack_begin();
        metal_test_config.buffers_until_failure = c.buffers_before_failure;
        EXPECT_EQ(run_op(context, c.op, c.args), KR_STATUS_OUT_OF_MEMORY);
        metal_test_config.buffers_until_failure = -1;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_BUFFER_ALLOC});
        EXPECT_EQ(device->command_buffer, nullptr);
        EXPECT_EQ(device->compute_encoder, nullptr);
    }
    free_buffer(BACKEND_METAL, context->backend, b);
    device_context_destroy(context);
}

// ---- The runtime's rules ----

using MetalRuntimeDeathTest = MetalDeviceTest;

TEST_F(MetalRuntimeDeathTest, ArgumentTypesMustMatchTheSignature) {
    EXPECT_DEATH(
        {
            metal_device_t *device = nullptr;
            metal_device_create(0, &device);
            // An int32 length where the method takes NSUInteger.
            msg<id>(device->device, sel("newBufferWithLength:options:"), 16, (NSUInteger)0);
        },
        "newBufferWithLength:options:. called as \\(@ i Q \\) but its signature is \\(@ Q Q \\)");
}

// A framework object handed out autoreleased on a thread with no pool leaks
// on a Mac: every entry point of the backend keeps a pool.
TEST_F(MetalRuntimeDeathTest, AutoreleaseNeedsAPool) {
    EXPECT_DEATH(msg<id>(objc_getClass("NSString"), sel("stringWithUTF8String:"), "name"),
                 "NSString autoreleased with no pool in place");
}

TEST_F(MetalRuntimeDeathTest, UsageRulesStopTheProgram) {
    // Each body breaks one rule after making a device with an open compute encoder.
    struct rule_t {
        const char *message;
        void (*body)(metal_device_t *, metal_pipeline_t *, buffer_t *);
    };
    const rule_t rules[] = {
        {"commit with an open encoder", [](metal_device_t *d, metal_pipeline_t *, buffer_t *) {
             msg<void>(d->command_buffer, sel("commit"));
         }},
        {"while another encoder", [](metal_device_t *d, metal_pipeline_t *, buffer_t *) {
             msg<id>(d->command_buffer, sel("blitCommandEncoder"));
         }},
        {"freed without endEncoding", [](metal_device_t *d, metal_pipeline_t *, buffer_t *) {
             msg<void>(d->compute_encoder, sel("release"));
         }},
        {"zero-size grid", [](metal_device_t *d, metal_pipeline_t *p, buffer_t *) {
             metal_dispatch_threads(d, p, 0, 1, 1);
         }},
        {"threads per threadgroup", [](metal_device_t *d, metal_pipeline_t *, buffer_t *) {
             const MTLSize groups = {1, 1, 1}, threads = {2048, 1, 1};
             msg<void>(d->compute_encoder, sel("dispatchThreadgroups:threadsPerThreadgroup:"), groups, threads);
         }},
        {"bytes of threadgroup memory", [](metal_device_t *d, metal_pipeline_t *p, buffer_t *) {
             metal_set_threadgroup_memory(d, 65536, 0);
             metal_dispatch_threads(d, p, 4, 1, 1);
         }},
        {"index 3 is bound at byte offset 2, not a multiple of 4", [](metal_device_t *d, metal_pipeline_t *p,
                                                                      buffer_t *b) {
             const int32_t n = 4;  // floats of add_kernel's rhs from byte 2
             metal_set_bytes(d, &n, 4, 0);
             for (int32_t i = 1; i < 3; i++) metal_set_buffer(d, b, 0, i);
             metal_set_buffer(d, b, 2, 3);
             metal_dispatch_threads(d, p, n, 1, 1);
         }},
        {"kernel access", [](metal_device_t *d, metal_pipeline_t *p, buffer_t *b) {
             const int32_t n = 32;  // 128 bytes over a 64-byte buffer
             metal_set_bytes(d, &n, 4, 0);
             for (int32_t i = 1; i < 4; i++) metal_set_buffer(d, b, 0, i);
             metal_dispatch_threads(d, p, n, 1, 1);
             metal_finish(d);
         }},
        {"contents touched", [](metal_device_t *d, metal_pipeline_t *p, buffer_t *b) {
             const int32_t n = 4;
             metal_set_bytes(d, &n, 4, 0);
             for (int32_t i = 1; i < 4; i++) metal_set_buffer(d, b, 0, i);
             metal_dispatch_threads(d, p, n, 1, 1);
             msg<void>(d->command_buffer, sel("commit"));
             msg<void *>(metal_buffer_handle(b), sel("contents"));
         }},
        {"not a multiple of 4", [](metal_device_t *d, metal_pipeline_t *, buffer_t *b) {
             msg<void>(d->compute_encoder, sel("endEncoding"));
             objc_release_object(d->compute_encoder);
             d->compute_encoder = nullptr;
             metal_blit_begin(d);
             const NSRange range = {2, 4};
             msg<void>(metal_blit_encoder(d), sel("fillBuffer:range:value:"), metal_buffer_handle(b), range, (uint8_t)0);
         }},
    };
    for (const rule_t &rule : rules) {
        EXPECT_DEATH(
            {
                metal_device_t *device = nullptr;
                metal_device_create(0, &device);
                metal_pipeline_t *pipeline = nullptr;
                metal_pipeline_create(device, "add_kernel", &pipeline);
                buffer_t *b = metal_buffer_alloc(device, 64, 0);
                metal_compute_begin(device, pipeline);
                rule.body(device, pipeline, b);
            },
            rule.message);
    }
}

}  // namespace

namespace {

// Every op but the host compositions has a Metal implementation; the ops
// made of blits alone have no pipeline state.
TEST_F(MetalDeviceTest, EveryOpIsImplemented) {
    int32_t implemented = 0, with_state = 0;
    for (uint32_t op = 0; op < OP_COUNT; op++) {
        if (backend_op_table[op] == nullptr || op == OP_ATTENTION_REL_POS) continue;
        EXPECT_NE((*backend_op_table[op])[BACKEND_METAL], nullptr) << op;
        implemented += (*backend_op_table[op])[BACKEND_METAL] != nullptr;
        with_state += (*op_state_create_table[op])[BACKEND_METAL] != nullptr;
    }
    EXPECT_EQ(implemented, 46);
    EXPECT_EQ(with_state, 42);  // all but copy, zero, pad copy and strided copy
}

}  // namespace
