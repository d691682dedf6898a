// encoding[s][2p] = rope_scale cos(s / (theta^(2p / dimension) rope_scales[p])),
// encoding[s][2p + 1] = sin(...) rope_scale: one group per step, its 32
// threads over the pairs.
cbuffer args : register(b0) {
    int steps;
    int dimension;
    float theta;
    float rope_scale;
    int encoding_offset;
    int rope_scales_offset;
};
RWStructuredBuffer<float> encoding : register(u0);
StructuredBuffer<float> rope_scales : register(t0);

[numthreads(32, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    for (uint s = group.x; s < (uint)steps; s += 65535u) {
        for (uint i = 2u * thread.x; i < (uint)dimension; i += 64u) {
            const float f = pow(theta, (float)i / (float)dimension) * rope_scales[rope_scales_offset + i / 2u];
            const float angle = (float)s / f;
            const uint at = (uint)encoding_offset + s * (uint)dimension + i;
            encoding[at] = rope_scale * cos(angle);
            encoding[at + 1u] = sin(angle) * rope_scale;
        }
    }
}
