// Host implementations of the image and top-k ops when a buffer cannot be
// mapped: status 1 with code 803, every mapping made so far ended, nothing
// written.
#include <gtest/gtest.h>

#include <functional>

#include "core/error_stack.h"
#include "core/ops/image.h"
#include "core/ops/topk.h"
#include "tests/core/ops/op_test_buffers.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"

namespace {

// Counts maps and unmaps of the fake backend and fails map number `fail_at`.
struct map_counter_t {
    buffer_map_fn map;
    buffer_unmap_fn unmap;
    int fail_at, maps, unmaps;
};
// The hook functions take no user pointer, so the saved functions and the counts live in this one
// file-level object that both hooks read.
map_counter_t counter;

// The count includes the failing attempt, so it is 1-based: with fail_at 2, the first map goes
// through to the real backend and the second returns null.
void *failing_map(void *backend, buffer_t *buffer, bool read) {
    if (++counter.maps == counter.fail_at) return nullptr;
    return counter.map(backend, buffer, read);
}

// Every unmap is counted and then forwarded to the saved backend function, so the test can compare
// unmaps with successful maps.
void counting_unmap(void *backend, buffer_t *buffer, bool dirty) {
    counter.unmaps++;
    counter.unmap(backend, buffer, dirty);
}

TEST(OpMappingTest, FailedMapEndsEarlierMappingsAndWritesNothing) {
    fake_backend_t fake;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    {
        buffer_list_t buffers(context);
        // The two output buffers start at -7 so that any write by an op, even a partial one, shows
        // up in the reads after each run.
        buffer_t *output = buffers.add(std::vector<float>(16, -7.0f));
        buffer_t *indices = buffers.add(std::vector<float>(16, -7.0f));
        buffer_t *input = buffers.add(std::vector<float>(16, 1.0f));
        buffer_t *weights = buffers.add(std::vector<float>(16, 1.0f));
        const resize_args_t resize = {output, input, 2, 2, 2, 2, 1};
        const resize_linear_args_t linear = {output, input, 4, 2, 2};
        const conv2d_args_t conv = {output, input, weights, 1, 0, 1, 1, 1, 2, 2, 1, 1};
        const topk_args_t topk = {indices, output, input, 2, 1, 2};
        // `buffers` is how many buffers the case's op maps, so the inner loop fails each of those
        // maps in turn.
        struct op_case_t {
            uint32_t op;
            const void *args;
            int buffers;
        } cases[] = {
            {OP_RESIZE_BICUBIC, &resize, 2}, {OP_RESIZE_BILINEAR, &resize, 2}, {OP_RESIZE_LINEAR, &linear, 2},
            {OP_CONV2D, &conv, 3},           {OP_TOPK_SOFTMAX, &topk, 3},      {OP_TOPK, &topk, 3},
        };
        // The real functions are saved before the hooks go in. They are put back after the loop,
        // while the buffer list still owns live buffers.
        counter.map = memory_ops.buffer_map[BACKEND_TEST];
        counter.unmap = memory_ops.buffer_unmap[BACKEND_TEST];
        memory_ops.buffer_map[BACKEND_TEST] = failing_map;
        memory_ops.buffer_unmap[BACKEND_TEST] = counting_unmap;
        error_stack_begin();
        for (const op_case_t &c : cases) {
            // For example, conv maps three buffers, so it runs with fail_at 1, 2 and 3.
            for (int fail_at = 1; fail_at <= c.buffers; fail_at++) {
                SCOPED_TRACE(testing::Message() << "op " << c.op << " failing map " << fail_at);
                counter.fail_at = fail_at;
                // The counts are cleared before every run so that each check sees only that run's
                // maps and unmaps.
                counter.maps = counter.unmaps = 0;
                EXPECT_EQ(run_op(context, c.op, c.args), KR_STATUS_OUT_OF_MEMORY);
                const std::vector<int64_t> codes = take_error_codes();
                // (no ASSERT here: the memory ops must be restored below)
                EXPECT_EQ(codes.empty() ? 0 : codes[0], ERROR_CODE_HOST_OBJECT_ALLOC);
                // Each map that succeeded before the failing one must be unmapped once: with
                // fail_at 3, two maps succeeded, so two unmaps are expected.
                EXPECT_EQ(counter.unmaps, fail_at - 1);
                EXPECT_EQ(read_buffer<float>(context, output, 16), std::vector<float>(16, -7.0f));
                EXPECT_EQ(read_buffer<float>(context, indices, 16), std::vector<float>(16, -7.0f));
            }
        }
        // The hooks must come off before the buffer list frees the fake buffers at the end of the
        // scope.
        memory_ops.buffer_map[BACKEND_TEST] = counter.map;
        memory_ops.buffer_unmap[BACKEND_TEST] = counter.unmap;
        // All host allocations but one (the context's) must be freed by now.
        EXPECT_EQ(fake.host_allocs - 1, fake.host_frees) << "top-k items leaked";  // the context itself stays
    }
    // The context is destroyed after the scope, so the buffer list's buffers are released while
    // the context still exists.
    device_context_destroy(context);
}

}  // namespace
