// Force-included (g++ -include) before every kernel module of
// backends/cuda/kernels when the modules are compiled for the CPU execution
// layer: it gives the CUDA names the kernels use their meaning on fibers.
//
// - __global__, __device__, __host__, __constant__: nothing (plain C++).
// - __shared__: one instance per host thread, which the fibers of the
//   running block share (blocks run one after the other); __align__(n): the
//   variable's alignment, as on the device.
// - KR_DYNAMIC_SHARED: the launch's dynamic shared memory of the block.
// - threadIdx, blockIdx, blockDim, gridDim: the running fiber's.
// - __syncthreads, __syncwarp: counting barriers of the block or the warp.
// - __shfl_*_sync, __ballot_sync, __all_sync, __any_sync: exchanges over the
//   32 lanes of a warp that abort on divergent lanes (different masks or
//   operations, exited lanes, a source lane outside the mask).
// - Device maths: the host's functions (expf, erff, tanhf ... as IEEE single
//   precision; rsqrtf as 1 / sqrtf).
// - Atomics: plain read-modify-write (only one fiber runs at a time).
#pragma once

#define KR_CUDA_EMULATION 1

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "gpu/emulator/cuda_emulator.h"
#include "gpu/emulator/fiber_group.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline
#define __noinline__
#define __launch_bounds__(...)
#define __shared__ static thread_local
#define __align__(n) __attribute__((aligned(n)))

#define KR_DYNAMIC_SHARED(type, name) type *name = static_cast<type *>(::kr_cuda_emu::dynamic_shared())

typedef kr_cuda_emu::index3_t uint3;
struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

#define threadIdx (::kr_cuda_emu::thread_index())
#define blockIdx (::kr_cuda_emu::block_index())
#define blockDim (::kr_cuda_emu::block_dim())
#define gridDim (::kr_cuda_emu::grid_dim())
#define warpSize 32

inline void __syncthreads() { kr_emu::barrier(); }

namespace kr_cuda_emu {

enum exchange_kind_t : int32_t {
    EXCHANGE_SHFL = 1,
    EXCHANGE_SHFL_XOR,
    EXCHANGE_SHFL_UP,
    EXCHANGE_SHFL_DOWN,
    EXCHANGE_BALLOT,
    EXCHANGE_ALL,
    EXCHANGE_ANY,
    EXCHANGE_SYNCWARP,
};

// Exchanges `value` over the warp and returns the value of lane `source`
// (the caller's own when `source` is -1).
template <class T>
T warp_shuffle(unsigned mask, T value, int32_t source, int32_t kind) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 16, "shuffled type");
    const unsigned char *table = kr_emu::simd_exchange(&value, sizeof(T), mask, kind);
    if (source < 0) return value;
    if ((mask & (1u << source)) == 0) {
        kr_emu::fail("lane %d reads lane %d, outside the shuffle mask %08x", kr_emu::simd_lane(), source, mask);
    }
    T result;
    memcpy(&result, table + 16 * source, sizeof(T));
    return result;
}

inline int32_t segment_start(int width) { return kr_emu::simd_lane() & ~(width - 1); }

}  // namespace kr_cuda_emu

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    const int32_t nothing = 0;
    (void)kr_emu::simd_exchange(&nothing, sizeof(nothing), mask, kr_cuda_emu::EXCHANGE_SYNCWARP);
}

template <class T>
T __shfl_sync(unsigned mask, T value, int source_lane, int width = 32) {
    const int32_t source = kr_cuda_emu::segment_start(width) + (source_lane & (width - 1));
    return kr_cuda_emu::warp_shuffle(mask, value, source, kr_cuda_emu::EXCHANGE_SHFL);
}

template <class T>
T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = 32) {
    const int32_t lane = kr_emu::simd_lane();
    const int32_t start = kr_cuda_emu::segment_start(width);
    const int32_t source = lane ^ lane_mask;
    const bool inside = source >= start && source < start + width;
    return kr_cuda_emu::warp_shuffle(mask, value, inside ? source : -1, kr_cuda_emu::EXCHANGE_SHFL_XOR);
}

template <class T>
T __shfl_down_sync(unsigned mask, T value, unsigned delta, int width = 32) {
    const int32_t lane = kr_emu::simd_lane();
    const int32_t source = lane + static_cast<int32_t>(delta);
    const bool inside = source < kr_cuda_emu::segment_start(width) + width;
    return kr_cuda_emu::warp_shuffle(mask, value, inside ? source : -1, kr_cuda_emu::EXCHANGE_SHFL_DOWN);
}

template <class T>
T __shfl_up_sync(unsigned mask, T value, unsigned delta, int width = 32) {
    const int32_t lane = kr_emu::simd_lane();
    const int32_t source = lane - static_cast<int32_t>(delta);
    const bool inside = source >= kr_cuda_emu::segment_start(width);
    return kr_cuda_emu::warp_shuffle(mask, value, inside ? source : -1, kr_cuda_emu::EXCHANGE_SHFL_UP);
}

namespace kr_cuda_emu {
inline unsigned vote(unsigned mask, int predicate, int32_t kind) {
    const int32_t value = predicate != 0;
    const unsigned char *table = kr_emu::simd_exchange(&value, sizeof(value), mask, kind);
    unsigned bits = 0;
    for (int32_t lane = 0; lane < 32; lane++) {
        if ((mask & (1u << lane)) == 0) continue;
        int32_t lane_value;
        memcpy(&lane_value, table + 16 * lane, sizeof(lane_value));
        if (lane_value != 0) bits |= 1u << lane;
    }
    return bits;
}
}  // namespace kr_cuda_emu

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return kr_cuda_emu::vote(mask, predicate, kr_cuda_emu::EXCHANGE_BALLOT);
}
inline int __all_sync(unsigned mask, int predicate) {
    return kr_cuda_emu::vote(mask, predicate, kr_cuda_emu::EXCHANGE_ALL) == mask;
}
inline int __any_sync(unsigned mask, int predicate) {
    return kr_cuda_emu::vote(mask, predicate, kr_cuda_emu::EXCHANGE_ANY) != 0;
}

// Device maths on the host's IEEE single-precision functions.
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline int __float2int_rn(float x) { return static_cast<int>(nearbyintf(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline int __float_as_int(float x) {
    int bits;
    memcpy(&bits, &x, sizeof(bits));
    return bits;
}
inline unsigned __float_as_uint(float x) {
    unsigned bits;
    memcpy(&bits, &x, sizeof(bits));
    return bits;
}
inline float __int_as_float(int bits) {
    float x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}
inline float __uint_as_float(unsigned bits) {
    float x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
template <class T>
inline T __ldg(const T *pointer) {
    return *pointer;
}
[[noreturn]] inline void __trap() { kr_emu::fail("__trap in a kernel"); }

// CUDA's min and max overloads for mixed integer and float operands.
template <class A, class B>
inline std::common_type_t<A, B> min(A a, B b) {
    return b < a ? b : a;
}
template <class A, class B>
inline std::common_type_t<A, B> max(A a, B b) {
    return a < b ? b : a;
}

// Atomics: plain read-modify-write, returning the old value.
namespace kr_cuda_emu {
template <class T, class F>
inline T atomic_update(T *address, F next) {
    const T old = *address;
    *address = next(old);
    return old;
}
}  // namespace kr_cuda_emu
template <class T, class U>
inline T atomicAdd(T *address, U value) {
    return kr_cuda_emu::atomic_update(address, [&](T old) { return static_cast<T>(old + value); });
}
template <class T, class U>
inline T atomicSub(T *address, U value) {
    return kr_cuda_emu::atomic_update(address, [&](T old) { return static_cast<T>(old - value); });
}
template <class T, class U>
inline T atomicMax(T *address, U value) {
    return kr_cuda_emu::atomic_update(address,
                                      [&](T old) { return old < static_cast<T>(value) ? static_cast<T>(value) : old; });
}
template <class T, class U>
inline T atomicMin(T *address, U value) {
    return kr_cuda_emu::atomic_update(address,
                                      [&](T old) { return static_cast<T>(value) < old ? static_cast<T>(value) : old; });
}
template <class T, class U>
inline T atomicExch(T *address, U value) {
    return kr_cuda_emu::atomic_update(address, [&](T) { return static_cast<T>(value); });
}
template <class T, class U, class V>
inline T atomicCAS(T *address, U compare, V value) {
    return kr_cuda_emu::atomic_update(address, [&](T old) {
        return old == static_cast<T>(compare) ? static_cast<T>(value) : old;
    });
}
