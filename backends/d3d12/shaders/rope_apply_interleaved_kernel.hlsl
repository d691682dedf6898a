// Rotates the rows of x in place with the table rows position + j:
// one group per (batch, row, head), its 32 threads over the pairs. Pairs are
// (2q, 2q + 1).
cbuffer args : register(b0) {
    int batch_size;
    int n;
    int num_heads;
    int head_dimension;
    int rope_dimension;
    int position;
    int x_offset;
};
RWStructuredBuffer<float> x : register(u0);
StructuredBuffer<float> encoding : register(t0);

[numthreads(32, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint pairs = (uint)head_dimension / 2u;
    for (uint b = group.x; b < (uint)batch_size; b += 65535u) {
        for (uint j = group.y; j < (uint)n; j += 65535u) {
            for (uint h = group.z; h < (uint)num_heads; h += 65535u) {
                const uint table = ((uint)position + j) * (uint)rope_dimension;
                const uint head = (uint)x_offset + ((b * (uint)n + j) * (uint)num_heads + h) * (uint)head_dimension;
                for (uint q = thread.x; q < pairs; q += 32u) {
                    const float c = encoding[table + 2u * q];
                    const float s = encoding[table + 2u * q + 1u];
                    const uint first = head + q * 2u;
                    const uint second = first + 1u;
                    const float a = x[first];
                    const float v = x[second];
                    x[first] = c * a - s * v;
                    x[second] = a * s + v * c;
                }
            }
        }
    }
}
