// Rotates the rows of x in place with the table rows position + j: one
// group per (batch, row, head), its 32 threads over the pairs. The
// including shader defines PAIRS, FIRST_STEP and SECOND_OFFSET (the pair
// q is elements q x FIRST_STEP and that + SECOND_OFFSET) and TABLE_OFFSET.
cbuffer args : register(b0) {
    int batch_size;
    int n;
    int num_heads;
    int head_dimension;
    int rope_dimension;
    int position;
    int x_offset;
#ifdef HAS_ENCODING_OFFSET
    int encoding_offset;
#endif
};
RWStructuredBuffer<float> x : register(u0);
StructuredBuffer<float> encoding : register(t0);

[numthreads(32, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    for (uint b = group.x; b < (uint)batch_size; b += 65535u) {
        for (uint j = group.y; j < (uint)n; j += 65535u) {
            for (uint h = group.z; h < (uint)num_heads; h += 65535u) {
                const uint table = ((uint)position + j) * (uint)rope_dimension + TABLE_OFFSET;
                const uint head = (uint)x_offset + ((b * (uint)n + j) * (uint)num_heads + h) * (uint)head_dimension;
                for (uint q = thread.x; q < PAIRS; q += 32u) {
                    const float c = encoding[table + 2u * q];
                    const float s = encoding[table + 2u * q + 1u];
                    const uint first = head + q * FIRST_STEP;
                    const uint second = first + SECOND_OFFSET;
                    const float a = x[first];
                    const float v = x[second];
                    x[first] = c * a - s * v;
                    x[second] = a * s + v * c;
                }
            }
        }
    }
}
