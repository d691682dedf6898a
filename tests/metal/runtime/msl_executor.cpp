#include "tests/metal/runtime/msl_executor.h"

#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include <vector>

namespace {

constexpr size_t kStackBytes = 256 * 1024;

enum class fiber_state { ready, at_barrier, done };

struct group_run_t {
    const msl_kernel_t *kernel = nullptr;
    const msl_launch_t *launch = nullptr;
    std::vector<msl_thread_t> threads;
    std::vector<fiber_state> states;
    std::vector<ucontext_t> contexts;
    ucontext_t scheduler;
    std::vector<char> exchange;
    size_t current = 0;
    bool fibers = false;
};

group_run_t *running = nullptr;
std::vector<char *> stacks;  // reused across dispatches

void fiber_entry() {
    group_run_t &g = *running;
    const size_t i = g.current;
    g.kernel->run(*g.launch, g.threads[i]);
    g.states[i] = fiber_state::done;
    // Returning ends the fiber through uc_link (the scheduler).
}

void run_fibers(group_run_t &g, bool reverse) {
    const size_t n = g.threads.size();
    while (stacks.size() < n) stacks.push_back(static_cast<char *>(malloc(kStackBytes)));
    g.states.assign(n, fiber_state::ready);
    g.contexts.resize(n);
    for (size_t i = 0; i < n; i++) {
        getcontext(&g.contexts[i]);
        g.contexts[i].uc_stack.ss_sp = stacks[i];
        g.contexts[i].uc_stack.ss_size = kStackBytes;
        g.contexts[i].uc_link = &g.scheduler;
        makecontext(&g.contexts[i], fiber_entry, 0);
    }
    for (;;) {
        for (size_t k = 0; k < n; k++) {
            const size_t i = reverse ? n - 1 - k : k;
            if (g.states[i] != fiber_state::ready) continue;
            g.current = i;
            swapcontext(&g.scheduler, &g.contexts[i]);
        }
        size_t done = 0, waiting = 0;
        for (fiber_state s : g.states) {
            done += s == fiber_state::done;
            waiting += s == fiber_state::at_barrier;
        }
        if (done == n) return;
        if (done > 0) {
            objc_test_fail("%s: %zu threads of a threadgroup wait at a barrier that %zu finished threads never reached",
                           g.kernel->name, waiting, done);
        }
        for (fiber_state &s : g.states) s = fiber_state::ready;
    }
}

}  // namespace

void msl_threadgroup_barrier() {
    if (running == nullptr || !running->fibers) objc_test_fail("a barrier outside a kernel run as fibers");
    group_run_t &g = *running;
    const size_t i = g.current;
    g.states[i] = fiber_state::at_barrier;
    swapcontext(&g.contexts[i], &g.scheduler);
}

void *msl_exchange_slots() { return running->exchange.data(); }

msl_simd_context_t msl_simd_context() {
    const group_run_t &g = *running;
    const msl_thread_t &t = g.threads[g.current];
    const uint32_t total = (uint32_t)g.threads.size();
    const uint32_t first = t.simdgroup_index_in_threadgroup * t.threads_per_simdgroup;
    const uint32_t count = total - first < t.threads_per_simdgroup ? total - first : t.threads_per_simdgroup;
    return {t.thread_index_in_simdgroup, t.simdgroup_index_in_threadgroup, t.threads_per_simdgroup, count};
}

void msl_dispatch(const msl_kernel_t &kernel, const msl_launch_t &launch, MTLSize grid, MTLSize group, bool uniform,
                  uint32_t simd_width, bool reverse) {
    msl_launch_t local = launch;
    std::vector<std::vector<char>> memory(MSL_MAX_BINDINGS);
    const uint32_t groups_x = (uint32_t)((grid.width + group.width - 1) / group.width);
    const uint32_t groups_y = (uint32_t)((grid.height + group.height - 1) / group.height);
    const uint32_t groups_z = (uint32_t)((grid.depth + group.depth - 1) / group.depth);
    group_run_t g;
    g.kernel = &kernel;
    g.launch = &local;
    g.fibers = kernel.cooperative;
    for (uint32_t gz = 0; gz < groups_z; gz++) {
        for (uint32_t gy = 0; gy < groups_y; gy++) {
            for (uint32_t gx = 0; gx < groups_x; gx++) {
                const msl_uint3 origin = {gx * (uint32_t)group.width, gy * (uint32_t)group.height,
                                          gz * (uint32_t)group.depth};
                msl_uint3 size = {(uint32_t)group.width, (uint32_t)group.height, (uint32_t)group.depth};
                if (!uniform) {
                    size.x = std::min<uint32_t>(size.x, (uint32_t)grid.width - origin.x);
                    size.y = std::min<uint32_t>(size.y, (uint32_t)grid.height - origin.y);
                    size.z = std::min<uint32_t>(size.z, (uint32_t)grid.depth - origin.z);
                }
                for (int i = 0; i < MSL_MAX_BINDINGS; i++) {
                    local.threadgroup_memory[i] = nullptr;
                    if (launch.threadgroup_lengths[i] == 0) continue;
                    // Threadgroup memory starts as garbage on a GPU.
                    memory[i].assign(launch.threadgroup_lengths[i], (char)0xA5);
                    local.threadgroup_memory[i] = memory[i].data();
                }
                const uint32_t count = size.x * size.y * size.z;
                g.threads.resize(count);
                g.exchange.assign((size_t)16 * count, 0);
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
                            t.thread_index_in_simdgroup = index % simd_width;
                            t.simdgroup_index_in_threadgroup = index / simd_width;
                            t.threads_per_simdgroup = simd_width;
                            t.simdgroups_per_threadgroup = (count + simd_width - 1) / simd_width;
                        }
                    }
                }
                group_run_t *outer = running;
                running = &g;
                if (g.fibers) {
                    run_fibers(g, reverse);
                } else {
                    for (uint32_t k = 0; k < count; k++) {
                        g.current = reverse ? count - 1 - k : k;
                        kernel.run(local, g.threads[g.current]);
                    }
                }
                running = outer;
            }
        }
    }
}
