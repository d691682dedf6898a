// The memory-op table of this build: the CPU backend in every build, and the
// device listing of the CUDA backend.
#include "backends/cuda/cuda_backend.h"
#include "core/cpu/cpu_device.h"

memory_ops_t memory_ops = {
    /* .free_device_list = */ {cpu_free_device_list, cuda_free_device_list, nullptr, nullptr, nullptr},
    /* .list_devices = */ {cpu_list_devices, cuda_list_devices, nullptr, nullptr, nullptr},
    /* .buffer_alloc = */ {cpu_buffer_alloc, nullptr, nullptr, nullptr, nullptr},
    /* .buffer_write = */ {cpu_buffer_write, nullptr, nullptr, nullptr, nullptr},
    /* .buffer_map = */ {cpu_buffer_map, nullptr, nullptr, nullptr, nullptr},
    /* .buffer_unmap = */ {cpu_buffer_unmap, nullptr, nullptr, nullptr, nullptr},
    /* .buffer_read = */ {cpu_buffer_read, nullptr, nullptr, nullptr, nullptr},
    /* .buffer_free = */ {cpu_buffer_free, nullptr, nullptr, nullptr, nullptr},
    /* .host_alloc = */ {cpu_host_alloc, nullptr, nullptr, nullptr, nullptr},
    /* .host_free = */ {cpu_host_free, nullptr, nullptr, nullptr, nullptr},
    /* .backend_destroy = */ {cpu_device_destroy, cuda_device_destroy, nullptr, nullptr, nullptr},
    /* .buffer_size = */ {cpu_buffer_size, nullptr, nullptr, nullptr, nullptr},
};
