// The backend slots of the Windows build: the CUDA module's exports in slot
// 1 (twelve memory operations, 46 ops), the Direct3D 12 backend in slot 2.
#include "backends/d3d12/d3d12_backend.h"
#include "platform/windows/cuda_module.h"
#include "platform/windows/windows_platform.h"

void windows_register_backends(void) {
    memory_ops.free_device_list[BACKEND_CUDA] = cuda_free_device_list;
    memory_ops.list_devices[BACKEND_CUDA] = cuda_list_devices;
    memory_ops.buffer_alloc[BACKEND_CUDA] = cuda_buffer_alloc;
    memory_ops.buffer_write[BACKEND_CUDA] = cuda_buffer_write;
    memory_ops.buffer_map[BACKEND_CUDA] = cuda_buffer_map;
    memory_ops.buffer_unmap[BACKEND_CUDA] = cuda_buffer_unmap;
    memory_ops.buffer_read[BACKEND_CUDA] = cuda_buffer_read;
    memory_ops.buffer_free[BACKEND_CUDA] = cuda_buffer_free;
    memory_ops.host_alloc[BACKEND_CUDA] = cuda_host_alloc;
    memory_ops.host_free[BACKEND_CUDA] = cuda_host_free;
    memory_ops.backend_destroy[BACKEND_CUDA] = cuda_device_destroy;
    memory_ops.buffer_size[BACKEND_CUDA] = cuda_buffer_size;
    backend_op_fn cuda_ops[OP_COUNT] = {};
#define KR_CUDA_MODULE_SLOT(stem, NAME) cuda_ops[OP_##NAME] = cuda_##stem;
    KR_CUDA_MODULE_OPS(KR_CUDA_MODULE_SLOT)
#undef KR_CUDA_MODULE_SLOT
    backend_install_op_slots(BACKEND_CUDA, cuda_ops, nullptr, nullptr);
    d3d12_register_backend();
    // The hardware list numbers the Direct3D 12 adapters after the CUDA
    // devices, as selection does.
    memory_ops.list_devices[BACKEND_D3D12] = windows_d3d12_list_devices;
}

namespace {

// Fills the slots when the library is loaded, before any call can select a
// device. Only table entries are written: no device is opened and no
// thread started.
__attribute__((constructor)) void register_backends_at_load(void) { windows_register_backends(); }

}  // namespace
