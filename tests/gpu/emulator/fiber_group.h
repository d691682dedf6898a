// The CPU execution layer of the GPU tests, independent of any GPU API.
//
// A fiber group runs one GPU thread group (a CUDA block, a Metal threadgroup,
// a Direct3D thread group) on the calling host thread: every GPU thread is a
// fiber (a context switch of its own on x86-64 Linux, ucontext elsewhere, a
// fiber of the system's on Windows) with its own stack,
// and fibers switch only at the group's synchronisation points.
// Consecutive fibers form SIMD groups of a
// configurable width (32 for CUDA warps), whose lanes exchange values.
//
// What it checks, loudly (the test process aborts with a message):
// - a SIMD exchange whose participating lanes arrive with different masks
//   or at different kinds of exchange (divergence), a mask naming a lane
//   that has exited or does not exist;
// - a deadlock (every live fiber waiting, none able to go on: lanes at a
//   barrier while others wait at an exchange, and similar).
// Threads that have exited count as arrived at a barrier, as on hardware.
//
// Schedules: fibers run in index order (forward) or in reverse, each until
// it blocks; after every barrier or exchange release the round restarts from
// the first fiber of the order. Running a kernel under both schedules makes
// a missing barrier change the result. Atomic operations need no locks:
// only one fiber runs at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kr_emu {

struct group_config_t {
    int32_t thread_count;  // fibers in the group (1 or more)
    int32_t simd_width;    // lanes per SIMD group, 1 to 64
    bool reverse;          // run fibers in reverse index order
};

typedef void (*group_body_fn)(void *context, int32_t thread);

// Runs body(context, t) for t = 0 .. thread_count - 1, each on its own
// fiber, and returns when all have returned. Not reentrant on one host
// thread; different host threads may run groups at the same time.
void run_group(const group_config_t &config, group_body_fn body, void *context);

// Index of the running fiber in its group.
int32_t current_thread();
// Whether the caller runs inside a group.
bool in_group();

// Waits until every live fiber of the group has arrived.
void barrier();

// One SIMD exchange: the calling lane offers `size` bytes (at most 16) and
// waits until every lane of `mask` (bit i = lane i of the caller's SIMD
// group) has offered; returns the table of all lanes' offers (simd_width
// entries of 16 bytes; lanes outside the mask hold garbage), valid until the
// caller's next exchange. `kind` names the operation (any small integer);
// lanes of one exchange must agree on it and on the mask.
const unsigned char *simd_exchange(const void *value, size_t size, uint64_t mask, int32_t kind);

// The caller's lane and SIMD width.
int32_t simd_lane();
int32_t simd_width();

// Prints the message with the group's state and aborts.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kr_emu
