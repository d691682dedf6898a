// The fake CUDA runtime behind backends/cuda/cuda_runtime_seam.h in the GPU
// tests: device memory is host memory, every launch runs on the CPU
// execution layer (cuda_emulator.h), every call is counted, launches are
// recorded, and any call can be made to fail with a chosen runtime code.
// Copies and fills must stay inside live allocations, kernel pointer
// arguments must point into one and be aligned for their element type, and
// every access to device memory must keep the streams' order
// (stream_order.h); a breach stops the program, as a device would fault or
// race.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "backends/cuda/cuda_runtime_seam.h"

enum fake_cuda_call_t : int32_t {
    FAKE_CUDA_GET_DEVICE_COUNT,
    FAKE_CUDA_SET_DEVICE,
    FAKE_CUDA_GET_DEVICE,
    FAKE_CUDA_GET_PROPERTIES,
    FAKE_CUDA_DRIVER_VERSION,
    FAKE_CUDA_RUNTIME_VERSION,
    FAKE_CUDA_STREAM_CREATE,
    FAKE_CUDA_STREAM_DESTROY,
    FAKE_CUDA_MALLOC,
    FAKE_CUDA_FREE,
    FAKE_CUDA_MEMCPY_TO_DEVICE,    // synchronous host to device
    FAKE_CUDA_MEMCPY_FROM_DEVICE,  // synchronous device to host
    FAKE_CUDA_MEMCPY_ASYNC,        // asynchronous copies, 1-D and 2-D
    FAKE_CUDA_MEMSET_ASYNC,        // asynchronous fills, 1-D and 2-D
    FAKE_CUDA_LAUNCH,
    FAKE_CUDA_SYNCHRONIZE,
    FAKE_CUDA_CALL_KINDS,
};

struct fake_cuda_launch_t {
    std::string name;
    cuda_dim3_t grid;
    cuda_dim3_t block;
    size_t shared_bytes;
    cuda_rt_stream_t stream;
};

// Back to one healthy device ("Emulated GPU", compute capability 7.5, warp
// 32, grid limits 2^31 - 1 x 65535 x 65535), grid clamp 65535, forward
// schedule, no failures armed, counters and records cleared. Aborts when
// device memory or streams are still live (a leak of the previous test).
void fake_cuda_reset();
// Sets the number of devices and their properties (all devices alike).
void fake_cuda_set_device_count(int32_t count);
cuda_rt_properties_t &fake_cuda_properties();
// Lowers the limit launchers clamp y and z extents to (cuda_grid_clamp) and
// the device's grid y and z limits with it, so an unclamped launch fails.
void fake_cuda_set_grid_clamp(int32_t clamp);
// Runs threads and blocks in reverse order from now on.
void fake_cuda_set_reverse_schedule(bool reverse);

// The `nth` call of `call` from now (1 = the next) fails with `error`;
// with `nth` 0 every call fails until the next reset.
void fake_cuda_fail(fake_cuda_call_t call, int32_t nth, cuda_rt_error_t error);
// The `nth` launch from now is queued but leaves `error` as an asynchronous
// fault for the next last-error check (the kernel does not run).
void fake_cuda_fault_launch(int32_t nth, cuda_rt_error_t error);

int64_t fake_cuda_calls(fake_cuda_call_t call);
const std::vector<fake_cuda_launch_t> &fake_cuda_launches();
int64_t fake_cuda_live_allocations();
int64_t fake_cuda_live_streams();
// The calling thread's current device (-1 before any set).
int32_t fake_cuda_current_device();
// Calls that work on a device (allocations, frees, copies, fills, launches)
// made while `device` was the calling thread's current device.
int64_t fake_cuda_device_calls(int32_t device);
