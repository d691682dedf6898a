// The memory-op table of this build: the CPU backend in every build, and the
// CUDA backend (its device listing alone in a build without the toolkit).
#include "backends/cuda/cuda_backend.h"
#include "core/cpu/cpu_device.h"

#ifdef KR_HAVE_CUDA
#define CUDA_MEMORY_OP(name) cuda_##name
#else
#define CUDA_MEMORY_OP(name) nullptr
#endif

memory_ops_t memory_ops = {
    /* .free_device_list = */ {cpu_free_device_list, cuda_free_device_list, nullptr, nullptr, nullptr},
    /* .list_devices = */ {cpu_list_devices, cuda_list_devices, nullptr, nullptr, nullptr},
    /* .buffer_alloc = */ {cpu_buffer_alloc, CUDA_MEMORY_OP(buffer_alloc), nullptr, nullptr, nullptr},
    /* .buffer_write = */ {cpu_buffer_write, CUDA_MEMORY_OP(buffer_write), nullptr, nullptr, nullptr},
    /* .buffer_map = */ {cpu_buffer_map, CUDA_MEMORY_OP(buffer_map), nullptr, nullptr, nullptr},
    /* .buffer_unmap = */ {cpu_buffer_unmap, CUDA_MEMORY_OP(buffer_unmap), nullptr, nullptr, nullptr},
    /* .buffer_read = */ {cpu_buffer_read, CUDA_MEMORY_OP(buffer_read), nullptr, nullptr, nullptr},
    /* .buffer_free = */ {cpu_buffer_free, CUDA_MEMORY_OP(buffer_free), nullptr, nullptr, nullptr},
    /* .host_alloc = */ {cpu_host_alloc, CUDA_MEMORY_OP(host_alloc), nullptr, nullptr, nullptr},
    /* .host_free = */ {cpu_host_free, CUDA_MEMORY_OP(host_free), nullptr, nullptr, nullptr},
    /* .backend_destroy = */ {cpu_device_destroy, cuda_device_destroy, nullptr, nullptr, nullptr},
    /* .buffer_size = */ {cpu_buffer_size, CUDA_MEMORY_OP(buffer_size), nullptr, nullptr, nullptr},
};
