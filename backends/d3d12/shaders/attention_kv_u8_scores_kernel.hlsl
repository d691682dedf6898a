// Scores of one pass of up to 8 queries over the 8-bit cache. Group (qi, h,
// block of 32 visible positions); its 8 x 32 threads split each dot product
// over the head dimension (x) and take one position each (z). Query
// j = b_tq + qi sits at position + j and sees the positions
// max(0, position + j + 1 - window_length) .. position + j; score i of that
// range goes to scores[(h * 8 + qi) * window_length + i], unscaled.
#include "attention_kv_args.hlsli"

RWStructuredBuffer<float> scores : register(u0);
StructuredBuffer<float> query : register(t0);
StructuredBuffer<uint> keys : register(t1);
StructuredBuffer<float> key_intercepts : register(t2);
StructuredBuffer<float> key_slopes : register(t3);

groupshared float partial[256];

[numthreads(8, 1, 32)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    const uint qi = group.x;
    const uint h = group.y;
    const uint j = (uint)b_tq + qi;
    const uint d = (uint)head_dimension;
    const uint window = (uint)window_length;
    const uint first = visible_first(j);
    const uint length = (uint)position + j + 1u - first;
    const uint kv_head = h / ((uint)num_heads / (uint)num_kv_heads);
    const uint lane = thread.z * 8u + thread.x;
    for (uint block = group.z; block * 32u < window; block += 65535u) {
        const uint i = block * 32u + thread.z;
        float sum = 0.0f;
        if (j < (uint)n && i < length) {
            const uint t = first + i;
            const uint r = kv_head * window + t % window;
            const float slope = key_slopes[r];
            const float intercept = key_intercepts[r];
            const uint query_row = (h * (uint)n + j) * d;
            for (uint m = thread.x; m < d; m += 8u) {
                const uint at = r * d + m;
                const float code = (float)KR_CODE_AT(keys, at);
                sum += (code * slope + intercept) * query[query_row + m];
            }
        }
        partial[lane] = sum;
        GroupMemoryBarrierWithGroupSync();
        if (thread.x == 0u && j < (uint)n && i < length) {
            float total = 0.0f;
            for (uint k = 0; k < 8u; k++) total += partial[thread.z * 8u + k];
            scores[(h * 8u + qi) * window + i] = total;
        }
        GroupMemoryBarrierWithGroupSync();
    }
}
