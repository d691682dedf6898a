// Running per-(batch, head) work of the CPU attention kernels over the pool.
#pragma once

#include <stdint.h>

#include "core/cpu/cpu_device.h"

// The work of one (batch b, head h) pair.
typedef void (*attention_pair_fn)(const void *context, int64_t b, int64_t h);

// One item per pair (item t: batch t / H, head t mod H), one item per call
// of the pool's 1-D loop.
void attention_run_pairs_by_item(const cpu_device_t *device, int64_t batches, int64_t heads, attention_pair_fn pair,
                                 const void *context);

// A grid of min(B, thread_count) batch slices by min(H, thread_count) head
// slices (1 x 1 without a pool), batch slices outer; each task runs the
// pairs of its slices, batches outer.
void attention_run_pairs_by_grid(const cpu_device_t *device, int64_t batches, int64_t heads, attention_pair_fn pair,
                                 const void *context);
