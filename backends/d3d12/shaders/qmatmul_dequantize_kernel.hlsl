// The dense matrix W (16 x m rows, k1 + ... + k8 block columns of 8) in the
// unpermuted column order: W[16h + r][indices[8q + c]] = code x slope +
// intercept of block (h, q). Thread x: block row of the group's 8; thread y:
// every eighth block column.
#include "qmatmul_blocks.hlsli"

cbuffer args : register(b0) {
    int m;
    int k1;
    int k2;
    int k3;
    int k4;
    int k5;
    int k6;
    int k7;
    int k8;
    int _weights_offset;
    int _metas_offset;
    int _blocks_offset;
    int _indices_offset;
};
RWStructuredBuffer<float> weights : register(u0);
StructuredBuffer<uint> metas : register(t0);
StructuredBuffer<uint> blocks : register(t1);
StructuredBuffer<int> indices : register(t2);

[numthreads(8, 8, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint counts[8] = {(uint)k1, (uint)k2, (uint)k3, (uint)k4, (uint)k5, (uint)k6, (uint)k7, (uint)k8};
    uint columns = 0u;
    for (uint w = 0; w < 8u; w++) columns += counts[w];
    const uint cols = 8u * columns;
    const uint rows = (uint)m;
    for (uint h = group.x * 8u + thread.x; h < rows; h += 65535u * 8u) {
        uint column = 0u;
        uint region_byte = 0u;
        for (uint b = 1; b <= 8u; b++) {
            const uint count = counts[b - 1u];
            for (uint k = thread.y; k < count; k += 8u) {
                const uint entry = h * count + k;
                const uint meta = metas[(uint)_metas_offset + column * rows + entry];
                const float intercept = scale_word_value(meta & 0xFFFFu);
                const float slope = scale_word_value(meta >> 16);
                const uint start = 4u * (uint)_blocks_offset + region_byte + entry * 16u * b;
                for (uint r = 0; r < 16u; r++) {
                    uint codes[8];
                    block_row_codes(blocks, start, b, r, codes);
                    const uint row = (uint)_weights_offset + (16u * h + r) * cols;
                    for (uint c = 0; c < 8u; c++) {
                        const uint target = (uint)indices[(uint)_indices_offset + 8u * (column + k) + c];
                        weights[row + target] = (float)codes[c] * slope + intercept;
                    }
                }
            }
            column += count;
            region_byte += 16u * b * count * rows;
        }
    }
}
