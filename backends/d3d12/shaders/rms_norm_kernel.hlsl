// One group of 512 threads per row: y = x / sqrt(sum(x^2) / n + eps) * w.
// The sum of squares is reduced through group-shared memory; nothing
// depends on the hardware's wave width.
cbuffer args : register(b0) {
    int m;
    int n;
    int output_offset;
    int input_offset;
    int weight_offset;
    float eps;
};
RWStructuredBuffer<float> output : register(u0);
StructuredBuffer<float> input : register(t0);
StructuredBuffer<float> weight : register(t1);

groupshared float partial[1024];

[numthreads(512, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint t = thread.x;
    for (uint r = group.x; r < (uint)m; r += 65535u) {
        const uint row = r * (uint)n;
        float sum = 0.0f;
        for (uint j = t; j < (uint)n; j += 512u) {
            const float x = input[input_offset + row + j];
            sum += x * x;
        }
        partial[t] = sum;
        GroupMemoryBarrierWithGroupSync();
        for (uint width = 256u; width > 0u; width >>= 1) {
            if (t < width) partial[t] += partial[t + width];
            GroupMemoryBarrierWithGroupSync();
        }
        const float scale = 1.0f / sqrt(partial[0] / (float)n + eps);
        for (uint k = t; k < (uint)n; k += 512u) {
            output[output_offset + row + k] = input[input_offset + row + k] * scale * weight[weight_offset + k];
        }
        // The next row reuses the shared sums.
        GroupMemoryBarrierWithGroupSync();
    }
}
