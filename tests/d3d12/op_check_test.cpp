// Every Direct3D 12 op through run_op on the test device, against the host
// implementation on the same buffers' initial contents.
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/topk.h"
#include "tests/d3d12/d3d12_fixture.h"

namespace {

std::vector<float> ramp(size_t count, float scale = 1.0f, uint32_t seed = 1) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (float &value : values) value = distribution(generator);
    return values;
}

std::vector<float> ints(std::vector<int32_t> values) {
    std::vector<float> floats(values.size());
    memcpy(floats.data(), values.data(), values.size() * 4);
    return floats;
}

struct op_case_t {
    std::string name;
    uint32_t op;
    std::vector<std::vector<float>> buffers;  // initial contents
    // Fills the argument record from the buffers; returns its bytes.
    std::function<std::vector<char>(buffer_t **)> record;
    float tolerance;       // relative, on float contents
    bool bitwise = false;  // contents compared bit for bit
};

template <typename T>
std::vector<char> bytes_of(const T &record) {
    std::vector<char> bytes(sizeof(T));
    memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

std::vector<op_case_t> op_cases() {
    std::vector<op_case_t> cases;
    for (uint32_t op : {OP_ADD, OP_MUL}) {
        cases.push_back({op == OP_ADD ? "add" : "mul", op, {std::vector<float>(3000, 0.0f), ramp(3000, 2, 2), ramp(3000, 2, 3)},
                         [](buffer_t **b) {
                             return bytes_of(elementwise_args_t{b[0], b[1], b[2], 2990, 8, 4, 40});
                         },
                         0.0f});
    }
    const uint32_t row_ops[] = {OP_ADD_ROW, OP_ADD_ROW_SCALAR, OP_MUL_ADD_ROW};
    const char *row_names[] = {"add_row", "add_row_scalar", "mul_add_row"};
    for (int i = 0; i < 3; i++) {
        cases.push_back({row_names[i], row_ops[i], {ramp(37 * 19 + 4, 1, 4), ramp(37 * 19, 1, 5), ramp(40, 1, 6)},
                         [](buffer_t **b) {
                             return bytes_of(row_broadcast_args_t{b[0], b[1], b[2], 37, 19, 16, 0, 4});
                         },
                         0.0f});
    }
    const uint32_t unary_ops[] = {OP_GELU_TANH, OP_GELU_ERF, OP_SILU};
    const char *unary_names[] = {"gelu_tanh", "gelu_erf", "silu"};
    for (int i = 0; i < 3; i++) {
        cases.push_back({unary_names[i], unary_ops[i], {std::vector<float>(2100, 0.0f), ramp(2100, 8, 7)},
                         [](buffer_t **b) { return bytes_of(unary_args_t{b[0], b[1], 2050, 16, 32}); }, 2e-5f});
    }
    cases.push_back({"copy", OP_COPY, {ramp(600, 1, 8), ints(std::vector<int32_t>(600, 0x7FC01234))},
                     [](buffer_t **b) { return bytes_of(unary_args_t{b[0], b[1], 1600, 400, 8}); }, 0.0f, true});
    cases.push_back({"zero", OP_ZERO, {ramp(600, 1, 9)},
                     [](buffer_t **b) { return bytes_of(fill_args_t{b[0], 1000, 12}); }, 0.0f, true});
    cases.push_back({"layer_norm", OP_LAYER_NORM, {std::vector<float>(9 * 70, 0.0f), ramp(9 * 70, 3, 10), ramp(70, 1, 11), ramp(70, 1, 12)},
                     [](buffer_t **b) {
                         return bytes_of(layer_norm_args_t{b[0], b[1], b[2], b[3], 1e-5f, 9, 70, 0, 0, 0, 0});
                     },
                     1e-4f});
    cases.push_back({"rms_norm", OP_RMS_NORM, {std::vector<float>(5 * 1500 + 1, 0.0f), ramp(5 * 1500, 3, 13), ramp(1500, 1, 14)},
                     [](buffer_t **b) {
                         return bytes_of(rms_norm_args_t{b[0], b[1], b[2], 1e-6f, 5, 1500, 4, 0, 0});
                     },
                     1e-4f});
    for (int32_t interleaved : {0, 1}) {
        cases.push_back({interleaved ? "rope_interleaved" : "rope_halves", OP_ROPE_APPLY,
                         {ramp(2 * 3 * 4 * 16, 1, 15), ramp(8 * 16, 1, 16)},
                         [interleaved](buffer_t **b) {
                             return bytes_of(rope_args_t{b[0], b[1], 2, 3, 4, 16, interleaved ? 16 : 12, 5, interleaved});
                         },
                         1e-5f});
    }
    cases.push_back({"rope_table_scaled", OP_ROPE_TABLE_SCALED, {std::vector<float>(40 * 64 + 2, 0.0f), ramp(32, 1, 17)},
                     [](buffer_t **b) {
                         return bytes_of(rope_table_args_t{b[0], b[1], 10000.0f, 0.7f, 40, 64, 8, 0});
                     },
                     2e-4f});
    cases.push_back({"swap_axes", OP_SWAP_AXES, {std::vector<float>(2 * 5 * 7 * 3 + 4, 0.0f), ramp(2 * 5 * 7 * 3, 1, 18)},
                     [](buffer_t **b) {
                         return bytes_of(swap_axes_args_t{b[0], b[1], 2, 5, 7, 12, 16, 0});
                     },
                     0.0f, true});
    {
        std::vector<float> scores = ramp(6 * 60, 4, 19);
        scores[5] = scores[7];  // a tie
        cases.push_back({"topk_softmax", OP_TOPK_SOFTMAX, {std::vector<float>(6 * 4, 0.0f), std::vector<float>(6 * 4, 0.0f), scores},
                         [](buffer_t **b) { return bytes_of(topk_args_t{b[0], b[1], b[2], 6, 4, 60}); }, 1e-5f});
    }
    cases.push_back({"kv_append_u8", OP_KV_APPEND_U8,
                     {std::vector<float>(2 * 8 * 16 / 4, 0.0f), std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f), ramp(3 * 2 * 16, 2, 20)},
                     [](buffer_t **b) {
                         return bytes_of(kv_append_args_t{b[0], b[1], b[2], b[3], 2, 3, 16, 6, 8});
                     },
                     1e-6f, true});
    // Attention over the 8-bit cache: two passes of 8 queries, and one
    // query over a wrapped window; a head dimension of 20 puts rows across
    // word boundaries.
    struct attention_shape_t {
        const char *name;
        int32_t n, window, position, heads, kv_heads, d;
    };
    const attention_shape_t attention_shapes[] = {{"attention_kv_u8_two_passes", 9, 16, 5, 4, 2, 20},
                                                  {"attention_kv_u8_one_query_wrapped", 1, 16, 40, 4, 1, 8},
                                                  {"attention_kv_u8_long_window", 3, 100, 70, 2, 2, 16}};
    for (const attention_shape_t &a : attention_shapes) {
        const size_t code_words = (static_cast<size_t>(a.kv_heads) * a.window * a.d + 3) / 4;
        std::vector<int32_t> keys(code_words), values(code_words);
        std::mt19937 generator(21);
        for (int32_t &word : keys) word = static_cast<int32_t>(generator());
        for (int32_t &word : values) word = static_cast<int32_t>(generator());
        const size_t rows = static_cast<size_t>(a.kv_heads) * a.window;
        std::vector<float> slopes = ramp(rows, 0.01f, 22), intercepts = ramp(rows, 1, 23);
        cases.push_back({a.name, OP_ATTENTION_KV_U8,
                         {std::vector<float>(static_cast<size_t>(a.n) * a.heads * a.d, 0.0f),
                          ramp(static_cast<size_t>(a.n) * a.heads * a.d, 1, 24), ints(keys), intercepts, slopes,
                          ints(values), intercepts, slopes},
                         [a](buffer_t **b) {
                             return bytes_of(kv_attention_args_t{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], a.n,
                                                                 a.window, a.position, a.heads, a.kv_heads, a.d});
                         },
                         2e-4f});
    }
    return cases;
}

class D3d12OpCheck : public D3d12Test, public ::testing::WithParamInterface<op_case_t> {
  protected:
    // Runs the case; returns the final contents of every buffer.
    std::vector<std::vector<float>> run(const op_case_t &c, bool host_only, bool *dispatched) {
        device_context_t *ctx = context();
        std::vector<buffer_t *> buffers;
        for (const std::vector<float> &contents : c.buffers) buffers.push_back(upload(contents));
        const std::vector<char> record = c.record(buffers.data());
        ctx->flags = host_only ? DEVICE_FLAG_GENERIC_ONLY : 0;
        const int32_t recorded = d3d12_test_call_count(TEST_CALL_LIST_RESET);
        EXPECT_EQ(run_op(ctx, c.op, record.data()), KR_STATUS_SUCCESS);
        *dispatched = d3d12_test_call_count(TEST_CALL_LIST_RESET) != recorded;
        ctx->flags = 0;
        std::vector<std::vector<float>> results;
        for (size_t i = 0; i < buffers.size(); i++) {
            results.push_back(download(buffers[i], c.buffers[i].size()));
            free_buffer(BACKEND_D3D12, device(), buffers[i]);
        }
        return results;
    }
};

TEST_P(D3d12OpCheck, MatchesHostImplementation) {
    const op_case_t &c = GetParam();
    ASSERT_NE(context(), nullptr);
    bool dispatched = false;
    const auto gpu = run(c, false, &dispatched);
    EXPECT_TRUE(dispatched) << "the op did not run on the device";
    const auto host = run(c, true, &dispatched);
    for (size_t b = 0; b < gpu.size(); b++) {
        for (size_t i = 0; i < gpu[b].size(); i++) {
            const float g = gpu[b][i], h = host[b][i];
            if (c.bitwise) {
                uint32_t gb, hb;
                memcpy(&gb, &g, 4);
                memcpy(&hb, &h, 4);
                if (c.op == OP_KV_APPEND_U8 && b == 0) {
                    // Codes may differ by one where the quotient sits on a
                    // rounding boundary.
                    for (int k = 0; k < 4; k++) {
                        const int gc = (gb >> (8 * k)) & 255, hc = (hb >> (8 * k)) & 255;
                        ASSERT_LE(abs(gc - hc), 1) << "buffer " << b << " element " << i;
                    }
                    continue;
                }
                if (c.op == OP_KV_APPEND_U8) {
                    ASSERT_NEAR(g, h, 1e-6f * (1.0f + fabsf(h))) << "buffer " << b << " element " << i;
                    continue;
                }
                ASSERT_EQ(gb, hb) << "buffer " << b << " element " << i;
            } else if (!(isnan(g) && isnan(h))) {
                ASSERT_NEAR(g, h, c.tolerance * (1.0f + fabsf(h))) << "buffer " << b << " element " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, D3d12OpCheck, ::testing::ValuesIn(op_cases()),
                         [](const ::testing::TestParamInfo<op_case_t> &info) { return info.param.name; });

}  // namespace
