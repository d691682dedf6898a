// y[r][o] = sum over c < k of x[r][c] x weights[o][c]: each group computes
// 128 outputs (x) by 128 input rows (y), each of its 16 x 16 threads 8 x 8
// of them, stepping through the columns 16 at a time through two
// group-shared tiles of 128 x 16 floats (8192 bytes each).
cbuffer args : register(b0) {
    int n;
    int m;
    int k;
    int y_offset;
    int weights_offset;
    int x_offset;
};
RWStructuredBuffer<float> y : register(u0);
StructuredBuffer<float> weights : register(t0);
StructuredBuffer<float> x : register(t1);

groupshared float weight_tile[128 * 16];
groupshared float input_tile[128 * 16];

[numthreads(16, 16, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint flat = thread.y * 16u + thread.x;
    for (uint gy = group.y; gy * 128u < (uint)n; gy += 65535u) {
        for (uint gx = group.x; gx * 128u < (uint)m; gx += 65535u) {
            float sums[8][8];
            for (uint ia = 0; ia < 8u; ia++) {
                for (uint ib = 0; ib < 8u; ib++) sums[ia][ib] = 0.0f;
            }
            for (uint c0 = 0; c0 < (uint)k; c0 += 16u) {
                // 2048 floats per tile, 8 per thread; zeros past the edges.
                for (uint e = flat; e < 2048u; e += 256u) {
                    const uint tile_row = e / 16u;
                    const uint c = c0 + e % 16u;
                    const uint o = gx * 128u + tile_row;
                    const uint r = gy * 128u + tile_row;
                    weight_tile[e] = (o < (uint)m && c < (uint)k) ? weights[(uint)weights_offset + o * (uint)k + c] : 0.0f;
                    input_tile[e] = (r < (uint)n && c < (uint)k) ? x[(uint)x_offset + r * (uint)k + c] : 0.0f;
                }
                GroupMemoryBarrierWithGroupSync();
                for (uint cc = 0; cc < 16u; cc++) {
                    float w[8];
                    for (uint i = 0; i < 8u; i++) w[i] = weight_tile[(thread.x + 16u * i) * 16u + cc];
                    for (uint j = 0; j < 8u; j++) {
                        const float v = input_tile[(thread.y + 16u * j) * 16u + cc];
                        for (uint i2 = 0; i2 < 8u; i2++) sums[j][i2] = sums[j][i2] + v * w[i2];
                    }
                }
                GroupMemoryBarrierWithGroupSync();
            }
            for (uint j2 = 0; j2 < 8u; j2++) {
                const uint r = gy * 128u + thread.y + 16u * j2;
                if (r >= (uint)n) continue;
                for (uint i3 = 0; i3 < 8u; i3++) {
                    const uint o = gx * 128u + thread.x + 16u * i3;
                    if (o < (uint)m) y[(uint)y_offset + r * (uint)m + o] = sums[j2][i3];
                }
            }
        }
    }
}
