// What every level's several-row path shares: the per-group data the block
// kernels read, and the members of the kernel table (one region, the
// inputs already gathered) run over a level's block kernel. Baseline code:
// the group data are plain float32 operations and libm calls, so every
// level gets the same bits from them.
#include "qmatmul/qmatmul.h"
#include "qmatmul/sections.h"

void qmatmul_group_data(const float *x, int64_t count, bool integer, float *sums, uint8_t *codes, float *mins,
                        float *scales) {
    for (int64_t g = 0; g < count; g++) {
        const float *group = x + 8 * g;
        if (integer) {
            quantize_group(group, codes + 8 * g, &mins[g], &scales[g], &sums[g]);
            continue;
        }
        float sum = group[0];
        for (int c = 1; c < 8; c++) sum = sum + group[c];
        sums[g] = sum;
    }
}

namespace {

// Record of the two tasks of qmatmul_matmul_by_band: slice a of the group
// data, then block row h of the band of all n rows.
struct member_context_t {
    qmatmul_band_t band;     // all n rows of the region
    qmatmul_band_fn kernel;
    bool integer;
    int64_t count;           // groups: nbc * n
    int64_t slices;          // of the group-data pass
    float *tile;             // float[nbr][n][16]
    // The group data being written (the band holds the same, read-only).
    float *sums, *mins, *scales;
    uint8_t *codes;
};

void member_groups_task(void *opaque, size_t a) {
    const member_context_t *context = static_cast<const member_context_t *>(opaque);
    int64_t begin, end;
    threadpool_slice(context->count, context->slices, static_cast<int64_t>(a), &begin, &end);
    const bool integer = context->integer;
    qmatmul_group_data(context->band.x + 8 * begin, end - begin, integer, context->sums + begin,
                       integer ? context->codes + 8 * begin : nullptr, integer ? context->mins + begin : nullptr,
                       integer ? context->scales + begin : nullptr);
}

void member_block_row_task(void *opaque, size_t h) {
    const member_context_t *context = static_cast<const member_context_t *>(opaque);
    const int64_t rows = context->band.rows;
    context->kernel(&context->band, static_cast<int64_t>(h), static_cast<int64_t>(h) + 1, 0, context->band.nbc,
                    context->tile + static_cast<int64_t>(h) * rows * 16);
}

}  // namespace

void qmatmul_matmul_by_band(cpu_device_t *dev, qmatmul_band_fn band, bool integer, const float *x,
                            const uint16_t *metas, const uint8_t *blocks, int32_t nbc, int32_t nbr, int32_t n,
                            void *group_buffer, float *tile_accumulator) {
    if (n <= 0 || nbr <= 0 || nbc <= 0) return;
    member_context_t context = {};
    context.count = static_cast<int64_t>(nbc) * n;
    if (integer) {
        const quantized_groups_t groups = quantized_groups_in(group_buffer, context.count);
        context.codes = groups.codes;
        context.mins = groups.mins;
        context.scales = groups.scales;
        context.sums = groups.sums;
    } else {
        context.sums = static_cast<float *>(group_buffer);
    }
    context.band = {x, context.sums, context.codes, context.mins, context.scales, metas, blocks, nbc, n};
    context.kernel = band;
    context.integer = integer;
    context.slices = integer ? quantize_activations_slices(dev, context.count) : qmatmul_cheap_slices(dev, context.count);
    context.tile = tile_accumulator;
    qmatmul_parallelize(dev, member_groups_task, &context, static_cast<size_t>(context.slices));
    qmatmul_parallelize(dev, member_block_row_task, &context, static_cast<size_t>(nbr));
}
