// One thread per row: mean, variance = mean of (x - mean)^2, then
// y = (x - mean) / sqrt(variance + eps) * weight + bias.
cbuffer args : register(b0) {
    int m;
    int n;
    int output_offset;
    int input_offset;
    int weight_offset;
    int bias_offset;
    float eps;
};
RWStructuredBuffer<float> output : register(u0);
StructuredBuffer<float> input : register(t0);
StructuredBuffer<float> weight : register(t1);
StructuredBuffer<float> bias : register(t2);

[numthreads(1024, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    for (uint r = id.x; r < (uint)m; r += 65535u * 1024u) {
        const uint row = r * (uint)n;
        float sum = 0.0f;
        for (uint j = 0; j < (uint)n; j++) sum += input[input_offset + row + j];
        const float mean = sum / (float)n;
        float squares = 0.0f;
        for (uint k = 0; k < (uint)n; k++) {
            const float d = input[input_offset + row + k] - mean;
            squares += d * d;
        }
        const float scale = 1.0f / sqrt(squares / (float)n + eps);
        for (uint c = 0; c < (uint)n; c++) {
            const float x = input[input_offset + row + c];
            output[output_offset + row + c] = (x - mean) * scale * weight[weight_offset + c] + bias[bias_offset + c];
        }
    }
}
