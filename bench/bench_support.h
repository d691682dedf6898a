// Shared pieces of the benchmarks: the machine's read bandwidth, for rates
// reported as a share of it (a plain parallel read loop over a buffer larger
// than the last-level cache; the same pass also evicts the cache before a
// timed run), and the spread of bit widths of a mixed-width matrix.
#pragma once

#include <emmintrin.h>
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
struct read_context_t {
    const uint8_t *data;
    int64_t bytes;
    int64_t slices;
    int64_t sums[256];
};

inline void read_slice(void *opaque, size_t a) {
    read_context_t *context = static_cast<read_context_t *>(opaque);
    int64_t begin = static_cast<int64_t>(a) * context->bytes / context->slices;
    int64_t end = (static_cast<int64_t>(a) + 1) * context->bytes / context->slices;
    begin &= ~int64_t{63};
    end &= ~int64_t{63};
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    for (int64_t i = begin; i < end; i += 64) {
        const __m128i *p = reinterpret_cast<const __m128i *>(context->data + i);
        s0 = _mm_add_epi64(s0, _mm_load_si128(p));
        s1 = _mm_add_epi64(s1, _mm_load_si128(p + 1));
        s2 = _mm_add_epi64(s2, _mm_load_si128(p + 2));
        s3 = _mm_add_epi64(s3, _mm_load_si128(p + 3));
    }
    const __m128i s = _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3));
    int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), s);
    context->sums[a % 256] = lanes[0] + lanes[1];
}

// A buffer read by all threads: for the bandwidth and to evict the cache.
struct read_buffer_t {
    uint8_t *data;
    int64_t bytes;
};
inline read_buffer_t make_read_buffer(int64_t bytes) {
    read_buffer_t buffer = {static_cast<uint8_t *>(cpu_aligned_alloc(bytes)), bytes};
    memset(buffer.data, 1, static_cast<size_t>(bytes));
    return buffer;
}

// The best read rate seen so far (bytes per second): every pass over the
// read buffer, the eviction passes included, is one more sample, so on a
// shared machine the figure approaches what the memory gives when the
// machine is quiet.
inline double best_read_rate = 0;
inline int64_t read_passes = 0;

inline double read_all(cpu_device_t *dev, const read_buffer_t &buffer) {
    read_context_t context = {buffer.data, buffer.bytes, dev->thread_count, {}};
    const double start = now_seconds();
    if (dev->threadpool != nullptr) {
        pthreadpool_parallelize_1d(dev->threadpool, read_slice, &context, static_cast<size_t>(context.slices), 0);
    } else {
        read_slice(&context, 0);
    }
    const double seconds = now_seconds() - start;
    best_read_rate = std::max(best_read_rate, static_cast<double>(buffer.bytes) / seconds);
    read_passes++;
    return seconds;
}

// Warms the pages, then takes `reps` samples of the read rate.
inline void sample_read_bandwidth(cpu_device_t *dev, const read_buffer_t &buffer, int reps) {
    read_all(dev, buffer);
    best_read_rate = 0;
    read_passes = 0;
    for (int r = 0; r < reps; r++) read_all(dev, buffer);
}

// Block columns per width for a matrix of `block_columns`: one width, or the
// mixed spread 2:12.5%, 3:25%, 4:37.5%, 5:12.5%, 6:6.25%, 7:3.125%, 8:3.125%.
inline std::vector<int32_t> widths_for(int bits, int64_t block_columns) {
    std::vector<int32_t> nbc(8, 0);
    if (bits > 0) {
        nbc[bits - 1] = static_cast<int32_t>(block_columns);
        return nbc;
    }
    const int32_t parts[8] = {0, 4, 8, 12, 4, 2, 1, 1};  // of 32
    int64_t used = 0;
    for (int b = 0; b < 8; b++) {
        nbc[b] = static_cast<int32_t>(block_columns * parts[b] / 32);
        used += nbc[b];
    }
    nbc[3] += static_cast<int32_t>(block_columns - used);
    return nbc;
}
