// The CUDA backend's device handle and buffer records, and what every
// launcher shares: making the device current, device addresses, range checks
// and the checked, typed kernel launch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "backends/cuda/cuda_backend.h"
#include "backends/cuda/cuda_runtime_seam.h"
#include "core/error_stack.h"

#define CUDA_STREAM_COUNT 8

// The device properties, read once at creation. Only multiprocessor_count is
// used afterwards (grids of the key-value and product kernels); the rest
// describes the device for diagnosis.
struct cuda_device_info_t {
    const char *properties_error;      // runtime error text when the property query failed, else null
    int32_t cc_major;
    int32_t cc_minor;
    int32_t driver_version;
    const char *driver_version_error;  // runtime error text when that query failed, else null
    int32_t runtime_version;
    const char *runtime_version_error;
    uint64_t total_global_memory;
    int32_t multiprocessor_count;
    int32_t max_threads_per_multiprocessor;
    int32_t max_threads_per_block;
    int32_t shared_memory_per_block;           // low 32 bits of the property
    int32_t shared_memory_per_multiprocessor;  // low 32 bits of the property
    int32_t max_block_dims[3];
    int32_t max_grid_dims[3];
};

// The backend handle (the device context's `backend`).
struct cuda_device_t {
    int32_t device_ordinal;     // the runtime's device, made current by every entry point
    cuda_device_info_t *info;
    // Blocking streams: stream b - 1 carries bit width b of the several-rows
    // quantised product, streams 3, 5, 6, 7 the repacking of those widths.
    // Everything else runs on the legacy default stream.
    cuda_rt_stream_t *streams;  // [CUDA_STREAM_COUNT]
};

// The backend's buffer_t.
struct cuda_buffer_t {
    void *device_ptr;     // stream-ordered allocation on the default stream
    int32_t size;         // bytes, as requested
    int32_t flags;        // buffer flags given at allocation; kept, never acted on
    int32_t map_count;    // open host mappings
    void *host_shadow;    // host copy of the whole buffer while map_count > 0
};

inline constexpr error_descriptor_t ERROR_CUDA_COMMUNICATION = {ERROR_CODE_CUDA_COMMUNICATION,
                                                                "Failed to communicate with device."};
inline constexpr error_descriptor_t ERROR_CUDA_INDEX = {
    ERROR_CODE_CUDA_INDEX, "GPU device index `%d` is out of range. Found `%d` available GPU devices."};
inline constexpr error_descriptor_t ERROR_CUDA_DRIVER = {
    ERROR_CODE_CUDA_DRIVER,
    "GPU device drivers are incompatible (device error: %s). Refer to docs to find the appropriate version for "
    "updating."};
inline constexpr error_descriptor_t ERROR_CUDA_INCOMPATIBLE = {ERROR_CODE_CUDA_INCOMPATIBLE,
                                                               "Selected GPU device is incompatible with the library."};
inline constexpr error_descriptor_t ERROR_CUDA_ALLOC = {ERROR_CODE_CUDA_ALLOC, "Failed to alloc memory."};
inline constexpr error_descriptor_t ERROR_CUDA_COPY_TO_DEVICE = {ERROR_CODE_CUDA_COPY_TO_DEVICE,
                                                                 "Failed to copy memory to device."};
inline constexpr error_descriptor_t ERROR_CUDA_COPY_FROM_DEVICE = {ERROR_CODE_CUDA_COPY_FROM_DEVICE,
                                                                   "Failed to copy memory from device."};
inline constexpr error_descriptor_t ERROR_CUDA_KERNEL = {ERROR_CODE_CUDA_KERNEL, "Failed to execute gpu kernel."};
inline constexpr error_descriptor_t ERROR_CUDA_STREAM = {ERROR_CODE_CUDA_STREAM, "Failed to create gpu stream."};

// Allocator of the handle, the property record, the stream array and the
// device list (calloc). Tests replace it to reach the allocation failures.
extern void *(*cuda_record_calloc)(size_t count, size_t size);

// Reads the properties and versions of `device` into a new record; 823 for a
// device whose warp is not 32 lanes or whose grid x extent is below 65535.
kr_status_t cuda_device_info_read(int32_t device, cuda_device_info_t **out);
int32_t cuda_multiprocessor_count(const cuda_device_t *device);

// Makes the handle's device current on the calling thread (the runtime keeps
// the current device per host thread, and requests may run on a thread other
// than the creating one). 820 and status 7 on failure. Every entry point
// that calls the runtime starts with it.
kr_status_t cuda_make_current(const cuda_device_t *device);

static inline cuda_buffer_t *cuda_buffer(buffer_t *buffer) { return reinterpret_cast<cuda_buffer_t *>(buffer); }

// Device address of byte `offset` (sign-extended) of a buffer.
static inline char *cuda_address(buffer_t *buffer, int32_t offset) {
    return static_cast<char *>(cuda_buffer(buffer)->device_ptr) + static_cast<int64_t>(offset);
}

// Whether [offset, offset + bytes) lies inside the buffer (bytes < 0 is a
// count that did not fit: outside). A launcher whose ranges are outside
// declines with 3, and the host implementation then reports the argument.
static inline bool cuda_range_inside(buffer_t *buffer, int64_t offset, int64_t bytes) {
    if (bytes == 0) return true;
    if (buffer == nullptr || bytes < 0 || offset < 0) return false;
    return offset + bytes <= cuda_buffer(buffer)->size;
}

// Whether every byte offset is a whole number of 4-byte words. The kernels
// read and write their float and int32 buffers as aligned words; on a device
// a misaligned address faults, and the fault leaves the context unusable for
// every later call. A launcher that takes byte offsets into such buffers
// declines other offsets with 3 before it queues anything (run_op then runs
// the host implementation).
static inline bool cuda_offsets_aligned(std::initializer_list<int32_t> offsets) {
    for (int32_t offset : offsets) {
        if (offset % 4 != 0) return false;
    }
    return true;
}

// Queues `kernel` and reads the runtime's last error once: 828 and status 7
// when the launch failed (a bad configuration, no kernel image for the
// device, or an earlier asynchronous fault), else 0. See the comment at the
// top of cuda_runtime_seam.h for how a launcher uses it.
#define cuda_launch(kernel, grid, block, shared_bytes, stream, ...) \
    cuda_launch_named(kernel, #kernel, grid, block, shared_bytes, stream, ##__VA_ARGS__)

template <class... P, class... A>
kr_status_t cuda_launch_named(void (*kernel)(P...), const char *name, cuda_dim3_t grid, cuda_dim3_t block,
                              size_t shared_bytes, cuda_rt_stream_t stream, A &&...arguments) {
    cuda_rt_error_t error =
        cuda_rt_launch_typed(kernel, name, grid, block, shared_bytes, stream, static_cast<A &&>(arguments)...);
    // A failed launch has cleared the last error already; otherwise this
    // reads (and clears) a fault left by earlier asynchronous work.
    if (error == CUDA_RT_SUCCESS) error = cuda_rt_get_last_error();
    if (error != CUDA_RT_SUCCESS) {
        error_stack_push(&ERROR_CUDA_KERNEL);
        return KR_STATUS_RUNTIME_ERROR;
    }
    return KR_STATUS_SUCCESS;
}

// ceil(a / b) for positive b, and an extent clamped to the launch limit of a
// clamped grid axis.
static inline uint32_t cuda_blocks(int64_t count, int64_t per_block) {
    return static_cast<uint32_t>((count + per_block - 1) / per_block);
}
static inline uint32_t cuda_clamped(int64_t extent) {
    const int64_t limit = cuda_grid_clamp();
    return static_cast<uint32_t>(extent < limit ? extent : limit);
}
