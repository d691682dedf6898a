// CPU implementation of fused attention, plain and with relative-position
// terms: (batch, head) rectangles split over the pool, each task with its own
// 256 x 256 score block; every block runs the AVX2 or SSE4.1 kernel when the
// head dimension suits them, the written-out step otherwise.
#include <math.h>
#include <string.h>

#include "core/ops/attention_shape.h"
#include "core/cpu/attention/attention_kernels.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/cpu/parallel_run.h"
#include "core/op_impls.h"
#include "core/ops/attention.h"

namespace {

// run_fused selects one of three kernels that share this signature. The task calls it once per key
// block of up to FUSED_BLOCK keys. Before the first call it sets running_max to -inf, running_sum
// to 0 and the output rows to 0, and after the last call it divides the rows by running_sum.
typedef void (*block_update_fn)(const float *query, const float *keys, const float *values, float *output,
                                float *scores, float *running_max, float scale, float *running_sum, int32_t q,
                                int32_t k, int32_t q0, int32_t k0, int32_t num_heads, int32_t num_kv_heads,
                                int32_t head, int32_t kv_head, int32_t head_dimension,
                                const attention_rel_pos_rows_t *rel_pos);

// Tasks only read the context. Each task writes just the output rows of its own batches and heads,
// and only its own score block in `scratch`.
struct fused_context_t {
    attention_shape_t shape;
    const float *query;
    const float *keys;
    const float *values;
    float *output;
    // Block (batch_slice * head_slices + head_slice) belongs to one task, and each block is
    // FUSED_BLOCK × FUSED_BLOCK floats.
    float *scratch;  // batch_slices * head_slices score blocks
    // A null rel_h is the only marker for plain attention; rel_w is set or cleared together with
    // it.
    const float *rel_h;  // [B * H * N][key_height], null for plain attention
    const float *rel_w;  // [B * H * N][key_width]
    int32_t key_height;
    int32_t key_width;
    float scale;
    int64_t batch_slices;
    int64_t head_slices;
    block_update_fn block_update;
};

// threadpool_slice gives this task a rectangle of batches and heads. For each (b, h) pair the task
// walks query blocks, and inside each query block it walks key blocks.
void fused_attention_task(void *opaque, size_t batch_slice, size_t head_slice) {
    const fused_context_t *c = static_cast<const fused_context_t *>(opaque);
    const attention_shape_t *s = &c->shape;
    float *scores = c->scratch + (static_cast<int64_t>(batch_slice) * c->head_slices + static_cast<int64_t>(head_slice)) *
                                     (FUSED_BLOCK * FUSED_BLOCK);
    int64_t b_begin, b_end, h_begin, h_end;
    threadpool_slice(s->B, c->batch_slices, static_cast<int64_t>(batch_slice), &b_begin, &b_end);
    threadpool_slice(s->H, c->head_slices, static_cast<int64_t>(head_slice), &h_begin, &h_end);
    float running_max[FUSED_BLOCK];
    float running_sum[FUSED_BLOCK];
    for (int64_t b = b_begin; b < b_end; b++) {
        // These pointers start at row (b, 0, 0), so later offsets are computed with b = 0 and stay
        // inside this batch.
        const float *query = c->query + attention_query_row(s, b, 0, 0);
        const float *keys = c->keys + attention_key_row(s, b, 0, 0);
        const float *values = c->values + attention_key_row(s, b, 0, 0);
        float *output = c->output + attention_query_row(s, b, 0, 0);
        for (int64_t h = h_begin; h < h_end; h++) {
            // Query heads share a key-value head in consecutive groups. With H = 8 and G = 2,
            // group is 4, so heads 0-3 use kv head 0 and heads 4-7 use kv head 1.
            const int32_t g = static_cast<int32_t>(h / s->group);
            for (int64_t q0 = 0; q0 < s->N; q0 += FUSED_BLOCK) {
                // If FUSED_BLOCK is 256, N = 600 gives blocks at q0 = 0, 256 and 512 holding 256,
                // 256 and 88 rows.
                const int32_t q = static_cast<int32_t>(s->N - q0 < FUSED_BLOCK ? s->N - q0 : FUSED_BLOCK);
                for (int32_t i = 0; i < q; i++) {
                    running_max[i] = -INFINITY;
                    running_sum[i] = 0.0f;
                    // Output is zeroed because the block updates accumulate into it.
                    memset(output + attention_query_row(s, 0, q0 + i, h), 0, static_cast<size_t>(s->D) * sizeof(float));
                }
                // Term rows are ordered by batch, head, then query.
                attention_rel_pos_rows_t rel_pos = {nullptr, nullptr, c->key_height, c->key_width};
                if (c->rel_h != nullptr) {
                    // Counts rows in [B][H][N] order. With H = 2 and N = 10, b = 1, h = 0, q0 = 0
                    // gives row 20, which is then scaled by each term's row width.
                    const int64_t term_row = (b * s->H + h) * s->N + q0;
                    rel_pos.rel_h = c->rel_h + term_row * c->key_height;
                    rel_pos.rel_w = c->rel_w + term_row * c->key_width;
                }
                for (int64_t k0 = 0; k0 < s->K; k0 += FUSED_BLOCK) {
                    const int32_t k = static_cast<int32_t>(s->K - k0 < FUSED_BLOCK ? s->K - k0 : FUSED_BLOCK);
                    c->block_update(query, keys, values, output, scores, running_max, c->scale, running_sum, q, k,
                                    static_cast<int32_t>(q0), static_cast<int32_t>(k0), static_cast<int32_t>(s->H),
                                    static_cast<int32_t>(s->G), static_cast<int32_t>(h), g, static_cast<int32_t>(s->D),
                                    c->rel_h != nullptr ? &rel_pos : nullptr);
                }
                // Without keys the rows stay 0 rather than 0 * (1 / 0).
                if (s->K == 0) continue;
                // Normalises each query row by its softmax sum, computing one reciprocal per row
                // instead of dividing per element.
                for (int32_t i = 0; i < q; i++) {
                    float *out = output + attention_query_row(s, 0, q0 + i, h);
                    const float reciprocal = 1.0f / running_sum[i];
                    for (int64_t m = 0; m < s->D; m++) out[m] = out[m] * reciprocal;
                }
            }
        }
    }
}

// Runs attention over `args` (float keys) with the terms rel_h / rel_w of a
// key_height x key_width key grid when rel_h is not null. Buffers too short
// for the shape are declined: the host implementation reports them.
kr_status_t run_fused(const cpu_device_t *device, const attention_args_t *args, buffer_t *rel_h, buffer_t *rel_w,
                      int32_t key_height, int32_t key_width) {
    // Checks the shape and every buffer length before touching any bytes, so tasks never read
    // outside a buffer.
    fused_context_t context;
    if (!attention_shape_make(args->batch_size, args->n, args->num_keys, args->num_heads, args->num_kv_heads,
                              args->head_dimension, &context.shape)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Query and output share the [B][N][H][D] layout, so bytes.output bounds both; keys and values
    // share [B][K][G][D] and are bounded by bytes.keys.
    const attention_block_bytes_t bytes = attention_block_bytes(&context.shape, false, 0);
    if (!cpu_range_inside(args->output, 0, bytes.output) || !cpu_range_inside(args->query, 0, bytes.output) ||
        !cpu_range_inside(args->keys, 0, bytes.keys) || !cpu_range_inside(args->values, 0, bytes.keys)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    context.rel_h = nullptr;
    context.rel_w = nullptr;
    context.key_height = key_height;
    context.key_width = key_width;
    if (rel_h != nullptr) {
        // One term row per (batch, head, query).
        const attention_shape_t *s = &context.shape;
        // Each term buffer needs B·H·N rows of 4-byte floats. With B = 1, H = 12, N = 196 and
        // key_height 14 that is 131,712 bytes. An overflowing count becomes -1, which
        // cpu_range_inside treats as outside.
        if (!cpu_range_inside(rel_h, 0, op_range_bytes({s->B, s->H, s->N, key_height, 4})) ||
            !cpu_range_inside(rel_w, 0, op_range_bytes({s->B, s->H, s->N, key_width, 4}))) {
            return KR_STATUS_INVALID_ARGUMENT;
        }
        context.rel_h = reinterpret_cast<const float *>(cpu_buffer_bytes(rel_h, 0));
        context.rel_w = reinterpret_cast<const float *>(cpu_buffer_bytes(rel_w, 0));
    }
    // Without a pool a single task does all the work.
    const int64_t threads = device->threadpool != nullptr ? device->thread_count : 1;
    // Slices are capped by both the size and the thread count. With 8 threads, B = 1 and H = 12
    // this gives 1 × 8 = 8 tasks.
    context.batch_slices = context.shape.B < threads ? context.shape.B : threads;
    context.head_slices = context.shape.H < threads ? context.shape.H : threads;
    // One score block per task (at most thread_count squared), sized in 64
    // bits: never one per (batch, head) pair.
    context.scratch = static_cast<float *>(
        cpu_aligned_alloc(context.batch_slices * context.head_slices * FUSED_SCORE_BLOCK_BYTES));
    if (context.scratch == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    context.query = reinterpret_cast<const float *>(cpu_buffer_bytes(args->query, 0));
    context.keys = reinterpret_cast<const float *>(cpu_buffer_bytes(args->keys, 0));
    context.values = reinterpret_cast<const float *>(cpu_buffer_bytes(args->values, 0));
    context.output = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, 0));
    // attention_shape_make has already ensured D >= 1; D = 64 gives 0.125.
    context.scale = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    context.block_update = attention_block_update;
    // The written-out step is the default. SSE4.1 needs D to be a multiple of 16, and AVX2,
    // checked second, overrides it when D is a multiple of 32. So D = 48 runs SSE4.1, D = 64 runs
    // AVX2 when available, and D = 40 runs the written-out step.
    if ((device->isa_flags & ISA_SSE4_1) != 0 && args->head_dimension % 16 == 0) {
        context.block_update = attention_block_update_sse41;
    }
    if ((device->isa_flags & ISA_AVX2) != 0 && args->head_dimension % 32 == 0) {
        context.block_update = attention_block_update_avx2;
    }
    parallel_run_2d(device, fused_attention_task, &context, static_cast<size_t>(context.batch_slices),
                    static_cast<size_t>(context.head_slices));
    // The scratch is released only after parallel_run_2d returns, since the tasks write into it.
    cpu_aligned_free(context.scratch);
    return KR_STATUS_SUCCESS;
}

}  // namespace

// Plain attention: no term buffers and a 0 × 0 key grid. The second argument is unused.
kr_status_t cpu_attention_fused(void *backend, void *, const void *opaque) {
    return run_fused(static_cast<const cpu_device_t *>(backend), static_cast<const attention_args_t *>(opaque),
                     nullptr, nullptr, 0, 0);
}

// Quantised keys, an inconsistent key grid and missing terms are declined:
// the host implementation quantises the keys or reports the grid or the
// missing buffer.
kr_status_t cpu_attention_rel_pos(void *backend, void *, const void *opaque) {
    const attention_rel_pos_args_t *args = static_cast<const attention_rel_pos_args_t *>(opaque);
    // The grid product is formed in 64 bits so two int32 sides cannot overflow; a 14 × 14 grid
    // needs exactly 196 keys.
    if (args->quantize != 0 || args->rel_h == nullptr || args->rel_w == nullptr || args->key_height < 0 ||
        args->key_width < 0 ||
        static_cast<int64_t>(args->key_height) * args->key_width != static_cast<int64_t>(args->num_keys)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Copies the shared fields into attention_args_t, so one run_fused serves both entry points.
    const attention_args_t plain = {args->output,       args->query,  args->keys,     args->values,
                                    args->batch_size,   args->n,      args->num_keys, args->num_heads,
                                    args->num_kv_heads, args->head_dimension, 0};
    return run_fused(static_cast<const cpu_device_t *>(backend), &plain, args->rel_h, args->rel_w, args->key_height,
                     args->key_width);
}
