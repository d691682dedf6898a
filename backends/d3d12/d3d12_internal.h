// Helpers shared by the backend's own files (not part of its interface).
#pragma once

#include "backends/d3d12/d3d12_backend.h"
#include "core/error_stack.h"

// Releases a COM object and clears the pointer; null is ignored.
template <typename T>
void d3d12_release(T *&object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// Pushes 840 for a failing Direct3D 12 or DXGI call and maps its result.
inline kr_status_t d3d12_communication_failure(HRESULT result) {
    error_stack_push(&ERROR_D3D12_COMMUNICATION);
    return hresult_to_status(result);
}

// A committed buffer resource of `size` bytes in the CPU-visible heap every
// buffer uses (also the slot constant buffers).
HRESULT d3d12_create_buffer_resource(ID3D12Device *device, uint64_t size, ID3D12Resource **resource);
// Submits the closed lists not yet submitted.
void d3d12_submit_pending(d3d12_device_t *device);
