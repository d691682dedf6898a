// The device, its adapters, buffers, flush rules and dispatch batching on
// the test device, with every failure the backend maps to a status.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/topk.h"
#include "gpu/offset_alignment.h"
#include "support/error_stack_helpers.h"
#include "tests/d3d12/d3d12_fixture.h"

kr_status_t d3d12_copy(void *backend, void *state, const void *args);
kr_status_t d3d12_zero(void *backend, void *state, const void *args);
kr_status_t d3d12_swap_axes(void *backend, void *state, const void *args);
kr_status_t d3d12_add(void *backend, void *state, const void *args);
kr_status_t d3d12_rms_norm(void *backend, void *state, const void *args);
kr_status_t d3d12_rope_apply(void *backend, void *state, const void *args);
kr_status_t d3d12_topk_softmax(void *backend, void *state, const void *args);

namespace {

// The thread's messages since the last call (each call starts a new request).
std::vector<int64_t> taken_codes() {
    std::vector<int64_t> codes = take_error_codes();
    error_stack_begin();
    return codes;
}
std::vector<std::string> taken_stack() {
    std::vector<std::string> stack = take_error_stack();
    error_stack_begin();
    return stack;
}

std::vector<std::string> list_devices(kr_status_t *status) {
    char **names = nullptr;
    int32_t count = -1;
    *status = d3d12_list_devices(&names, &count);
    std::vector<std::string> list;
    for (int32_t i = 0; i < count; i++) list.emplace_back(names[i]);
    d3d12_free_device_list(names, count);
    return list;
}

TEST_F(D3d12Test, BufferRoundTrip) {
    ASSERT_NE(context(), nullptr);
    buffer_t *buffer = upload({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(download(buffer, 3), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    free_buffer(BACKEND_D3D12, device(), buffer);
}

TEST_F(D3d12Test, AdaptersAreFilteredAndFailingOnesSkipped) {
    const d3d12_test_adapter_t adapters[] = {
        {L"Intel(R) UHD Graphics", true, 0},  {L"AMD Radeon(TM) Graphics", true, 0},
        {L"amd radeon", true, 0},             {L"NVIDIA GeForce", true, 0},
        {L"Intel(R) Arc(TM) A770", false, 0}, {L"Intel(R) Iris old driver", true, static_cast<int32_t>(E_FAIL)},
        {L"AMD Ryzen iGPU", true, 0},
    };
    d3d12_test_set_adapters(adapters, 7);
    kr_status_t status = -1;
    EXPECT_EQ(list_devices(&status), (std::vector<std::string>{"gpu:0 - Intel(R) UHD Graphics",
                                                                "gpu:1 - AMD Radeon(TM) Graphics",
                                                                "gpu:2 - AMD Ryzen iGPU"}));
    EXPECT_EQ(status, KR_STATUS_SUCCESS);
    // The listed index selects the listed adapter.
    d3d12_device_t *device = nullptr;
    ASSERT_EQ(d3d12_device_create(2, &device), KR_STATUS_SUCCESS);
    DXGI_ADAPTER_DESC1 desc;
    device->adapter->GetDesc1(&desc);
    EXPECT_EQ(std::wstring(desc.Description), L"AMD Ryzen iGPU");
    d3d12_device_destroy(device);
    EXPECT_EQ(d3d12_test_live_objects(), 0);
}

TEST_F(D3d12Test, NoAdapterListsNothing) {
    d3d12_test_set_adapters(nullptr, 0);
    kr_status_t status = -1;
    EXPECT_TRUE(list_devices(&status).empty());
    EXPECT_EQ(status, KR_STATUS_SUCCESS);
    d3d12_free_device_list(nullptr, 0);
}

TEST_F(D3d12Test, ListingFailsWhenTheFactoryFails) {
    d3d12_test_fail_call(TEST_CALL_CREATE_FACTORY, 0, static_cast<int32_t>(E_FAIL));
    kr_status_t status = -1;
    EXPECT_TRUE(list_devices(&status).empty());
    EXPECT_EQ(status, KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
}

TEST_F(D3d12Test, AdapterIndexOutOfRange) {
    const d3d12_test_adapter_t adapters[] = {{L"NVIDIA GeForce", true, 0}, {L"Intel(R) UHD Graphics", true, 0}};
    d3d12_test_set_adapters(adapters, 2);
    for (int32_t index : {-1, 1, 2, 5}) {
        d3d12_device_t *device = nullptr;
        EXPECT_EQ(d3d12_device_create(index, &device), KR_STATUS_INVALID_ARGUMENT) << index;
        EXPECT_EQ(device, nullptr);
        const std::vector<std::string> stack = taken_stack();
        ASSERT_EQ(stack.size(), 1u);
        EXPECT_NE(stack[0].find("Argument `device_index` is invalid."), std::string::npos);
    }
}

struct creation_failure_t {
    d3d12_test_call_t call;
    int32_t result;
    kr_status_t status;
};

TEST_F(D3d12Test, CreationFailuresMapToStatuses) {
    const creation_failure_t failures[] = {
        {TEST_CALL_CREATE_FACTORY, static_cast<int32_t>(E_FAIL), KR_STATUS_RUNTIME_ERROR},
        {TEST_CALL_CREATE_QUEUE, static_cast<int32_t>(E_OUTOFMEMORY), KR_STATUS_OUT_OF_MEMORY},
        {TEST_CALL_CREATE_ALLOCATOR, static_cast<int32_t>(E_INVALIDARG), KR_STATUS_INVALID_ARGUMENT},
        {TEST_CALL_CREATE_FENCE, static_cast<int32_t>(DXGI_ERROR_DEVICE_REMOVED), KR_STATUS_INVALID_STATE},
        {TEST_CALL_CREATE_FENCE, static_cast<int32_t>(DXGI_ERROR_DEVICE_HUNG), KR_STATUS_INVALID_STATE},
        {TEST_CALL_CREATE_FENCE, static_cast<int32_t>(DXGI_ERROR_DEVICE_RESET), KR_STATUS_INVALID_STATE},
        {TEST_CALL_CREATE_EVENT, 1, KR_STATUS_RUNTIME_ERROR},
    };
    for (const creation_failure_t &failure : failures) {
        d3d12_test_fail_call(failure.call, 0, failure.result);
        d3d12_device_t *device = nullptr;
        EXPECT_EQ(d3d12_device_create(0, &device), failure.status) << failure.call;
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840})) << failure.call;
        EXPECT_EQ(d3d12_test_live_objects(), 0) << failure.call;
    }
}

// The fence wait has no time bound: work that ends after the longest finite
// wait (simulated, the test device does not wait; one millisecond short of
// INFINITE, so any bounded wait times out first) is waited for and its
// results read. A failing wait or signal leaves the fence value as it was.
TEST_F(D3d12Test, FenceWaitWaitsForLateWork) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(64, 1.0f));
    buffer_t *b = upload(std::vector<float>(64, 2.0f));
    buffer_t *out = upload(std::vector<float>(64, 0.0f));
    const elementwise_args_t add = {out, a, b, 64, 0, 0, 0};
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    d3d12_test_delay_next_fence(UINT32_MAX - 1);
    const uint64_t value = device()->fence_value;
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    EXPECT_EQ(device()->fence_value, value + 1);
    EXPECT_TRUE(taken_codes().empty());
    EXPECT_EQ(download(out, 2), (std::vector<float>{3.0f, 3.0f}));
    for (buffer_t *buffer : {a, b, out}) free_buffer(BACKEND_D3D12, device(), buffer);

    const uint64_t before = device()->fence_value;
    d3d12_test_fail_call(TEST_CALL_WAIT, 0, 1);
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(device()->fence_value, before);
    EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
    d3d12_test_fail_call(TEST_CALL_SIGNAL, 0, static_cast<int32_t>(DXGI_ERROR_DEVICE_REMOVED));
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_INVALID_STATE);
    EXPECT_EQ(device()->fence_value, before);
    EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    EXPECT_EQ(device()->fence_value, before + 1);
}

// A device lost while its work runs completes the fence with the largest
// value: the wait ends and the call fails with 840 and the status of the
// removal's reason.
TEST_F(D3d12Test, ARemovedDeviceFailsWithItsReason) {
    struct removal_t {
        HRESULT reason;
        kr_status_t status;
    } removals[] = {
        {DXGI_ERROR_DEVICE_REMOVED, KR_STATUS_INVALID_STATE},
        {DXGI_ERROR_DEVICE_HUNG, KR_STATUS_INVALID_STATE},
        {DXGI_ERROR_DEVICE_RESET, KR_STATUS_INVALID_STATE},
        {E_OUTOFMEMORY, KR_STATUS_OUT_OF_MEMORY},
        {static_cast<HRESULT>(0x887A0020), KR_STATUS_RUNTIME_ERROR},  // DXGI_ERROR_DRIVER_INTERNAL_ERROR
    };
    for (const removal_t &removal : removals) {
        SCOPED_TRACE(std::to_string(static_cast<uint32_t>(removal.reason)));
        ASSERT_NE(context(), nullptr);
        buffer_t *a = upload(std::vector<float>(64, 1.0f));
        buffer_t *out = upload(std::vector<float>(64, 0.0f));
        const elementwise_args_t add = {out, a, a, 64, 0, 0, 0};
        ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
        d3d12_test_remove_device_during_next_wait(static_cast<int32_t>(removal.reason));
        float first = -1.0f;
        EXPECT_EQ(d3d12_buffer_read(device(), out, &first, 0, 4), removal.status);
        EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
        // Every later wait sees the removal as well.
        EXPECT_EQ(d3d12_flush(device()), removal.status);
        EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
        free_buffer(BACKEND_D3D12, device(), a);
        free_buffer(BACKEND_D3D12, device(), out);
        device_context_destroy(context_);
        context_ = nullptr;
        taken_codes();  // the releases' flushes fail as well
    }
}

TEST_F(D3d12Test, FlushSignalsEvenWithNothingPending) {
    ASSERT_NE(context(), nullptr);
    const int32_t signals = d3d12_test_call_count(TEST_CALL_SIGNAL);
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_SIGNAL), signals + 1);
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_ALLOCATOR_RESET), 0);
}

TEST_F(D3d12Test, BufferOperationsFollowTheFlushRules) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(64, 1.0f));
    buffer_t *b = upload(std::vector<float>(64, 2.0f));
    buffer_t *out = upload(std::vector<float>(64, 0.0f));
    // Writes to buffers no dispatch has bound need no flush.
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_SIGNAL), 0);
    const elementwise_args_t add = {out, a, b, 64, 0, 0, 0};
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_execute_calls(), 0);  // recorded, not yet submitted
    // A write into a bound buffer waits for the dispatch first.
    const float three = 3.0f;
    ASSERT_EQ(d3d12_buffer_write(device(), a, &three, 0, 4), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_execute_calls(), 1);
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_SIGNAL), 1);
    EXPECT_EQ(download(out, 2), (std::vector<float>{3.0f, 3.0f}));
    // Map and read flush every time, with the read flag clear as well.
    const int32_t signals = d3d12_test_call_count(TEST_CALL_SIGNAL);
    void *mapped = d3d12_buffer_map(device(), out, false);
    ASSERT_NE(mapped, nullptr);
    d3d12_buffer_unmap(device(), out, false);
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_SIGNAL), signals + 1);
    // Out-of-range reads and writes are refused.
    float value = 0.0f;
    EXPECT_EQ(d3d12_buffer_read(device(), out, &value, 254, 4), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d3d12_buffer_write(device(), out, &value, -4, 4), KR_STATUS_INVALID_ARGUMENT);
    for (buffer_t *buffer : {a, b, out}) free_buffer(BACKEND_D3D12, device(), buffer);
}

TEST_F(D3d12Test, HazardCheckCatchesAnUnflushedMap) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(16, 1.0f));
    buffer_t *out = upload(std::vector<float>(16, 0.0f));
    const elementwise_args_t add = {out, a, a, 16, 0, 0, 0};
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    // Submit without waiting, then touch the output behind the backend's back.
    ID3D12CommandList *lists[PENDING_LIST_LIMIT];
    for (int32_t i = 0; i < device()->pending_count; i++) lists[i] = device()->pending_lists[i];
    device()->queue->ExecuteCommandLists(static_cast<UINT>(device()->pending_count), lists);
    device()->pending_count = 0;
    void *raw = nullptr;
    reinterpret_cast<d3d12_buffer_t *>(out)->resource->Map(0, nullptr, &raw);
    reinterpret_cast<d3d12_buffer_t *>(out)->resource->Unmap(0, nullptr);
    EXPECT_EQ(d3d12_test_hazard_count(), 1);
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    d3d12_test_reset();  // the hazard was the point of this test
    for (buffer_t *buffer : {a, out}) free_buffer(BACKEND_D3D12, device(), buffer);
}

TEST_F(D3d12Test, HazardCheckCatchesAWriteBeforeRecordedWorkRuns) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(16, 1.0f));
    buffer_t *out = upload(std::vector<float>(16, 0.0f));
    const elementwise_args_t add = {out, a, a, 16, 0, 0, 0};
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_execute_calls(), 0);
    // Writing the input behind the backend's back, before the recorded
    // dispatch was even submitted.
    void *raw = nullptr;
    reinterpret_cast<d3d12_buffer_t *>(a)->resource->Map(0, nullptr, &raw);
    reinterpret_cast<d3d12_buffer_t *>(a)->resource->Unmap(0, nullptr);
    EXPECT_EQ(d3d12_test_hazard_count(), 1);
    d3d12_test_reset();  // the hazard was the point of this test
    // Through the memory operations the same write is safe.
    const float two = 2.0f;
    EXPECT_EQ(d3d12_buffer_write(device(), a, &two, 0, 4), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_hazard_count(), 0);
    for (buffer_t *buffer : {a, out}) free_buffer(BACKEND_D3D12, device(), buffer);
}

TEST_F(D3d12Test, MapFailures) {
    ASSERT_NE(context(), nullptr);
    buffer_t *buffer = upload(std::vector<float>(4, 1.0f));
    float values[4];
    d3d12_test_fail_call(TEST_CALL_MAP, 0, static_cast<int32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(d3d12_buffer_read(device(), buffer, values, 0, 16), KR_STATUS_OUT_OF_MEMORY);
    d3d12_test_fail_call(TEST_CALL_MAP, 0, 1);  // success with a null pointer
    EXPECT_EQ(d3d12_buffer_write(device(), buffer, values, 0, 16), KR_STATUS_RUNTIME_ERROR);
    d3d12_test_fail_call(TEST_CALL_MAP, 0, static_cast<int32_t>(E_FAIL));
    EXPECT_EQ(d3d12_buffer_map(device(), buffer, true), nullptr);
    EXPECT_TRUE(taken_codes().empty());  // map failures push nothing
    d3d12_test_fail_call(TEST_CALL_CREATE_RESOURCE, 0, static_cast<int32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(d3d12_buffer_alloc(device(), 16, 0), nullptr);
    EXPECT_EQ(taken_codes(), (std::vector<int64_t>{841}));
    free_buffer(BACKEND_D3D12, device(), buffer);
}

TEST_F(D3d12Test, DispatchesAreBatchedAndSlotsReused) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(8, 1.0f));
    ASSERT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    const elementwise_args_t add = {a, a, a, 8, 0, 0, 0};
    for (int32_t i = 0; i < 31; i++) ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_lists_submitted(), 0);
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);  // the 32nd submits
    EXPECT_EQ(d3d12_test_lists_submitted(), 32);
    EXPECT_EQ(device()->pending_count, 0);
    ID3D12GraphicsCommandList *first_list = device()->slots[0].command_list;
    for (int32_t i = 32; i < DISPATCH_SLOT_COUNT - 1; i++) ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_ALLOCATOR_RESET), 0);
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);  // the 1024th waits and resets
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_ALLOCATOR_RESET), 1);
    EXPECT_EQ(device()->slots_used, 0);
    const int32_t heaps = d3d12_test_call_count(TEST_CALL_CREATE_HEAP);
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);  // slot 0 again, same objects
    EXPECT_EQ(device()->slots[0].command_list, first_list);
    EXPECT_EQ(d3d12_test_call_count(TEST_CALL_CREATE_HEAP), heaps);
    // 1025 doublings of 1.
    EXPECT_EQ(download(a, 1)[0], INFINITY);
    free_buffer(BACKEND_D3D12, device(), a);
}

TEST_F(D3d12Test, DescriptorsDescribeTheBuffers) {
    ASSERT_NE(context(), nullptr);
    buffer_t *out = upload(std::vector<float>(10, 0.0f));
    buffer_t *in = upload(std::vector<float>(7, 1.0f));
    const unary_args_t silu = {out, in, 7, 0, 0};
    ASSERT_EQ(run_op(context(), OP_SILU, &silu), KR_STATUS_SUCCESS);
    const d3d12_dispatch_slot_t &slot = device()->slots[device()->slots_used - 1];
    const uint64_t start = slot.descriptor_heap->GetCPUDescriptorHandleForHeapStart().ptr;
    const UINT step = device()->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    const d3d12_test_view_t cbv = d3d12_test_read_descriptor(start);
    const d3d12_test_view_t uav0 = d3d12_test_read_descriptor(start + step);
    const d3d12_test_view_t uav1 = d3d12_test_read_descriptor(start + 2 * step);
    EXPECT_EQ(cbv.kind, 1);
    EXPECT_EQ(cbv.resource, static_cast<const void *>(slot.constants));
    EXPECT_EQ(uav0.kind, 2);
    EXPECT_EQ(uav0.resource, static_cast<const void *>(reinterpret_cast<d3d12_buffer_t *>(out)->resource));
    EXPECT_EQ(uav0.element_count, 10u);
    EXPECT_EQ(uav1.element_count, 7u);
    for (buffer_t *buffer : {out, in}) free_buffer(BACKEND_D3D12, device(), buffer);
}

// The rules of use the test device holds every dispatch to, on lists
// recorded by hand over the table of an add_row dispatch (CBV, UAV y, SRV
// lhs, SRV rhs): two dispatches that write y need a UAV barrier between
// them, each register reads a view of its own type from where its range
// puts it, and an axis holds at most 65535 groups.
TEST_F(D3d12Test, TestDeviceFlagsBrokenRulesOfUse) {
    ASSERT_NE(context(), nullptr);
    buffer_t *y = upload(std::vector<float>(16, 0.0f));
    buffer_t *lhs = upload(std::vector<float>(16, 1.0f));
    buffer_t *rhs = upload(std::vector<float>(4, 2.0f));
    const row_broadcast_args_t add_row = {y, lhs, rhs, 4, 4, 0, 0, 0};
    ASSERT_EQ(run_op(context(), OP_ADD_ROW, &add_row), KR_STATUS_SUCCESS);
    ASSERT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    ID3D12DescriptorHeap *heap = device()->slots[0].descriptor_heap;
    d3d12_pipeline_t *pipeline = static_cast<d3d12_one_pipeline_state_t *>(context()->op_state[OP_ADD_ROW])->pipeline;

    // The add_row shader under a root signature whose SRV range comes first.
    D3D12_DESCRIPTOR_RANGE ranges[3] = {};
    const D3D12_DESCRIPTOR_RANGE_TYPE types[3] = {D3D12_DESCRIPTOR_RANGE_TYPE_CBV, D3D12_DESCRIPTOR_RANGE_TYPE_SRV,
                                                  D3D12_DESCRIPTOR_RANGE_TYPE_UAV};
    const UINT counts[3] = {1, 2, 1};
    for (int32_t r = 0; r < 3; r++) {
        ranges[r].RangeType = types[r];
        ranges[r].NumDescriptors = counts[r];
        ranges[r].OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
    }
    D3D12_ROOT_PARAMETER parameter = {};
    parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameter.DescriptorTable.NumDescriptorRanges = 3;
    parameter.DescriptorTable.pDescriptorRanges = ranges;
    D3D12_ROOT_SIGNATURE_DESC root_desc = {};
    root_desc.NumParameters = 1;
    root_desc.pParameters = &parameter;
    ID3DBlob *serialized = nullptr;
    ASSERT_TRUE(SUCCEEDED(D3D12SerializeRootSignature(&root_desc, D3D_ROOT_SIGNATURE_VERSION_1, &serialized, nullptr)));
    ID3D12RootSignature *srv_first = nullptr;
    ASSERT_TRUE(SUCCEEDED(device()->device->CreateRootSignature(
        0, serialized->GetBufferPointer(), serialized->GetBufferSize(), IID_PPV_ARGS(&srv_first))));
    serialized->Release();
    D3D12_COMPUTE_PIPELINE_STATE_DESC state_desc = {};
    state_desc.pRootSignature = srv_first;
    state_desc.CS.pShaderBytecode = d3d12_shader_codes[SHADER_add_row_kernel].bytecode;
    state_desc.CS.BytecodeLength = static_cast<SIZE_T>(d3d12_shader_codes[SHADER_add_row_kernel].size);
    ID3D12PipelineState *srv_first_state = nullptr;
    ASSERT_TRUE(SUCCEEDED(device()->device->CreateComputePipelineState(&state_desc, IID_PPV_ARGS(&srv_first_state))));

    const struct {
        const char *name;
        bool srv_first;
        bool barrier;
        UINT groups;
        const char *hazard;  // null: none
    } cases[] = {
        {"barrier between", false, true, 1, nullptr},
        {"no barrier", false, false, 1,
         "dispatch uses a buffer an earlier dispatch wrote, with no UAV barrier between"},
        {"SRV range first", true, true, 1,
         "a SRV descriptor where the shader's u0 takes a UAV (descriptor ranges out of the shader's order)"},
        {"65536 groups", false, true, 65536, "dispatch of more than 65535 thread groups along an axis"},
    };
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    for (const auto &c : cases) {
        ID3D12GraphicsCommandList *list = nullptr;
        ASSERT_TRUE(SUCCEEDED(device()->device->CreateCommandList(
            0, D3D12_COMMAND_LIST_TYPE_COMPUTE, device()->allocator,
            c.srv_first ? srv_first_state : pipeline->pipeline_state, IID_PPV_ARGS(&list))));
        for (int32_t d = 0; d < 2; d++) {
            list->SetComputeRootSignature(c.srv_first ? srv_first : pipeline->root_signature);
            list->SetDescriptorHeaps(1, &heap);
            list->SetComputeRootDescriptorTable(0, heap->GetGPUDescriptorHandleForHeapStart());
            list->Dispatch(c.groups, 1, 1);
            if (c.barrier) list->ResourceBarrier(1, &barrier);
        }
        ASSERT_TRUE(SUCCEEDED(list->Close()));
        ID3D12CommandList *lists[1] = {list};
        device()->queue->ExecuteCommandLists(1, lists);
        EXPECT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
        list->Release();
        if (c.hazard == nullptr) {
            EXPECT_EQ(d3d12_test_hazard_count(), 0) << c.name << ": " << d3d12_test_last_hazard();
        } else {
            EXPECT_GT(d3d12_test_hazard_count(), 0) << c.name;
            EXPECT_STREQ(d3d12_test_last_hazard(), c.hazard) << c.name;
        }
        d3d12_test_reset();
    }
    srv_first_state->Release();
    srv_first->Release();
    for (buffer_t *buffer : {y, lhs, rhs}) free_buffer(BACKEND_D3D12, device(), buffer);
}

// While the group clamp is lowered, the shaders step by it, and the test
// device refuses a dispatch of more groups than the clamp along an axis other
// than the few left unclamped by design (D3D12_UNCLAMPED_AXES): an op that
// does not clamp a stepped axis shows even where its extra groups would only
// redo the same writes.
TEST_F(D3d12Test, LoweredClampRefusesMoreGroupsAlongSteppedAxes) {
    d3d12_set_group_clamp(2);
    ASSERT_NE(context(), nullptr);
    // The ops keep to it: an axis swap whose three axes all pass the clamp,
    // and the cache attention over 9 queries of 3 heads, whose passes of 8
    // query rows and whose heads are unclamped axes.
    buffer_t *swap_input = upload(std::vector<float>(60, 1.0f)), *swap_output = upload(std::vector<float>(60, 0.0f));
    const swap_axes_args_t swap = {swap_output, swap_input, 3, 4, 5, 4, 0, 0};
    EXPECT_EQ(run_op(context(), OP_SWAP_AXES, &swap), KR_STATUS_SUCCESS);
    std::vector<buffer_t *> cache;
    for (size_t floats : {216, 216, 32, 16, 16, 32, 16, 16}) cache.push_back(upload(std::vector<float>(floats, 0.25f)));
    const kv_attention_args_t attention = {cache[0], cache[1], cache[2], cache[3], cache[4], cache[5], cache[6],
                                           cache[7], 9, 16, 0, 3, 1, 8};
    EXPECT_EQ(run_op(context(), OP_ATTENTION_KV_U8, &attention), KR_STATUS_SUCCESS);
    ASSERT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    EXPECT_EQ(d3d12_test_hazard_count(), 0) << d3d12_test_last_hazard();
    // Every axis left unclamped is one these dispatches needed: an entry
    // that allows more would let an op lose its clamp there unnoticed.
    for (const d3d12_unclamped_axes_t &allowed : D3D12_UNCLAMPED_AXES) {
        const d3d12_shader_code_t &code = d3d12_shader_codes[allowed.shader];
        EXPECT_EQ(d3d12_test_unclamped_axes_used(code.bytecode, static_cast<size_t>(code.size)), allowed.axes)
            << allowed.reason;
    }

    // An add_row dispatch recorded by hand with 3 groups along each axis in
    // turn (its constants ask for no rows, so nothing would be written).
    d3d12_pipeline_t *pipeline = static_cast<d3d12_one_pipeline_state_t *>(context()->op_state[OP_ADD_ROW])->pipeline;
    d3d12_buffer_t *views[3] = {reinterpret_cast<d3d12_buffer_t *>(swap_output),
                                reinterpret_cast<d3d12_buffer_t *>(swap_input),
                                reinterpret_cast<d3d12_buffer_t *>(swap_input)};
    const int32_t constants[5] = {};
    for (int32_t axis = 0; axis < 3; axis++) {
        SCOPED_TRACE(axis);
        uint32_t groups[3] = {2, 2, 2};
        groups[axis] = 3;
        ASSERT_EQ(d3d12_dispatch(device(), pipeline, views, constants, groups[0], groups[1], groups[2]),
                  KR_STATUS_SUCCESS);
        ASSERT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
        EXPECT_EQ(d3d12_test_hazard_count(), axis + 1);
        EXPECT_STREQ(d3d12_test_last_hazard(),
                     "dispatch of more thread groups than the lowered clamp along an axis the shader steps by it");
    }
    d3d12_test_reset();
    for (buffer_t *buffer : cache) free_buffer(BACKEND_D3D12, device(), buffer);
    for (buffer_t *buffer : {swap_input, swap_output}) free_buffer(BACKEND_D3D12, device(), buffer);
}

TEST_F(D3d12Test, RootSignatureLeavesOutEmptyRanges) {
    ASSERT_NE(context(), nullptr);
    d3d12_pipeline_t *pipeline = nullptr;
    const d3d12_pipeline_desc_t desc = {1, 2, 0, 12, d3d12_shader_codes[SHADER_silu_kernel].bytecode,
                                        d3d12_shader_codes[SHADER_silu_kernel].size};
    ASSERT_EQ(d3d12_pipeline_create(device(), &desc, &pipeline), KR_STATUS_SUCCESS);
    int32_t types[3];
    EXPECT_EQ(d3d12_test_last_root_ranges(types), 2);
    EXPECT_EQ(types[0], D3D12_DESCRIPTOR_RANGE_TYPE_CBV);
    EXPECT_EQ(types[1], D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
    d3d12_pipeline_destroy(device(), pipeline);
    // Pipeline failures release what was made.
    for (d3d12_test_call_t call : {TEST_CALL_SERIALIZE_ROOT, TEST_CALL_CREATE_ROOT, TEST_CALL_CREATE_PIPELINE}) {
        d3d12_test_fail_call(call, 0, static_cast<int32_t>(E_OUTOFMEMORY));
        EXPECT_EQ(d3d12_pipeline_create(device(), &desc, &pipeline), KR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(pipeline, nullptr);
        EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
    }
}

TEST_F(D3d12Test, PipelineFailureFailsTheContext) {
    d3d12_device_t *device = nullptr;
    ASSERT_EQ(d3d12_device_create(0, &device), KR_STATUS_SUCCESS);
    d3d12_test_fail_call(TEST_CALL_CREATE_PIPELINE, 3, static_cast<int32_t>(E_FAIL));
    device_context_t *created = nullptr;
    EXPECT_EQ(device_context_create(BACKEND_D3D12, device, &created), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(created, nullptr);
    d3d12_device_destroy(device);
}

TEST_F(D3d12Test, DispatchFailuresAreReportedAndLaterWorkGoesOn) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(8, 1.0f));
    const elementwise_args_t add = {a, a, a, 8, 0, 0, 0};
    const struct {
        d3d12_test_call_t call;
        int32_t result;
        kr_status_t status;
    } failures[] = {{TEST_CALL_LIST_CLOSE, static_cast<int32_t>(E_FAIL), KR_STATUS_RUNTIME_ERROR},
                    {TEST_CALL_LIST_RESET, static_cast<int32_t>(DXGI_ERROR_DEVICE_HUNG), KR_STATUS_INVALID_STATE},
                    {TEST_CALL_MAP, static_cast<int32_t>(E_FAIL), KR_STATUS_RUNTIME_ERROR},
                    {TEST_CALL_MAP, 1, KR_STATUS_RUNTIME_ERROR}};
    for (const auto &failure : failures) {
        d3d12_test_fail_call(failure.call, 0, failure.result);
        EXPECT_EQ(d3d12_add(device(), context()->op_state[OP_ADD], &add), failure.status);
        EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
    }
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    EXPECT_EQ(download(a, 1)[0], 2.0f);
    free_buffer(BACKEND_D3D12, device(), a);
}

TEST_F(D3d12Test, SlotAndFlushFailuresKeepTheDeviceUsable) {
    ASSERT_NE(context(), nullptr);
    buffer_t *a = upload(std::vector<float>(8, 1.0f));
    const elementwise_args_t add = {a, a, a, 8, 0, 0, 0};
    // A fresh slot whose heap or list cannot be made.
    const struct {
        d3d12_test_call_t call;
        kr_status_t status;
    } slot_failures[] = {{TEST_CALL_CREATE_HEAP, KR_STATUS_OUT_OF_MEMORY},
                         {TEST_CALL_CREATE_LIST, KR_STATUS_OUT_OF_MEMORY},
                         {TEST_CALL_CREATE_RESOURCE, KR_STATUS_OUT_OF_MEMORY}};
    for (const auto &failure : slot_failures) {
        d3d12_test_fail_call(failure.call, 0, static_cast<int32_t>(E_OUTOFMEMORY));
        EXPECT_EQ(d3d12_add(device(), context()->op_state[OP_ADD], &add), failure.status) << failure.call;
        EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840})) << failure.call;
    }
    ASSERT_EQ(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    // The allocator reset of a flush fails: the used slots stay counted
    // until a later flush succeeds.
    d3d12_test_fail_call(TEST_CALL_ALLOCATOR_RESET, 0, static_cast<int32_t>(DXGI_ERROR_DEVICE_RESET));
    const int32_t used = device()->slots_used;
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_INVALID_STATE);
    EXPECT_EQ(device()->slots_used, used);
    EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
    d3d12_test_fail_call(TEST_CALL_SET_EVENT, 0, static_cast<int32_t>(E_FAIL));
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(taken_codes(), (std::vector<int64_t>{840}));
    EXPECT_EQ(d3d12_flush(device()), KR_STATUS_SUCCESS);
    EXPECT_EQ(device()->slots_used, 0);
    EXPECT_EQ(download(a, 1)[0], 2.0f);
    free_buffer(BACKEND_D3D12, device(), a);
}

struct decline_case_t {
    const char *name;
    int32_t n, output_offset, input_offset;
};

TEST_F(D3d12Test, CopyAndZeroDeclinePartialWordsAndOverruns) {
    ASSERT_NE(context(), nullptr);
    buffer_t *out = upload(std::vector<float>(16, 0.0f));
    buffer_t *in = upload(std::vector<float>(8, 1.0f));
    const decline_case_t cases[] = {
        {"odd byte count", 6, 0, 0}, {"odd output offset", 8, 2, 0}, {"odd input offset", 8, 0, 1},
        {"past the input", 32, 0, 4}, {"past the output", 16, 56, 0},
    };
    for (const decline_case_t &c : cases) {
        const unary_args_t copy = {out, in, c.n, c.output_offset, c.input_offset};
        EXPECT_EQ(d3d12_copy(device(), context()->op_state[OP_COPY], &copy), KR_STATUS_INVALID_ARGUMENT) << c.name;
        const fill_args_t zero = {out, c.n, c.output_offset};
        if (c.n % 4 != 0 || c.output_offset % 4 != 0 || c.output_offset + c.n > 64) {
            EXPECT_EQ(d3d12_zero(device(), context()->op_state[OP_ZERO], &zero), KR_STATUS_INVALID_ARGUMENT) << c.name;
        }
    }
    // Through run_op a declined copy runs on the host and moves every byte.
    const unary_args_t copy = {out, in, 6, 0, 0};
    ASSERT_EQ(run_op(context(), OP_COPY, &copy), KR_STATUS_SUCCESS);
    std::vector<float> copied = download(out, 2);
    uint32_t second;
    memcpy(&second, &copied[1], 4);
    EXPECT_EQ(second & 0xFFFF, 0x0000u);  // two bytes of 1.0f (0x3F800000)
    const swap_axes_args_t swap = {out, in, 1, 2, 2, 2, 0, 0};
    EXPECT_EQ(d3d12_swap_axes(device(), context()->op_state[OP_SWAP_AXES], &swap), KR_STATUS_INVALID_ARGUMENT);
    for (buffer_t *buffer : {out, in}) free_buffer(BACKEND_D3D12, device(), buffer);
}

// Records the shaders cannot serve go to the host implementation, which
// reports the ones that are wrong: nothing is read or written past a buffer.
TEST_F(D3d12Test, OpsDeclineRecordsTheirShadersCannotServe) {
    ASSERT_NE(context(), nullptr);
    buffer_t *small = upload(std::vector<float>(8, 1.0f));
    buffer_t *large = upload(std::vector<float>(300, 1.0f));
    const elementwise_args_t add = {large, large, small, 16, 0, 0, 0};
    EXPECT_EQ(d3d12_add(device(), context()->op_state[OP_ADD], &add), KR_STATUS_INVALID_ARGUMENT);
    const elementwise_args_t misaligned = {large, large, large, 4, 2, 0, 0};
    EXPECT_EQ(d3d12_add(device(), context()->op_state[OP_ADD], &misaligned), KR_STATUS_INVALID_ARGUMENT);
    const rms_norm_args_t norm = {large, large, small, 1e-6f, 2, 16, 0, 0, 0};
    EXPECT_EQ(d3d12_rms_norm(device(), context()->op_state[OP_RMS_NORM], &norm), KR_STATUS_INVALID_ARGUMENT);
    const rope_args_t rope = {large, small, 1, 2, 1, 8, 8, 3, 0};  // table rows 3 and 4 are missing
    EXPECT_EQ(d3d12_rope_apply(device(), context()->op_state[OP_ROPE_APPLY], &rope), KR_STATUS_INVALID_ARGUMENT);
    const rope_args_t odd = {large, large, 1, 2, 1, 7, 6, 0, 0};
    EXPECT_EQ(d3d12_rope_apply(device(), context()->op_state[OP_ROPE_APPLY], &odd), KR_STATUS_INVALID_ARGUMENT);
    // More experts than the one-thread shader holds: the host runs it.
    buffer_t *indices = upload(std::vector<float>(2, 0.0f));
    buffer_t *weights = upload(std::vector<float>(2, 0.0f));
    const topk_args_t topk = {indices, weights, large, 1, 2, 257};
    EXPECT_EQ(d3d12_topk_softmax(device(), context()->op_state[OP_TOPK_SOFTMAX], &topk), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_op(context(), OP_TOPK_SOFTMAX, &topk), KR_STATUS_SUCCESS);
    EXPECT_EQ(download(weights, 2), (std::vector<float>{0.5f, 0.5f}));
    // A buffer of under 4 bytes is never bound.
    buffer_t *tiny = alloc_buffer(BACKEND_D3D12, device(), 2);
    const unary_args_t silu = {tiny, tiny, 0, 0, 0};
    d3d12_pipeline_t *pipeline = static_cast<d3d12_one_pipeline_state_t *>(context()->op_state[OP_SILU])->pipeline;
    const int32_t constants[3] = {0, 0, 0};
    d3d12_buffer_t *pair[2] = {reinterpret_cast<d3d12_buffer_t *>(tiny), reinterpret_cast<d3d12_buffer_t *>(tiny)};
    EXPECT_EQ(d3d12_dispatch(device(), pipeline, pair, constants, 1, 1, 1), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run_op(context(), OP_SILU, &silu), KR_STATUS_SUCCESS);
    free_buffer(BACKEND_D3D12, device(), tiny);
    // Through run_op the host implementation refuses the short buffer.
    EXPECT_NE(run_op(context(), OP_ADD, &add), KR_STATUS_SUCCESS);
    for (buffer_t *buffer : {small, large, indices, weights}) free_buffer(BACKEND_D3D12, device(), buffer);
}

// Every op that takes byte offsets into float or int32 buffers declines
// each such offset that is not a whole word, field by field (the table
// shared with the other backends). The shaders move copies, fills and axis
// swaps in words too, so those byte offsets must be whole words as well.
TEST_F(D3d12Test, OffsetsThatAreNotWholeWordsDecline) {
    ASSERT_NE(context(), nullptr);
    // Every dispatch resets a command list; a scratch buffer is a resource.
    const offset_alignment_backend_t backend = {context(), {OP_COPY, OP_ZERO, OP_SWAP_AXES}, [](device_context_t *) {
        return static_cast<int64_t>(d3d12_test_call_count(TEST_CALL_LIST_RESET)) +
               d3d12_test_call_count(TEST_CALL_CREATE_RESOURCE);
    }};
    expect_offsets_not_whole_words_decline(backend);
}

TEST_F(D3d12Test, RopeBeyondTheGroupLimitIsCoveredByTheGridStride) {
    ASSERT_NE(context(), nullptr);
    const int32_t rows = 65535 + 70;
    std::vector<float> x(static_cast<size_t>(rows) * 2), table(static_cast<size_t>(rows) * 2);
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(i % 7) - 3.0f;
    for (int32_t r = 0; r < rows; r++) {
        table[2 * r] = cosf(0.001f * r);
        table[2 * r + 1] = sinf(0.001f * r);
    }
    buffer_t *gpu = upload(x), *host = upload(x), *encoding = upload(table);
    rope_args_t rope = {gpu, encoding, 1, rows, 1, 2, 2, 0, 0};
    ASSERT_EQ(run_op(context(), OP_ROPE_APPLY, &rope), KR_STATUS_SUCCESS);
    context()->flags = DEVICE_FLAG_GENERIC_ONLY;
    rope.x = host;
    ASSERT_EQ(run_op(context(), OP_ROPE_APPLY, &rope), KR_STATUS_SUCCESS);
    context()->flags = 0;
    const std::vector<float> a = download(gpu, x.size()), b = download(host, x.size());
    for (size_t i = 0; i < x.size(); i++) ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
    for (buffer_t *buffer : {gpu, host, encoding}) free_buffer(BACKEND_D3D12, device(), buffer);
}

}  // namespace
