// Every Metal op against the host implementation: the same buffers and
// record on a Metal context of the test runtime and on a CPU context that
// runs host implementations only, at each SIMD width and threadgroup limit,
// with the runtime enforcing Metal's usage rules throughout.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <vector>

#include "core/ops/activation.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/image.h"
#include "core/ops/topk.h"
#include "core/ops/kv.h"
#include "core/ops/matmul.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/softmax.h"
#include "qmatmul/qmatmul.h"
#include "gpu/offset_alignment.h"
#include "support/error_stack_helpers.h"
#include "tests/metal/metal_test_support.h"

namespace {

// Raw buffer contents, with each float stored as its four bytes in host order.
typedef std::vector<uint8_t> bytes_t;

// Draws count floats uniformly from [low, high) with a seeded generator, so a case's contents are
// identical on every run; each float takes four bytes, so count 41 gives 164 bytes.
bytes_t random_floats(size_t count, uint32_t seed, float low = -2.0f, float high = 2.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    bytes_t out(count * 4);
    for (size_t i = 0; i < count; i++) {
        const float value = distribution(generator);
        memcpy(&out[i * 4], &value, 4);
    }
    return out;
}

// Each byte is the low eight bits of one output of the seeded engine, so the contents are
// reproducible per seed.
bytes_t random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    bytes_t out(count);
    for (uint8_t &b : out) b = (uint8_t)generator();
    return out;
}

// One op call: the initial contents of its buffers, a function that fills the
// record from the buffers, the buffers to compare, and the tolerance
// (0: bit-exact bytes; else relative to max(1, |expected|) on floats).
struct op_case_t {
    // Shown in failure messages together with the shape name and the schedule order.
    std::string name;
    // Index into backend_op_table, used both for the direct backend call and for run_op.
    uint32_t op;
    // One buffer is allocated per entry at exactly its size, and the order of the entries gives
    // the indices that the record function and outputs refer to.
    std::vector<bytes_t> buffers;
    // Called with the freshly allocated buffers; it must replace the record's bytes with the op's
    // argument struct.
    std::function<void(const std::vector<buffer_t *> &, std::vector<uint8_t> &record)> record;
    // Indices into buffers; each one is read back whole, so bytes before the output offset and
    // after the written range are compared too and must match the host.
    std::vector<int> outputs;
    // Any nonzero value makes expect_same read every output as four-byte floats, including outputs
    // that hold codes or indices.
    double tolerance;
    // Only the direct Metal call is checked against this; the reference run must always succeed.
    int32_t expect_status = KR_STATUS_SUCCESS;  // of the Metal op itself (3: declines)
    // A repack record run by the Metal implementation on the Metal buffers
    // before the op (the host implementation gets the stored layout).
    std::function<void(const std::vector<buffer_t *> &, std::vector<uint8_t> &record)> device_repack = nullptr;
};

// Turns a function that builds an Args struct from the buffers into a record function: the record
// becomes the struct's raw bytes, which the op reads back as its argument struct, so Args is
// copied byte for byte.
template <class Args>
std::function<void(const std::vector<buffer_t *> &, std::vector<uint8_t> &)> make(
    std::function<Args(const std::vector<buffer_t *> &)> fill) {
    return [fill](const std::vector<buffer_t *> &b, std::vector<uint8_t> &record) {
        const Args args = fill(b);
        record.assign(reinterpret_cast<const uint8_t *>(&args), reinterpret_cast<const uint8_t *>(&args) + sizeof(Args));
    };
}

// Runs one case on one context from fresh buffers: upload, an optional Metal repack, fill the
// record, then call the op directly (the backend's own implementation) or through run_op, read the
// outputs and free every buffer. The status goes to *status, and the result holds one byte vector
// per entry of c.outputs.
std::vector<bytes_t> run_case(device_context_t *context, const op_case_t &c, kr_status_t *status, bool direct) {
    std::vector<buffer_t *> buffers;
    for (const bytes_t &contents : c.buffers) {
        buffer_t *b = alloc_buffer(context->backend_kind, context->backend, (int32_t)contents.size());
        EXPECT_NE(b, nullptr);
        // Empty contents give a zero-size buffer, which is left unwritten.
        if (!contents.empty()) {
            memory_ops.buffer_write[context->backend_kind](context->backend, b, contents.data(), 0,
                                                           (int32_t)contents.size());
        }
        buffers.push_back(b);
    }
    std::vector<uint8_t> record;
    // The repack runs only on the Metal context, so the reference keeps the stored layout while
    // the Metal blocks are transformed before the op reads them.
    if (c.device_repack && context->backend_kind == BACKEND_METAL) {
        c.device_repack(buffers, record);
        backend_op_fn repack = (*backend_op_table[OP_REPACK_WEIGHTS])[BACKEND_METAL];
        EXPECT_EQ(repack(context->backend, context->op_state[OP_REPACK_WEIGHTS], record.data()), KR_STATUS_SUCCESS);
    }
    // The op's own record replaces the repack record in the same vector, so it has to be built
    // after the repack call.
    c.record(buffers, record);
    if (direct) {
        // The backend's own implementation, without the host fallback.
        backend_op_fn op = (*backend_op_table[c.op])[context->backend_kind];
        *status = op(context->backend, context->op_state[c.op], record.data());
    } else {
        *status = run_op(context, c.op, record.data());
    }
    std::vector<bytes_t> out;
    for (int index : c.outputs) {
        // The read size is the buffer's initial size rather than the op's range, so untouched
        // leading and trailing bytes take part in the comparison.
        bytes_t contents(c.buffers[index].size());
        if (!contents.empty()) {
            EXPECT_EQ(memory_ops.buffer_read[context->backend_kind](context->backend, buffers[index], contents.data(), 0,
                                                                    (int32_t)contents.size()),
                      KR_STATUS_SUCCESS);
        }
        out.push_back(contents);
    }
    // Every buffer, inputs included, is freed before returning, so each run_case call starts from
    // new allocations.
    for (buffer_t *b : buffers) free_buffer(context->backend_kind, context->backend, b);
    return out;
}

// With tolerance 0 the whole byte vectors must match; otherwise every four bytes are read as a
// float. For example, tolerance 1e-6 with expected 300 allows 3e-4, while expected 0.2 still
// allows 1e-6, because the bound never drops below the tolerance itself.
void expect_same(const op_case_t &c, const std::vector<bytes_t> &got, const std::vector<bytes_t> &want,
                 const std::string &where) {
    for (size_t o = 0; o < got.size(); o++) {
        if (c.tolerance == 0) {
            EXPECT_EQ(got[o], want[o]) << where << " output " << o;
            continue;
        }
        const size_t count = got[o].size() / 4;
        int32_t reported = 0;
        // At most five mismatches are reported per output so that a broken kernel does not flood
        // the log; the rest of that output goes unchecked.
        for (size_t i = 0; i < count && reported < 5; i++) {
            float g, w;
            memcpy(&g, &got[o][i * 4], 4);
            memcpy(&w, &want[o][i * 4], 4);
            // NaN on both sides counts as a match, while NaN on only one side fails below.
            if (std::isnan(w) && std::isnan(g)) continue;
            const double bound = c.tolerance * std::max(1.0, std::fabs((double)w));
            // Written as a negated <= so that a NaN difference, which compares false, counts as a
            // failure.
            if (!(std::fabs((double)g - w) <= bound)) {
                ADD_FAILURE() << where << " output " << o << " element " << i << ": metal " << g << " host " << w;
                reported++;
            }
        }
    }
}

// Fixture that runs lists of op cases against a generic-only CPU reference on Metal contexts of
// the test runtime.
class MetalOpsTest : public MetalTest {
  protected:
    // For each entry of kShapes and each of the two schedule orders, a new Metal context is built,
    // and every case runs once on the reference through run_op and once directly on Metal. A
    // status other than the expected one fails; a Metal INVALID_ARGUMENT also reruns the case
    // through run_op on the Metal context and compares that result with the reference.
    void check(const std::vector<op_case_t> &cases) {
        device_context_t *reference = nullptr;
        ASSERT_EQ(select_device("cpu:1", &reference), KR_STATUS_SUCCESS);
        reference->flags |= DEVICE_FLAG_GENERIC_ONLY;
        for (const metal_shape_t &shape : kShapes) {
            for (bool reverse : {false, true}) {
                // Resetting first clears the counters and configuration left by the previous
                // shape, so the work check after the cases counts this shape and order only.
                metal_test_reset();
                metal_test_config.simd_width = shape.simd_width;
                metal_test_config.max_threads = shape.max_threads;
                metal_test_config.reverse_schedule = reverse;
                // The context is built after the configuration is set, under this shape's SIMD
                // width, thread limit and schedule order.
                device_context_t *context = metal_context();
                ASSERT_NE(context, nullptr);
                for (const op_case_t &c : cases) {
                    const std::string where = c.name + " " + shape_name(shape) + (reverse ? " reverse" : "");
                    kr_status_t want_status, got_status;
                    // The reference goes through run_op, while the Metal side is called directly
                    // so that a decline is seen instead of falling back without notice.
                    const std::vector<bytes_t> want = run_case(reference, c, &want_status, false);
                    const std::vector<bytes_t> got = run_case(context, c, &got_status, true);
                    // A failing reference would make the comparison meaningless, so it stops the
                    // whole check.
                    ASSERT_EQ(want_status, KR_STATUS_SUCCESS) << where;
                    EXPECT_EQ(got_status, c.expect_status) << where;
                    // Any INVALID_ARGUMENT, expected or not, is still compared through the
                    // fallback; an unexpected one has already failed the status check above.
                    if (got_status == KR_STATUS_INVALID_ARGUMENT) {
                        // Declined: run_op then runs the host implementation.
                        const std::vector<bytes_t> fallback = run_case(context, c, &got_status, false);
                        EXPECT_EQ(got_status, KR_STATUS_SUCCESS) << where;
                        expect_same(c, fallback, want, where + " (host fallback)");
                    } else {
                        expect_same(c, got, want, where);
                    }
                }
                device_context_destroy(context);
                // The backend really ran its kernels and blits.
                EXPECT_GT(metal_test_counters.dispatches + metal_test_counters.blits, 0);
            }
        }
        device_context_destroy(reference);
    }
};

// Offsets in bytes used by the cases: never 0, so offsets are really applied.
constexpr int32_t kOut = 16, kLhs = 8, kRhs = 4;

TEST_F(MetalOpsTest, Elementwise) {
    // The extents 37, 5 and 19 are all odd, so none of them is a multiple of 8.
    const int32_t n = 37, m = 5, cols = 19;
    std::vector<op_case_t> cases;
    for (uint32_t op : {OP_ADD, OP_MUL}) {
        // Each buffer holds n floats past its offset: 16, 8 and 4 bytes are 4, 2 and 1 floats,
        // hence n + 4, n + 2 and n + 1.
        cases.push_back({"binary", op,
                         {random_floats(n + kOut / 4, 1), random_floats(n + kLhs / 4, 2), random_floats(n + 1, 3)},
                         make<elementwise_args_t>([=](auto &b) {
                             return elementwise_args_t{b[0], b[1], b[2], n, kOut, kLhs, kRhs};
                         }),
                         {0},
                         1e-6});
    }
    for (uint32_t op : {OP_ADD_ROW, OP_ADD_ROW_SCALAR, OP_MUL_ADD_ROW}) {
        // Output and left operand hold m × cols floats after their offsets, and the right operand
        // one row of cols after its 1-float offset. OP_ADD_ROW_SCALAR is given 3 in the column
        // field instead of cols, while the buffers keep the full size.
        cases.push_back({"row " + std::to_string(op), op,
                         {random_floats(m * cols + 4, 4), random_floats(m * cols + 2, 5), random_floats(cols + 1, 6)},
                         make<row_broadcast_args_t>([=](auto &b) {
                             return row_broadcast_args_t{b[0], b[1], b[2], m, op == OP_ADD_ROW_SCALAR ? 3 : cols, kOut,
                                                         kLhs, kRhs};
                         }),
                         {0},
                         1e-6});
    }
    // A fixed scalar of 0.75, with the buffers again holding n floats past offsets of 4 and 2
    // floats.
    cases.push_back({"add scalar", OP_ADD_SCALAR, {random_floats(n + 4, 7), random_floats(n + 2, 8)},
                     make<scalar_args_t>([=](auto &b) { return scalar_args_t{b[0], b[1], 0.75f, n, kOut, kLhs}; }),
                     {0},
                     1e-6});
    for (uint32_t op : {OP_GELU_TANH, OP_GELU_ERF, OP_SILU}) {
        // Inputs span [-9, 9] instead of the default [-2, 2], and the tolerance is twice the
        // elementwise one.
        cases.push_back({"activation " + std::to_string(op), op,
                         {random_floats(100 + 4, 9), random_floats(100 + 2, 10, -9.0f, 9.0f)},
                         make<unary_args_t>([=](auto &b) { return unary_args_t{b[0], b[1], 100, kOut, kLhs}; }),
                         {0},
                         2e-6});
    }
    // Seven input rows of cols floats reduce into one output row of cols floats.
    cases.push_back({"mean rows", OP_MEAN_ROWS, {random_floats(cols + 4, 11), random_floats(7 * cols + 2, 12)},
                     make<mean_rows_args_t>([=](auto &b) { return mean_rows_args_t{b[0], b[1], 7, cols, kOut, kLhs}; }),
                     {0},
                     1e-6});
    // Raw bytes with zero tolerance, so the result must equal the host's bit for bit.
    cases.push_back({"swap axes", OP_SWAP_AXES, {random_bytes(2 * 3 * 5 * 2 + 16, 13), random_bytes(2 * 3 * 5 * 2 + 8, 14)},
                     make<swap_axes_args_t>([=](auto &b) { return swap_axes_args_t{b[0], b[1], 2, 3, 5, 2, 16, 6}; }),
                     {0},
                     0});
    // The buffers hold 3 × 5, 3 × 17 and 5 × 17 floats past their offsets; each output sums 17
    // products, which is why the tolerance is 1e-5.
    cases.push_back({"matmul", OP_MATMUL, {random_floats(3 * 5 + 4, 15), random_floats(3 * 17 + 2, 16), random_floats(5 * 17 + 1, 17)},
                     make<matmul_args_t>([=](auto &b) { return matmul_args_t{b[0], b[1], b[2], 3, 5, 17, kOut, kLhs, kRhs}; }),
                     {0},
                     1e-5});
    check(cases);
}

TEST_F(MetalOpsTest, Normalisations) {
    std::vector<op_case_t> cases;
    // Rows of a single element and of 70 elements, four rows each, with inputs spanning [-20, 20].
    for (int32_t n : {1, 70}) {
        cases.push_back({"softmax " + std::to_string(n), OP_SOFTMAX, {random_floats(4 * n + 4, 20), random_floats(4 * n + 2, 21, -20, 20)},
                         make<softmax_args_t>([=](auto &b) { return softmax_args_t{b[0], b[1], 4, n, kOut, kLhs}; }),
                         {0},
                         1e-5});
    }
    // In place, as the networks call it.
    cases.push_back({"softmax in place", OP_SOFTMAX, {random_floats(3 * 33 + 4, 22, -5, 5)},
                     make<softmax_args_t>([=](auto &b) { return softmax_args_t{b[0], b[0], 3, 33, kOut, kOut}; }),
                     {0},
                     1e-5});
    // Row widths of 5 and 1000 over three rows; the weight buffer holds one row of n floats after
    // its 1-float offset.
    for (int32_t n : {5, 1000}) {
        cases.push_back({"rms norm " + std::to_string(n), OP_RMS_NORM,
                         {random_floats(3 * n + 4, 23), random_floats(3 * n + 2, 24), random_floats(n + 1, 25)},
                         make<rms_norm_args_t>([=](auto &b) { return rms_norm_args_t{b[0], b[1], b[2], 1e-5f, 3, n, kOut, kLhs, kRhs}; }),
                         {0},
                         1e-5});
    }
    // Weight and bias buffers of 46 and 47 floats leave room for 45 floats after offsets of 4 and
    // 8 bytes, the last of which is the record's final field.
    cases.push_back({"layer norm", OP_LAYER_NORM,
                     {random_floats(3 * 45 + 4, 26), random_floats(3 * 45 + 2, 27), random_floats(46, 28), random_floats(47, 29)},
                     make<layer_norm_args_t>([=](auto &b) {
                         return layer_norm_args_t{b[0], b[1], b[2], b[3], 1e-5f, 3, 45, kOut, kLhs, kRhs, 8};
                     }),
                     {0},
                     1e-5});
    check(cases);
}

TEST_F(MetalOpsTest, Blits) {
    std::vector<op_case_t> cases;
    // Copies 64 bytes from byte 4 of a 72-byte source to byte 8 of an 80-byte destination; for the
    // blit ops, counts and offsets are in bytes.
    cases.push_back({"copy", OP_COPY, {random_bytes(80, 30), random_bytes(72, 31)},
                     make<unary_args_t>([](auto &b) { return unary_args_t{b[0], b[1], 64, 8, 4}; }), {0}, 0});
    // Clears 32 bytes from byte 4 of a 40-byte buffer, and the bytes outside that range are
    // compared as well.
    cases.push_back({"zero", OP_ZERO, {random_bytes(40, 32)},
                     make<fill_args_t>([](auto &b) { return fill_args_t{b[0], 32, 4}; }), {0}, 0});
    // Byte counts and offsets that blits cannot take are declined to the host.
    op_case_t odd = {"copy of 3 bytes at 2", OP_COPY, {random_bytes(16, 33), random_bytes(16, 34)},
                     make<unary_args_t>([](auto &b) { return unary_args_t{b[0], b[1], 3, 2, 1}; }), {0}, 0};
    odd.expect_status = KR_STATUS_INVALID_ARGUMENT;
    cases.push_back(odd);
    op_case_t odd_zero = {"zero of 6 bytes", OP_ZERO, {random_bytes(16, 35)},
                          make<fill_args_t>([](auto &b) { return fill_args_t{b[0], 6, 4}; }), {0}, 0};
    odd_zero.expect_status = KR_STATUS_INVALID_ARGUMENT;
    cases.push_back(odd_zero);
    // Pad copy: the same extents (a plain copy, no fills), padding, cropping.
    struct pad_t {
        const char *name;
        int32_t out_rows, out_cols, in_rows, in_cols;
        kr_status_t status;
    };
    // The crop case has a smaller output than input and is declined by Metal. The plain and padded
    // cases must match the host exactly, including cells that start as random bytes.
    for (const pad_t &p : {pad_t{"pad plain", 3, 4, 3, 4, KR_STATUS_SUCCESS}, pad_t{"pad", 5, 6, 3, 4, KR_STATUS_SUCCESS},
                           pad_t{"pad crop", 2, 3, 3, 4, KR_STATUS_INVALID_ARGUMENT}}) {
        // Both buffers come to 2 × rows × cols × 2 floats at their own extents: the output is
        // sized in bytes and the input in floats.
        op_case_t c = {p.name, OP_PAD_COPY, {random_bytes(2 * p.out_rows * p.out_cols * 2 * 4, 36), random_floats(2 * p.in_rows * p.in_cols * 2, 37)},
                       make<pad_copy_args_t>([p](auto &b) {
                           return pad_copy_args_t{b[0], b[1], 2, p.out_rows, p.out_cols, p.in_rows, p.in_cols, 2};
                       }),
                       {0},
                       0};
        c.expect_status = p.status;
        cases.push_back(c);
    }
    // The output holds 2 × 2 × 3 × 2 floats taken from an input of 2 × 4 × 5 × 2 floats, compared
    // bit for bit.
    cases.push_back({"strided copy", OP_STRIDED_COPY, {random_bytes(2 * 2 * 3 * 2 * 4, 38), random_floats(2 * 4 * 5 * 2, 39)},
                     make<strided_copy_args_t>([](auto &b) { return strided_copy_args_t{b[0], b[1], 2, 2, 3, 4, 5, 2}; }),
                     {0},
                     0});
    check(cases);
}

TEST_F(MetalOpsTest, RotaryEmbedding) {
    std::vector<op_case_t> cases;
    for (int32_t interleaved : {0, 1}) {
        // The non-interleaved case uses a rope extent of 12, below the head dimension of 16, and
        // the interleaved one uses all 16. The table holds position + n = 7 rows of rope floats,
        // although the step starts at position 4.
        const int32_t hd = 16, rope = interleaved ? 16 : 12, batch = 2, n = 3, heads = 2, position = 4;
        cases.push_back({"rope " + std::to_string(interleaved), OP_ROPE_APPLY,
                         {random_floats(batch * n * heads * hd, 40), random_floats((position + n) * rope, 41)},
                         make<rope_args_t>([=](auto &b) {
                             return rope_args_t{b[0], b[1], batch, n, heads, hd, rope, position, interleaved};
                         }),
                         {0},
                         1e-6});
    }
    // Image rows in 2 x 2 merge blocks of a 2 x 3 block grid; an odd head
    // dimension leaves its last element to be copied.
    for (int32_t hd : {16, 9}) {
        // There are 24 image rows because 2 × 2 merge blocks over a 2 × 3 grid give 4 × 6 rows,
        // with two heads of hd floats each.
        cases.push_back({"rope 2d " + std::to_string(hd), OP_ROPE_2D, {random_bytes(24 * 2 * hd * 4, 42), random_floats(24 * 2 * hd, 43)},
                         make<rope_2d_args_t>([hd](auto &b) { return rope_2d_args_t{b[0], b[1], 24, 2, hd, 10000.0f, 2, 2, 3}; }),
                         {0},
                         1e-5});
    }
    check(cases);
}

// The ring of window 8: appends then attention for positions 0 to 20, one
// and three queries a step, over 8- and 16-bit codes. Position 15 with one
// query (p + 1 a multiple of the window) has no second ring segment.
TEST_F(MetalOpsTest, KeyValueCache) {
    std::vector<op_case_t> cases;
    const int32_t kv_heads = 2, heads = 4, hd = 16, window = 8;
    // code_bytes selects the 8- or 16-bit op pair and sizes the code buffers.
    for (int32_t code_bytes : {1, 2}) {
        const uint32_t append = code_bytes == 1 ? OP_KV_APPEND_U8 : OP_KV_APPEND_U16;
        const uint32_t attend = code_bytes == 1 ? OP_ATTENTION_KV_U8 : OP_ATTENTION_KV_U16;
        for (int32_t n : {1, 3}) {
            for (int32_t position : {0, 5, 6, 15, 20}) {
                // The step is capped by kv_attention_max_step for this position and window, so the
                // case tags carry the step actually used rather than n.
                const int32_t step = std::min(n, kv_attention_max_step(position, window));
                const std::string tag = std::to_string(code_bytes) + " n" + std::to_string(step) + " p" + std::to_string(position);
                // The append reads step × kv_heads × hd floats and writes the code buffer and two
                // per-slot float arrays, all three of which are compared. The seed 50 + position
                // gives each position different starting codes.
                cases.push_back({"append " + tag, append,
                                 {random_bytes(kv_heads * window * hd * code_bytes, 50 + position), random_floats(kv_heads * window, 51),
                                  random_floats(kv_heads * window, 52), random_floats(step * kv_heads * hd, 53 + n)},
                                 make<kv_append_args_t>([=](auto &b) {
                                     return kv_append_args_t{b[0], b[1], b[2], b[3], kv_heads, step, hd, position, window};
                                 }),
                                 {0, 1, 2},
                                 1e-6});
                // The output is step × heads × hd floats. Keys and values are code buffers, each
                // with two per-slot float arrays drawn from fixed ranges.
                cases.push_back({"attend " + tag, attend,
                                 {random_bytes(step * heads * hd * 4, 60), random_floats(heads * step * hd, 61),
                                  random_bytes(kv_heads * window * hd * code_bytes, 62), random_floats(kv_heads * window, 63, 0, 1),
                                  random_floats(kv_heads * window, 64, 0, 0.01f), random_bytes(kv_heads * window * hd * code_bytes, 65),
                                  random_floats(kv_heads * window, 66, -1, 1), random_floats(kv_heads * window, 67, 0, 0.01f)},
                                 make<kv_attention_args_t>([=](auto &b) {
                                     return kv_attention_args_t{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                                                                step, window, position, heads, kv_heads, hd};
                                 }),
                                 {0},
                                 2e-5});
            }
        }
    }
    check(cases);
}

// A visible window above 512 scores at a limit that is not a power of two
// (896): the softmax threadgroup stays within the limit.
TEST_F(MetalOpsTest, LongWindowAttention) {
    // A single query at position 650 in a window of 700, with one head over one key-value head.
    const int32_t heads = 1, hd = 8, window = 700, position = 650;
    std::vector<op_case_t> cases;
    cases.push_back({"attend long", OP_ATTENTION_KV_U8,
                     {random_bytes(heads * hd * 4, 70), random_floats(heads * hd, 71), random_bytes(window * hd, 72),
                      random_floats(window, 73, 0, 1), random_floats(window, 74, 0, 0.01f), random_bytes(window * hd, 75),
                      random_floats(window, 76), random_floats(window, 77, 0, 0.01f)},
                     make<kv_attention_args_t>([=](auto &b) {
                         return kv_attention_args_t{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                                                    1, window, position, heads, heads, hd};
                     }),
                     {0},
                     2e-5});
    check(cases);
}

// Each op with a zero extent returns 0 and encodes nothing.
TEST_F(MetalOpsTest, ZeroExtentsDispatchNothing) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    // A zero-size allocation must still return a buffer whose reported size is 0, and that buffer
    // serves as every operand below.
    buffer_t *b = alloc_buffer(context->backend_kind, context->backend, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memory_ops.buffer_size[BACKEND_METAL](context->backend, b), 0);
    // Each record below keeps one or more extents at 0, while most of its other fields are small
    // nonzero values.
    const elementwise_args_t binary = {b, b, b, 0, 0, 0, 0};
    const row_broadcast_args_t rows = {b, b, b, 0, 3, 0, 0, 0};
    const unary_args_t unary = {b, b, 0, 0, 0};
    const fill_args_t fill = {b, 0, 0};
    const softmax_args_t softmax = {b, b, 0, 5, 0, 0};
    const rms_norm_args_t rms = {b, b, b, 1e-5f, 3, 0, 0, 0, 0};
    const matmul_args_t matmul = {b, b, b, 0, 2, 2, 0, 0, 0};
    const kv_append_args_t append = {b, b, b, b, 1, 0, 4, 0, 8};
    const kv_attention_args_t attend = {b, b, b, b, b, b, b, b, 0, 8, 0, 1, 1, 4};
    const pad_copy_args_t pad = {b, b, 0, 1, 1, 1, 1, 1};
    const rope_args_t rope = {b, b, 1, 0, 1, 4, 4, 0, 0};
    const scalar_args_t scalar = {b, b, 1.0f, 0, 0, 0};
    const mean_rows_args_t mean = {b, b, 3, 0, 0, 0};
    const swap_axes_args_t swap = {b, b, 0, 2, 2, 4, 0, 0};
    const layer_norm_args_t layer = {b, b, b, b, 1e-5f, 0, 4, 0, 0, 0, 0};
    const layer_norm_strided_args_t strided = {b, b, b, b, 1e-5f, 2, 4, 0, 0, 0, 0, 0};
    const rope_table_args_t table = {b, b, 1e4f, 1.0f, 0, 8, 0, 0};
    const rope_sections_args_t sections = {b, b, 1, 2, 1e4f, 0, 8, 0};
    const quantize_rows_args_t quantize = {b, b, b, 1, 0, 0, 2, 4, 0};
    const batch_matmul_args_t batched = {b, b, b, 0, 0, 2, 2, 2, 2};
    // Every block column count is zero except nbc[3], and there are no input rows.
    qmatmul_args_t product = {b, b, b, b, b, 0, 1, {}, 0, 0};
    product.nbc[3] = 1;
    const resize_args_t image = {b, b, 0, 3, 2, 2, 1};
    const resize_linear_args_t linear = {b, b, 0, 2, 4};
    const conv2d_args_t conv = {b, b, b, 1, 0, 0, 1, 1, 2, 2, 1, 1};
    const topk_args_t selection = {b, b, b, 0, 1, 4};
    const attention_scores_args_t scores = {b, b, b, 0, 1, 1, 1, 1, 4, 0, 0, 0};
    const attention_values_args_t values = {b, b, b, 0, 1, 1, 1, 1, 4, 0, 0, 0};
    const attention_mask_args_t mask = {b, b, 1, 0, 4, 0, 0};
    const rel_pos_gather_args_t gather = {b, b, 0, 2, 2, 2};
    const rel_pos_bias_args_t bias = {b, b, b, 0, 2, 2};
    // Value-initialised, so the query and key counts and all offsets stay 0.
    attention_args_t fused = {};
    fused.output = fused.query = fused.keys = fused.values = b;
    fused.batch_size = 1;
    fused.num_heads = fused.num_kv_heads = 1;
    fused.head_dimension = 4;
    const rope_2d_args_t rope_2d = {b, b, 0, 1, 4, 1e4f, 1, 1, 1};
    const repack_args_t repack = {b, 1, {0, 0, 0, 0, 0, 0, 0, 0}};
    // Some ops share a record: OP_COPY uses the unary record, OP_STRIDED_COPY the pad copy record,
    // and each pair of resizes and top-k ops shares one record.
    const std::pair<uint32_t, const void *> calls[] = {
        {OP_ADD, &binary}, {OP_ADD_ROW, &rows}, {OP_SILU, &unary}, {OP_COPY, &unary}, {OP_ZERO, &fill},
        {OP_SOFTMAX, &softmax}, {OP_RMS_NORM, &rms}, {OP_MATMUL, &matmul}, {OP_KV_APPEND_U8, &append},
        {OP_ATTENTION_KV_U8, &attend}, {OP_PAD_COPY, &pad}, {OP_STRIDED_COPY, &pad}, {OP_ROPE_APPLY, &rope},
        {OP_ADD_SCALAR, &scalar}, {OP_MEAN_ROWS, &mean}, {OP_SWAP_AXES, &swap}, {OP_LAYER_NORM, &layer},
        {OP_LAYER_NORM_STRIDED, &strided}, {OP_ROPE_TABLE_SCALED, &table}, {OP_ROPE_TABLE_SECTIONS, &sections},
        {OP_QUANTIZE_ROWS_U8, &quantize}, {OP_BATCH_MATMUL, &batched}, {OP_QMATMUL, &product},
        {OP_RESIZE_BICUBIC, &image}, {OP_RESIZE_BILINEAR, &image}, {OP_RESIZE_LINEAR, &linear}, {OP_CONV2D, &conv},
        {OP_TOPK, &selection}, {OP_TOPK_SOFTMAX, &selection}, {OP_ATTENTION_SCORES, &scores},
        {OP_ATTENTION_VALUES, &values}, {OP_ATTENTION_MASK, &mask}, {OP_REL_POS_GATHER, &gather},
        {OP_ADD_REL_POS_BIAS, &bias}, {OP_ATTENTION_FUSED, &fused}, {OP_ROPE_2D, &rope_2d},
        {OP_REPACK_WEIGHTS, &repack}};
    for (const auto &[op, args] : calls) {
        // The Metal implementation itself, not the host fallback.
        backend_op_fn implementation = (*backend_op_table[op])[BACKEND_METAL];
        EXPECT_EQ(implementation(context->backend, context->op_state[op], args), KR_STATUS_SUCCESS) << op;
    }
    free_buffer(context->backend_kind, context->backend, b);
    device_context_destroy(context);
    // Counted after destruction, so work that was encoded but committed only at teardown would
    // still show up here.
    EXPECT_EQ(metal_test_counters.commits, 0);
    EXPECT_EQ(metal_test_counters.dispatches + metal_test_counters.blits, 0);
}

}  // namespace

namespace {

TEST_F(MetalOpsTest, AttentionBlocks) {
    // capacity 7 is larger than K = 5, so the 8-bit cases read from buffers with more slots than
    // keys.
    const int32_t B = 2, N = 3, K = 5, H = 4, G = 2, D = 8, capacity = 7;
    std::vector<op_case_t> cases;
    // Buffers of B·H·N·K, B·N·H·D and B·K·G·D floats past offsets of 4, 2 and 1 floats.
    cases.push_back({"scores", OP_ATTENTION_SCORES,
                     {random_floats(B * H * N * K + 4, 80), random_floats(B * N * H * D + 2, 81), random_floats(B * K * G * D + 1, 82)},
                     make<attention_scores_args_t>([=](auto &b) {
                         return attention_scores_args_t{b[0], b[1], b[2], B, N, K, H, G, D, kOut, kLhs, kRhs};
                     }),
                     {0},
                     1e-6});
    // The 8-bit variant reads B·capacity·G·D code bytes and two floats per batch and slot in [0,
    // 0.05], with no offsets given.
    cases.push_back({"scores u8", OP_ATTENTION_SCORES_U8,
                     {random_floats(B * H * N * K, 83), random_floats(B * N * H * D, 84), random_bytes(B * capacity * G * D, 85),
                      random_floats(B * capacity * 2, 86, 0, 0.05f)},
                     make<attention_scores_u8_args_t>([=](auto &b) {
                         return attention_scores_u8_args_t{b[0], b[1], b[2], b[3], B, N, K, capacity, H, G, D};
                     }),
                     {0},
                     1e-6});
    // Runs with K keys and with none, on weights of B·H·N·keys floats in [0, 1].
    for (int32_t keys : {K, 0}) {
        cases.push_back({"values " + std::to_string(keys), OP_ATTENTION_VALUES,
                         {random_floats(B * N * H * D + 4, 87), random_floats(B * H * N * keys + 2, 88, 0, 1),
                          random_floats(B * keys * G * D + 1, 89)},
                         make<attention_values_args_t>([=](auto &b) {
                             return attention_values_args_t{b[0], b[1], b[2], B, N, keys, H, G, D, kOut, kLhs, kRhs};
                         }),
                         {0},
                         1e-6});
    }
    cases.push_back({"values u8", OP_ATTENTION_VALUES_U8,
                     {random_floats(B * N * H * D, 90), random_floats(B * H * N * K, 91, 0, 1), random_bytes(B * capacity * G * D, 92),
                      random_floats(B * capacity * 2, 93, 0, 0.05f)},
                     make<attention_values_u8_args_t>([=](auto &b) {
                         return attention_values_u8_args_t{b[0], b[1], b[2], b[3], B, N, K, capacity, H, G, D};
                     }),
                     {0},
                     1e-6});
    // Six int32 values are placed after eight zero bytes, matching the 8-byte offset in the
    // record; the output is 2 × 3 × 10 floats after a 4-float offset, compared bit for bit.
    const std::vector<int32_t> ranges = {0, 3, 2, 9, 5, 4};
    bytes_t range_bytes(reinterpret_cast<const uint8_t *>(ranges.data()),
                        reinterpret_cast<const uint8_t *>(ranges.data()) + ranges.size() * 4);
    range_bytes.insert(range_bytes.begin(), 8, 0);
    cases.push_back({"mask", OP_ATTENTION_MASK, {random_floats(2 * 3 * 10 + 4, 94), range_bytes},
                     make<attention_mask_args_t>([=](auto &b) { return attention_mask_args_t{b[0], b[1], 2, 3, 10, kOut, 8}; }),
                     {0},
                     0});
    // One shape with fewer rows than columns and one with more; the output is q·k·4 floats from a
    // 6 × 4 table, compared bit for bit.
    for (const auto &[q, k] : {std::pair<int32_t, int32_t>{3, 5}, {6, 2}}) {
        cases.push_back({"rel pos gather", OP_REL_POS_GATHER, {random_bytes(q * k * 4 * 4, 95), random_bytes(6 * 4 * 4, 96)},
                         make<rel_pos_gather_args_t>([=](auto &b) { return rel_pos_gather_args_t{b[0], b[1], q, k, 4, 6}; }),
                         {0},
                         0});
    }
    cases.push_back({"rel pos bias", OP_ADD_REL_POS_BIAS,
                     {random_floats(3 * 4 * 5, 97), random_floats(3 * 4, 98), random_floats(3 * 5, 99)},
                     make<rel_pos_bias_args_t>([=](auto &b) { return rel_pos_bias_args_t{b[0], b[1], b[2], 3, 4, 5}; }),
                     {0},
                     1e-6});
    check(cases);
}

}  // namespace

namespace {

TEST_F(MetalOpsTest, TablesNormsAndProducts) {
    std::vector<op_case_t> cases;
    // Covers 3 × 7 × 5 floats with the usual offsets of 4, 2 and 1 floats and a last offset of 4
    // bytes.
    cases.push_back({"layer norm strided", OP_LAYER_NORM_STRIDED,
                     {random_floats(3 * 7 * 5 + 4, 100), random_floats(3 * 7 * 5 + 2, 101), random_floats(8, 102), random_floats(9, 103)},
                     make<layer_norm_strided_args_t>([](auto &b) {
                         return layer_norm_strided_args_t{b[0], b[1], b[2], b[3], 1e-5f, 3, 7, 5, kOut, kLhs, kRhs, 4};
                     }),
                     {0},
                     1e-6});
    // Metal takes stride 5 and declines stride 2, after which the host fallback must still match;
    // both the 12 × 9 code bytes and the 12 × 2 floats are compared.
    for (const auto &[stride, status] : {std::pair<int32_t, kr_status_t>{5, KR_STATUS_SUCCESS}, {2, KR_STATUS_INVALID_ARGUMENT}}) {
        op_case_t c = {"quantize rows stride " + std::to_string(stride), OP_QUANTIZE_ROWS_U8,
                       {random_bytes(12 * 9, 104), random_floats(12 * 2, 105), random_floats(2 * 3 * 9 + 1, 106)},
                       make<quantize_rows_args_t>([stride](auto &b) {
                           return quantize_rows_args_t{b[0], b[1], b[2], stride, 1, 2, 3, 9, 4};
                       }),
                       {0, 1},
                       1e-6};
        c.expect_status = status;
        cases.push_back(c);
    }
    std::vector<int32_t> positions(6 * 3);
    // i·7 mod 23 gives 18 positions in 0 to 22 out of order (0, 7, 14, 21, 5, 12, and so on), so
    // the table is not built from a rising sequence.
    for (size_t i = 0; i < positions.size(); i++) positions[i] = (int32_t)(i * 7 % 23);
    const bytes_t position_bytes(reinterpret_cast<const uint8_t *>(positions.data()),
                                 reinterpret_cast<const uint8_t *>(positions.data()) + positions.size() * 4);
    // The output holds 6 × 20 floats after a 4-float offset, and the positions buffer has no
    // offset.
    cases.push_back({"rope sections", OP_ROPE_TABLE_SECTIONS, {random_bytes(6 * 20 * 4 + 16, 107), position_bytes},
                     make<rope_sections_args_t>([](auto &b) { return rope_sections_args_t{b[0], b[1], 5, 8, 10000.0f, 6, 20, kOut}; }),
                     {0},
                     1e-5});
    // The output is 9 × 16 floats after 4 floats, with eight factors in [0.5, 2] after a 2-float
    // offset.
    cases.push_back({"rope scaled", OP_ROPE_TABLE_SCALED, {random_bytes(9 * 16 * 4 + 16, 108), random_floats(8 + 2, 109, 0.5f, 2.0f)},
                     make<rope_table_args_t>([](auto &b) { return rope_table_args_t{b[0], b[1], 10000.0f, 0.9f, 9, 16, kOut, kLhs}; }),
                     {0},
                     1e-5});
    // Both settings of per_d1 run on the same buffer sizes.
    for (int32_t per_d1 : {0, 1}) {
        cases.push_back({"batch matmul " + std::to_string(per_d1), OP_BATCH_MATMUL,
                         {random_floats(2 * 3 * 4 * 5, 110), random_floats(2 * 3 * 4 * 11, 111), random_floats(4 * 5 * 11, 112)},
                         make<batch_matmul_args_t>([per_d1](auto &b) { return batch_matmul_args_t{b[0], b[1], b[2], per_d1, 2, 3, 4, 5, 11}; }),
                         {0},
                         1e-6});
    }
    check(cases);
}

}  // namespace

namespace {

// A quantised matrix in the stored layout: nbr block rows, `nbc` block
// columns per width, random codes, scale words of moderate size, a random
// column permutation.
struct stored_matrix_t {
    bytes_t indices, metas, blocks;
};
// columns is the sum of nbc, and width_sum is each width times its count. For example, nbc {1, 2,
// 0, 1, 0, 0, 0, 3} gives 7 columns and width_sum 1 + 4 + 4 + 24 = 33, so with nbr 2 the blocks
// take 16 × 33 × 2 = 1056 bytes, the permutation 56 int32 values and the metas 28 words.
stored_matrix_t stored_matrix(int32_t nbr, const int32_t nbc[8], uint32_t seed) {
    std::mt19937 generator(seed);
    int32_t columns = 0, width_sum = 0;
    for (int b = 1; b <= 8; b++) {
        columns += nbc[b - 1];
        width_sum += b * nbc[b - 1];
    }
    // A shuffled permutation of 0 to 8·columns − 1, stored as int32 bytes.
    std::vector<int32_t> permutation(8 * columns);
    for (size_t i = 0; i < permutation.size(); i++) permutation[i] = (int32_t)i;
    std::shuffle(permutation.begin(), permutation.end(), generator);
    stored_matrix_t m;
    m.indices.assign(reinterpret_cast<const uint8_t *>(permutation.data()),
                     reinterpret_cast<const uint8_t *>(permutation.data()) + permutation.size() * 4);
    for (int32_t i = 0; i < nbr * columns * 2; i++) {
        // Keeps bit 15 and bits 0 to 9 of a random value and sets bits 10 to 14 to a value from 20
        // to 27; there are two words per block row and column, each stored low byte first.
        const uint16_t word = (uint16_t)((generator() & 0x83FF) | ((20 + generator() % 8) << 10));
        m.metas.push_back((uint8_t)word);
        m.metas.push_back((uint8_t)(word >> 8));
    }
    // 16 bytes per unit of width per block row; seed + 1 draws them from a separate generator.
    m.blocks = random_bytes((size_t)16 * width_sum * nbr, seed + 1);
    return m;
}

// Every width alone and all together, at one, two and 65 input rows over 17
// block rows (tiles of 16 block rows and of 32 input rows are cut short),
// with the 3-, 5-, 6- and 7-bit regions repacked on the device first, against
// the host implementation on the stored layout.
TEST_F(MetalOpsTest, QuantisedProduct) {
    std::vector<op_case_t> cases;
    const int32_t nbr = 17;
    for (int width = 0; width <= 8; width++) {
        int32_t nbc[8] = {};
        // Width 0 uses every width at once with b % 3 + 1 columns, giving 2, 3, 1, 2, 3, 1, 2, 3
        // for widths 1 to 8 and 17 in all; each of widths 1 to 8 alone gets 5 columns.
        for (int b = 1; b <= 8; b++) nbc[b - 1] = width == 0 ? (b % 3) + 1 : (b == width ? 5 : 0);
        int32_t columns = 0;
        for (int b = 0; b < 8; b++) columns += nbc[b];
        const stored_matrix_t m = stored_matrix(nbr, nbc, 120 + width);
        std::array<int32_t, 8> widths;
        std::copy(nbc, nbc + 8, widths.begin());
        // For each input row, x holds 8 floats per block column and y holds 16 per block row,
        // after offsets of 2 and 4 floats.
        for (int32_t n : {1, 2, 65}) {
            op_case_t c = {"qmatmul width " + std::to_string(width) + " n " + std::to_string(n), OP_QMATMUL,
                           {random_floats(n * 16 * nbr + 4, 121), random_floats(n * 8 * columns + 2, 122), m.indices,
                            m.metas, m.blocks},
                           make<qmatmul_args_t>([=](auto &b) {
                               qmatmul_args_t a = {b[0], b[1], b[2], b[3], b[4], n, nbr, {}, kOut, kLhs};
                               std::copy(widths.begin(), widths.end(), a.nbc);
                               return a;
                           }),
                           {0},
                           // Partial sums meet in another order than the host's
                           // (atomic adds for one row; the host's many-row kernel
                           // has its own order), over block terms in the
                           // hundreds that largely cancel.
                           2e-3};
            // The repack acts on buffer 4, the blocks, with the same counts as the product.
            c.device_repack = make<repack_args_t>([=](auto &b) {
                repack_args_t r = {b[4], nbr, {}};
                std::copy(widths.begin(), widths.end(), r.nbc);
                return r;
            });
            cases.push_back(c);
        }
    }
    // No block columns at all: y is cleared.
    for (int32_t n : {1, 3}) {
        // With every count zero, the index, meta and block buffers hold only 4 bytes each, and the
        // comparison is exact.
        cases.push_back({"qmatmul no columns n " + std::to_string(n), OP_QMATMUL,
                         {random_floats(n * 16 * nbr + 4, 123), random_floats(4, 124), bytes_t(4), bytes_t(4), bytes_t(4)},
                         make<qmatmul_args_t>([=](auto &b) {
                             return qmatmul_args_t{b[0], b[1], b[2], b[3], b[4], n, nbr, {}, kOut, kLhs};
                         }),
                         {0},
                         0});
    }
    check(cases);
}

// One row goes through gather, zero and one matrix-vector dispatch per width;
// two rows through gather, zero, one tile dispatch per width and untile.
// Repacking a matrix of only 1-, 2-, 4- and 8-bit regions dispatches nothing
// and leaves its blocks as they are.
TEST_F(MetalOpsTest, QuantisedProductPathsAndPlainRepack) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    // Only widths 1, 2, 4 and 8 have columns, so four widths take part in each product.
    const int32_t nbr = 2, nbc[8] = {1, 2, 0, 1, 0, 0, 0, 3};
    const stored_matrix_t m = stored_matrix(nbr, nbc, 150);
    auto upload = [&](const bytes_t &contents) {
        buffer_t *b = alloc_buffer(context->backend_kind, context->backend, (int32_t)contents.size());
        memory_ops.buffer_write[BACKEND_METAL](context->backend, b, contents.data(), 0, (int32_t)contents.size());
        return b;
    };
    buffer_t *indices = upload(m.indices), *metas = upload(m.metas), *blocks = upload(m.blocks);
    buffer_t *x = upload(random_floats(2 * 8 * 7, 151)), *y = upload(random_floats(2 * 16 * nbr, 152));
    // Waiting here finishes the uploads, so their work is not counted with what follows.
    ASSERT_EQ(metal_finish(static_cast<metal_device_t *>(context->backend)), KR_STATUS_SUCCESS);

    repack_args_t repack = {blocks, nbr, {}};
    std::copy(nbc, nbc + 8, repack.nbc);
    // Cleared by assignment so that only the repack is counted.
    metal_test_counters = {};
    ASSERT_EQ(run_op(context, OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    EXPECT_EQ(metal_test_counters.dispatches + metal_test_counters.commits, 0);
    bytes_t after(m.blocks.size());
    memory_ops.buffer_read[BACKEND_METAL](context->backend, blocks, after.data(), 0, (int32_t)after.size());
    EXPECT_EQ(after, m.blocks);

    // Expected dispatches are 2 + 4 for one row and 3 + 4 for two, where 4 is the number of widths
    // with columns.
    for (const auto &[n, dispatches] : {std::pair<int32_t, int32_t>{1, 2 + 4}, {2, 3 + 4}}) {
        qmatmul_args_t product = {y, x, indices, metas, blocks, n, nbr, {}, 0, 0};
        std::copy(nbc, nbc + 8, product.nbc);
        metal_test_counters = {};
        ASSERT_EQ(run_op(context, OP_QMATMUL, &product), KR_STATUS_SUCCESS);
        // The device is waited for before reading the counter, so the encoded work has run.
        ASSERT_EQ(metal_finish(static_cast<metal_device_t *>(context->backend)), KR_STATUS_SUCCESS);
        EXPECT_EQ(metal_test_counters.dispatches, dispatches) << n;
    }
    for (buffer_t *b : {indices, metas, blocks, x, y}) free_buffer(context->backend_kind, context->backend, b);
    device_context_destroy(context);
}

// Once the device has repacked a matrix, only its kernels read the 3-, 5-,
// 6- and 7-bit blocks: through run_op a piece of the matrix to repack fails
// (101, status 7) instead of going to the host implementation, which would
// report success and leave stored blocks the product reads as repacked. A
// piece outside the matrix, blocks past the end of their buffer and a
// product whose ranges leave their buffers are refused by the host
// implementation (101, status 3), as is a product whose input or output
// offset is not a whole float. The blocks stay as the whole-matrix repack
// left them.
// Every op that binds a float or int32 buffer at a byte offset of its record
// declines each such offset that is not a whole word, field by field (the
// table shared with the other backends): Metal binds a buffer only at an
// offset aligned for the type its kernel reads. Blit copies and fills take
// whole words too; the axis swap moves bytes.
TEST_F(MetalOpsTest, OffsetsThatAreNotWholeWordsDecline) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    // OP_COPY and OP_ZERO are listed as the blit ops for the shared table. The callback returns
    // dispatches plus blits, cast to 64 bits before the addition.
    const offset_alignment_backend_t backend = {context, {OP_COPY, OP_ZERO}, [](device_context_t *c) {
        // Encoded work runs when the device is waited for.
        EXPECT_EQ(metal_finish(static_cast<metal_device_t *>(c->backend)), KR_STATUS_SUCCESS);
        return static_cast<int64_t>(metal_test_counters.dispatches) + metal_test_counters.blits;
    }};
    expect_offsets_not_whole_words_decline(backend);
    device_context_destroy(context);
}

TEST_F(MetalOpsTest, RepackedBlocksNeverGoToTheHost) {
    device_context_t *context = metal_context();
    ASSERT_NE(context, nullptr);
    metal_device_t *device = static_cast<metal_device_t *>(context->backend);
    // Only widths 3 and 7 have columns, and both are among those the device repacks, so the blocks
    // must change.
    const int32_t nbr = 2, nbc[8] = {0, 0, 1, 0, 0, 0, 1, 0};
    const stored_matrix_t m = stored_matrix(nbr, nbc, 160);
    buffer_t *blocks = alloc_buffer(BACKEND_METAL, device, (int32_t)m.blocks.size());
    memory_ops.buffer_write[BACKEND_METAL](device, blocks, m.blocks.data(), 0, (int32_t)m.blocks.size());
    repack_args_t whole = {blocks, nbr, {}};
    std::copy(nbc, nbc + 8, whole.nbc);
    ASSERT_EQ(run_op(context, OP_REPACK_WEIGHTS, &whole), KR_STATUS_SUCCESS);
    bytes_t repacked(m.blocks.size());
    memory_ops.buffer_read[BACKEND_METAL](device, blocks, repacked.data(), 0, (int32_t)repacked.size());
    // Confirms that the whole-matrix repack changed bytes, which the later refused calls must
    // leave as they are.
    ASSERT_NE(repacked, m.blocks);

    struct repack_case_t {
        const char *what;
        int32_t nbr, width, first_row, row_count;
        kr_status_t status;
    };
    // In a matrix of 2 block rows, row 0 of width 3 lies inside it, rows 1 and 2 of width 7 go
    // past the last block row, and nbr 3 needs more blocks than the buffer holds.
    const repack_case_t cases[] = {
        {"piece inside", nbr, 3, 0, 1, KR_STATUS_RUNTIME_ERROR},
        {"piece past the last block row", nbr, 7, 1, 2, KR_STATUS_INVALID_ARGUMENT},
        {"blocks past the end of the buffer", nbr + 1, 0, 0, 0, KR_STATUS_INVALID_ARGUMENT},
    };
    for (const repack_case_t &c : cases) {
        repack_args_t args = whole;
        args.nbr = c.nbr;
        args.width = c.width;
        args.first_row = c.first_row;
        args.row_count = c.row_count;
        // Each case starts a fresh error stack, so exactly one INVALID_ARGUMENT code must come
        // from that call, whichever status it returns.
        error_stack_begin();
        EXPECT_EQ(run_op(context, OP_REPACK_WEIGHTS, &args), c.status) << c.what;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_INVALID_ARGUMENT}) << c.what;
    }
    // A product whose output range leaves its buffer (y holds 16 * nbr
    // floats; from byte 4 one is missing) is the host's to refuse.
    buffer_t *indices = alloc_buffer(BACKEND_METAL, device, (int32_t)m.indices.size());
    buffer_t *metas = alloc_buffer(BACKEND_METAL, device, (int32_t)m.metas.size());
    // x takes as many bytes as the indices: 8·columns int32 values and 8·columns floats are both
    // 64 bytes here.
    buffer_t *x = alloc_buffer(BACKEND_METAL, device, (int32_t)m.indices.size());
    buffer_t *y = alloc_buffer(BACKEND_METAL, device, 4 * 16 * nbr);
    // So is one whose input or output offset is not a whole float, which
    // the kernels would bind misaligned (x and y are given room for it).
    buffer_t *x_room = alloc_buffer(BACKEND_METAL, device, (int32_t)m.indices.size() + 4);
    buffer_t *y_room = alloc_buffer(BACKEND_METAL, device, 4 * 16 * nbr + 4);
    // Filled with 0xA5 so that any write by a refused product shows up in the check after the
    // loop.
    const bytes_t y_bytes(4 * 16 * nbr + 4, 0xA5);
    memory_ops.buffer_write[BACKEND_METAL](device, y_room, y_bytes.data(), 0, (int32_t)y_bytes.size());
    const struct {
        const char *what;
        buffer_t *y, *x;
        int64_t y_offset, x_offset;
    } products[] = {
        {"output range past its buffer", y, x, 4, 0},
        {"output offset of 2 bytes", y_room, x_room, 2, 0},
        {"input offset of 2 bytes", y_room, x_room, 0, 2},
    };
    for (const auto &c : products) {
        qmatmul_args_t product = {c.y, c.x, indices, metas, blocks, 1, nbr, {}, c.y_offset, c.x_offset};
        std::copy(nbc, nbc + 8, product.nbc);
        error_stack_begin();
        // Counters are cleared so that each refusal must dispatch nothing on its own.
        metal_test_counters = {};
        EXPECT_EQ(run_op(context, OP_QMATMUL, &product), KR_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_INVALID_ARGUMENT}) << c.what;
        EXPECT_EQ(metal_test_counters.dispatches, 0) << c.what;
    }
    bytes_t y_after(y_bytes.size());
    memory_ops.buffer_read[BACKEND_METAL](device, y_room, y_after.data(), 0, (int32_t)y_after.size());
    EXPECT_EQ(y_after, y_bytes);
    free_buffer(BACKEND_METAL, device, x_room);
    free_buffer(BACKEND_METAL, device, y_room);
    bytes_t after(m.blocks.size());
    memory_ops.buffer_read[BACKEND_METAL](device, blocks, after.data(), 0, (int32_t)after.size());
    // The refused products and the failed pieces left the repacked blocks untouched.
    EXPECT_EQ(after, repacked);
    for (buffer_t *b : {blocks, indices, metas, x, y}) free_buffer(BACKEND_METAL, device, b);
    device_context_destroy(context);
}

}  // namespace

namespace {

TEST_F(MetalOpsTest, ImagesAndSelection) {
    std::vector<op_case_t> cases;
    // Upscaling 4 × 3 to 7 × 5, shrinking 3 × 4 to 1 × 1, and mixing 6 × 2 to 3 × 9, each with 3
    // channels.
    for (const auto &[oh, ow, ih, iw] : {std::array<int32_t, 4>{7, 5, 4, 3}, {1, 1, 3, 4}, {3, 9, 6, 2}}) {
        for (uint32_t op : {OP_RESIZE_BICUBIC, OP_RESIZE_BILINEAR}) {
            cases.push_back({"resize " + std::to_string(op), op, {random_bytes(oh * ow * 3 * 4, 130), random_floats(ih * iw * 3, 131)},
                             make<resize_args_t>([=](auto &b) { return resize_args_t{b[0], b[1], oh, ow, ih, iw, 3}; }),
                             {0},
                             1e-6});
        }
        // Rows of 6 values, resized from ih rows to oh rows.
        cases.push_back({"resize linear", OP_RESIZE_LINEAR, {random_bytes(oh * 6 * 4, 132), random_floats(ih * 6, 133)},
                         make<resize_linear_args_t>([=](auto &b) { return resize_linear_args_t{b[0], b[1], oh, ih, 6}; }),
                         {0},
                         1e-6});
    }
    for (const auto &[stride, pad] : {std::pair<int32_t, int32_t>{1, 0}, {2, 1}}) {
        // With weights of 4 × 3 × 3 × 2 floats over a 9 × 11 input, stride 1 and no padding give 7
        // × 10 outputs, the size of buffer 0, and stride 2 with padding 1 gives 5 × 6, which fits
        // inside it.
        cases.push_back({"conv2d", OP_CONV2D, {random_bytes(2 * 4 * 7 * 10 * 4, 134), random_floats(2 * 3 * 9 * 11, 135), random_floats(4 * 3 * 3 * 2, 136)},
                         make<conv2d_args_t>([=](auto &b) {
                             return conv2d_args_t{b[0], b[1], b[2], stride, pad, 2, 4, 3, 9, 11, 3, 2};
                         }),
                         {0},
                         1e-6});
    }
    // Ties and NaN in the scores: the order is total, so the selection is exact.
    bytes_t scores = random_floats(5 * 9, 137);
    // In every row, columns 2 and 6 get the same score of 0.25, and element 4 of row 0 becomes
    // NaN.
    const float tie = 0.25f, nan = NAN;
    for (int r = 0; r < 5; r++) {
        memcpy(&scores[(r * 9 + 2) * 4], &tie, 4);
        memcpy(&scores[(r * 9 + 6) * 4], &tie, 4);
    }
    memcpy(&scores[4 * 4], &nan, 4);
    for (uint32_t op : {OP_TOPK_SOFTMAX, OP_TOPK}) {
        // Five rows of 9 scores select 4 each, and both outputs of 5 × 4 four-byte values are
        // compared.
        cases.push_back({"topk " + std::to_string(op), op, {random_bytes(5 * 4 * 4, 138), random_bytes(5 * 4 * 4, 139), scores},
                         make<topk_args_t>([](auto &b) { return topk_args_t{b[0], b[1], b[2], 5, 4, 9}; }),
                         {0, 1},
                         1e-6});
    }
    check(cases);
}

}  // namespace

namespace {

// Fused attention over more than one block of 32 queries, with grouped
// heads, no keys at all, and a head dimension whose 32 rows do not fit the
// device's threadgroup memory (declined to the host implementation).
TEST_F(MetalOpsTest, FusedAttention) {
    std::vector<op_case_t> cases;
    struct shape_t {
        int32_t B, N, K, H, G, D;
        kr_status_t status;
    };
    // 35 queries exceed one block of 32 by 3, and 4 heads share 2 key-value heads. The second
    // shape has no keys, and D 300 is declined and then checked through the fallback.
    for (const shape_t &s : {shape_t{2, 35, 20, 4, 2, 16, KR_STATUS_SUCCESS}, shape_t{1, 3, 0, 2, 1, 8, KR_STATUS_SUCCESS},
                             shape_t{1, 2, 3, 1, 1, 300, KR_STATUS_INVALID_ARGUMENT}}) {
        // Keys and values get one float more than B·K·G·D, and all offsets stay 0 because the
        // struct starts value-initialised.
        op_case_t c = {"fused D" + std::to_string(s.D) + " K" + std::to_string(s.K), OP_ATTENTION_FUSED,
                       {random_bytes(s.B * s.N * s.H * s.D * 4, 140), random_floats(s.B * s.N * s.H * s.D, 141),
                        random_floats(s.B * s.K * s.G * s.D + 1, 142), random_floats(s.B * s.K * s.G * s.D + 1, 143)},
                       make<attention_args_t>([s](auto &b) {
                           attention_args_t a = {};
                           a.output = b[0];
                           a.query = b[1];
                           a.keys = b[2];
                           a.values = b[3];
                           a.batch_size = s.B;
                           a.n = s.N;
                           a.num_keys = s.K;
                           a.num_heads = s.H;
                           a.num_kv_heads = s.G;
                           a.head_dimension = s.D;
                           return a;
                       }),
                       {0},
                       1e-5};
        c.expect_status = s.status;
        cases.push_back(c);
    }
    check(cases);
}

}  // namespace
