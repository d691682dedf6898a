// Compute pipelines and the dispatch core: each dispatch is recorded into one
// of the device's slots (descriptor heap, constant block, command list), the
// closed lists are submitted in batches and the host waits only when every
// slot is used.
#include <stdlib.h>
#include <string.h>

#include "backends/d3d12/d3d12_internal.h"

namespace {

// Builds a slot's objects on first use and again after a failed close. Each step runs only while
// the earlier ones succeeded, and the heap and constant buffer are made only when absent, so a
// slot whose list was released keeps them and gets just a new list. A slot that already has a list
// returns at once. The device's allocator must exist, since the list is created on it.
kr_status_t prepare_slot(d3d12_device_t *device, d3d12_dispatch_slot_t *slot) {
    if (slot->command_list != nullptr) return KR_STATUS_SUCCESS;
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = SLOT_DESCRIPTOR_COUNT;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    heap_desc.NodeMask = 0;
    // Shader-visible CBV/SRV/UAV heap of SLOT_DESCRIPTOR_COUNT entries; write_descriptors rewrites
    // it from its start on every dispatch.
    HRESULT result = slot->descriptor_heap != nullptr
                         ? S_OK
                         : device->device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&slot->descriptor_heap));
    if (SUCCEEDED(result) && slot->constants == nullptr) {
        // One constant block per slot, so a dispatch on another slot never overwrites constants
        // that a submitted list still reads.
        result = d3d12_create_buffer_resource(device->device, D3D12_CONSTANTS_SIZE, &slot->constants);
    }
    if (SUCCEEDED(result)) {
        // Created open and with no pipeline state; d3d12_dispatch supplies the state when it
        // resets the list.
        result = device->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COMPUTE, device->allocator, nullptr,
                                                   IID_PPV_ARGS(&slot->command_list));
    }
    if (SUCCEEDED(result)) {
        // Closed at once because d3d12_dispatch begins every recording with Reset, which needs a
        // closed list.
        result = slot->command_list->Close();
        // A list that failed to close cannot be reset safely: make it again
        // on the slot's next use.
        if (FAILED(result)) d3d12_release(slot->command_list);
    }
    // Objects made before the failing step stay on the slot and are reused by the next call.
    if (FAILED(result)) return d3d12_communication_failure(result);
    return KR_STATUS_SUCCESS;
}

// Fills the slot heap in the order the root signature's ranges expect: cbv_count constant views,
// then one UAV for each of buffers[0..u), then one SRV for each of buffers[u..u+s). Example: c 1,
// u 1, s 2 put the constant view at index 0, buffers[0] at 1, buffers[1] at 2 and buffers[2] at 3.
// c + u + s must not exceed SLOT_DESCRIPTOR_COUNT.
void write_descriptors(d3d12_device_t *device, const d3d12_pipeline_t *pipeline, d3d12_dispatch_slot_t *slot,
                       d3d12_buffer_t **buffers) {
    const UINT increment = device->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    const D3D12_CPU_DESCRIPTOR_HANDLE start = slot->descriptor_heap->GetCPUDescriptorHandleForHeapStart();
    const int32_t c = pipeline->desc.cbv_count;
    const int32_t u = pipeline->desc.uav_count;
    const int32_t s = pipeline->desc.srv_count;
    // Every constant view points at the same slot block, whatever c is.
    for (int32_t i = 0; i < c; i++) {
        D3D12_CONSTANT_BUFFER_VIEW_DESC view = {};
        view.BufferLocation = slot->constants->GetGPUVirtualAddress();
        view.SizeInBytes = D3D12_CONSTANTS_SIZE;
        D3D12_CPU_DESCRIPTOR_HANDLE handle = {start.ptr + static_cast<SIZE_T>(i) * increment};
        device->device->CreateConstantBufferView(&view, handle);
    }
    for (int32_t i = 0; i < u; i++) {
        D3D12_UNORDERED_ACCESS_VIEW_DESC view = {};
        view.Format = DXGI_FORMAT_UNKNOWN;
        view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
        view.Buffer.FirstElement = 0;
        // Views are structured buffers of 4-byte elements, so the count floors: a 10-byte buffer
        // gives 2 elements and its last 2 bytes are unseen. d3d12_dispatch declines buffers under
        // 4 bytes, so the count is at least 1.
        view.Buffer.NumElements = static_cast<UINT>(buffers[i]->size / 4);
        view.Buffer.StructureByteStride = 4;
        view.Buffer.CounterOffsetInBytes = 0;
        view.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_NONE;
        // UAV i follows the c constant views.
        D3D12_CPU_DESCRIPTOR_HANDLE handle = {start.ptr + static_cast<SIZE_T>(c + i) * increment};
        device->device->CreateUnorderedAccessView(buffers[i]->resource, nullptr, &view, handle);
    }
    for (int32_t j = 0; j < s; j++) {
        D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
        view.Format = DXGI_FORMAT_UNKNOWN;
        view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
        view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
        view.Buffer.FirstElement = 0;
        // SRVs take the buffers after the u UAVs and sit after all c + u earlier views.
        view.Buffer.NumElements = static_cast<UINT>(buffers[u + j]->size / 4);
        view.Buffer.StructureByteStride = 4;
        view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_NONE;
        D3D12_CPU_DESCRIPTOR_HANDLE handle = {start.ptr + static_cast<SIZE_T>(c + u + j) * increment};
        device->device->CreateShaderResourceView(buffers[u + j]->resource, &view, handle);
    }
}

}  // namespace

// Makes a root signature of one descriptor table and a compute pipeline state from the
// descriptor's bytecode. On any failure the objects made so far are released, the record is freed
// and *out stays null. On success the caller owns the record and frees it with
// d3d12_pipeline_destroy.
kr_status_t d3d12_pipeline_create(d3d12_device_t *device, const d3d12_pipeline_desc_t *desc,
                                  d3d12_pipeline_t **out) {
    *out = nullptr;
    // Zeroed, so the failure path releases only what was created.
    d3d12_pipeline_t *pipeline = static_cast<d3d12_pipeline_t *>(calloc(1, sizeof(d3d12_pipeline_t)));
    if (pipeline == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // Kept so that write_descriptors and d3d12_dispatch can read the counts and constants size
    // later; the bytecode pointer is copied, not its bytes.
    pipeline->desc = *desc;

    D3D12_DESCRIPTOR_RANGE ranges[3] = {};
    UINT range_count = 0;
    const struct {
        D3D12_DESCRIPTOR_RANGE_TYPE type;
        int32_t count;
    } kinds[3] = {{D3D12_DESCRIPTOR_RANGE_TYPE_CBV, desc->cbv_count},
                  {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, desc->uav_count},
                  {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, desc->srv_count}};
    // Kinds with a zero count get no range, so the ranges stay dense. Example: cbv 1, uav 0, srv 2
    // give a CBV range of 1 then an SRV range of 2, with range_count 2. With append offsets they
    // sit back to back, as write_descriptors lays them out.
    for (const auto &kind : kinds) {
        if (kind.count == 0) continue;
        D3D12_DESCRIPTOR_RANGE &range = ranges[range_count++];
        range.RangeType = kind.type;
        range.NumDescriptors = static_cast<UINT>(kind.count);
        // Each range type has its own register class, so all three can start at register 0.
        range.BaseShaderRegister = 0;
        range.RegisterSpace = 0;
        range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
    }
    // The only root parameter, index 0, which d3d12_dispatch binds with
    // SetComputeRootDescriptorTable(0, ...).
    D3D12_ROOT_PARAMETER parameter = {};
    parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameter.DescriptorTable.NumDescriptorRanges = range_count;
    parameter.DescriptorTable.pDescriptorRanges = ranges;
    parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_ROOT_SIGNATURE_DESC root_desc = {};
    root_desc.NumParameters = 1;
    root_desc.pParameters = &parameter;
    root_desc.NumStaticSamplers = 0;
    root_desc.pStaticSamplers = nullptr;
    root_desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;

    ID3DBlob *serialized = nullptr;
    ID3DBlob *errors = nullptr;
    // The error blob, if any, is released unread.
    HRESULT result = D3D12SerializeRootSignature(&root_desc, D3D_ROOT_SIGNATURE_VERSION_1, &serialized, &errors);
    if (SUCCEEDED(result)) {
        result = device->device->CreateRootSignature(0, serialized->GetBufferPointer(), serialized->GetBufferSize(),
                                                     IID_PPV_ARGS(&pipeline->root_signature));
    }
    d3d12_release(serialized);
    d3d12_release(errors);
    if (SUCCEEDED(result)) {
        // The embedded bytecode is handed over directly: it lives as long as
        // the library.
        D3D12_COMPUTE_PIPELINE_STATE_DESC state_desc = {};
        state_desc.pRootSignature = pipeline->root_signature;
        state_desc.CS.pShaderBytecode = desc->bytecode;
        state_desc.CS.BytecodeLength = static_cast<SIZE_T>(desc->bytecode_size);
        state_desc.NodeMask = 0;
        state_desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
        result = device->device->CreateComputePipelineState(&state_desc, IID_PPV_ARGS(&pipeline->pipeline_state));
    }
    // d3d12_release ignores the null pointers of objects that were never created.
    if (FAILED(result)) {
        d3d12_release(pipeline->pipeline_state);
        d3d12_release(pipeline->root_signature);
        free(pipeline);
        return d3d12_communication_failure(result);
    }
    *out = pipeline;
    return KR_STATUS_SUCCESS;
}

// Flushes first so that no submitted list still refers to the state or root signature being
// released; each destroyed pipeline therefore waits on the GPU.
void d3d12_pipeline_destroy(d3d12_device_t *device, d3d12_pipeline_t *pipeline) {
    if (pipeline == nullptr) return;
    d3d12_flush(device);
    d3d12_release(pipeline->root_signature);
    d3d12_release(pipeline->pipeline_state);
    free(pipeline);
}

// Records one dispatch into the next free slot and queues its closed list. buffers must hold
// uav_count + srv_count entries, UAVs first, and constants must hold constants_size bytes. Lists
// reach the GPU in batches of PENDING_LIST_LIMIT. The host waits only after the last slot is used,
// then resets the shared allocator and starts again at slot 0.
kr_status_t d3d12_dispatch(d3d12_device_t *device, d3d12_pipeline_t *pipeline, d3d12_buffer_t **buffers,
                           const void *constants, uint32_t groups_x, uint32_t groups_y, uint32_t groups_z) {
    // Constant views use the slot block, not a buffer, so only UAVs and SRVs count.
    const int32_t bound = pipeline->desc.uav_count + pipeline->desc.srv_count;
    // A buffer of under 4 bytes would get a view of no elements, which is
    // invalid: such a dispatch is declined and the op runs on the host.
    for (int32_t i = 0; i < bound; i++) {
        if (buffers[i]->size < 4) return KR_STATUS_INVALID_ARGUMENT;
    }
    // Marked before any later step, so a buffer stays marked even if this dispatch then fails.
    for (int32_t i = 0; i < bound; i++) buffers[i]->gpu_bound = 1;

    // A dispatch that failed on the last slot left every slot used without
    // the wait that frees them: wait now instead of running past the table.
    if (device->slots_used >= DISPATCH_SLOT_COUNT) {
        kr_status_t status = d3d12_flush(device);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    // The slot counts as used before it is prepared, so a failing dispatch still consumes it; the
    // check above handles a table filled that way.
    d3d12_dispatch_slot_t *slot = &device->slots[device->slots_used];
    device->slots_used++;
    kr_status_t status = prepare_slot(device, slot);
    if (status != KR_STATUS_SUCCESS) return status;

    void *mapped = nullptr;
    const D3D12_RANGE no_read = {0, 0};
    // An empty read range tells the runtime that the CPU reads nothing from the mapping.
    HRESULT result = slot->constants->Map(0, &no_read, &mapped);
    if (FAILED(result)) return d3d12_communication_failure(result);
    if (mapped == nullptr) {
        slot->constants->Unmap(0, nullptr);
        error_stack_push(&ERROR_D3D12_COMMUNICATION);
        return KR_STATUS_RUNTIME_ERROR;
    }
    // The slot block holds D3D12_CONSTANTS_SIZE bytes, so constants_size must not exceed it.
    memcpy(mapped, constants, static_cast<size_t>(pipeline->desc.constants_size));
    slot->constants->Unmap(0, nullptr);

    write_descriptors(device, pipeline, slot, buffers);

    ID3D12GraphicsCommandList *list = slot->command_list;
    // All lists share device->allocator, which is reset below only after the fence wait, when none
    // of their commands is still pending.
    result = list->Reset(device->allocator, pipeline->pipeline_state);
    if (FAILED(result)) return d3d12_communication_failure(result);
    list->SetComputeRootSignature(pipeline->root_signature);
    ID3D12DescriptorHeap *heaps[1] = {slot->descriptor_heap};
    list->SetDescriptorHeaps(1, heaps);
    // The heap start is the table start, matching the layout write_descriptors wrote.
    list->SetComputeRootDescriptorTable(0, slot->descriptor_heap->GetGPUDescriptorHandleForHeapStart());
    list->Dispatch(groups_x, groups_y, groups_z);
    // A UAV barrier on no resource orders all UAV accesses, so the next dispatch in the same
    // submission sees this one's writes. The attention op's three passes depend on that order.
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    barrier.UAV.pResource = nullptr;
    list->ResourceBarrier(1, &barrier);
    result = list->Close();
    if (FAILED(result)) {
        // The list stays open; the slot gets a fresh one on its next use.
        d3d12_release(slot->command_list);
        return d3d12_communication_failure(result);
    }

    // Submitted as soon as the batch is full, so the array never holds more than
    // PENDING_LIST_LIMIT lists.
    device->pending_lists[device->pending_count++] = list;
    if (device->pending_count == PENDING_LIST_LIMIT) d3d12_submit_pending(device);

    // While free slots remain, the host returns without waiting and the GPU runs behind.
    if (device->slots_used < DISPATCH_SLOT_COUNT) return KR_STATUS_SUCCESS;
    // Submits what remains and waits; after that every slot's heap, constants and list are free to
    // reuse.
    d3d12_submit_pending(device);
    status = d3d12_fence_wait(device);
    if (status != KR_STATUS_SUCCESS) return status;
    result = device->allocator->Reset();
    if (FAILED(result)) return d3d12_communication_failure(result);
    // Reached only after a successful wait and reset. On failure slots_used stays full and the
    // next call flushes first.
    device->slots_used = 0;
    return KR_STATUS_SUCCESS;
}
