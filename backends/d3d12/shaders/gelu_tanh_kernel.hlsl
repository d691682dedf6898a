// y = 0.5 x (1 + tanh(u)), u = 0.7978845608028654 (x + 0.044715 x^3),
// computed as 0.5 x (2 - 2 / (exp(2u) + 1)).
float activation(float x) {
    const float u = 0.7978845608028654f * (x + 0.044715f * x * x * x);
    return 0.5f * x * (2.0f - 2.0f / (exp(2.0f * u) + 1.0f));
}
#include "activation.hlsli"
