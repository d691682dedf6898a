// One single-thread group per row: the k largest scores, largest first (a
// NaN below every number, ties by the lower index), then the softmax over
// them. Rows hold at most 256 experts; the op declines longer ones.
cbuffer args : register(b0) {
    int n;
    int k;
    int num_experts;
};
RWStructuredBuffer<int> indices : register(u0);
RWStructuredBuffer<float> weights : register(u1);
StructuredBuffer<float> y : register(t0);

// A NaN is the one value unequal to itself (an unordered comparison in both
// shader-model 5.0 and SPIR-V; some HLSL compilers have no isnan).
bool is_nan(float x) {
    return x != x;
}

// a ranks before b (at index ia < ib when equal).
bool before(float a, float b) {
    const bool a_nan = is_nan(a);
    const bool b_nan = is_nan(b);
    if (a_nan != b_nan) return b_nan;
    if (a_nan) return false;
    return a > b;
}

[numthreads(1, 1, 1)]
void main(uint3 group : SV_GroupID) {
    for (uint r = group.x; r < (uint)n; r += 65535u) {
        uint taken[8] = {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
        const uint row = r * (uint)num_experts;
        const uint out_row = r * (uint)k;
        for (uint pick = 0; pick < (uint)k; pick++) {
            uint best = 0xFFFFFFFFu;
            float best_value = 0.0f;
            for (uint e = 0; e < (uint)num_experts; e++) {
                if ((taken[e >> 5] >> (e & 31u)) & 1u) continue;
                const float value = y[row + e];
                if (best == 0xFFFFFFFFu || before(value, best_value)) {
                    best = e;
                    best_value = value;
                }
            }
            taken[best >> 5] |= 1u << (best & 31u);
            indices[out_row + pick] = (int)best;
            weights[out_row + pick] = best_value;
        }
        float largest = weights[out_row];
        for (uint a = 1; a < (uint)k; a++) largest = max(largest, weights[out_row + a]);
        float sum = 0.0f;
        for (uint c = 0; c < (uint)k; c++) {
            const float e = exp(weights[out_row + c] - largest);
            weights[out_row + c] = e;
            sum = sum + e;
        }
        for (uint d = 0; d < (uint)k; d++) weights[out_row + d] = weights[out_row + d] / sum;
    }
}
