// Direct3D 12 device: adapter choice, creation, fence wait and flush, the
// device listing and the buffers with their memory operations.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "backends/d3d12/d3d12_internal.h"

namespace {

// Compares wide characters one by one, case-sensitively, and stops at the prefix's terminator. A
// description shorter than the prefix fails at its own terminator, because the terminator differs
// from the nonzero prefix character. For example, "AMD Radeon" matches L"AMD", but "amd" and "AM"
// do not.
bool description_starts_with(const WCHAR *description, const wchar_t *prefix) {
    for (size_t i = 0; prefix[i] != 0; i++) {
        if (description[i] != static_cast<WCHAR>(prefix[i])) return false;
    }
    return true;
}

// The default adapter filter. An adapter is kept only when both tests pass: the description starts
// with one of the two vendor prefixes, and the architecture query reported unified memory.
bool intel_or_amd_uma(const d3d12_adapter_entry_t *entry) {
    const bool vendor = description_starts_with(entry->desc.Description, L"Intel") ||
                        description_starts_with(entry->desc.Description, L"AMD");
    return vendor && entry->architecture.UMA;
}

// Heap of every buffer: CPU-visible write-back pages in the GPU's own pool,
// which UMA adapters map directly.
D3D12_HEAP_PROPERTIES buffer_heap_properties() {
    // A custom heap type is what lets the CPU page property and the memory pool be chosen
    // explicitly; the standard heap types fix them. Both node masks are 1 because a single-node
    // adapter is assumed.
    D3D12_HEAP_PROPERTIES properties = {};
    properties.Type = D3D12_HEAP_TYPE_CUSTOM;
    properties.CPUPageProperty = D3D12_CPU_PAGE_PROPERTY_WRITE_BACK;
    properties.MemoryPoolPreference = D3D12_MEMORY_POOL_L0;
    properties.CreationNodeMask = 1;
    properties.VisibleNodeMask = 1;
    return properties;
}

// A plain buffer of `size` bytes. Buffers must use the row-major layout with unknown format, and
// the unordered-access flag lets the compute shaders write them.
D3D12_RESOURCE_DESC buffer_description(uint64_t size) {
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Alignment = 0;
    desc.Width = size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    return desc;
}

// Releases the first `count` entries, then the array itself. Slots past `count` were never filled.
void release_entries(d3d12_adapter_entry_t **entries, int32_t count) {
    for (int32_t i = 0; i < count; i++) d3d12_release_adapter_entry(entries[i]);
    free(entries);
}

}  // namespace

// Defaults that test programs overwrite before any adapter is enumerated. Every enumeration reads
// them at call time.
bool (*d3d12_adapter_filter)(const d3d12_adapter_entry_t *entry) = intel_or_amd_uma;
D3D_FEATURE_LEVEL d3d12_feature_level = D3D_FEATURE_LEVEL_12_0;

// Created in the common state with no clear value. Every buffer of the backend goes through this
// heap and description.
HRESULT d3d12_create_buffer_resource(ID3D12Device *device, uint64_t size, ID3D12Resource **resource) {
    const D3D12_HEAP_PROPERTIES properties = buffer_heap_properties();
    const D3D12_RESOURCE_DESC desc = buffer_description(size);
    return device->CreateCommittedResource(&properties, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                           nullptr, IID_PPV_ARGS(resource));
}

// Lost-device codes map to the invalid-state status. Any other failure code not listed, including
// unknown ones, becomes a runtime error.
kr_status_t hresult_to_status(HRESULT result) {
    switch (result) {
        case E_INVALIDARG:
            return KR_STATUS_INVALID_ARGUMENT;
        case E_OUTOFMEMORY:
            return KR_STATUS_OUT_OF_MEMORY;
        case DXGI_ERROR_DEVICE_REMOVED:
        case DXGI_ERROR_DEVICE_HUNG:
        case DXGI_ERROR_DEVICE_RESET:
            return KR_STATUS_INVALID_STATE;
        default:
            return KR_STATUS_RUNTIME_ERROR;
    }
}

// Tolerates a null entry. Frees the entry itself after releasing its device and adapter.
void d3d12_release_adapter_entry(d3d12_adapter_entry_t *entry) {
    if (entry == nullptr) return;
    d3d12_release(entry->device);
    d3d12_release(entry->adapter);
    free(entry);
}

// Counts adapters by enumerating indices from 0 until enumeration fails, releasing each adapter at
// once. For example, with three adapters, indices 0 to 2 succeed, index 3 fails, and the result is
// 3.
int32_t d3d12_count_adapters(IDXGIFactory4 *factory) {
    int32_t count = 0;
    for (;;) {
        IDXGIAdapter1 *adapter = nullptr;
        if (FAILED(factory->EnumAdapters1(static_cast<UINT>(count), &adapter))) break;
        d3d12_release(adapter);
        count++;
    }
    return count;
}

kr_status_t d3d12_enumerate_adapters(IDXGIFactory4 *factory, int32_t adapter_count, int32_t *kept_count,
                                     d3d12_adapter_entry_t ***kept) {
    *kept_count = 0;
    *kept = nullptr;
    // At least one slot is allocated, so a zero adapter count still yields a non-null array that
    // the caller frees. Slots past the kept count stay null.
    d3d12_adapter_entry_t **entries =
        static_cast<d3d12_adapter_entry_t **>(calloc(adapter_count > 0 ? adapter_count : 1, sizeof(*entries)));
    if (entries == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    int32_t count = 0;
    for (int32_t j = 0; j < adapter_count; j++) {
        // Zeroed so that releasing an entry that failed part way sees null interfaces for the
        // steps that never ran.
        d3d12_adapter_entry_t *entry = static_cast<d3d12_adapter_entry_t *>(calloc(1, sizeof(*entry)));
        if (entry == nullptr) {
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            release_entries(entries, count);
            return KR_STATUS_OUT_OF_MEMORY;
        }
        // An adapter that cannot be queried or run at feature level 12_0 (an
        // old discrete GPU, a broken driver) is skipped: it must not cost the
        // listing or selection of the others.
        bool usable = SUCCEEDED(factory->EnumAdapters1(static_cast<UINT>(j), &entry->adapter)) &&
                      SUCCEEDED(D3D12CreateDevice(entry->adapter, d3d12_feature_level, IID_PPV_ARGS(&entry->device))) &&
                      SUCCEEDED(entry->adapter->GetDesc1(&entry->desc));
        // Node 0 is queried, matching the single-node masks used for buffer heaps.
        if (usable) {
            entry->architecture.NodeIndex = 0;
            usable = SUCCEEDED(entry->device->CheckFeatureSupport(D3D12_FEATURE_ARCHITECTURE1, &entry->architecture,
                                                                  sizeof(entry->architecture)));
        }
        // Kept entries stay in DXGI order, but a kept index is not a DXGI index. For example, if
        // adapter 0 is rejected and adapter 1 is kept, kept[0] is DXGI adapter 1.
        if (usable && d3d12_adapter_filter(entry)) {
            entries[count++] = entry;
        } else {
            d3d12_release_adapter_entry(entry);
        }
    }
    *kept_count = count;
    *kept = entries;
    return KR_STATUS_SUCCESS;
}

// `count` is the number of names actually filled. The array is freed after them.
void d3d12_free_device_list(char **names, int32_t count) {
    if (names == nullptr) return;
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
}

kr_status_t d3d12_list_devices(char ***names, int32_t *count) { return d3d12_list_devices_from(0, names, count); }

// The listing creates its own factory and adapter entries and releases them all before returning.
// Only the formatted names outlive the call.
kr_status_t d3d12_list_devices_from(int32_t first_index, char ***names, int32_t *count) {
    *names = nullptr;
    *count = 0;
    IDXGIFactory4 *factory = nullptr;
    HRESULT result = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
    if (FAILED(result)) return d3d12_communication_failure(result);
    const int32_t adapter_count = d3d12_count_adapters(factory);
    // No adapters: success, with null names and a zero count.
    if (adapter_count == 0) {
        d3d12_release(factory);
        return KR_STATUS_SUCCESS;
    }
    // Sized for every adapter, of which only the kept ones receive names.
    char **list = static_cast<char **>(calloc(adapter_count, sizeof(*list)));
    if (list == nullptr) {
        d3d12_release(factory);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    int32_t kept_count = 0;
    d3d12_adapter_entry_t **kept = nullptr;
    kr_status_t status = d3d12_enumerate_adapters(factory, adapter_count, &kept_count, &kept);
    // The factory is released right after enumeration. The kept entries hold their own adapter and
    // device interfaces.
    d3d12_release(factory);
    if (status != KR_STATUS_SUCCESS) {
        free(list);
        return status;
    }
    for (int32_t i = 0; i < kept_count; i++) {
        // The description is converted character by character: adapter
        // names are ASCII in practice, and anything else becomes '?'.
        char description[129];
        // The DXGI description holds at most 128 wide characters, so the copy stops there and the
        // 129th byte is room for the terminator.
        size_t length = 0;
        for (; length < 128 && kept[i]->desc.Description[length] != 0; length++) {
            const WCHAR c = kept[i]->desc.Description[length];
            description[length] = c < 0x80 ? static_cast<char>(c) : '?';
        }
        description[length] = '\0';
        // Names are numbered from `first_index`. For example, with first_index 2 and two kept
        // adapters, the names are "gpu:2 - ..." and "gpu:3 - ...".
        list[i] = string_format("gpu:%d - %s", first_index + i, description);
        if (list[i] == nullptr) {
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            // Frees the `i` names already made; name `i` itself is null.
            d3d12_free_device_list(list, i);
            release_entries(kept, kept_count);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    // Entries are released only after every name is built, since the names read their
    // descriptions.
    release_entries(kept, kept_count);
    *names = list;
    *count = kept_count;
    return KR_STATUS_SUCCESS;
}

// Every failure path hands the partly built device to d3d12_device_destroy. Members not yet made
// are still zero from calloc, and `ready` stays 0, so no flush is attempted.
kr_status_t d3d12_device_create(int32_t index, d3d12_device_t **out) {
    *out = nullptr;
    d3d12_device_t *device = static_cast<d3d12_device_t *>(calloc(1, sizeof(d3d12_device_t)));
    if (device == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    device->adapter_index = index;
    kr_status_t status = KR_STATUS_SUCCESS;
    HRESULT result = CreateDXGIFactory1(IID_PPV_ARGS(&device->factory));
    if (FAILED(result)) {
        status = d3d12_communication_failure(result);
        d3d12_device_destroy(device);
        return status;
    }
    const int32_t adapter_count = d3d12_count_adapters(device->factory);
    // A first, cheap check against all adapters, made before any device is created during
    // enumeration.
    if (index < 0 || index >= adapter_count) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "device_index");
        d3d12_device_destroy(device);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    int32_t kept_count = 0;
    d3d12_adapter_entry_t **kept = nullptr;
    status = d3d12_enumerate_adapters(device->factory, adapter_count, &kept_count, &kept);
    if (status != KR_STATUS_SUCCESS) {
        d3d12_device_destroy(device);
        return status;
    }
    // The index is within DXGI's count, but fewer adapters passed the filter.
    if (index >= kept_count) {
        release_entries(kept, kept_count);
        error_stack_push(&ERROR_ARGUMENT_INVALID, "device_index");
        d3d12_device_destroy(device);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Ownership of the chosen adapter and device moves to the device. Nulling them in the entry
    // keeps release_entries from releasing them.
    device->adapter = kept[index]->adapter;
    device->device = kept[index]->device;
    kept[index]->adapter = nullptr;
    kept[index]->device = nullptr;
    release_entries(kept, kept_count);

    D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    // A compute queue. The timeout flag keeps the queue exempt from the GPU timeout, so long
    // dispatches are not cut off.
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_COMPUTE;
    queue_desc.Priority = 0;
    queue_desc.Flags = D3D12_COMMAND_QUEUE_FLAG_DISABLE_GPU_TIMEOUT;
    queue_desc.NodeMask = 0;
    result = device->device->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&device->queue));
    if (SUCCEEDED(result)) {
        // One allocator backs every slot's command list. d3d12_flush resets it only after the
        // fence wait.
        result = device->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COMPUTE,
                                                        IID_PPV_ARGS(&device->allocator));
    }
    if (SUCCEEDED(result)) {
        // The fence starts at 0, so the first signal value must be at least 1.
        result = device->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&device->fence));
    }
    if (FAILED(result)) {
        status = d3d12_communication_failure(result);
        d3d12_device_destroy(device);
        return status;
    }
    // An auto-reset, initially unsignaled event, used by every fence wait.
    device->fence_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (device->fence_event == nullptr) {
        error_stack_push(&ERROR_D3D12_COMMUNICATION);
        d3d12_device_destroy(device);
        return KR_STATUS_RUNTIME_ERROR;
    }
    // `ready` is set only here, so destroy flushes a device only when it was fully created.
    // fence_value starts at 1, above the fence's initial 0.
    device->ready = 1;
    device->fence_value = 1;
    device->pending_count = 0;
    device->slots_used = 0;
    *out = device;
    return KR_STATUS_SUCCESS;
}

void d3d12_device_destroy(void *handle) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(handle);
    if (device == nullptr) return;
    // Waits for submitted lists before releasing the slots and the queue they use.
    if (device->ready) d3d12_flush(device);
    // Each slot is visited, including those never created, whose interfaces are still null.
    for (d3d12_dispatch_slot_t &slot : device->slots) {
        d3d12_release(slot.command_list);
        d3d12_release(slot.descriptor_heap);
        d3d12_release(slot.constants);
    }
    d3d12_release(device->allocator);
    d3d12_release(device->fence);
    if (device->fence_event != nullptr) CloseHandle(device->fence_event);
    d3d12_release(device->queue);
    d3d12_release(device->device);
    d3d12_release(device->adapter);
    d3d12_release(device->factory);
    free(device);
}

kr_status_t d3d12_fence_wait(d3d12_device_t *device) {
    // Signals the next value and waits for it. For example, with fence_value 1, the queue signals
    // 1 and the host waits until the fence reaches 1, after which fence_value becomes 2.
    HRESULT result = device->queue->Signal(device->fence, device->fence_value);
    if (SUCCEEDED(result)) result = device->fence->SetEventOnCompletion(device->fence_value, device->fence_event);
    if (FAILED(result)) return d3d12_communication_failure(result);
    // No bound on the wait: the submitted lists may run long (a large
    // prompt step on a slow GPU), and until they end the buffers and slots
    // they use must not be taken for free.
    if (WaitForSingleObject(device->fence_event, INFINITE) != WAIT_OBJECT_0) {
        error_stack_push(&ERROR_D3D12_COMMUNICATION);
        return KR_STATUS_RUNTIME_ERROR;
    }
    // A removed device completes its fences with the largest value, so the
    // wait above ends also when the device is lost; its reason gives the
    // status (6 for a removed, hung or reset device).
    if (device->fence->GetCompletedValue() == UINT64_MAX) {
        const HRESULT reason = device->device->GetDeviceRemovedReason();
        return d3d12_communication_failure(FAILED(reason) ? reason : DXGI_ERROR_DEVICE_REMOVED);
    }
    // Advanced only on success, so each later signal exceeds every earlier one.
    device->fence_value += 1;
    return KR_STATUS_SUCCESS;
}

// Executes all closed pending lists in recorded order in one call, then empties the pending array.
void d3d12_submit_pending(d3d12_device_t *device) {
    if (device->pending_count == 0) return;
    device->queue->ExecuteCommandLists(static_cast<UINT>(device->pending_count),
                                       reinterpret_cast<ID3D12CommandList *const *>(device->pending_lists));
    device->pending_count = 0;
}

// The order is needed: pending lists are submitted, then the host waits for them, and only then is
// the shared allocator reset. Resetting it while lists still run would free memory they use. The
// reset is skipped when no slot was recorded since the last one.
kr_status_t d3d12_flush(d3d12_device_t *device) {
    d3d12_submit_pending(device);
    kr_status_t status = d3d12_fence_wait(device);
    if (status != KR_STATUS_SUCCESS) return status;
    if (device->slots_used > 0) {
        HRESULT result = device->allocator->Reset();
        if (FAILED(result)) return d3d12_communication_failure(result);
        device->slots_used = 0;
    }
    return KR_STATUS_SUCCESS;
}

// ---- Buffers ----

buffer_t *d3d12_buffer_alloc(void *backend, int32_t size, int32_t flags) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    d3d12_buffer_t *buffer = static_cast<d3d12_buffer_t *>(malloc(sizeof(d3d12_buffer_t)));
    if (buffer == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    buffer->resource = nullptr;
    // Stores the requested size rather than the resource width, so range checks and
    // d3d12_buffer_size see the caller's size.
    buffer->size = size;
    buffer->flags = flags;
    buffer->gpu_bound = 0;
    // A zero-byte request still gets a resource of one byte: a buffer
    // resource cannot be empty.
    const uint64_t width = size > 0 ? static_cast<uint64_t>(size) : 1;
    // The negative-size test comes first, so no resource is created for it.
    if (size < 0 || FAILED(d3d12_create_buffer_resource(device->device, width, &buffer->resource))) {
        error_stack_push(&ERROR_D3D12_ALLOC);
        free(buffer);
        return nullptr;
    }
    return reinterpret_cast<buffer_t *>(buffer);
}

namespace {

// Maps the whole resource: 0 and the pointer, or the mapped status (7 for a
// null mapping). Pushes nothing.
kr_status_t map_resource(d3d12_buffer_t *buffer, void **mapped, bool read) {
    // For writes, an empty read range is passed, telling the driver the CPU reads nothing. A null
    // range marks the whole resource as possibly read.
    const D3D12_RANGE no_read = {0, 0};
    HRESULT result = buffer->resource->Map(0, read ? nullptr : &no_read, mapped);
    if (FAILED(result)) return hresult_to_status(result);
    // A success code with a null pointer is unmapped again, so every failure leaves the resource
    // unmapped.
    if (*mapped == nullptr) {
        buffer->resource->Unmap(0, nullptr);
        return KR_STATUS_RUNTIME_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

bool range_fits(const d3d12_buffer_t *buffer, int32_t offset, int32_t size) {
    // The sum is done in 64 bits. For example, offset 2147483000 plus size 1000 overflows int32
    // but correctly compares above any buffer size.
    return offset >= 0 && size >= 0 && static_cast<int64_t>(offset) + size <= buffer->size;
}

}  // namespace

kr_status_t d3d12_buffer_write(void *backend, buffer_t *handle, const void *source, int32_t offset, int32_t size) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    d3d12_buffer_t *buffer = reinterpret_cast<d3d12_buffer_t *>(handle);
    if (!range_fits(buffer, offset, size)) return KR_STATUS_INVALID_ARGUMENT;
    // Flushes only when a dispatch has bound the buffer, so work already recorded finishes before
    // the host overwrites its data.
    if (buffer->gpu_bound) {
        kr_status_t status = d3d12_flush(device);
        if (status != KR_STATUS_SUCCESS) return status;
    }
    void *mapped = nullptr;
    kr_status_t status = map_resource(buffer, &mapped, false);
    if (status != KR_STATUS_SUCCESS) return status;
    // The whole resource is mapped, so the offset is applied to the mapped pointer.
    memcpy(static_cast<char *>(mapped) + offset, source, static_cast<size_t>(size));
    buffer->resource->Unmap(0, nullptr);
    return KR_STATUS_SUCCESS;
}

void *d3d12_buffer_map(void *backend, buffer_t *handle, bool) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    d3d12_buffer_t *buffer = reinterpret_cast<d3d12_buffer_t *>(handle);
    // Flushes all submitted work before mapping, so the host sees finished results. The mapping is
    // always made with read intent, whatever the flag says.
    if (d3d12_flush(device) != KR_STATUS_SUCCESS) return nullptr;
    void *mapped = nullptr;
    if (map_resource(buffer, &mapped, true) != KR_STATUS_SUCCESS) return nullptr;
    return mapped;
}

// Closes a mapping from d3d12_buffer_map; any host writes stay in place without a copy.
void d3d12_buffer_unmap(void *, buffer_t *handle, bool) {
    d3d12_buffer_t *buffer = reinterpret_cast<d3d12_buffer_t *>(handle);
    buffer->resource->Unmap(0, nullptr);
}

kr_status_t d3d12_buffer_read(void *backend, buffer_t *handle, void *destination, int32_t offset, int32_t size) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    d3d12_buffer_t *buffer = reinterpret_cast<d3d12_buffer_t *>(handle);
    if (!range_fits(buffer, offset, size)) return KR_STATUS_INVALID_ARGUMENT;
    // Reads always flush, whatever gpu_bound says.
    kr_status_t status = d3d12_flush(device);
    if (status != KR_STATUS_SUCCESS) return status;
    void *mapped = nullptr;
    status = map_resource(buffer, &mapped, true);
    if (status != KR_STATUS_SUCCESS) return status;
    memcpy(destination, static_cast<const char *>(mapped) + offset, static_cast<size_t>(size));
    buffer->resource->Unmap(0, nullptr);
    return KR_STATUS_SUCCESS;
}

void d3d12_buffer_free(void *backend, buffer_t *handle) {
    d3d12_buffer_t *buffer = reinterpret_cast<d3d12_buffer_t *>(handle);
    if (buffer == nullptr) return;
    // Submitted work may still use the resource: wait for it first. A failed
    // flush cannot be reported; the buffer is released regardless.
    d3d12_flush(static_cast<d3d12_device_t *>(backend));
    d3d12_release(buffer->resource);
    free(buffer);
}

// A zero or negative size allocates one byte.
void *d3d12_host_alloc(void *, int32_t size) { return malloc(size > 0 ? static_cast<size_t>(size) : 1); }

void d3d12_host_free(void *, void *pointer) { free(pointer); }

// Returns the requested size, so a zero-byte buffer reports 0 although its resource has one byte.
int32_t d3d12_buffer_size(void *, buffer_t *handle) { return reinterpret_cast<d3d12_buffer_t *>(handle)->size; }
