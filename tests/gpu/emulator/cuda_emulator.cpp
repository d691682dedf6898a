// Runs CUDA launches on fiber groups: see cuda_emulator.h.
#include "gpu/emulator/cuda_emulator.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gpu/emulator/fiber_group.h"

namespace kr_cuda_emu {
namespace {

// Holds the state of the block being run, which all of its fibers share through running_block: the
// launch, the block's index, each fiber's thread index and the block's shared memory.
struct block_run_t {
    const launch_t *launch;
    index3_t block_index;
    std::vector<index3_t> thread_indices;
    void *shared;
};

// The accessors below read this pointer, so they only answer while run_launch is running a block
// on this thread.
thread_local block_run_t *running_block = nullptr;

// Every fiber runs the same kernel call. The fiber number is ignored because thread_index() finds
// it from the running fiber.
void thread_body(void *context, int32_t) {
    block_run_t *block = static_cast<block_run_t *>(context);
    block->launch->invoke(block->launch->function, block->launch->arguments);
}

}  // namespace

void run_launch(const launch_t &launch, bool reverse) {
    // Widened to 64 bits so that the product of three 32-bit extents cannot overflow.
    const uint64_t threads = uint64_t{launch.block.x} * launch.block.y * launch.block.z;
    const uint64_t blocks = uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
    if (threads == 0 || blocks == 0) return;
    block_run_t block;
    block.launch = &launch;
    block.thread_indices.resize(threads);
    // x varies fastest. For a 32 x 8 block, fiber 40 gets {8, 1, 0}.
    for (uint32_t z = 0, t = 0; z < launch.block.z; z++) {
        for (uint32_t y = 0; y < launch.block.y; y++) {
            for (uint32_t x = 0; x < launch.block.x; x++) block.thread_indices[t++] = {x, y, z};
        }
    }
    // Shared memory starts with a NaN pattern in every block, so a read of
    // what no thread of the block wrote shows up in the results.
    std::vector<unsigned char> shared(launch.shared_bytes > 0 ? launch.shared_bytes : 1, 0xFF);
    block.shared = shared.data();
    // Groups fibers 32 to a warp, and passes reverse on to the group as well as to the block
    // order.
    kr_emu::group_config_t config = {static_cast<int32_t>(threads), 32, reverse};
    running_block = &block;
    for (uint64_t k = 0; k < blocks; k++) {
        // reverse runs the blocks from last to first, which exposes kernels that depend on the
        // order of blocks. For a {3, 4, 4} grid, b = 17 gives {17 % 3, 17 / 3 % 4, 17 / 12} = {2,
        // 1, 1}.
        const uint64_t b = reverse ? blocks - 1 - k : k;
        block.block_index = {static_cast<uint32_t>(b % launch.grid.x),
                             static_cast<uint32_t>(b / launch.grid.x % launch.grid.y),
                             static_cast<uint32_t>(b / (uint64_t{launch.grid.x} * launch.grid.y))};
        // Refilled before each block so that no block reads another block's writes. With no shared
        // memory, the one placeholder byte is never refilled.
        if (launch.shared_bytes > 0) memset(shared.data(), 0xFF, shared.size());
        kr_emu::run_group(config, thread_body, &block);
    }
    running_block = nullptr;
}

const index3_t &thread_index() {
    // The running fiber's number indexes the table built in run_launch.
    return running_block->thread_indices[static_cast<size_t>(kr_emu::current_thread())];
}
const index3_t &block_index() { return running_block->block_index; }
const index3_t &block_dim() { return running_block->launch->block; }
const index3_t &grid_dim() { return running_block->launch->grid; }
void *dynamic_shared() { return running_block->shared; }

}  // namespace kr_cuda_emu
