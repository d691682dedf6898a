// y = 0.5 x (1 + erf(x / sqrt(2))). Shader model 5 has no erf: the
// approximation below (Abramowitz and Stegun 7.1.26) stays within 1.5e-7
// of it.
float erf_approx(float z) {
    const float a = abs(z);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float poly = t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    const float value = 1.0f - poly * exp(-a * a);
    return z < 0.0f ? -value : value;
}
float activation(float x) { return 0.5f * x * (1.0f + erf_approx(0.70710677f * x)); }
#include "activation.hlsli"
