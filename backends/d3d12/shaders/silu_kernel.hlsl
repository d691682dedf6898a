// y = x / (1 + exp(-x)) for x >= 0, e x / (1 + e) with e = exp(x) below 0.
cbuffer args : register(b0) {
    int n;
    int output_offset;
    int input_offset;
};
RWStructuredBuffer<float> output : register(u0);
RWStructuredBuffer<float> input : register(u1);

[numthreads(1024, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint i = id.x; i < (uint)n; i += 65535u * 1024u) {
        const float x = input[input_offset + i];
        float y;
        if (x >= 0.0f) {
            y = x / (1.0f + exp(-x));
        } else {
            const float e = exp(x);
            y = e * x / (1.0f + e);
        }
        output[output_offset + i] = y;
    }
}
