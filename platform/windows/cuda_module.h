// The exports of kr_qdev_impl_cuda_orrin, the module that carries the CUDA
// backend on Windows (linked at load time through its import library, made
// from kr_qdev_impl_cuda_orrin.def).
#pragma once

#include <stdint.h>

#include "core/backend.h"

struct cuda_device_t;

extern "C" {
kr_status_t cuda_device_create(int32_t index, cuda_device_t **out);
void cuda_device_destroy(void *device);
void cuda_free_device_list(char **names, int32_t count);
kr_status_t cuda_list_devices(char ***names, int32_t *count);
buffer_t *cuda_buffer_alloc(void *backend, int32_t size, int32_t flags);
kr_status_t cuda_buffer_write(void *backend, buffer_t *buffer, const void *source, int32_t offset, int32_t size);
void *cuda_buffer_map(void *backend, buffer_t *buffer, bool read);
void cuda_buffer_unmap(void *backend, buffer_t *buffer, bool dirty);
kr_status_t cuda_buffer_read(void *backend, buffer_t *buffer, void *destination, int32_t offset, int32_t size);
void cuda_buffer_free(void *backend, buffer_t *buffer);
void *cuda_host_alloc(void *backend, int32_t size);
void cuda_host_free(void *backend, void *pointer);
int32_t cuda_buffer_size(void *backend, buffer_t *buffer);
}
