// Runs one compute dispatch of a kernel compiled as C++: every threadgroup in
// turn; the threads of a group one after the other, or, for kernels with
// barriers or SIMD-group functions, as fibers that switch at every barrier.
#pragma once

#include "backends/metal/objc_calls.h"
#include "tests/metal/msl/msl_launch.h"

// `uniform`: the grid is whole threadgroups (dispatchThreadgroups); else the
// groups at the grid's edges are cut to the grid (dispatchThreads).
// `reverse`: threads run last to first, to expose a missing barrier.
void msl_dispatch(const msl_kernel_t &kernel, const msl_launch_t &launch, MTLSize grid, MTLSize group, bool uniform,
                  uint32_t simd_width, bool reverse);
