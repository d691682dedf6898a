// The runtime seam on the CUDA runtime, linked statically into the library.
// The runtime opens the driver (libcuda.so.1) only at its first call, so the
// library loads on machines without one; every call then fails with the
// runtime's own code (35 without a driver, 34 with the toolkit's stub).
//
// mingw-w64's compiler predefines __cdecl (the cdecl attribute, which x86-64
// ignores: it has one calling convention), and the toolkit's headers, which
// take any GNU compiler for a Linux one, define it again as nothing. Both
// mean the same on x86-64, so the compiler's definition is set aside while
// the toolkit's headers are read and restored after them.
#if defined(__MINGW32__)
#pragma push_macro("__cdecl")
#undef __cdecl
#endif
#include <cuda_runtime.h>
#if defined(__MINGW32__)
#pragma pop_macro("__cdecl")
#endif
#include <string.h>

#include "backends/cuda/cuda_runtime_seam.h"

namespace {

// A failing call is followed at once by cudaGetLastError, which clears the
// thread's last-error state: the failure is reported once, by its own call,
// and never again by a later launch check.
cuda_rt_error_t checked(cudaError_t error) {
    if (error != cudaSuccess) (void)cudaGetLastError();
    return static_cast<cuda_rt_error_t>(error);
}

cudaMemcpyKind copy_kind(cuda_rt_copy_kind_t kind) {
    switch (kind) {
        case CUDA_RT_HOST_TO_DEVICE:
            return cudaMemcpyHostToDevice;
        case CUDA_RT_DEVICE_TO_HOST:
            return cudaMemcpyDeviceToHost;
        case CUDA_RT_DEVICE_TO_DEVICE:
            return cudaMemcpyDeviceToDevice;
    }
    return cudaMemcpyDefault;
}

cudaStream_t to_stream(cuda_rt_stream_t stream) { return static_cast<cudaStream_t>(stream); }

}  // namespace

cuda_rt_error_t cuda_rt_get_device_count(int32_t *count) {
    int value = 0;
    const cuda_rt_error_t error = checked(cudaGetDeviceCount(&value));
    if (error == CUDA_RT_SUCCESS) *count = value;
    return error;
}

cuda_rt_error_t cuda_rt_set_device(int32_t device) { return checked(cudaSetDevice(device)); }

cuda_rt_error_t cuda_rt_get_device(int32_t *device) {
    int value = 0;
    const cuda_rt_error_t error = checked(cudaGetDevice(&value));
    if (error == CUDA_RT_SUCCESS) *device = value;
    return error;
}

cuda_rt_error_t cuda_rt_get_properties(cuda_rt_properties_t *out, int32_t device) {
    cudaDeviceProp properties;
    memset(&properties, 0, sizeof(properties));
    const cuda_rt_error_t error = checked(cudaGetDeviceProperties(&properties, device));
    if (error != CUDA_RT_SUCCESS) return error;
    memset(out, 0, sizeof(*out));
    static_assert(sizeof(out->name) == sizeof(properties.name), "device name lengths differ");
    memcpy(out->name, properties.name, sizeof(out->name));
    out->name[sizeof(out->name) - 1] = '\0';
    out->cc_major = properties.major;
    out->cc_minor = properties.minor;
    out->total_global_memory = properties.totalGlobalMem;
    out->multiprocessor_count = properties.multiProcessorCount;
    out->max_threads_per_multiprocessor = properties.maxThreadsPerMultiProcessor;
    out->max_threads_per_block = properties.maxThreadsPerBlock;
    out->shared_memory_per_block = properties.sharedMemPerBlock;
    out->shared_memory_per_multiprocessor = properties.sharedMemPerMultiprocessor;
    out->warp_size = properties.warpSize;
    for (int axis = 0; axis < 3; axis++) {
        out->max_block_dims[axis] = properties.maxThreadsDim[axis];
        out->max_grid_dims[axis] = properties.maxGridSize[axis];
    }
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_driver_version(int32_t *version) {
    int value = 0;
    const cuda_rt_error_t error = checked(cudaDriverGetVersion(&value));
    *version = value;
    return error;
}

cuda_rt_error_t cuda_rt_runtime_version(int32_t *version) {
    int value = 0;
    const cuda_rt_error_t error = checked(cudaRuntimeGetVersion(&value));
    *version = value;
    return error;
}

cuda_rt_error_t cuda_rt_stream_create(cuda_rt_stream_t *stream) {
    cudaStream_t created = nullptr;
    const cuda_rt_error_t error = checked(cudaStreamCreate(&created));
    if (error == CUDA_RT_SUCCESS) *stream = created;
    return error;
}

cuda_rt_error_t cuda_rt_stream_destroy(cuda_rt_stream_t stream) {
    return checked(cudaStreamDestroy(to_stream(stream)));
}

cuda_rt_error_t cuda_rt_malloc_async(void **pointer, size_t bytes, cuda_rt_stream_t stream) {
    return checked(cudaMallocAsync(pointer, bytes, to_stream(stream)));
}

cuda_rt_error_t cuda_rt_free_async(void *pointer, cuda_rt_stream_t stream) {
    return checked(cudaFreeAsync(pointer, to_stream(stream)));
}

cuda_rt_error_t cuda_rt_memcpy(void *destination, const void *source, size_t bytes, cuda_rt_copy_kind_t kind) {
    return checked(cudaMemcpy(destination, source, bytes, copy_kind(kind)));
}

cuda_rt_error_t cuda_rt_memcpy_async(void *destination, const void *source, size_t bytes, cuda_rt_copy_kind_t kind,
                                     cuda_rt_stream_t stream) {
    return checked(cudaMemcpyAsync(destination, source, bytes, copy_kind(kind), to_stream(stream)));
}

cuda_rt_error_t cuda_rt_memcpy_2d_async(void *destination, size_t destination_pitch, const void *source,
                                        size_t source_pitch, size_t width, size_t height, cuda_rt_copy_kind_t kind,
                                        cuda_rt_stream_t stream) {
    return checked(cudaMemcpy2DAsync(destination, destination_pitch, source, source_pitch, width, height,
                                     copy_kind(kind), to_stream(stream)));
}

cuda_rt_error_t cuda_rt_memset_async(void *destination, int32_t value, size_t bytes, cuda_rt_stream_t stream) {
    return checked(cudaMemsetAsync(destination, value, bytes, to_stream(stream)));
}

cuda_rt_error_t cuda_rt_memset_2d_async(void *destination, size_t pitch, int32_t value, size_t width, size_t height,
                                        cuda_rt_stream_t stream) {
    return checked(cudaMemset2DAsync(destination, pitch, value, width, height, to_stream(stream)));
}

cuda_rt_error_t cuda_rt_launch(const void *function, cuda_rt_invoke_fn, const char *, cuda_dim3_t grid,
                               cuda_dim3_t block, void **arguments, cuda_rt_signature_t, size_t shared_bytes,
                               cuda_rt_stream_t stream) {
    return checked(cudaLaunchKernel(function, dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), arguments,
                                    shared_bytes, to_stream(stream)));
}

cuda_rt_error_t cuda_rt_synchronize(void) { return checked(cudaDeviceSynchronize()); }

cuda_rt_error_t cuda_rt_get_last_error(void) { return static_cast<cuda_rt_error_t>(cudaGetLastError()); }

const char *cuda_rt_error_string(cuda_rt_error_t error) { return cudaGetErrorString(static_cast<cudaError_t>(error)); }

int32_t cuda_grid_clamp(void) { return 65535; }
