// Shared pieces of the benchmarks: the machine's read bandwidth, for rates
// reported as a share of it (one contiguous stream per thread over a buffer
// larger than the last-level cache, with the widest loads `read_flags`
// allows; the same pass also evicts the cache before a timed run), and the
// spread of bit widths of a mixed-width matrix.
#pragma once

#include <immintrin.h>
#include <pthreadpool.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/cpu/cpu_device.h"

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The last-level cache as the system reports it (32 MB when it does not),
// at most 1 GB.
inline int64_t last_level_cache_bytes() {
    long bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (bytes <= 0) bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (bytes <= 0) bytes = 32l << 20;
    return std::min<int64_t>(bytes, 1ll << 30);
}

// ---- Read bandwidth ----------------------------------------------------------
// Slice a of `slices`: one contiguous range per thread, read with the
// widest loads the processor has (the functions carry their instruction
// set as an attribute and run only when the device's flags allow it).
struct read_context_t {
    const uint8_t *data;
    int64_t bytes;
    int64_t slices;
    int64_t sums[256];
};

inline void slice_bounds(const read_context_t *context, size_t a, int64_t *begin, int64_t *end) {
    *begin = (static_cast<int64_t>(a) * context->bytes / context->slices) & ~int64_t{255};
    *end = ((static_cast<int64_t>(a) + 1) * context->bytes / context->slices) & ~int64_t{255};
}

__attribute__((target("avx512f"))) inline void read_slice_avx512f(void *opaque, size_t a) {
    read_context_t *context = static_cast<read_context_t *>(opaque);
    int64_t begin, end;
    slice_bounds(context, a, &begin, &end);
    __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
    for (int64_t i = begin; i < end; i += 256) {
        const uint8_t *p = context->data + i;
        s0 = _mm512_add_epi64(s0, _mm512_load_si512(p));
        s1 = _mm512_add_epi64(s1, _mm512_load_si512(p + 64));
        s2 = _mm512_add_epi64(s2, _mm512_load_si512(p + 128));
        s3 = _mm512_add_epi64(s3, _mm512_load_si512(p + 192));
    }
    context->sums[a % 256] = _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(s0, s1), _mm512_add_epi64(s2, s3)));
}

__attribute__((target("avx2"))) inline void read_slice_avx2(void *opaque, size_t a) {
    read_context_t *context = static_cast<read_context_t *>(opaque);
    int64_t begin, end;
    slice_bounds(context, a, &begin, &end);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (int64_t i = begin; i < end; i += 128) {
        const __m256i *p = reinterpret_cast<const __m256i *>(context->data + i);
        s0 = _mm256_add_epi64(s0, _mm256_load_si256(p));
        s1 = _mm256_add_epi64(s1, _mm256_load_si256(p + 1));
        s2 = _mm256_add_epi64(s2, _mm256_load_si256(p + 2));
        s3 = _mm256_add_epi64(s3, _mm256_load_si256(p + 3));
    }
    int64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
    context->sums[a % 256] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

inline void read_slice_sse2(void *opaque, size_t a) {
    read_context_t *context = static_cast<read_context_t *>(opaque);
    int64_t begin, end;
    slice_bounds(context, a, &begin, &end);
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    for (int64_t i = begin; i < end; i += 64) {
        const __m128i *p = reinterpret_cast<const __m128i *>(context->data + i);
        s0 = _mm_add_epi64(s0, _mm_load_si128(p));
        s1 = _mm_add_epi64(s1, _mm_load_si128(p + 1));
        s2 = _mm_add_epi64(s2, _mm_load_si128(p + 2));
        s3 = _mm_add_epi64(s3, _mm_load_si128(p + 3));
    }
    int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3)));
    context->sums[a % 256] = lanes[0] + lanes[1];
}

// A buffer read by all threads: for the bandwidth and to evict the cache.
struct read_buffer_t {
    uint8_t *data;
    int64_t bytes;
};
inline read_buffer_t make_read_buffer(int64_t bytes) {
    bytes &= ~int64_t{255};
    read_buffer_t buffer = {static_cast<uint8_t *>(cpu_aligned_alloc(bytes)), bytes};
    memset(buffer.data, 1, static_cast<size_t>(bytes));
    return buffer;
}

// Every timed pass over the read buffer (bytes per second).
inline std::vector<double> read_rates;
inline int32_t read_flags = 0;
// The highest rate of any pass so far (on a shared machine, the closest to
// what the memory gives when the machine is quiet).
inline double best_read_rate = 0;  // the machine's isa_flags: the widest loads are chosen from them

inline double read_all(cpu_device_t *dev, const read_buffer_t &buffer) {
    read_context_t context = {buffer.data, buffer.bytes, dev->thread_count, {}};
    pthreadpool_task_1d_t task = (read_flags & ISA_AVX512F) ? read_slice_avx512f
                                 : (read_flags & ISA_AVX2)  ? read_slice_avx2
                                                            : read_slice_sse2;
    const double start = now_seconds();
    if (dev->threadpool != nullptr) {
        pthreadpool_parallelize_1d(dev->threadpool, task, &context, static_cast<size_t>(context.slices), 0);
    } else {
        task(&context, 0);
    }
    const double seconds = now_seconds() - start;
    read_rates.push_back(static_cast<double>(buffer.bytes) / seconds);
    best_read_rate = std::max(best_read_rate, read_rates.back());
    return seconds;
}

// Warms the pages, then takes `reps` samples of the read rate.
inline void sample_read_bandwidth(cpu_device_t *dev, const read_buffer_t &buffer, int reps) {
    read_all(dev, buffer);
    read_rates.clear();
    for (int r = 0; r < reps; r++) read_all(dev, buffer);
}

// Block columns per width for a matrix of `block_columns`: one width
// (bits 1 .. 8), the mixed spread (bits 0) 2:12.5%, 3:25%, 4:37.5%,
// 5:12.5%, 6:6.25%, 7:3.125%, 8:3.125%, or (bits -1) a spread like the
// converter's at a budget of 4 bits, which keeps almost every block column
// at 4 bits: 3:3.125%, 4:93.75%, 5:3.125%.
inline std::vector<int32_t> widths_for(int bits, int64_t block_columns) {
    std::vector<int32_t> nbc(8, 0);
    if (bits > 0) {
        nbc[bits - 1] = static_cast<int32_t>(block_columns);
        return nbc;
    }
    const int32_t spread[8] = {0, 4, 8, 12, 4, 2, 1, 1}, near_four[8] = {0, 0, 1, 30, 1, 0, 0, 0};  // of 32
    const int32_t *parts = bits == 0 ? spread : near_four;
    int64_t used = 0;
    for (int b = 0; b < 8; b++) {
        nbc[b] = static_cast<int32_t>(block_columns * parts[b] / 32);
        used += nbc[b];
    }
    nbc[3] += static_cast<int32_t>(block_columns - used);
    return nbc;
}
