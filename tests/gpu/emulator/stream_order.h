// Stream order of device memory in the fake CUDA runtime.
//
// The fake runtime does every operation at once, in the order it is queued,
// so work queued on two streams never overlaps here. On a device it may:
// operations on one stream run in order, and the backend's streams are
// blocking streams, so an operation on the legacy default stream starts only
// after everything queued before on every stream, and an operation on a
// blocking stream only after everything queued before on the legacy stream.
// Two blocking streams are ordered only through a legacy-stream operation
// queued between them.
//
// This model keeps a vector clock per stream and, per allocation, the last
// access of each kind from each stream, and stops the program (kr_emu::fail)
// when an access is not ordered after an earlier one it conflicts with:
// - a fill, a copy into the allocation, or its free, after any access;
// - a copy out of it after an allocation, a fill, a copy into it, or a
//   kernel that may write it (a pointer to non-const);
// - a kernel's pointer to const after the allocation, a fill or a copy into
//   it; a pointer to non-const also after a copy out of it.
// Kernels against kernels are not checked: the launch records do not tell a
// read from a write, and kernels of several streams add into one output
// with atomic additions by design.
#pragma once

#include <stdint.h>

#include "backends/cuda/cuda_runtime_seam.h"

namespace kr_cuda_emu {

enum memory_access_t : int32_t {
    ACCESS_ALLOCATE,      // stream-ordered allocation
    ACCESS_WRITE,         // a fill, or the destination of a copy
    ACCESS_READ,          // the source of a copy
    ACCESS_KERNEL_READ,   // a kernel's pointer to const
    ACCESS_KERNEL_WRITE,  // a kernel's pointer to non-const
    ACCESS_FREE,
    ACCESS_KINDS,
};

// Forgets every stream and allocation.
void stream_order_reset();
// A new blocking stream, and the end of one.
void stream_order_created(cuda_rt_stream_t stream);
void stream_order_destroyed(cuda_rt_stream_t stream);
// Starts an operation on `stream` (null: the legacy default stream); `what`
// names it in messages. A stream the runtime did not create stops the
// program.
void stream_order_begin(cuda_rt_stream_t stream, const char *what);
// One access of the current operation to the allocation that starts at
// `allocation`. A free forgets the allocation after its check.
void stream_order_access(uintptr_t allocation, memory_access_t access);

}  // namespace kr_cuda_emu
