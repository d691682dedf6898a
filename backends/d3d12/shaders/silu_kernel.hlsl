// y = x / (1 + exp(-x)) for x >= 0, e x / (1 + e) with e = exp(x) below 0.
float activation(float x) {
    if (x >= 0.0f) return x / (1.0f + exp(-x));
    const float e = exp(x);
    return e * x / (1.0f + e);
}
#include "activation.hlsli"
