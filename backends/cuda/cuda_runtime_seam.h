// The one seam between the CUDA backend's host code and the CUDA runtime.
//
// Every runtime call of the backend (device count and properties, current
// device, streams, stream-ordered allocation, copies, fills, kernel launches,
// synchronisation, last error) goes through the functions below. The
// library's build implements them on the CUDA runtime (cuda_runtime_real.cpp,
// linked statically); the GPU tests implement them with a fake runtime that
// records every call, injects failures, checks the device memory each call
// touches (and the stream order of those accesses) and runs each launch on
// the CPU, with the kernels' own sources compiled by the host compiler. The
// host code includes no CUDA header: only this one.
//
// Error codes are the runtime's (0 is success). A failing call has already
// read and cleared the runtime's last-error state when it returns, so a later
// launch check sees only the launches queued after it.
//
// How a launcher starts a kernel
// ------------------------------
// A kernel module backends/cuda/kernels/add.cu defines
//     __global__ void add_kernel(float *output, const float *lhs, const float *rhs, int32_t n) { ... }
// The launcher (backends/cuda/ops/*.cpp) declares the same function as a
// plain prototype and passes it to cuda_launch (cuda_device.h), which sets
// nothing up itself but converts the arguments to the parameter types,
// launches and checks:
//     void add_kernel(float *output, const float *lhs, const float *rhs, int32_t n);
//     ...
//     return cuda_launch(add_kernel, cuda_dim3(blocks), cuda_dim3(256), 0, CUDA_DEFAULT_STREAM,
//                        output, lhs, rhs, n);
// A prototype whose parameter types differ from the kernel's fails to link,
// so the launcher and the kernel cannot disagree on the argument layout.
// Grid y and z extents (and every extent the launcher clamps) are clamped to
// cuda_grid_clamp(), never to a literal 65535: the tests lower it so the
// kernels' grid-stride loops run at small shapes.
//
// Adding an op (OP_ADD is the complete example: kernels/add.cu, ops/add.cpp,
// tests/gpu/op_check_add.cpp):
// - The kernel module backends/cuda/kernels/<name>.cu holds only kernels and
//   device helpers and starts with kernels/kernel_common.cuh; it is globbed,
//   built by nvcc into the fat binary and by the host compiler for the GPU
//   tests (tests/gpu/emulator/cuda_prelude.h). Kernel names are unique
//   across modules (their host stubs share one namespace).
// - The launcher backends/cuda/ops/<family>.cpp defines cuda_<stem>, which
//   fills slot BACKEND_CUDA by itself (a weak reference in
//   core/op_tables.cpp). It makes the device current first (cuda_device.h),
//   returns 0 for empty work, declines with 3 for ranges outside their
//   buffers and for shapes its kernels cannot take (run_op then runs the host
//   implementation), and launches through cuda_launch.
// - The op's cases go into the GPU op-check table from
//   tests/gpu/op_check_<family>.cpp (tests/gpu/op_check.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tuple>
#include <type_traits>
#include <utility>

typedef int32_t cuda_rt_error_t;
// A stream of the runtime; null is the legacy default stream.
typedef void *cuda_rt_stream_t;
#define CUDA_DEFAULT_STREAM static_cast<cuda_rt_stream_t>(nullptr)

// Error codes of the runtime that the backend or its tests name.
enum : cuda_rt_error_t {
    CUDA_RT_SUCCESS = 0,
    CUDA_RT_ERROR_INVALID_VALUE = 1,
    CUDA_RT_ERROR_MEMORY_ALLOCATION = 2,
    CUDA_RT_ERROR_INVALID_CONFIGURATION = 9,
    CUDA_RT_ERROR_INVALID_DEVICE = 101,
    CUDA_RT_ERROR_STUB_LIBRARY = 34,
    CUDA_RT_ERROR_INSUFFICIENT_DRIVER = 35,
    CUDA_RT_ERROR_NO_KERNEL_IMAGE = 209,
    CUDA_RT_ERROR_LAUNCH_FAILURE = 719,
};

struct cuda_dim3_t {
    uint32_t x, y, z;
};
constexpr cuda_dim3_t cuda_dim3(uint32_t x, uint32_t y = 1, uint32_t z = 1) { return {x, y, z}; }

// The device properties the backend reads.
struct cuda_rt_properties_t {
    char name[256];
    int32_t cc_major;
    int32_t cc_minor;
    uint64_t total_global_memory;
    int32_t multiprocessor_count;
    int32_t max_threads_per_multiprocessor;
    int32_t max_threads_per_block;
    uint64_t shared_memory_per_block;
    uint64_t shared_memory_per_multiprocessor;
    int32_t warp_size;
    int32_t max_block_dims[3];
    int32_t max_grid_dims[3];
};

enum cuda_rt_copy_kind_t : int32_t {
    CUDA_RT_HOST_TO_DEVICE = 1,
    CUDA_RT_DEVICE_TO_HOST = 2,
    CUDA_RT_DEVICE_TO_DEVICE = 3,
};

// A kernel as the seam sees it: the function (the host stub nvcc generates,
// or the kernel itself in the emulated build) and a typed invoker that calls
// it with an array of pointers to its arguments (used only by the emulator).
typedef void (*cuda_rt_invoke_fn)(const void *function, void **arguments);

// The kind of each kernel parameter, for the test runtime's checks of the
// device memory a launch touches (the runtime itself ignores it): the
// alignment a pointer parameter's element type needs (0 for a parameter
// that is not a pointer) and whether the kernel may write through it.
struct cuda_rt_parameter_t {
    uint32_t alignment;
    bool writes;
};
struct cuda_rt_signature_t {
    int32_t count;
    const cuda_rt_parameter_t *parameters;
};

cuda_rt_error_t cuda_rt_get_device_count(int32_t *count);
cuda_rt_error_t cuda_rt_set_device(int32_t device);
cuda_rt_error_t cuda_rt_get_device(int32_t *device);
cuda_rt_error_t cuda_rt_get_properties(cuda_rt_properties_t *properties, int32_t device);
cuda_rt_error_t cuda_rt_driver_version(int32_t *version);
cuda_rt_error_t cuda_rt_runtime_version(int32_t *version);
// Blocking streams (default flags): each synchronises with the legacy
// default stream.
cuda_rt_error_t cuda_rt_stream_create(cuda_rt_stream_t *stream);
cuda_rt_error_t cuda_rt_stream_destroy(cuda_rt_stream_t stream);
cuda_rt_error_t cuda_rt_malloc_async(void **pointer, size_t bytes, cuda_rt_stream_t stream);
cuda_rt_error_t cuda_rt_free_async(void *pointer, cuda_rt_stream_t stream);
// Synchronous copy (returns when complete).
cuda_rt_error_t cuda_rt_memcpy(void *destination, const void *source, size_t bytes, cuda_rt_copy_kind_t kind);
cuda_rt_error_t cuda_rt_memcpy_async(void *destination, const void *source, size_t bytes, cuda_rt_copy_kind_t kind,
                                     cuda_rt_stream_t stream);
cuda_rt_error_t cuda_rt_memcpy_2d_async(void *destination, size_t destination_pitch, const void *source,
                                        size_t source_pitch, size_t width, size_t height, cuda_rt_copy_kind_t kind,
                                        cuda_rt_stream_t stream);
cuda_rt_error_t cuda_rt_memset_async(void *destination, int32_t value, size_t bytes, cuda_rt_stream_t stream);
cuda_rt_error_t cuda_rt_memset_2d_async(void *destination, size_t pitch, int32_t value, size_t width, size_t height,
                                        cuda_rt_stream_t stream);
// Queues a launch; `arguments` holds one pointer per kernel parameter, and
// `signature` describes the parameters.
cuda_rt_error_t cuda_rt_launch(const void *function, cuda_rt_invoke_fn invoke, const char *name, cuda_dim3_t grid,
                               cuda_dim3_t block, void **arguments, cuda_rt_signature_t signature, size_t shared_bytes,
                               cuda_rt_stream_t stream);
cuda_rt_error_t cuda_rt_synchronize(void);
// Returns and clears the calling thread's last error.
cuda_rt_error_t cuda_rt_get_last_error(void);
const char *cuda_rt_error_string(cuda_rt_error_t error);
// The largest extent a launcher passes for a clamped grid axis: 65535 on a
// real device (the y and z limit); the tests lower it.
int32_t cuda_grid_clamp(void);

namespace cuda_seam_detail {

template <class T>
constexpr cuda_rt_parameter_t parameter_of() {
    typedef std::remove_cv_t<std::remove_reference_t<T>> value_t;
    if constexpr (std::is_pointer_v<value_t>) {
        typedef std::remove_pointer_t<value_t> element_t;
        if constexpr (std::is_void_v<element_t>) {
            return {1, !std::is_const_v<element_t>};
        } else {
            return {static_cast<uint32_t>(alignof(element_t)), !std::is_const_v<element_t>};
        }
    } else {
        return {0, false};
    }
}

template <class... P>
struct invoker {
    static constexpr cuda_rt_parameter_t parameters[sizeof...(P) > 0 ? sizeof...(P) : 1] = {parameter_of<P>()...};
    static constexpr cuda_rt_signature_t signature = {static_cast<int32_t>(sizeof...(P)), parameters};
    template <size_t... I>
    static void call(const void *function, void **arguments, std::index_sequence<I...>) {
        auto typed = reinterpret_cast<void (*)(P...)>(const_cast<void *>(function));
        typed(*static_cast<std::remove_cv_t<std::remove_reference_t<P>> *>(arguments[I])...);
    }
    static void invoke(const void *function, void **arguments) {
        call(function, arguments, std::index_sequence_for<P...>{});
    }
};

template <class Tuple, size_t... I>
void argument_pointers(Tuple &values, void **pointers, std::index_sequence<I...>) {
    ((pointers[I] = static_cast<void *>(&std::get<I>(values))), ...);
}

}  // namespace cuda_seam_detail

// Typed launch: converts each argument to its kernel parameter type (so an
// int32_t parameter never receives a 64-bit value) and queues the kernel.
template <class... P, class... A>
cuda_rt_error_t cuda_rt_launch_typed(void (*kernel)(P...), const char *name, cuda_dim3_t grid, cuda_dim3_t block,
                                     size_t shared_bytes, cuda_rt_stream_t stream, A &&...arguments) {
    static_assert(sizeof...(P) == sizeof...(A), "kernel launched with the wrong number of arguments");
    std::tuple<std::remove_cv_t<std::remove_reference_t<P>>...> values(
        static_cast<std::remove_cv_t<std::remove_reference_t<P>>>(arguments)...);
    void *pointers[sizeof...(P) > 0 ? sizeof...(P) : 1] = {nullptr};
    cuda_seam_detail::argument_pointers(values, pointers, std::index_sequence_for<P...>{});
    return cuda_rt_launch(reinterpret_cast<const void *>(kernel), &cuda_seam_detail::invoker<P...>::invoke, name, grid,
                          block, pointers, cuda_seam_detail::invoker<P...>::signature, shared_bytes, stream);
}
