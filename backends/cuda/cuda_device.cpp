// The CUDA device handle and the twelve memory operations of slot
// BACKEND_CUDA: listing, creation with the driver probe and the capability
// check, destruction, buffers with stream-ordered allocation, synchronous
// copies and reference-counted host mappings.
#include <stdlib.h>
#include <string.h>

#include "backends/cuda/cuda_device.h"
#include "core/platform.h"

// The probe kernel of module 0 (kernels/00_compatibility_test.cu).
void compatibility_test_kernel();

namespace {

// Host memory of the backend (the device context, weight records, mapped
// shadows) is 64-byte aligned, so host code may use aligned vector loads on
// it as it does on the CPU backend's memory. It goes back through
// aligned_host_free only: the Windows C runtime keeps aligned blocks apart
// from malloc's.
constexpr size_t HOST_ALIGNMENT = 64;

void *aligned_host_alloc(int64_t size) {
    if (size < 0) return nullptr;
    const size_t rounded = (static_cast<size_t>(size) + HOST_ALIGNMENT - 1) / HOST_ALIGNMENT * HOST_ALIGNMENT;
    return platform_aligned_alloc(HOST_ALIGNMENT, rounded == 0 ? HOST_ALIGNMENT : rounded);
}

void aligned_host_free(void *memory) { platform_aligned_free(memory); }

cuda_device_t *as_device(void *device) { return static_cast<cuda_device_t *>(device); }

// Releases what creation built so far (streams, stream array, property
// record, handle). Streams are destroyed on the handle's device.
void release_device(cuda_device_t *device) {
    if (device->streams != nullptr) {
        for (int32_t i = 0; i < CUDA_STREAM_COUNT; i++) {
            if (device->streams[i] != nullptr) (void)cuda_rt_stream_destroy(device->streams[i]);
        }
        free(device->streams);
    }
    free(device->info);
    free(device);
}

}  // namespace

void *(*cuda_record_calloc)(size_t count, size_t size) = calloc;

kr_status_t cuda_make_current(const cuda_device_t *device) {
    if (cuda_rt_set_device(device->device_ordinal) != CUDA_RT_SUCCESS) {
        error_stack_push(&ERROR_CUDA_COMMUNICATION);
        return KR_STATUS_RUNTIME_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

int32_t cuda_multiprocessor_count(const cuda_device_t *device) { return device->info->multiprocessor_count; }

void cuda_free_device_list(char **names, int32_t count) {
    if (names == nullptr) return;
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
}

kr_status_t cuda_list_devices(char ***names, int32_t *count) {
    *names = nullptr;
    *count = 0;
    int32_t devices = 0;
    if (cuda_rt_get_device_count(&devices) != CUDA_RT_SUCCESS) {
        // No driver (or no usable one): the other backends' devices are
        // still listed.
        error_stack_push(&ERROR_CUDA_COMMUNICATION);
        return KR_STATUS_SUCCESS;
    }
    if (devices <= 0) return KR_STATUS_SUCCESS;
    char **list = static_cast<char **>(cuda_record_calloc(static_cast<size_t>(devices), sizeof(char *)));
    if (list == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    for (int32_t i = 0; i < devices; i++) {
        cuda_rt_properties_t properties;
        if (cuda_rt_get_properties(&properties, i) != CUDA_RT_SUCCESS) {
            cuda_free_device_list(list, i);
            error_stack_push(&ERROR_CUDA_COMMUNICATION);
            return KR_STATUS_RUNTIME_ERROR;
        }
        list[i] = string_format("gpu:%d - %s", i, properties.name);
        if (list[i] == nullptr) {
            cuda_free_device_list(list, i);
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    *names = list;
    *count = devices;
    return KR_STATUS_SUCCESS;
}

kr_status_t cuda_device_info_read(int32_t device, cuda_device_info_t **out) {
    cuda_device_info_t *info = static_cast<cuda_device_info_t *>(cuda_record_calloc(1, sizeof(cuda_device_info_t)));
    if (info == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    cuda_rt_properties_t properties;
    memset(&properties, 0, sizeof(properties));
    const cuda_rt_error_t error = cuda_rt_get_properties(&properties, device);
    if (error != CUDA_RT_SUCCESS) info->properties_error = cuda_rt_error_string(error);
    info->cc_major = properties.cc_major;
    info->cc_minor = properties.cc_minor;
    info->total_global_memory = properties.total_global_memory;
    info->multiprocessor_count = properties.multiprocessor_count;
    info->max_threads_per_multiprocessor = properties.max_threads_per_multiprocessor;
    info->max_threads_per_block = properties.max_threads_per_block;
    info->shared_memory_per_block = static_cast<int32_t>(properties.shared_memory_per_block);
    info->shared_memory_per_multiprocessor = static_cast<int32_t>(properties.shared_memory_per_multiprocessor);
    for (int axis = 0; axis < 3; axis++) {
        info->max_block_dims[axis] = properties.max_block_dims[axis];
        info->max_grid_dims[axis] = properties.max_grid_dims[axis];
    }
    // The kernels use warp shuffles over 32 lanes and one-warp-per-row
    // mappings, and the launchers pass grid x extents up to 65535 unclamped.
    // (A failed property query leaves zeros, which fail here too.)
    if (properties.warp_size != 32 || properties.max_grid_dims[0] < 65535) {
        free(info);
        error_stack_push(&ERROR_CUDA_INCOMPATIBLE);
        return KR_STATUS_RUNTIME_ERROR;
    }
    cuda_rt_error_t version_error = cuda_rt_driver_version(&info->driver_version);
    if (version_error != CUDA_RT_SUCCESS) info->driver_version_error = cuda_rt_error_string(version_error);
    version_error = cuda_rt_runtime_version(&info->runtime_version);
    if (version_error != CUDA_RT_SUCCESS) info->runtime_version_error = cuda_rt_error_string(version_error);
    *out = info;
    return KR_STATUS_SUCCESS;
}

kr_status_t cuda_device_create(int32_t index, cuda_device_t **out) {
    cuda_device_t *device = static_cast<cuda_device_t *>(cuda_record_calloc(1, sizeof(cuda_device_t)));
    if (device == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    kr_status_t status = KR_STATUS_SUCCESS;
    int32_t count = 0;
    cuda_rt_error_t error = cuda_rt_get_device_count(&count);
    if (error != CUDA_RT_SUCCESS) {
        error_stack_push(&ERROR_CUDA_COMMUNICATION);
        status = KR_STATUS_RUNTIME_ERROR;
    } else if (index >= count) {
        error_stack_push(&ERROR_CUDA_INDEX, index, count);
        status = KR_STATUS_INVALID_ARGUMENT;
    } else if (cuda_rt_set_device(index) != CUDA_RT_SUCCESS ||
               cuda_rt_get_device(&device->device_ordinal) != CUDA_RT_SUCCESS) {
        // A negative index ends here: the runtime refuses to select it.
        error_stack_push(&ERROR_CUDA_COMMUNICATION);
        status = KR_STATUS_RUNTIME_ERROR;
    } else if ((error = cuda_rt_launch_typed(compatibility_test_kernel, "compatibility_test_kernel", cuda_dim3(1),
                                              cuda_dim3(1), 0, CUDA_DEFAULT_STREAM)) != CUDA_RT_SUCCESS ||
               (error = cuda_rt_get_last_error()) != CUDA_RT_SUCCESS) {
        // A driver too old for the fat binary, or no image for the device.
        error_stack_push(&ERROR_CUDA_DRIVER, cuda_rt_error_string(error));
        status = KR_STATUS_RUNTIME_ERROR;
    } else if ((status = cuda_device_info_read(device->device_ordinal, &device->info)) != KR_STATUS_SUCCESS) {
        // 200 or 823 pushed.
    } else if ((device->streams = static_cast<cuda_rt_stream_t *>(
                    cuda_record_calloc(CUDA_STREAM_COUNT, sizeof(cuda_rt_stream_t)))) == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        status = KR_STATUS_OUT_OF_MEMORY;
    } else {
        for (int32_t i = 0; i < CUDA_STREAM_COUNT; i++) {
            if (cuda_rt_stream_create(&device->streams[i]) != CUDA_RT_SUCCESS) {
                device->streams[i] = nullptr;
                error_stack_push(&ERROR_CUDA_STREAM);
                status = KR_STATUS_RUNTIME_ERROR;
                break;
            }
        }
    }
    if (status != KR_STATUS_SUCCESS) {
        release_device(device);
        return status;
    }
    *out = device;
    return KR_STATUS_SUCCESS;
}

void cuda_device_destroy(void *opaque) {
    if (opaque == nullptr) return;
    cuda_device_t *device = as_device(opaque);
    // Streams belong to the handle's device; a failure to select it leaves
    // nothing better to do than to release the host records.
    (void)cuda_rt_set_device(device->device_ordinal);
    release_device(device);
}

buffer_t *cuda_buffer_alloc(void *opaque, int32_t size, int32_t flags) {
    cuda_device_t *device = as_device(opaque);
    cuda_buffer_t *buffer = static_cast<cuda_buffer_t *>(calloc(1, sizeof(cuda_buffer_t)));
    if (buffer == nullptr) return nullptr;
    if (cuda_make_current(device) != KR_STATUS_SUCCESS) {
        free(buffer);
        return nullptr;
    }
    // A negative size would be sign-extended to a request the runtime
    // refuses; refuse it the same way without asking.
    if (size < 0 || cuda_rt_malloc_async(&buffer->device_ptr, static_cast<size_t>(size), CUDA_DEFAULT_STREAM) !=
                        CUDA_RT_SUCCESS) {
        error_stack_push(&ERROR_CUDA_ALLOC);
        free(buffer);
        return nullptr;
    }
    buffer->size = size;
    buffer->flags = flags;
    return reinterpret_cast<buffer_t *>(buffer);
}

void cuda_buffer_free(void *opaque, buffer_t *handle) {
    if (handle == nullptr) return;
    cuda_buffer_t *buffer = cuda_buffer(handle);
    // Stream-ordered: the memory returns to the pool after the work queued
    // before on the default stream has finished with it.
    if (cuda_rt_set_device(as_device(opaque)->device_ordinal) == CUDA_RT_SUCCESS) {
        (void)cuda_rt_free_async(buffer->device_ptr, CUDA_DEFAULT_STREAM);
    }
    aligned_host_free(buffer->host_shadow);
    free(buffer);
}

kr_status_t cuda_buffer_write(void *opaque, buffer_t *handle, const void *source, int32_t offset, int32_t size) {
    KR_RETURN_IF_ERROR(cuda_make_current(as_device(opaque)), "cbw0001");
    // A range outside the buffer would write over other allocations: it
    // fails like a copy the device refuses.
    if (!cuda_range_inside(handle, offset, size) ||
        (size > 0 && cuda_rt_memcpy(cuda_address(handle, offset), source, static_cast<size_t>(size),
                                    CUDA_RT_HOST_TO_DEVICE) != CUDA_RT_SUCCESS)) {
        error_stack_push(&ERROR_CUDA_COPY_TO_DEVICE);
        return KR_STATUS_RUNTIME_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t cuda_buffer_read(void *opaque, buffer_t *handle, void *destination, int32_t offset, int32_t size) {
    KR_RETURN_IF_ERROR(cuda_make_current(as_device(opaque)), "cbr0001");
    // Synchronous on the default stream: returns after every kernel queued
    // before it has finished (the backend's streams are blocking streams).
    if (!cuda_range_inside(handle, offset, size) ||
        (size > 0 && cuda_rt_memcpy(destination, cuda_address(handle, offset), static_cast<size_t>(size),
                                    CUDA_RT_DEVICE_TO_HOST) != CUDA_RT_SUCCESS)) {
        error_stack_push(&ERROR_CUDA_COPY_FROM_DEVICE);
        return KR_STATUS_RUNTIME_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

void *cuda_buffer_map(void *opaque, buffer_t *handle, bool read) {
    cuda_buffer_t *buffer = cuda_buffer(handle);
    if (cuda_make_current(as_device(opaque)) != KR_STATUS_SUCCESS) return nullptr;
    const bool first = buffer->map_count == 0;
    if (first) {
        buffer->host_shadow = aligned_host_alloc(buffer->size);
        if (buffer->host_shadow == nullptr) return nullptr;
    }
    buffer->map_count++;
    // A nested mapping with read downloads again, over what the host wrote
    // into the shadow since.
    if (read && buffer->size > 0 &&
        cuda_rt_memcpy(buffer->host_shadow, buffer->device_ptr, static_cast<size_t>(buffer->size),
                       CUDA_RT_DEVICE_TO_HOST) != CUDA_RT_SUCCESS) {
        error_stack_push(&ERROR_CUDA_COPY_FROM_DEVICE);
        // The caller gets no mapping and so never unmaps: take back the count
        // and the shadow this call made.
        buffer->map_count--;
        if (first) {
            aligned_host_free(buffer->host_shadow);
            buffer->host_shadow = nullptr;
        }
        return nullptr;
    }
    return buffer->host_shadow;
}

void cuda_buffer_unmap(void *opaque, buffer_t *handle, bool dirty) {
    cuda_buffer_t *buffer = cuda_buffer(handle);
    if (buffer->map_count <= 0) return;
    if (dirty && buffer->size > 0) {
        // A failed upload is reported and still ends the mapping.
        if (cuda_make_current(as_device(opaque)) != KR_STATUS_SUCCESS ||
            cuda_rt_memcpy(buffer->device_ptr, buffer->host_shadow, static_cast<size_t>(buffer->size),
                           CUDA_RT_HOST_TO_DEVICE) != CUDA_RT_SUCCESS) {
            error_stack_push(&ERROR_CUDA_COPY_TO_DEVICE);
        }
    }
    buffer->map_count--;
    if (buffer->map_count == 0) {
        aligned_host_free(buffer->host_shadow);
        buffer->host_shadow = nullptr;
    }
}

void *cuda_host_alloc(void *, int32_t size) { return aligned_host_alloc(size); }

void cuda_host_free(void *, void *memory) { aligned_host_free(memory); }

int32_t cuda_buffer_size(void *, buffer_t *handle) { return cuda_buffer(handle)->size; }
