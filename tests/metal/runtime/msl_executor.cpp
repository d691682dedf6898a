/*
 * Runs a kernel dispatch on the host by walking the threadgroups of the grid with x fastest,
 * filling one msl_thread_t per thread with its position built-ins and calling the kernel's run
 * function for each thread. Kernels marked cooperative run through kr_emu's fiber group instead.
 * While a group runs, the file-level pointer `running` points at it, so barrier and SIMD-group
 * calls made from inside the kernel can find the calling thread's record.
 */
#include "tests/metal/runtime/msl_executor.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "gpu/emulator/fiber_group.h"

namespace {

// What the fiber callback needs: the kernel, the launch holding this group's threadgroup memory,
// and the threads indexed by thread_index_in_threadgroup.
struct group_run_t {
    const msl_kernel_t *kernel = nullptr;
    const msl_launch_t *launch = nullptr;
    std::vector<msl_thread_t> threads;
};

// Set only while one group runs and cleared afterwards, so current() can reject calls made outside
// a kernel run.
group_run_t *running = nullptr;

// `thread` is the fiber's index, which equals thread_index_in_threadgroup because the records were
// filled in that same linear order.
void run_thread(void *context, int32_t thread) {
    group_run_t &g = *static_cast<group_run_t *>(context);
    g.kernel->run(*g.launch, g.threads[thread]);
}

// Fails when no group is running or the caller is not a fiber, for example a non-cooperative
// kernel, run in a plain loop, that reaches a barrier.
const msl_thread_t &current() {
    if (running == nullptr || !kr_emu::in_group()) objc_test_fail("a barrier or SIMD-group function outside a kernel run as fibers");
    return running->threads[kr_emu::current_thread()];
}

}  // namespace

void msl_threadgroup_barrier() {
    (void)current();
    kr_emu::barrier();
}

// With 40 threads and a SIMD width of 32, SIMD-group 1 starts at thread 32 and holds min(40 - 32,
// 32) = 8 threads, so the last SIMD-group can be partial.
msl_simd_context_t msl_simd_context() {
    const msl_thread_t &t = current();
    const uint32_t total = (uint32_t)running->threads.size();
    const uint32_t first = t.simdgroup_index_in_threadgroup * t.threads_per_simdgroup;
    const uint32_t count = std::min(total - first, t.threads_per_simdgroup);
    return {t.thread_index_in_simdgroup, t.simdgroup_index_in_threadgroup, t.threads_per_simdgroup, count};
}

const unsigned char *msl_simd_exchange(const void *value, size_t size, int32_t kind) {
    const msl_simd_context_t c = msl_simd_context();
    // One bit per active lane, so 8 lanes give 0xFF; 64 or more lanes take all bits because
    // shifting 1ull by 64 is undefined.
    const uint64_t mask = c.count >= 64 ? ~0ull : (1ull << c.count) - 1;
    return kr_emu::simd_exchange(value, size, mask, kind);
}

void msl_dispatch(const msl_kernel_t &kernel, const msl_launch_t &launch, MTLSize grid, MTLSize group, bool uniform,
                  uint32_t simd_width, bool reverse) {
    // A local copy, so each group's threadgroup memory pointers can be set without changing the
    // caller's launch.
    msl_launch_t local = launch;
    std::vector<std::vector<char>> memory(MSL_MAX_BINDINGS);
    // Ceiling division: a grid width of 100 with groups of 32 gives 4 groups, the last one
    // covering columns 96 to 127.
    const uint32_t groups_x = (uint32_t)((grid.width + group.width - 1) / group.width);
    const uint32_t groups_y = (uint32_t)((grid.height + group.height - 1) / group.height);
    const uint32_t groups_z = (uint32_t)((grid.depth + group.depth - 1) / group.depth);
    group_run_t g;
    g.kernel = &kernel;
    g.launch = &local;
    for (uint32_t gz = 0; gz < groups_z; gz++) {
        for (uint32_t gy = 0; gy < groups_y; gy++) {
            for (uint32_t gx = 0; gx < groups_x; gx++) {
                const msl_uint3 origin = {gx * (uint32_t)group.width, gy * (uint32_t)group.height,
                                          gz * (uint32_t)group.depth};
                msl_uint3 size = {(uint32_t)group.width, (uint32_t)group.height, (uint32_t)group.depth};
                // In the example above, the last group's width becomes min(32, 100 - 96) = 4,
                // while with dispatchThreadgroups it stays 32.
                if (!uniform) {
                    // dispatchThreads cuts the groups at the grid's edges.
                    size.x = std::min<uint32_t>(size.x, (uint32_t)grid.width - origin.x);
                    size.y = std::min<uint32_t>(size.y, (uint32_t)grid.height - origin.y);
                    size.z = std::min<uint32_t>(size.z, (uint32_t)grid.depth - origin.z);
                }
                // Each group gets fresh buffers, so nothing written by one group is visible to the
                // next; indices with length 0 stay null.
                for (int i = 0; i < MSL_MAX_BINDINGS; i++) {
                    local.threadgroup_memory[i] = nullptr;
                    if (launch.threadgroup_lengths[i] == 0) continue;
                    // Threadgroup memory starts as garbage on a GPU.
                    memory[i].assign(launch.threadgroup_lengths[i], (char)0xA5);
                    local.threadgroup_memory[i] = memory[i].data();
                }
                const uint32_t count = size.x * size.y * size.z;
                g.threads.resize(count);
                uint32_t index = 0;
                for (uint32_t lz = 0; lz < size.z; lz++) {
                    for (uint32_t ly = 0; ly < size.y; ly++) {
                        for (uint32_t lx = 0; lx < size.x; lx++, index++) {
                            msl_thread_t &t = g.threads[index];
                            t.thread_position_in_threadgroup = {lx, ly, lz};
                            t.thread_position_in_grid = {origin.x + lx, origin.y + ly, origin.z + lz};
                            t.threadgroup_position_in_grid = {gx, gy, gz};
                            t.threads_per_threadgroup = size;
                            t.threadgroups_per_grid = {groups_x, groups_y, groups_z};
                            t.threads_per_grid = {(uint32_t)grid.width, (uint32_t)grid.height, (uint32_t)grid.depth};
                            t.thread_index_in_threadgroup = index;
                            // SIMD lanes follow the linear index, so 40 threads at width 32 give
                            // lanes 0 to 31 and 0 to 7 in 2 SIMD-groups.
                            t.thread_index_in_simdgroup = index % simd_width;
                            t.simdgroup_index_in_threadgroup = index / simd_width;
                            t.threads_per_simdgroup = simd_width;
                            t.simdgroups_per_threadgroup = (count + simd_width - 1) / simd_width;
                        }
                    }
                }
                running = &g;
                if (kernel.cooperative) {
                    // Threads with barriers or SIMD-group functions run as
                    // fibers that switch at those points.
                    kr_emu::run_group({(int32_t)count, (int32_t)simd_width, reverse}, run_thread, &g);
                } else {
                    // Without barriers the order only matters to a kernel that wrongly depends on
                    // it; reverse runs index count-1 first.
                    for (uint32_t k = 0; k < count; k++) kernel.run(local, g.threads[reverse ? count - 1 - k : k]);
                }
                running = nullptr;
            }
        }
    }
}
