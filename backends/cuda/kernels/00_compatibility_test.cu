// Module 0: the device probe. Launched once at device creation with one
// thread; a driver or device that cannot run the fat binary's code makes
// this launch fail, which device creation reports as an incompatible driver.
#include "backends/cuda/kernels/kernel_common.cuh"

__global__ void compatibility_test_kernel() {}
