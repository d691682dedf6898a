// output[i] = activation(input[i]), one element per thread, grid-stride
// over the clamped group count. The including shader defines
// float activation(float x).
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
        output[output_offset + i] = activation(input[input_offset + i]);
    }
}
