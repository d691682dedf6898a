// Softmax of one score row (query qi of the pass, head h) over its visible
// positions, after scaling by norm: maximum, exp(x - maximum), sum and
// division, with the 64 threads of the group reducing through group-shared
// memory.
cbuffer args : register(b0) {
    int num_heads;
    float norm;
    int window_length;
    int position;
    int b_tq;
};
RWStructuredBuffer<float> scores : register(u0);

groupshared float reduce[64];

[numthreads(64, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint qi = group.x;
    const uint h = group.y;
    const uint t = thread.x;
    const uint window = (uint)window_length;
    const uint p = (uint)position + (uint)b_tq + qi;
    const uint first = p + 1u > window ? p + 1u - window : 0u;
    const uint length = p + 1u - first;
    const uint row = (h * 8u + qi) * window;

    float maximum = -3.402823466e+38f;
    for (uint i = t; i < length; i += 64u) maximum = max(maximum, norm * scores[row + i]);
    reduce[t] = maximum;
    GroupMemoryBarrierWithGroupSync();
    for (uint width = 32u; width > 0u; width >>= 1) {
        if (t < width) reduce[t] = max(reduce[t], reduce[t + width]);
        GroupMemoryBarrierWithGroupSync();
    }
    maximum = reduce[0];
    GroupMemoryBarrierWithGroupSync();

    float sum = 0.0f;
    for (uint k = t; k < length; k += 64u) {
        const float e = exp(norm * scores[row + k] - maximum);
        scores[row + k] = e;
        sum += e;
    }
    reduce[t] = sum;
    GroupMemoryBarrierWithGroupSync();
    for (uint half_width = 32u; half_width > 0u; half_width >>= 1) {
        if (t < half_width) reduce[t] += reduce[t + half_width];
        GroupMemoryBarrierWithGroupSync();
    }
    const float reciprocal = 1.0f / reduce[0];
    for (uint c = t; c < length; c += 64u) scores[row + c] = scores[row + c] * reciprocal;
}
