// Attention over the key-value cache on the CPU (ops 4 and 5): the driver,
// the pool task, the row softmax and the SSE2 baseline kernels.
//
// The work is a grid of head slices by query slices (up to thread_count^2
// each), so a single new token with many heads and a long prompt with few
// heads both keep every thread busy. Each task writes only the output rows
// [j][q] of its own heads and queries. Its score rows come from one heap
// block allocated per call and sliced per pool thread, so the window length
// (up to the model's context length) never sizes a stack array. Where a task
// holds several query heads of one key-value head (one thread runs all the
// heads of a token), the eight-lane levels dequantise each block of cache
// rows once for all of them instead of once per head, with the same
// arithmetic per head (AVX-512F: the AVX2 arithmetic, two keys or sixteen
// components per register).
#include <assert.h>
#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "core/cpu/attention/attention_kv_kernels.h"
#include "core/cpu/attention/code_widen.h"
#include "core/cpu/cpu_device.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/cpu/threadpool.h"
#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/kv.h"

namespace {

// ---- SSE2 baseline kernels -------------------------------------------------

// Transposes a 16x16 byte block: afterwards rows[m] holds byte m of every
// input row. Each round moves element (row r, column c) to (r mod 8 * 2 +
// c / 8, c mod 8 * 2 + r / 8), a rotation of its 8-bit index by one; four
// rounds rotate by four, which is the transpose.
inline void transpose_16x16_u8(__m128i rows[16]) {
    KR_UNROLL
    for (int round = 0; round < 4; round++) {
        __m128i next[16];
        KR_UNROLL
        for (int i = 0; i < 8; i++) {
            next[2 * i] = _mm_unpacklo_epi8(rows[i], rows[i + 8]);
            next[2 * i + 1] = _mm_unpackhi_epi8(rows[i], rows[i + 8]);
        }
        KR_UNROLL
        for (int i = 0; i < 16; i++) rows[i] = next[i];
    }
}

// The same for an 8x8 block of 16-bit elements (6-bit index, three rounds).
inline void transpose_8x8_u16(__m128i rows[8]) {
    KR_UNROLL
    for (int round = 0; round < 3; round++) {
        __m128i next[8];
        KR_UNROLL
        for (int i = 0; i < 4; i++) {
            next[2 * i] = _mm_unpacklo_epi16(rows[i], rows[i + 4]);
            next[2 * i + 1] = _mm_unpackhi_epi16(rows[i], rows[i + 4]);
        }
        KR_UNROLL
        for (int i = 0; i < 8; i++) rows[i] = next[i];
    }
}

// Two float vectors from 8 uint16 codes.
inline void widen_u16(__m128i codes, __m128 out[2]) {
    const __m128i zero = _mm_setzero_si128();
    out[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(codes, zero));
    out[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(codes, zero));
}

// acc += ((float)code * slope + intercept) * q, lane by lane, over
// `vectors` vectors of four keys each.
template <int vectors>
inline void accumulate_keys(const __m128 *codes, const __m128 *slopes, const __m128 *intercepts, __m128 q,
                            __m128 *acc) {
    KR_UNROLL
    for (int i = 0; i < vectors; i++) {
        acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_add_ps(_mm_mul_ps(codes[i], slopes[i]), intercepts[i]), q));
    }
}

// One key at a time, components in order: the host's sum exactly.
template <typename code_t>
void scores_scalar(const float *query, int32_t d, const code_t *codes, const float *intercepts, const float *slopes,
                   int32_t begin, int32_t count, float scale, float *row) {
    for (int32_t s = begin; s < count; s++) {
        const code_t *key = codes + static_cast<int64_t>(s) * d;
        float sum = row[s];
        for (int32_t m = 0; m < d; m++) {
            sum = sum + (static_cast<float>(key[m]) * slopes[s] + intercepts[s]) * query[m];
        }
        row[s] = sum * scale;
    }
}

template <typename code_t>
void values_scalar(const code_t *value, float slope, float intercept, float probability, int32_t begin, int32_t d,
                   float *output) {
    for (int32_t m = begin; m < d; m++) {
        output[m] = output[m] + (static_cast<float>(value[m]) * slope + intercept) * probability;
    }
}

// What the baseline members need of a code width: codes per 128-bit
// vector (keys per scores step, components per values step), the float
// vectors they widen to, and the square transpose of one tile.
template <typename code_t>
struct sse2_width_t;

template <>
struct sse2_width_t<uint8_t> {
    static constexpr int32_t codes = 16;
    static constexpr int vectors = 4;
    static void transpose(__m128i *tile) { transpose_16x16_u8(tile); }
    static void widen(__m128i packed, __m128 *out) { widen_u8x16(packed, out); }
};

template <>
struct sse2_width_t<uint16_t> {
    static constexpr int32_t codes = 8;
    static constexpr int vectors = 2;
    static void transpose(__m128i *tile) { transpose_8x8_u16(tile); }
    static void widen(__m128i packed, __m128 *out) { widen_u16(packed, out); }
};

// A vector's worth of keys per step (16 uint8, 8 uint16), components in
// order: every key's sum takes the same operations as the host's. Codes
// arrive as a transposed square tile, or gathered one component at a time
// in the tail of the head dimension; keys past the last whole step run
// one at a time.
template <typename code_t>
void sse2_scores(const float *query, int32_t d, const code_t *codes, const float *intercepts, const float *slopes,
                 int32_t count, float scale, float *row) {
    using width = sse2_width_t<code_t>;
    constexpr int32_t step = width::codes;
    int32_t s = 0;
    for (; s + step <= count; s += step) {
        const code_t *block = codes + static_cast<int64_t>(s) * d;
        __m128 acc[width::vectors], slope[width::vectors], intercept[width::vectors], widened[width::vectors];
        KR_UNROLL
        for (int i = 0; i < width::vectors; i++) {
            acc[i] = _mm_loadu_ps(row + s + 4 * i);
            slope[i] = _mm_loadu_ps(slopes + s + 4 * i);
            intercept[i] = _mm_loadu_ps(intercepts + s + 4 * i);
        }
        int32_t m = 0;
        for (; m + step <= d; m += step) {
            __m128i tile[step];
            KR_UNROLL
            for (int k = 0; k < step; k++) {
                tile[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + static_cast<int64_t>(k) * d + m));
            }
            width::transpose(tile);
            KR_UNROLL
            for (int c = 0; c < step; c++) {
                width::widen(tile[c], widened);
                accumulate_keys<width::vectors>(widened, slope, intercept, _mm_set1_ps(query[m + c]), acc);
            }
        }
        for (; m < d; m++) {
            alignas(16) code_t column[step];
            for (int k = 0; k < step; k++) column[k] = block[static_cast<int64_t>(k) * d + m];
            width::widen(_mm_load_si128(reinterpret_cast<const __m128i *>(column)), widened);
            accumulate_keys<width::vectors>(widened, slope, intercept, _mm_set1_ps(query[m]), acc);
        }
        const __m128 scale_vector = _mm_set1_ps(scale);
        KR_UNROLL
        for (int i = 0; i < width::vectors; i++) _mm_storeu_ps(row + s + 4 * i, _mm_mul_ps(acc[i], scale_vector));
    }
    scores_scalar(query, d, codes, intercepts, slopes, s, count, scale, row);
}

// A vector's worth of components per step (16 uint8, 8 uint16), then a
// scalar tail.
template <typename code_t>
void sse2_values(const code_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                 const float *probabilities, float *output) {
    using width = sse2_width_t<code_t>;
    for (int32_t s = 0; s < count; s++) {
        const code_t *value = codes + static_cast<int64_t>(s) * d;
        const __m128 probability = _mm_set1_ps(probabilities[s]);
        const __m128 slope = _mm_set1_ps(slopes[s]);
        const __m128 intercept = _mm_set1_ps(intercepts[s]);
        int32_t m = 0;
        for (; m + width::codes <= d; m += width::codes) {
            __m128 widened[width::vectors];
            width::widen(_mm_loadu_si128(reinterpret_cast<const __m128i *>(value + m)), widened);
            KR_UNROLL
            for (int i = 0; i < width::vectors; i++) {
                const __m128 term = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(widened[i], slope), intercept), probability);
                _mm_storeu_ps(output + m + 4 * i, _mm_add_ps(_mm_loadu_ps(output + m + 4 * i), term));
            }
        }
        values_scalar(value, slopes[s], intercepts[s], probabilities[s], m, d, output);
    }
}

}  // namespace

void sse2_kv_scores_u8(const float *query, int32_t d, const uint8_t *codes, const float *intercepts,
                       const float *slopes, int32_t count, float scale, float *row) {
    sse2_scores(query, d, codes, intercepts, slopes, count, scale, row);
}

void sse2_kv_scores_u16(const float *query, int32_t d, const uint16_t *codes, const float *intercepts,
                        const float *slopes, int32_t count, float scale, float *row) {
    sse2_scores(query, d, codes, intercepts, slopes, count, scale, row);
}

void sse2_kv_values_u8(const uint8_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                       const float *probabilities, float *output) {
    sse2_values(codes, intercepts, slopes, count, d, probabilities, output);
}

void sse2_kv_values_u16(const uint16_t *codes, const float *intercepts, const float *slopes, int32_t count, int32_t d,
                        const float *probabilities, float *output) {
    sse2_values(codes, intercepts, slopes, count, d, probabilities, output);
}

namespace {

// The maximum of the row by "greater than" from input[0]: what the loop
// `if (input[i] > maximum) maximum = input[i]` gives. _mm_max_ps(x, m) is
// exactly `x > m ? x : m` (a NaN in x is passed over, a NaN first element
// stays), so sixteen lanes run that loop over interleaved parts of the row
// and fold together the same way. Among equal maxima the lanes may keep a
// zero of the other sign; the caller only subtracts the maximum and takes
// expf, where +0 and -0 give the same results.
float row_maximum(const float *input, int64_t length) {
    __m128 lanes[4];
    KR_UNROLL
    for (int k = 0; k < 4; k++) lanes[k] = _mm_set1_ps(input[0]);
    int64_t i = 1;
    for (; i + 16 <= length; i += 16) {
        KR_UNROLL
        for (int k = 0; k < 4; k++) lanes[k] = _mm_max_ps(_mm_loadu_ps(input + i + 4 * k), lanes[k]);
    }
    lanes[0] = _mm_max_ps(_mm_max_ps(lanes[2], lanes[0]), _mm_max_ps(lanes[3], lanes[1]));
    alignas(16) float folded[4];
    _mm_store_ps(folded, lanes[0]);
    float maximum = folded[0];
    for (int k = 1; k < 4; k++) {
        if (folded[k] > maximum) maximum = folded[k];
    }
    for (; i < length; i++) {
        if (input[i] > maximum) maximum = input[i];
    }
    return maximum;
}

}  // namespace

void kv_row_softmax(const float *input, int64_t length, float *output) {
    const float maximum = row_maximum(input, length);
    float sum = 0.0f;
    for (int64_t i = 0; i < length; i++) {
        output[i] = expf(input[i] - maximum);
        sum = sum + output[i];
    }
    // Four quotients per step: each is the same single division.
    const __m128 divisor = _mm_set1_ps(sum);
    int64_t i = 0;
    for (; i + 4 <= length; i += 4) _mm_storeu_ps(output + i, _mm_div_ps(_mm_loadu_ps(output + i), divisor));
    for (; i < length; i++) output[i] = output[i] / sum;
}

namespace {

// ---- Driver and task ---------------------------------------------------------

// The rows members are null where the level has none (the baseline). The
// keys' rows come from dequantize_keys, which writes the layout that
// scores_rows reads (the plain one except at AVX-512F).
template <typename code_t>
struct kv_kernels_t {
    kv_scores_kernel_fn<code_t> scores;
    kv_values_kernel_fn<code_t> values;
    kv_dequantize_kernel_fn<code_t> dequantize;
    kv_dequantize_kernel_fn<code_t> dequantize_keys;
    kv_scores_rows_kernel_fn scores_rows;
    kv_values_rows_kernel_fn values_rows;
};

// The members for the device's level. The AVX, AVX2 and AVX-512F members
// work in whole groups of eight components; other head dimensions use the
// baseline. AVX-512F has only rows members: one query head per task (many
// threads) takes the AVX2 members on the codes.
kv_kernels_t<uint8_t> select_kernels(int32_t isa_flags, int32_t d, const uint8_t *) {
    const int32_t avx512f = ISA_AVX512F | ISA_AVX2;
    if (d % 8 == 0 && (isa_flags & avx512f) == avx512f) {
        return {avx2_kv_scores_u8,         avx2_kv_values_u8,          avx512f_kv_dequantize_u8,
                avx512f_kv_dequantize_keys_u8, avx512f_kv_scores_rows_u8, avx512f_kv_values_rows};
    }
    if (d % 8 == 0 && (isa_flags & ISA_AVX2) != 0) {
        return {avx2_kv_scores_u8,      avx2_kv_values_u8,      avx2_kv_dequantize_u8,
                avx2_kv_dequantize_u8,  avx2_kv_scores_rows_u8, avx2_kv_values_rows};
    }
    if (d % 8 == 0 && (isa_flags & ISA_AVX) != 0) {
        return {avx_kv_scores_u8,      avx_kv_values_u8,      avx_kv_dequantize_u8,
                avx_kv_dequantize_u8,  avx_kv_scores_rows_u8, avx_kv_values_rows};
    }
    return {sse2_kv_scores_u8, sse2_kv_values_u8, nullptr, nullptr, nullptr, nullptr};
}

kv_kernels_t<uint16_t> select_kernels(int32_t isa_flags, int32_t d, const uint16_t *) {
    const int32_t avx512f = ISA_AVX512F | ISA_AVX2;
    if (d % 8 == 0 && (isa_flags & avx512f) == avx512f) {
        return {avx2_kv_scores_u16,         avx2_kv_values_u16,          avx512f_kv_dequantize_u16,
                avx512f_kv_dequantize_keys_u16, avx512f_kv_scores_rows_u16, avx512f_kv_values_rows};
    }
    if (d % 8 == 0 && (isa_flags & ISA_AVX2) != 0) {
        return {avx2_kv_scores_u16,      avx2_kv_values_u16,      avx2_kv_dequantize_u16,
                avx2_kv_dequantize_u16,  avx2_kv_scores_rows_u16, avx2_kv_values_rows};
    }
    if (d % 8 == 0 && (isa_flags & ISA_AVX) != 0) {
        return {avx_kv_scores_u16,      avx_kv_values_u16,      avx_kv_dequantize_u16,
                avx_kv_dequantize_u16,  avx_kv_scores_rows_u16, avx_kv_values_rows};
    }
    return {sse2_kv_scores_u16, sse2_kv_values_u16, nullptr, nullptr, nullptr, nullptr};
}

// Cache rows dequantised at a time for the heads that share them: 32 KB of
// floats at a head dimension of 64, so they stay in the first-level cache
// while every head of the run reads them.
constexpr int64_t KV_SHARED_ROWS = 128;

// Read-only for the tasks.
template <typename code_t>
struct kv_task_context_t {
    float *output;                  // [n][num_heads][d]
    const float *query;             // [num_heads][n][d]
    const code_t *keys;             // [num_kv_heads][window][d]
    const float *key_intercepts;    // [num_kv_heads][window]
    const float *key_slopes;        // [num_kv_heads][window]
    const code_t *values;           // [num_kv_heads][window][d]
    const float *value_intercepts;  // [num_kv_heads][window]
    const float *value_slopes;      // [num_kv_heads][window]
    int64_t n;
    int64_t num_heads;
    int64_t group;  // query heads per key-value head
    int64_t d;
    int64_t position;
    int64_t window;
    float scale;
    int64_t head_slices;
    int64_t token_slices;
    kv_kernels_t<code_t> kernels;
    float *scratch;       // per pool thread: thread_floats floats
    int64_t row_stride;   // floats, a multiple of 8
    int64_t shared_heads;  // heads of one run sharing dequantised rows (1: the codes are read per head)
    int64_t thread_floats;  // 2 * shared_heads score rows, then KV_SHARED_ROWS rows of d when shared_heads > 1
};

// The visible cache slots of position p in age order: one run oldest..newest,
// or, when they wrap around the ring, the run up to the ring's end followed
// by the run from its start (newer_count rows from slot 0).
struct kv_visible_t {
    int64_t length, oldest, older_count, newer_count;
};
kv_visible_t kv_visible(int64_t p, int64_t window) {
    const int64_t first = p + 1 - window > 0 ? p + 1 - window : 0;
    kv_visible_t v;
    v.length = p + 1 - first;
    v.oldest = first % window;
    const int64_t newest = p % window;
    v.older_count = v.oldest <= newest ? v.length : window - v.oldest;
    v.newer_count = v.length - v.older_count;
    return v;
}

// A block of visible slots: `count` slots from cache slot `slot`, at
// `offset` in the score row.
struct kv_block_t {
    int64_t slot;
    int32_t count;
    int64_t offset;
};

// Calls step(block, next) for each block of at most KV_SHARED_ROWS visible
// slots of key-value head row `base`, oldest first; `next` is the block
// after it (count 0 after the last). The visible slots are one or two runs
// (the second when they wrap around the ring).
template <typename step_t>
void for_each_shared_block(int64_t base, const kv_visible_t &v, const step_t &step) {
    // The two runs: (first slot, count, offset in the score row).
    const int64_t runs[2][3] = {{base + v.oldest, v.older_count, 0}, {base, v.newer_count, v.older_count}};
    kv_block_t pending = {0, 0, 0};
    for (const auto &run : runs) {
        for (int64_t r0 = 0; r0 < run[1]; r0 += KV_SHARED_ROWS) {
            const int32_t count = static_cast<int32_t>(run[1] - r0 < KV_SHARED_ROWS ? run[1] - r0 : KV_SHARED_ROWS);
            const kv_block_t block = {run[0] + r0, count, run[2] + r0};
            if (pending.count > 0) step(pending, block);
            pending = block;
        }
    }
    if (pending.count > 0) step(pending, kv_block_t{0, 0, 0});
}

// Asks for lines [first, last) of `bytes` bytes from `start` to be brought
// into the second-level cache.
inline void prefetch_lines(const void *start, int64_t bytes, int64_t first, int64_t last) {
    const char *p = static_cast<const char *>(start);
    const int64_t lines = (bytes + 63) / 64;
    if (last > lines) last = lines;
    for (int64_t line = first; line < last; line++) _mm_prefetch(p + 64 * line, _MM_HINT_T1);
}

// Query heads [q_begin, q_end), all of one key-value head, for query j: each
// block of KV_SHARED_ROWS cache rows is dequantised once and read by every
// head of the run, first for the scores, then for the values. Each head's
// arithmetic is that of the per-head kernels, key by key and component by
// component.
template <typename code_t>
void kv_attend_shared(const kv_task_context_t<code_t> *c, float *scratch, int64_t q_begin, int64_t q_end, int64_t j) {
    const int64_t heads = q_end - q_begin;
    const int32_t d = static_cast<int32_t>(c->d);
    const int64_t base = (q_begin / c->group) * c->window;
    const kv_visible_t v = kv_visible(c->position + j, c->window);
    float *const scores = scratch;
    float *const probabilities = scratch + c->shared_heads * c->row_stride;
    float *const rows = scratch + 2 * c->shared_heads * c->row_stride;

    for (int64_t h = 0; h < heads; h++) {
        memset(scores + h * c->row_stride, 0, sizeof(float) * static_cast<size_t>(v.length));
    }
    // While the heads compute their scores, the next block's keys and this
    // block's values are fetched a share per head: the cache rows of a long
    // window come from memory (the weights of every layer pass through the
    // caches in between), and in order the dequantising waits on each line.
    const int64_t row_bytes = c->d * static_cast<int64_t>(sizeof(code_t));
    for_each_shared_block(base, v, [&](const kv_block_t &block, const kv_block_t &next) {
        const int64_t slot = block.slot;
        c->kernels.dequantize_keys(c->keys + slot * c->d, c->key_intercepts + slot, c->key_slopes + slot, block.count,
                                   d, rows);
        const int64_t lines = (block.count * row_bytes + 63) / 64, share = (lines + heads - 1) / heads;
        for (int64_t h = 0; h < heads; h++) {
            const float *query_row = c->query + ((q_begin + h) * c->n + j) * c->d;
            c->kernels.scores_rows(query_row, d, rows, block.count, c->scale, scores + h * c->row_stride + block.offset);
            prefetch_lines(c->keys + next.slot * c->d, next.count * row_bytes, h * share, (h + 1) * share);
            prefetch_lines(c->values + slot * c->d, block.count * row_bytes, h * share, (h + 1) * share);
        }
    });
    for (int64_t h = 0; h < heads; h++) {
        kv_row_softmax(scores + h * c->row_stride, v.length, probabilities + h * c->row_stride);
    }
    // With the last block of values, the first block of keys of the next
    // key-value head (the next run of heads) is fetched the same way.
    const bool next_head = q_begin / c->group + 1 < c->num_heads / c->group;
    const int64_t next_first = base + c->window + v.oldest;
    const int64_t next_count = v.older_count < KV_SHARED_ROWS ? v.older_count : KV_SHARED_ROWS;
    for_each_shared_block(base, v, [&](const kv_block_t &block, const kv_block_t &next) {
        const int64_t slot = block.slot;
        c->kernels.dequantize(c->values + slot * c->d, c->value_intercepts + slot, c->value_slopes + slot, block.count,
                              d, rows);
        const bool last = next.count == 0 && next_head;
        const int64_t lines = (next_count * row_bytes + 63) / 64, share = (lines + heads - 1) / heads;
        for (int64_t h = 0; h < heads; h++) {
            float *out = c->output + (j * c->num_heads + q_begin + h) * c->d;
            c->kernels.values_rows(rows, block.count, d, probabilities + h * c->row_stride + block.offset, out);
            if (last) prefetch_lines(c->keys + next_first * c->d, next_count * row_bytes, h * share, (h + 1) * share);
        }
    });
}

// Item = head slice * token_slices + token slice, the order of a 2-D loop
// with head slices outside.
template <typename code_t>
void kv_attention_task(void *opaque, size_t thread, size_t item) {
    const kv_task_context_t<code_t> *c = static_cast<const kv_task_context_t<code_t> *>(opaque);
    int64_t head_begin, head_end, token_begin, token_end;
    threadpool_slice(c->num_heads, c->head_slices, static_cast<int64_t>(item) / c->token_slices, &head_begin,
                     &head_end);
    threadpool_slice(c->n, c->token_slices, static_cast<int64_t>(item) % c->token_slices, &token_begin, &token_end);
    float *scratch = c->scratch + static_cast<int64_t>(thread) * c->thread_floats;
    float *scores = scratch;
    float *probabilities = scores + c->row_stride;
    const int32_t d = static_cast<int32_t>(c->d);

    for (int64_t q = head_begin; q < head_end; q++) {
        // Heads of the slice that share q's key-value head take its rows
        // dequantised once.
        const int64_t group_end = (q / c->group + 1) * c->group;
        const int64_t run_end = group_end < head_end ? group_end : head_end;
        if (c->shared_heads > 1 && run_end - q > 1) {
            for (int64_t j = token_begin; j < token_end; j++) kv_attend_shared(c, scratch, q, run_end, j);
            q = run_end - 1;
            continue;
        }
        const int64_t base = (q / c->group) * c->window;
        for (int64_t j = token_begin; j < token_end; j++) {
            const kv_visible_t v = kv_visible(c->position + j, c->window);
            const int64_t length = v.length, oldest = v.oldest, older_count = v.older_count,
                          newer_count = v.newer_count;
            const float *query_row = c->query + (q * c->n + j) * c->d;
            float *out = c->output + (j * c->num_heads + q) * c->d;

            memset(scores, 0, sizeof(float) * static_cast<size_t>(length));
            c->kernels.scores(query_row, d, c->keys + (base + oldest) * c->d, c->key_intercepts + base + oldest,
                              c->key_slopes + base + oldest, static_cast<int32_t>(older_count), c->scale, scores);
            if (newer_count > 0) {
                c->kernels.scores(query_row, d, c->keys + base * c->d, c->key_intercepts + base, c->key_slopes + base,
                                  static_cast<int32_t>(newer_count), c->scale, scores + older_count);
            }
            kv_row_softmax(scores, length, probabilities);
            c->kernels.values(c->values + (base + oldest) * c->d, c->value_intercepts + base + oldest,
                              c->value_slopes + base + oldest, static_cast<int32_t>(older_count), d, probabilities,
                              out);
            if (newer_count > 0) {
                c->kernels.values(c->values + base * c->d, c->value_intercepts + base, c->value_slopes + base,
                                  static_cast<int32_t>(newer_count), d, probabilities + older_count, out);
            }
        }
    }
}

template <typename code_t>
kr_status_t cpu_attention_kv(cpu_device_t *device, const kv_attention_args_t *args) {
    // Invalid arguments are declined without a message: the host
    // implementation then runs the same checks and reports them.
    int64_t bytes[8];
    if (kv_attention_check(args, sizeof(code_t), bytes, false) != KR_STATUS_SUCCESS) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    KR_UNROLL
    for (int32_t i = 0; i < 8; i++) {
        if (!cpu_range_inside(buffers[i], 0, bytes[i])) return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n == 0) return KR_STATUS_SUCCESS;

    kv_task_context_t<code_t> context;
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    context.query = reinterpret_cast<const float *>(cpu_buffer_bytes(args->query, 0));
    context.keys = reinterpret_cast<const code_t *>(cpu_buffer_bytes(args->keys, 0));
    context.key_intercepts = reinterpret_cast<const float *>(cpu_buffer_bytes(args->key_intercepts, 0));
    context.key_slopes = reinterpret_cast<const float *>(cpu_buffer_bytes(args->key_slopes, 0));
    context.values = reinterpret_cast<const code_t *>(cpu_buffer_bytes(args->values, 0));
    context.value_intercepts = reinterpret_cast<const float *>(cpu_buffer_bytes(args->value_intercepts, 0));
    context.value_slopes = reinterpret_cast<const float *>(cpu_buffer_bytes(args->value_slopes, 0));
    context.n = args->n;
    context.num_heads = args->num_heads;
    context.group = args->num_heads / args->num_kv_heads;
    context.d = args->head_dimension;
    context.position = args->position;
    context.window = args->window_length;
    context.scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    context.kernels = select_kernels(device->isa_flags, args->head_dimension, static_cast<const code_t *>(nullptr));

    int64_t tasks = 1;
    if (device->threadpool != nullptr) tasks = static_cast<int64_t>(device->thread_count) * device->thread_count;
    context.head_slices = context.num_heads < tasks ? context.num_heads : tasks;
    context.token_slices = context.n < tasks ? context.n : tasks;

    // Two score rows per pool thread, each as long as the longest visible
    // range of this call, rounded up to whole 32-byte lines.
    const int64_t longest =
        context.position + context.n < context.window ? context.position + context.n : context.window;
    context.row_stride = (longest + 7) / 8 * 8;
    // Heads of one slice share dequantised rows where the level has the
    // members for it and a slice holds more than one head of a group.
    const int64_t slice_heads = (context.num_heads + context.head_slices - 1) / context.head_slices;
    context.shared_heads = context.kernels.dequantize == nullptr ? 1
                           : slice_heads < context.group           ? slice_heads
                                                                   : context.group;
    context.thread_floats = 2 * context.shared_heads * context.row_stride;
    if (context.shared_heads > 1) context.thread_floats += KV_SHARED_ROWS * context.d;
    const int64_t threads = static_cast<int64_t>(threadpool_thread_count(device->threadpool));
    context.scratch = static_cast<float *>(cpu_aligned_alloc(threads * context.thread_floats * sizeof(float)));
    if (context.scratch == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    memset(context.output, 0, sizeof(float) * static_cast<size_t>(context.n * context.num_heads * context.d));
    pthreadpool_parallelize_1d_with_thread(device->threadpool, kv_attention_task<code_t>, &context,
                                           static_cast<size_t>(context.head_slices * context.token_slices),
                                           device->pool_flags);
    cpu_aligned_free(context.scratch);
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t cpu_attention_kv_u8(void *backend, void *, const void *args) {
    return cpu_attention_kv<uint8_t>(static_cast<cpu_device_t *>(backend),
                                     static_cast<const kv_attention_args_t *>(args));
}

kr_status_t cpu_attention_kv_u16(void *backend, void *, const void *args) {
    return cpu_attention_kv<uint16_t>(static_cast<cpu_device_t *>(backend),
                                      static_cast<const kv_attention_args_t *>(args));
}
