/*
 * Exercises device contexts built on the fake backend, driven through global hook tables that the
 * fixture fills and then empties. It covers op dispatch, where run_op returns the backend's status
 * unless the backend declines, and per-op state hooks that are created in op order at context
 * creation and destroyed in reverse. It also covers the scratch buffer cache. The fake op and
 * state hooks append to g_events, so each test compares that log and the fake_backend_t counters
 * with the calls and order it expects. SetUp resets the globals before each test, and TearDown
 * empties the BACKEND_TEST slots so no hook reaches the next test.
 */
#include "core/device_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device_select.h"
#include "core/error_stack.h"
#include "qmatmul/qmatmul_format.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"

namespace {

// Op implementations and state hooks of the fake backend record what runs.
std::vector<std::string> g_events;
// Status every fake_op call returns; setting it to KR_STATUS_INVALID_ARGUMENT makes the backend
// decline the op.
kr_status_t g_fake_op_status = KR_STATUS_SUCCESS;
// Op whose state hook fails before storing any state; -1 matches no op.
int g_failing_state_op = -1;

// Logs the state and args pointers as integers, so a test can see which state reached the op and
// that the caller's record pointer arrived unchanged.
kr_status_t fake_op(void *, void *state, const void *args) {
    g_events.push_back("backend " + std::to_string(reinterpret_cast<intptr_t>(state)) + " " +
                       std::to_string(reinterpret_cast<intptr_t>(args)));
    return g_fake_op_status;
}

// Logs the stored state value; since op k stores k + 1, "destroy 4" means op 3's state was torn
// down.
void fake_state_destroy(void *, void *state) {
    g_events.push_back("destroy " + std::to_string(reinterpret_cast<intptr_t>(state)));
}

// Every hook records its op through the state it stores: op k stores k + 1.
template <int OP>
kr_status_t state_create_for(void *, void **state) {
    // Logs before the failure check, so the failing op still shows "create k" even though it
    // stores no state.
    g_events.push_back("create " + std::to_string(OP));
    if (OP == g_failing_state_op) return KR_STATUS_RUNTIME_ERROR;
    *state = reinterpret_cast<void *>(static_cast<intptr_t>(OP + 1));
    return KR_STATUS_SUCCESS;
}

// Gives each slot its own instantiation; the fold is needed because OP must be a compile-time
// constant, and make_integer_sequence<int, OP_COUNT> supplies 0 to OP_COUNT - 1.
template <int... OPS>
void fill_creates(op_state_create_fn *table, std::integer_sequence<int, OPS...>) {
    ((table[OPS] = state_create_for<OPS>), ...);
}

class DeviceContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_events.clear();
        g_fake_op_status = KR_STATUS_SUCCESS;
        g_failing_state_op = -1;
        fake_backend_install_memory_ops();
    }
    // Installs the all-null tables so hooks from one test never run in the next.
    void TearDown() override { backend_install_op_slots(BACKEND_TEST, nullops, nullcreates, nulldestroys); }

    void install_ops() {
        backend_op_fn ops[OP_COUNT];
        for (backend_op_fn &op : ops) op = fake_op;
        // Only the op table is given and the state-hook tables are nullptr, so contexts made here
        // hold no op state and fake_op logs state 0.
        backend_install_op_slots(BACKEND_TEST, ops, nullptr, nullptr);
    }
    void install_state_hooks() {
        op_state_create_fn creates[OP_COUNT];
        op_state_destroy_fn destroys[OP_COUNT];
        fill_creates(creates, std::make_integer_sequence<int, OP_COUNT>());
        for (op_state_destroy_fn &destroy : destroys) destroy = fake_state_destroy;
        backend_install_op_slots(BACKEND_TEST, nullptr, creates, destroys);
    }

    backend_op_fn nullops[OP_COUNT] = {};
    op_state_create_fn nullcreates[OP_COUNT] = {};
    op_state_destroy_fn nulldestroys[OP_COUNT] = {};
    // Fake backend handle whose recorded calls and counters the tests inspect.
    fake_backend_t backend;
};

TEST_F(DeviceContextTest, BackendStatusIsReturnedUnlessItDeclines) {
    install_ops();
    device_context_t *context = fake_backend_context(&backend);
    ASSERT_NE(context, nullptr);
    // A repack record of no block rows, which the host implementation accepts.
    const repack_args_t record = {};

    g_fake_op_status = KR_STATUS_RUNTIME_ERROR;
    EXPECT_EQ(run_op(context, OP_REPACK_WEIGHTS, &record), KR_STATUS_RUNTIME_ERROR);
    ASSERT_EQ(g_events.size(), 1u);
    // A single event shows that a failure other than a decline does not fall through to the host
    // implementation; state is 0 because no state hooks were installed.
    EXPECT_EQ(g_events[0], "backend 0 " + std::to_string(reinterpret_cast<intptr_t>(&record)));

    // A decline goes to the host implementation with the same record.
    g_fake_op_status = KR_STATUS_INVALID_ARGUMENT;
    // The fallback is only checked where a host implementation of repack exists.
    if (generic_op_table[OP_REPACK_WEIGHTS] != nullptr) {
        EXPECT_EQ(run_op(context, OP_REPACK_WEIGHTS, &record), KR_STATUS_SUCCESS);
    }
    device_context_destroy(context);
}

TEST_F(DeviceContextTest, OpsWithoutAnyImplementationAndHostOnlyOps) {
    install_ops();
    device_context_t *context = fake_backend_context(&backend);
    device_context_t *cpu = nullptr;
    ASSERT_EQ(select_device("cpu:1", &cpu), KR_STATUS_SUCCESS);
    int record = 0;
    // An op with neither a backend nor a host implementation is refused with
    // KR_STATUS_INVALID_ARGUMENT on both the fake and the CPU context.
    EXPECT_EQ(run_op(context, OP_RESERVED_7, &record), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_op(cpu, OP_RESERVED_7, &record), KR_STATUS_INVALID_ARGUMENT);
    // The composite attention ops have no backend row: the fake backend never sees them.
    for (uint32_t op : {OP_RESERVED_7, OP_ATTENTION, OP_ATTENTION_REL_POS_U8,
                        OP_ATTENTION_MASKED, OP_ATTENTION_MASKED_U8, OP_ATTENTION_U8}) {
        EXPECT_EQ(backend_op_table[op], nullptr) << op;
    }
    // install_ops offered fake_op for every op, yet these entries stay null, so nothing was
    // logged.
    EXPECT_TRUE(g_events.empty());
    device_context_destroy(cpu);
    device_context_destroy(context);
}

TEST_F(DeviceContextTest, StateHooksRunInOpOrderAndUnwindInReverse) {
    install_state_hooks();
    device_context_t *context = fake_backend_context(&backend);
    ASSERT_NE(context, nullptr);
    // One create per op, all during creation, in ascending op order.
    ASSERT_EQ(g_events.size(), static_cast<size_t>(OP_COUNT));
    for (int op = 0; op < OP_COUNT; op++) EXPECT_EQ(g_events[op], "create " + std::to_string(op));
    for (int op = 0; op < OP_COUNT; op++) EXPECT_EQ(context->op_state[op], reinterpret_cast<void *>(op + 1));

    g_events.clear();
    backend.calls.clear();
    device_context_destroy(context);
    ASSERT_EQ(g_events.size(), static_cast<size_t>(OP_COUNT));
    // Reverse order: event 0 is "destroy OP_COUNT", the last op's state, and the final event is
    // "destroy 1", op 0's state.
    for (int op = 0; op < OP_COUNT; op++) EXPECT_EQ(g_events[op], "destroy " + std::to_string(OP_COUNT - op));
    // After the op states, the context frees its host memory and then destroys the backend handle
    // it was given.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"host_free", "destroy"}));
}

TEST_F(DeviceContextTest, AFailingStateHookLeavesNothingBehind) {
    install_state_hooks();
    g_failing_state_op = 3;
    error_stack_begin();
    device_context_t *context = nullptr;
    EXPECT_EQ(device_context_create(BACKEND_TEST, &backend, &context), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(context, nullptr);
    // Op 3 fails after ops 0 to 2 stored states 1 to 3; only those are destroyed, newest first,
    // and state 4 never appears.
    EXPECT_EQ(g_events, (std::vector<std::string>{"create 0", "create 1", "create 2", "create 3", "destroy 3",
                                                  "destroy 2", "destroy 1"}));
    // Every host allocation made during the failed creation is freed again.
    EXPECT_EQ(backend.host_allocs, backend.host_frees);
    EXPECT_EQ(backend.destroys, 0);  // the handle stays the caller's
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    // The failed op init pushes exactly one message.
    EXPECT_NE(stack[0].find("Failed to init operator"), std::string::npos);
}

TEST_F(DeviceContextTest, ContextMemoryFailure) {
    backend.fail_host_alloc = true;
    error_stack_begin();
    device_context_t *context = nullptr;
    EXPECT_EQ(device_context_create(BACKEND_TEST, &backend, &context), KR_STATUS_OUT_OF_MEMORY);
    // A failed context allocation pushes only code 803.
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{803});
}

// Gives each test a ready context; TearDown destroys it and requires that this also freed every
// scratch buffer still cached.
class ScratchTest : public DeviceContextTest {
  protected:
    void SetUp() override {
        DeviceContextTest::SetUp();
        context = fake_backend_context(&backend);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override {
        device_context_destroy(context);
        EXPECT_EQ(backend.buffers_alive, 0);
        DeviceContextTest::TearDown();
    }
    // Reads a buffer's size through the fake backend's buffer_size memory op.
    int32_t size_of(buffer_t *buffer) { return memory_ops.buffer_size[BACKEND_TEST](&backend, buffer); }
    device_context_t *context = nullptr;
};

TEST_F(ScratchTest, ChoosesExactThenSmallestLargerThenNew) {
    buffer_t *a = scratch_acquire(context, 100);
    buffer_t *b = scratch_acquire(context, 300);
    buffer_t *c = scratch_acquire(context, 200);
    buffer_t *d = scratch_acquire(context, 300);
    // Four fresh buffers are allocated, and releasing them leaves the cache holding a, b, c and d.
    for (buffer_t *buffer : {a, b, c, d}) scratch_release(context, buffer);
    backend.calls.clear();

    // No cached buffer is exactly 150, so c (200) wins as the smallest of the larger ones (200,
    // 300, 300).
    EXPECT_EQ(scratch_acquire(context, 150), c);
    buffer_t *exact = scratch_acquire(context, 300);
    EXPECT_EQ(exact, b);  // the lower index wins among equal sizes
    buffer_t *fresh = scratch_acquire(context, 400);
    EXPECT_EQ(size_of(fresh), 400);
    // Nothing cached reaches 400, so a single new allocation is the only backend call.
    EXPECT_EQ(backend.calls, std::vector<std::string>{"alloc 400 0"});
    for (buffer_t *buffer : {c, exact, fresh}) scratch_release(context, buffer);
}

TEST_F(ScratchTest, ABufferIsFreedByThe129thLaterRelease) {
    scratch_release(context, scratch_acquire(context, 64));  // entry 0, age 0
    // Cycle one other buffer through the cache: each release ages entry 0.
    for (int i = 0; i < 128; i++) scratch_release(context, scratch_acquire(context, 1000));
    ASSERT_NE(context->scratch[0].buffer, nullptr);
    EXPECT_EQ(size_of(context->scratch[0].buffer), 64);
    // 128 releases raised entry 0's age to 128 and kept its buffer.
    EXPECT_EQ(context->scratch[0].age, 128);
    const int frees_before = backend.buffer_frees;
    // One more release takes the age past 128: the 64-byte buffer is freed, and the released
    // 1000-byte buffer now sits in entry 0.
    scratch_release(context, scratch_acquire(context, 1000));
    EXPECT_EQ(backend.buffer_frees, frees_before + 1);
    EXPECT_EQ(size_of(context->scratch[0].buffer), 1000);
}

TEST_F(ScratchTest, AFullCacheWithEqualAgesReplacesEntryZero) {
    std::vector<buffer_t *> buffers;
    for (int i = 0; i < SCRATCH_SLOTS; i++) buffers.push_back(scratch_acquire(context, 10 + i));
    for (buffer_t *buffer : buffers) scratch_release(context, buffer);
    // With equal ages, the eviction choice falls to the lowest index.
    for (scratch_entry_t &entry : context->scratch) entry.age = 5;
    buffer_t *newcomer = scratch_acquire(context, 1000);  // larger than all: a new buffer
    const int frees_before = backend.buffer_frees;
    // Every entry is taken, so this release evicts one cached buffer.
    scratch_release(context, newcomer);
    EXPECT_EQ(backend.buffer_frees, frees_before + 1);
    EXPECT_EQ(context->scratch[0].buffer, newcomer);
    EXPECT_EQ(context->scratch[0].age, 0);
    // The release also aged the other entries, from 5 to 6.
    EXPECT_EQ(context->scratch[1].age, 6);
}

TEST_F(ScratchTest, NullReleaseAgesNothingAndClearFreesAll) {
    scratch_release(context, scratch_acquire(context, 8));
    // A null release is not counted, so entry 0 keeps age 0.
    scratch_release(context, nullptr);
    EXPECT_EQ(context->scratch[0].age, 0);
    // Frees all cached buffers while the context stays alive.
    scratch_clear(context);
    EXPECT_EQ(backend.buffers_alive, 0);
}

}  // namespace
