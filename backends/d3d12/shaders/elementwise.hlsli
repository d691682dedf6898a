// output[i] = COMBINE(lhs[i], rhs[i]), one element per thread, grid-stride
// over the clamped group count. The including shader defines COMBINE.
cbuffer args : register(b0) {
    int n;
    int output_offset;
    int lhs_offset;
    int rhs_offset;
};
RWStructuredBuffer<float> output : register(u0);
RWStructuredBuffer<float> lhs : register(u1);
RWStructuredBuffer<float> rhs : register(u2);

[numthreads(1024, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint i = id.x; i < (uint)n; i += 65535u * 1024u) {
        output[output_offset + i] = COMBINE(lhs[lhs_offset + i], rhs[rhs_offset + i]);
    }
}
