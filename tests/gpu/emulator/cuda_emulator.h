// CUDA's execution model on the fiber groups of fiber_group.h: a launch runs
// its blocks one after the other on the calling host thread, each block a
// fiber group with SIMD width 32 (the warps), with the block's dynamic
// shared memory and each thread's threadIdx/blockIdx/blockDim/gridDim.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kr_cuda_emu {

struct index3_t {
    uint32_t x, y, z;
};

struct launch_t {
    index3_t grid;
    index3_t block;
    size_t shared_bytes;
    // Calls the kernel with its arguments (the seam's typed invoker).
    void (*invoke)(const void *function, void **arguments);
    const void *function;
    void **arguments;
};

// Runs every block of the launch; blocks and the threads of a block in
// forward or reverse order.
void run_launch(const launch_t &launch, bool reverse);

// The running thread's coordinates, and the block's dynamic shared memory.
const index3_t &thread_index();
const index3_t &block_index();
const index3_t &block_dim();
const index3_t &grid_dim();
void *dynamic_shared();

}  // namespace kr_cuda_emu
