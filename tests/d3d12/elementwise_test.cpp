// The elementwise shaders (arithmetic, activations, row broadcasts, copy
// and zero), and the layer norm's thread per row, against their host
// implementations: on whole 4-byte words, which the copy and zero shaders
// need to run at all, and past a group clamp lowered on the test device, so
// that the grid-stride steps a shader takes beyond 65535 groups run on small
// shapes.
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "core/ops/elementwise.h"
#include "core/ops/norm.h"
#include "tests/d3d12/d3d12_fixture.h"

namespace {

// The buffers of one side of a comparison, made from a seeded generator so
// that both sides get the same contents.
class buffers_t {
  public:
    explicit buffers_t(device_context_t *context) : context_(context), random_(0x5eed) {}
    ~buffers_t() {
        for (buffer_t *buffer : made_) free_buffer(BACKEND_D3D12, context_->backend, buffer);
    }
    buffer_t *floats(int64_t count) {
        std::vector<float> values(static_cast<size_t>(count));
        std::uniform_real_distribution<float> distribution(-4.0f, 4.0f);
        for (float &value : values) value = distribution(random_);
        return make(values);
    }
    // NaN everywhere: a word the op should have written and did not shows.
    buffer_t *garbage(int64_t count) {
        std::vector<float> values(static_cast<size_t>(count));
        memset(values.data(), 0xFF, values.size() * 4);
        return make(values);
    }
    const std::vector<buffer_t *> &made() const { return made_; }
    std::vector<float> read(buffer_t *buffer) const {
        const int32_t bytes = memory_ops.buffer_size[BACKEND_D3D12](context_->backend, buffer);
        std::vector<float> values(static_cast<size_t>(bytes / 4));
        EXPECT_EQ(d3d12_buffer_read(context_->backend, buffer, values.data(), 0, bytes / 4 * 4), KR_STATUS_SUCCESS);
        return values;
    }

  private:
    buffer_t *make(const std::vector<float> &values) {
        const int32_t bytes = static_cast<int32_t>(values.size() * 4);
        buffer_t *buffer = alloc_buffer(BACKEND_D3D12, context_->backend, bytes);
        EXPECT_NE(buffer, nullptr);
        EXPECT_EQ(d3d12_buffer_write(context_->backend, buffer, values.data(), 0, bytes), KR_STATUS_SUCCESS);
        made_.push_back(buffer);
        return buffer;
    }
    device_context_t *context_;
    std::mt19937 random_;
    std::vector<buffer_t *> made_;
};

struct elementwise_case_t {
    const char *name;
    uint32_t op;
    int64_t size;  // elements (rows x columns for the row broadcasts, rows for the layer norm)
    // Host maths of the activations differ from the shaders' in the last
    // places; everything else is compared bit for bit.
    float tolerance;
};

constexpr size_t RECORD_BYTES = 64;
static_assert(sizeof(elementwise_args_t) <= RECORD_BYTES && sizeof(row_broadcast_args_t) <= RECORD_BYTES &&
                  sizeof(unary_args_t) <= RECORD_BYTES && sizeof(fill_args_t) <= RECORD_BYTES &&
                  sizeof(layer_norm_args_t) <= RECORD_BYTES,
              "every record fits");

// Fills the op's record for `size` elements, every offset a few words in.
void build(const elementwise_case_t &c, buffers_t &b, unsigned char *record) {
    const int64_t n = c.size;
    switch (c.op) {
        case OP_ADD:
        case OP_MUL: {
            elementwise_args_t a = {b.garbage(n + 3), b.floats(n + 1), b.floats(n + 2), static_cast<int32_t>(n),
                                    12, 4, 8};
            memcpy(record, &a, sizeof(a));
            return;
        }
        case OP_GELU_TANH:
        case OP_GELU_ERF:
        case OP_SILU: {
            unary_args_t a = {b.garbage(n + 2), b.floats(n + 1), static_cast<int32_t>(n), 8, 4};
            memcpy(record, &a, sizeof(a));
            return;
        }
        case OP_ADD_ROW:
        case OP_ADD_ROW_SCALAR:
        case OP_MUL_ADD_ROW: {
            // 40 rows of size / 40 columns.
            const int32_t m = 40, columns = static_cast<int32_t>(n / 40);
            const int64_t cells = static_cast<int64_t>(m) * columns;
            buffer_t *y = c.op == OP_MUL_ADD_ROW ? b.floats(cells + 1) : b.garbage(cells + 1);
            row_broadcast_args_t a = {y, b.floats(cells + 2), b.floats((c.op == OP_ADD_ROW_SCALAR ? m : columns) + 3),
                                      m, columns, 4, 8, 12};
            memcpy(record, &a, sizeof(a));
            return;
        }
        case OP_COPY: {
            unary_args_t a = {b.garbage(n + 2), b.floats(n + 3), static_cast<int32_t>(n * 4), 8, 12};
            memcpy(record, &a, sizeof(a));
            return;
        }
        case OP_ZERO: {
            fill_args_t a = {b.floats(n + 5), static_cast<int32_t>(n * 4), 12};
            memcpy(record, &a, sizeof(a));
            return;
        }
        case OP_LAYER_NORM: {
            // Rows of 3 normalised in place, as the model's final norm is: a
            // row done twice shows.
            buffer_t *x = b.floats(3 * n + 2);
            layer_norm_args_t a = {x, x, b.floats(4), b.floats(5), 1e-5f, static_cast<int32_t>(n), 3, 8, 8, 4, 8};
            memcpy(record, &a, sizeof(a));
            return;
        }
        default:
            ADD_FAILURE() << "no record for op " << c.op;
    }
}

class D3d12Elementwise : public D3d12Test {
  protected:
    // Runs each case's shader once through the backend's slot (it must
    // dispatch, not decline) and the host implementation on a copy of the
    // inputs, on a context whose pipelines step by `clamp` groups.
    void expect_matches_host(const std::vector<elementwise_case_t> &cases, int32_t clamp) {
        d3d12_set_group_clamp(clamp);
        ASSERT_NE(context(), nullptr);
        for (const elementwise_case_t &c : cases) {
            SCOPED_TRACE(c.name);
            buffers_t gpu(context()), host(context());
            unsigned char gpu_record[RECORD_BYTES] = {}, host_record[RECORD_BYTES] = {};
            build(c, gpu, gpu_record);
            build(c, host, host_record);
            const int32_t slots = device()->slots_used;
            backend_op_fn implementation = (*backend_op_table[c.op])[BACKEND_D3D12];
            ASSERT_EQ(implementation(device(), context()->op_state[c.op], gpu_record), KR_STATUS_SUCCESS);
            EXPECT_EQ(device()->slots_used, slots + 1) << "one dispatch";
            ASSERT_EQ(generic_op_table[c.op](context(), host_record), KR_STATUS_SUCCESS);
            for (size_t i = 0; i < gpu.made().size(); i++) {
                const std::vector<float> got = gpu.read(gpu.made()[i]), want = host.read(host.made()[i]);
                int32_t reported = 0;
                for (size_t k = 0; k < got.size() && reported < 4; k++) {
                    const bool same = memcmp(&got[k], &want[k], 4) == 0 ||
                                      (c.tolerance > 0.0f &&
                                       fabsf(got[k] - want[k]) <= c.tolerance * (1.0f + fabsf(want[k])));
                    if (!same) {
                        ADD_FAILURE() << "buffer " << i << " element " << k << ": shader " << got[k] << ", host "
                                      << want[k];
                        reported++;
                    }
                }
            }
        }
    }
};

// Word counts that take 5 groups of 1024 threads, or 3 x 5 groups of 16 x
// 16 for the row broadcasts (40 rows, 70 columns): up to 3 steps along an
// axis at a clamp of 2. The layer norm's 2500 rows take 3 groups of 1024
// threads (a row each), more than the op-check table can afford on the
// emulated CUDA device, whose layer norm runs a block per row.
const std::vector<elementwise_case_t> CASES = {
    {"add", OP_ADD, 4173, 0.0f},
    {"mul", OP_MUL, 4173, 0.0f},
    {"gelu_tanh", OP_GELU_TANH, 4173, 1e-5f},
    {"gelu_erf", OP_GELU_ERF, 4173, 1e-5f},
    {"silu", OP_SILU, 4173, 1e-5f},
    {"add_row", OP_ADD_ROW, 40 * 70, 0.0f},
    {"add_row_scalar", OP_ADD_ROW_SCALAR, 40 * 70, 0.0f},
    {"mul_add_row", OP_MUL_ADD_ROW, 40 * 70, 0.0f},
    {"copy", OP_COPY, 4173, 0.0f},
    {"zero", OP_ZERO, 4173, 0.0f},
    {"layer_norm in place", OP_LAYER_NORM, 2500, 0.0f},
};

TEST_F(D3d12Elementwise, CopyAndZeroRunOnWholeWords) {
    expect_matches_host({{"copy", OP_COPY, 37, 0.0f}, {"zero", OP_ZERO, 37, 0.0f}}, 65535);
}

TEST_F(D3d12Elementwise, StepsPastALoweredGroupClamp) { expect_matches_host(CASES, 2); }

}  // namespace
