// y[r][j] = ROW_VALUE(r, j, at) with at = r * n + j: rows along x, columns
// along y, grid-stride over the clamped counts. The including shader
// defines ROW_VALUE over lhs, rhs and y.
cbuffer args : register(b0) {
    int m;
    int n;
    int y_offset;
    int lhs_offset;
    int rhs_offset;
};
RWStructuredBuffer<float> y : register(u0);
StructuredBuffer<float> lhs : register(t0);
StructuredBuffer<float> rhs : register(t1);

[numthreads(16, 16, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint r = id.x; r < (uint)m; r += 65535u * 16u) {
        for (uint j = id.y; j < (uint)n; j += 65535u * 16u) {
            const uint at = r * (uint)n + j;
            y[y_offset + at] = ROW_VALUE(r, j, at);
        }
    }
}
