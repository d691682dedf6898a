// A context whose flags hold DEVICE_FLAG_GENERIC_ONLY runs every op through
// its host implementation, never the backend's.
#include <gtest/gtest.h>

#include "core/device_context.h"
#include "core/ops/elementwise.h"
#include "support/fake_backend.h"

namespace {

int g_backend_calls = 0;

kr_status_t counting_op(void *, void *, const void *) {
    g_backend_calls++;
    return KR_STATUS_SUCCESS;
}

TEST(GenericOnlyContext, SkipsTheBackendImplementation) {
    backend_op_fn ops[OP_COUNT];
    for (backend_op_fn &op : ops) op = counting_op;
    backend_install_op_slots(BACKEND_TEST, ops, nullptr, nullptr);
    fake_backend_t backend;
    device_context_t *context = fake_backend_context(&backend);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->flags, 0);

    // OP_ADD over two floats: the backend's slot answers without computing.
    buffer_t *x = memory_ops.buffer_alloc[BACKEND_TEST](context->backend, 8, 0);
    const float values[2] = {1.5f, -2.0f};
    memory_ops.buffer_write[BACKEND_TEST](context->backend, x, values, 0, 8);
    elementwise_args_t add = {x, x, x, 2, 0, 0, 0};
    g_backend_calls = 0;
    ASSERT_EQ(run_op(context, OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(g_backend_calls, 1);

    // Generic only: the host implementation doubles the values in place.
    context->flags |= DEVICE_FLAG_GENERIC_ONLY;
    ASSERT_EQ(run_op(context, OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(g_backend_calls, 1);
    float back[2];
    memory_ops.buffer_read[BACKEND_TEST](context->backend, x, back, 0, 8);
    EXPECT_EQ(back[0], 3.0f);
    EXPECT_EQ(back[1], -4.0f);

    memory_ops.buffer_free[BACKEND_TEST](context->backend, x);
    device_context_destroy(context);
    backend_op_fn none[OP_COUNT] = {};
    backend_install_op_slots(BACKEND_TEST, none, nullptr, nullptr);
}

}  // namespace
