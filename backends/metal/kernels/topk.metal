// Top-k selection per row, with or without the softmax over the selected
// scores: one thread per row, sorting the row in its slice of the per-call
// sort space. The order (larger first, NaN after every number, ties by the
// lower index) is total, so the result equals the host's.
#include <metal_stdlib>
using namespace metal;

struct topk_item {
    int index;
    float value;
};

static bool topk_before(topk_item a, topk_item b) {
    const bool a_nan = isnan(a.value), b_nan = isnan(b.value);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.value != b.value) return a.value > b.value;
    return a.index < b.index;
}

static void topk_row(int n, int k, int num_experts, device const float *y, device topk_item *space,
                     device int *indices, device float *weights, bool softmax, uint i) {
    if ((int)i >= n) return;
    device const float *row = y + (long)i * num_experts;
    device topk_item *items = space + (long)i * num_experts;
    for (int j = 0; j < num_experts; j++) {
        topk_item item;
        item.index = j;
        item.value = row[j];
        int at = j;
        while (at > 0 && topk_before(item, items[at - 1])) {
            items[at] = items[at - 1];
            at--;
        }
        items[at] = item;
    }
    device int *out_indices = indices + (long)i * k;
    device float *w = weights + (long)i * k;
    for (int j = 0; j < k; j++) {
        out_indices[j] = items[j].index;
        w[j] = items[j].value;
    }
    if (!softmax) return;
    float hi = w[0];
    for (int j = 1; j < k; j++) hi = fmax(hi, w[j]);
    float sum = 0.0f;
    for (int j = 0; j < k; j++) {
        w[j] = exp(w[j] - hi);
        sum = sum + w[j];
    }
    for (int j = 0; j < k; j++) w[j] = w[j] / sum;
}

kernel void topk_softmax_kernel(constant int &n [[buffer(0)]], constant int &k [[buffer(1)]],
                                constant int &num_experts [[buffer(2)]], device const float *y [[buffer(3)]],
                                device topk_item *space [[buffer(4)]], device int *indices [[buffer(5)]],
                                device float *weights [[buffer(6)]], uint i [[thread_position_in_grid]]) {
    topk_row(n, k, num_experts, y, space, indices, weights, true, i);
}

kernel void topk_kernel(constant int &n [[buffer(0)]], constant int &k [[buffer(1)]],
                        constant int &num_experts [[buffer(2)]], device const float *y [[buffer(3)]],
                        device topk_item *space [[buffer(4)]], device int *indices [[buffer(5)]],
                        device float *weights [[buffer(6)]], uint i [[thread_position_in_grid]]) {
    topk_row(n, k, num_experts, y, space, indices, weights, false, i);
}
