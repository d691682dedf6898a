// The group-sum pass of the AVX and AVX2 levels: eight groups per step,
// then four, then single groups. Every group is still summed left to right
// (x0 + x1, then + x2, ... + x7), so the sums equal those of the SSE2 and
// SSE4.1 levels bit for bit. Include only from files built with AVX; the
// functions are static, one copy per level.
#pragma once

#ifndef __AVX__
#error "qmatmul/avx/avx_group_sums.h needs a file built with AVX"
#endif

#include <immintrin.h>

#include "qmatmul/sse2/sse2_common.h"

namespace {

// Item a of the pass over args->count groups (group_sums_args_t).
void group_sums8_task(void *opaque, size_t a) {
    const group_sums_args_t *args = static_cast<const group_sums_args_t *>(opaque);
    const uint64_t count = static_cast<uint64_t>(args->count), slices = static_cast<uint64_t>(args->slices);
    const int64_t begin = static_cast<int64_t>(a * count / slices);
    const int64_t end = static_cast<int64_t>((a * count + count) / slices);
    int64_t g = begin;
    for (; g + 8 <= end; g += 8) {
        const float *x = args->x + 8 * g;
        __m256 sum = _mm256_setzero_ps();
        // Half 0 holds columns 0-3, half 1 columns 4-7. Lane j of a row
        // vector is group g + j (low 128 bits) or g + 4 + j (high 128 bits);
        // the in-lane 4 x 4 transpose turns them into one vector per column.
        for (int half = 0; half < 2; half++) {
            __m256 rows[4];
            for (int j = 0; j < 4; j++) {
                rows[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(x + 8 * j + 4 * half)),
                                               _mm_loadu_ps(x + 8 * (j + 4) + 4 * half), 1);
            }
            const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]), t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
            const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]), t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
            const __m256 columns[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                                       _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
            // Column 0 starts the sum itself (0 + x0 would turn -0 into +0).
            sum = half == 0 ? columns[0] : _mm256_add_ps(sum, columns[0]);
            for (int c = 1; c < 4; c++) sum = _mm256_add_ps(sum, columns[c]);
        }
        _mm256_storeu_ps(args->sums + g, sum);
    }
    // The last one to seven groups: four at a time, then one by one.
    group_sums_args_t rest = {args->x + 8 * g, args->sums + g, static_cast<int32_t>(end - g), 1};
    if (rest.count > 0) group_sums_task(&rest, 0);
}

// Runs the group sums of `count` groups of x into sums on dev's pool.
inline void avx_group_sums(cpu_device_t *dev, const float *x, float *sums, int64_t count) {
    group_sums_args_t args = {x, sums, static_cast<int32_t>(count), qmatmul_cheap_slices(dev, count)};
    qmatmul_parallelize(dev, group_sums8_task, &args, static_cast<size_t>(args.slices));
}

}  // namespace
