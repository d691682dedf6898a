// y = 0.5 x (1 + tanh(u)), u = 0.7978845608028654 (x + 0.044715 x^3), as 0.5 x (2 - 2 / (exp(2u) + 1)).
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
        const float u = 0.7978845608028654f * (x + 0.044715f * x * x * x);
        output[output_offset + i] = 0.5f * x * (2.0f - 2.0f / (exp(2.0f * u) + 1.0f));
    }
}
