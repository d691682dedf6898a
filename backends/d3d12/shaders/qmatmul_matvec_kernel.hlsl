// y[r][16h + l] for input rows r (y axis of the grid) and block rows h:
// thread (x, y) = (block row of the group's 8, output lane l). Every block
// of the row adds (slope x dot + intercept x S) to the lane, S the sum of
// the block column's eight gathered inputs, widths ascending.
#include "qmatmul_blocks.hlsli"

cbuffer args : register(b0) {
    int n;
    int nbr;
    int nbc1;
    int nbc2;
    int nbc3;
    int nbc4;
    int nbc5;
    int nbc6;
    int nbc7;
    int nbc8;
    int y_offset;
    int _x_offset;
    int _metas_offset;
    int _blocks_offset;
};
RWStructuredBuffer<float> y : register(u0);
StructuredBuffer<float> x : register(t0);
StructuredBuffer<uint> metas : register(t1);
StructuredBuffer<uint> blocks : register(t2);

[numthreads(8, 16, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint counts[8] = {(uint)nbc1, (uint)nbc2, (uint)nbc3, (uint)nbc4, (uint)nbc5, (uint)nbc6, (uint)nbc7, (uint)nbc8};
    uint columns = 0u;
    for (uint w = 0; w < 8u; w++) columns += counts[w];
    const uint cols = 8u * columns;
    const uint rows = (uint)nbr;
    const uint lane = thread.y;
    for (uint r = group.y; r < (uint)n; r += 65535u) {
        for (uint h = group.x * 8u + thread.x; h < rows; h += 65535u * 8u) {
            const uint input = (uint)_x_offset + r * cols;
            float a = 0.0f;
            uint column = 0u;       // block columns of the narrower widths
            uint region_byte = 0u;  // their bytes in `blocks`
            for (uint b = 1; b <= 8u; b++) {
                const uint count = counts[b - 1u];
                for (uint k = 0; k < count; k++) {
                    const uint entry = h * count + k;
                    const uint meta = metas[(uint)_metas_offset + column * rows + entry];
                    const float intercept = scale_word_value(meta & 0xFFFFu);
                    const float slope = scale_word_value(meta >> 16);
                    uint codes[8];
                    block_row_codes(blocks, 4u * (uint)_blocks_offset + region_byte + entry * 16u * b, b, lane, codes);
                    const uint q = input + 8u * (column + k);
                    float dot = 0.0f;
                    float sum = x[q];
                    for (uint c = 0; c < 8u; c++) dot = dot + (float)codes[c] * x[q + c];
                    for (uint s = 1; s < 8u; s++) sum = sum + x[q + s];
                    a = (slope * dot + intercept * sum) + a;
                }
                column += count;
                region_byte += 16u * b * count * rows;
            }
            y[(uint)y_offset + r * 16u * rows + 16u * h + lane] = a;
        }
    }
}
