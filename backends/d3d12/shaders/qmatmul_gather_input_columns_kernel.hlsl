// gathered[r][i] = x[r][indices[i]] for every input row r < n and column
// i < m (the permuted column order), row length m.
cbuffer args : register(b0) {
    int n;
    int m;
    int y_offset;
    int x_offset;
    int indices_offset;
};
RWStructuredBuffer<float> y : register(u0);
StructuredBuffer<float> x : register(t0);
StructuredBuffer<int> indices : register(t1);

[numthreads(256, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    for (uint r = group.y; r < (uint)n; r += 65535u) {
        for (uint i = group.x * 256u + thread.x; i < (uint)m; i += 65535u * 256u) {
            y[(uint)y_offset + r * (uint)m + i] = x[(uint)x_offset + r * (uint)m + (uint)indices[(uint)indices_offset + i]];
        }
    }
}
