// Rewrites the blocks of one width (BITS: 3, 5, 6 or 7) in place from the
// stored layout (a little-endian bit stream of 128 codes) into bit planes:
// plane p, 4 words, holds bit p of code i at bit i. One thread per block.
cbuffer args : register(b0) {
    int nbr;
    int nbc;
    int blocks_offset;
};
RWStructuredBuffer<uint> blocks : register(u0);

[numthreads(16, 16, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint h = id.x; h < (uint)nbr; h += 65535u * 16u) {
        for (uint k = id.y; k < (uint)nbc; k += 65535u * 16u) {
            const uint base = (uint)blocks_offset + (h * (uint)nbc + k) * 4u * BITS;
            uint stream[4 * BITS];
            uint planes[4 * BITS];
            for (uint w = 0; w < 4u * BITS; w++) {
                stream[w] = blocks[base + w];
                planes[w] = 0u;
            }
            for (uint i = 0; i < 128u; i++) {
                const uint bit = i * BITS;
                uint code = stream[bit >> 5] >> (bit & 31u);
                if ((bit & 31u) + BITS > 32u) code |= stream[(bit >> 5) + 1u] << (32u - (bit & 31u));
                for (uint p = 0; p < BITS; p++) planes[4u * p + (i >> 5)] |= ((code >> p) & 1u) << (i & 31u);
            }
            for (uint v = 0; v < 4u * BITS; v++) blocks[base + v] = planes[v];
        }
    }
}
