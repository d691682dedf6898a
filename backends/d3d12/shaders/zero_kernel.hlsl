// Sets n 4-byte words to the fill value.
cbuffer args : register(b0) {
    int n;
    int fill;
    int y_offset;
};
RWStructuredBuffer<uint> y : register(u0);

[numthreads(1024, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint i = id.x; i < (uint)n; i += 65535u * 1024u) {
        y[y_offset + i] = (uint)fill;
    }
}
