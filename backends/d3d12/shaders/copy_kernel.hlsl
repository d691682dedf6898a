// Copies n 4-byte words bit for bit.
cbuffer args : register(b0) {
    int n;
    int output_offset;
    int input_offset;
};
RWStructuredBuffer<uint> output : register(u0);
RWStructuredBuffer<uint> input : register(u1);

[numthreads(1024, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint i = id.x; i < (uint)n; i += 65535u * 1024u) {
        const uint x = input[input_offset + i];
        output[output_offset + i] = x;
    }
}
