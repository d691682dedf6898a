// Included first by every kernel module. A module holds only kernels and
// their device helpers, so the same file compiles with nvcc for the fat
// binary and, for the GPU tests, with the host compiler on top of the CPU
// execution layer (tests/gpu/emulator/cuda_prelude.h, force-included there).
//
// Rules for kernel modules:
// - Dynamic shared memory is declared with KR_DYNAMIC_SHARED(type, name)
//   inside the kernel, never as `extern __shared__`.
// - Grid-stride loops step by the launched extent (gridDim), because the
//   launchers clamp y and z extents to cuda_grid_clamp().
// - No device-heap allocation, no printf, no fast-math intrinsics: expf,
//   sqrtf and IEEE division keep the host implementations' results.
#pragma once

#include <stdint.h>

#ifndef KR_CUDA_EMULATION
// Dynamic shared memory of the block (the launch's shared_bytes).
#define KR_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#endif
