// Block-wide reductions of the row kernels (softmax, norms, convolution).
//
// Lanes combine their values with butterfly shuffles, so every lane of a warp
// ends with the same bits; lane 0 of each warp then leaves its warp's value
// in `partials` and every warp combines those the same way. All threads of
// the block must call a reduction (it holds two barriers), and blockDim.x
// must be a multiple of 32 with blockDim.y = blockDim.z = 1.
#pragma once

#define KR_FULL_MASK 0xffffffffu

__device__ inline float kr_warp_sum(float value) {
    for (int offset = 16; offset > 0; offset >>= 1) value += __shfl_xor_sync(KR_FULL_MASK, value, offset);
    return value;
}

__device__ inline float kr_warp_max(float value) {
    for (int offset = 16; offset > 0; offset >>= 1) value = fmaxf(value, __shfl_xor_sync(KR_FULL_MASK, value, offset));
    return value;
}

__device__ inline float kr_warp_min(float value) {
    for (int offset = 16; offset > 0; offset >>= 1) value = fminf(value, __shfl_xor_sync(KR_FULL_MASK, value, offset));
    return value;
}

// The sum of `value` over the block, returned to every thread. `partials`
// is __shared__ float[32].
__device__ inline float kr_block_sum(float value, float *partials) {
    value = kr_warp_sum(value);
    const unsigned lane = threadIdx.x & 31u;
    const unsigned warp = threadIdx.x >> 5;
    // The partials of an earlier reduction may still be being read.
    __syncthreads();
    if (lane == 0) partials[warp] = value;
    __syncthreads();
    value = lane < (blockDim.x >> 5) ? partials[lane] : 0.0f;
    return kr_warp_sum(value);
}

// The fmaxf maximum over the block (-infinity for a block of no values).
__device__ inline float kr_block_max(float value, float *partials) {
    value = kr_warp_max(value);
    const unsigned lane = threadIdx.x & 31u;
    const unsigned warp = threadIdx.x >> 5;
    __syncthreads();
    if (lane == 0) partials[warp] = value;
    __syncthreads();
    value = lane < (blockDim.x >> 5) ? partials[lane] : -INFINITY;
    return kr_warp_max(value);
}
