// Output rows of one pass: output[j][h][m] = sum over the visible positions
// of probability x (code x slope + intercept) of the value. Group (block of
// 8 dimensions, h, qi); its 8 x 32 threads take one dimension each (x) and
// split the positions (y), reduced through group-shared memory.
#include "attention_kv_args.hlsli"

RWStructuredBuffer<float> scores : register(u0);
RWStructuredBuffer<float> output : register(u1);
StructuredBuffer<uint> values : register(t0);
StructuredBuffer<float> value_intercepts : register(t1);
StructuredBuffer<float> value_slopes : register(t2);

groupshared float partial[256];

[numthreads(8, 32, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint h = group.y;
    const uint qi = group.z;
    const uint j = (uint)b_tq + qi;
    const uint d = (uint)head_dimension;
    const uint window = (uint)window_length;
    const uint first = visible_first(j);
    const uint length = (uint)position + j + 1u - first;
    const uint kv_head = h / ((uint)num_heads / (uint)num_kv_heads);
    const uint row = (h * 8u + qi) * window;
    for (uint block = group.x; block * 8u < d; block += 65535u) {
        const uint m = block * 8u + thread.x;
        float sum = 0.0f;
        if (j < (uint)n && m < d) {
            for (uint i = thread.y; i < length; i += 32u) {
                const uint r = kv_head * window + (first + i) % window;
                const uint at = r * d + m;
                const float code = (float)KR_CODE_AT(values, at);
                sum += (code * value_slopes[r] + value_intercepts[r]) * scores[row + i];
            }
        }
        partial[thread.y * 8u + thread.x] = sum;
        GroupMemoryBarrierWithGroupSync();
        if (thread.y == 0u && j < (uint)n && m < d) {
            float total = 0.0f;
            for (uint k = 0; k < 32u; k++) total += partial[k * 8u + thread.x];
            output[(j * (uint)num_heads + h) * d + m] = total;
        }
        GroupMemoryBarrierWithGroupSync();
    }
}
