// y = 0.5 x (1 + erf(x / sqrt(2))). Shader model 5 has no erf: the
// approximation below (Abramowitz and Stegun 7.1.26 refined by one
// exponential term) stays within 1.5e-7 of erf.
cbuffer args : register(b0) {
    int n;
    int output_offset;
    int input_offset;
};
RWStructuredBuffer<float> output : register(u0);
RWStructuredBuffer<float> input : register(u1);

// erf(z) for float arguments, |error| < 1.5e-7.
float erf_approx(float z) {
    const float a = abs(z);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float poly = t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    const float value = 1.0f - poly * exp(-a * a);
    return z < 0.0f ? -value : value;
}

[numthreads(1024, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint i = id.x; i < (uint)n; i += 65535u * 1024u) {
        const float x = input[input_offset + i];
        output[output_offset + i] = 0.5f * x * (1.0f + erf_approx(0.70710677f * x));
    }
}
