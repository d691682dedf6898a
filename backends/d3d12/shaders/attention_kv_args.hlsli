// The constant block of the scores and values passes of attention over
// the 8-bit cache, and the visible range of a query: query j = b_tq + qi
// sits at position + j and sees the positions first .. position + j,
// first = max(0, position + j + 1 - window_length).
cbuffer args : register(b0) {
    int n;
    int head_dimension;
    int num_heads;
    int num_kv_heads;
    int window_length;
    int position;
    int b_tq;
};

uint visible_first(uint j) {
    const uint p = (uint)position + j;
    return p + 1u > (uint)window_length ? p + 1u - (uint)window_length : 0u;
}

// The byte at byte index `at` of a word buffer.
#define KR_CODE_AT(buffer, at) ((buffer[(at) >> 2] >> (8u * ((at) & 3u))) & 255u)
