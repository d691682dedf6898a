// One thread per (key-value head, new row): the row's minimum lo and the
// slope (max - lo) / 255 go to ring row t = h * window_length +
// (position + j) mod window_length, its codes round((x - lo) / slope) into
// xq, four to a word (rows are whole words: the op declines other lengths).
cbuffer args : register(b0) {
    int n;
    int num_kv_heads;
    int window_length;
    int head_dimension;
    int position;
};
RWStructuredBuffer<uint> xq : register(u0);
RWStructuredBuffer<float> intercept : register(u1);
RWStructuredBuffer<float> slope : register(u2);
StructuredBuffer<float> xf : register(t0);

// Rounds a non-negative value half away from zero, like lroundf.
uint round_half_up(float t) {
    const float whole = floor(t);
    return (uint)whole + ((t - whole) >= 0.5f ? 1u : 0u);
}

[numthreads(1, 1, 1)]
void main(uint3 group : SV_GroupID) {
    for (uint h = group.x; h < (uint)num_kv_heads; h += 65535u) {
        for (uint j = group.y; j < (uint)n; j += 65535u) {
            const uint d = (uint)head_dimension;
            const uint from = (j * (uint)num_kv_heads + h) * d;
            const uint t = h * (uint)window_length + ((uint)position + j) % (uint)window_length;
            float lo = xf[from];
            float hi = lo;
            for (uint k = 1; k < d; k++) {
                lo = min(lo, xf[from + k]);
                hi = max(hi, xf[from + k]);
            }
            const float s = (hi - lo) / 255.0f;
            slope[t] = s;
            intercept[t] = lo;
            for (uint w = 0; w < d / 4u; w++) {
                uint word = 0u;
                for (uint b = 0; b < 4u; b++) {
                    uint code = 0u;
                    if (s != 0.0f) {
                        const float q = (xf[from + 4u * w + b] - lo) / s;
                        if (q > 0.0f) code = round_half_up(min(q, 255.0f));
                    }
                    word |= code << (8u * b);
                }
                xq[t * d / 4u + w] = word;
            }
        }
    }
}
