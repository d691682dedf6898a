// output[i][j][l] = input[i][l][j] for elements of k 4-byte words: one group
// per (i, j, l), its 32 threads over the words of the element.
cbuffer args : register(b0) {
    int b;
    int m;
    int n;
    int k;
    int output_offset;
    int input_offset;
};
RWStructuredBuffer<uint> output : register(u0);
StructuredBuffer<uint> input : register(t0);

[numthreads(32, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    for (uint i = group.x; i < (uint)b; i += 65535u) {
        for (uint j = group.y; j < (uint)m; j += 65535u) {
            for (uint l = group.z; l < (uint)n; l += 65535u) {
                const uint to = (uint)output_offset + ((i * (uint)m + j) * (uint)n + l) * (uint)k;
                const uint from = (uint)input_offset + ((i * (uint)n + l) * (uint)m + j) * (uint)k;
                for (uint w = thread.x; w < (uint)k; w += 32u) output[to + w] = input[from + w];
            }
        }
    }
}
