// The GPU op-check table: see op_check.h.
#include "gpu/op_check.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "core/error_stack.h"

namespace {

// Constructed on first use, so registration from other files' namespace-scope initialisers works
// whatever order the translation units are initialised in.
std::vector<op_case_t (*)()> &case_makers() {
    static std::vector<op_case_t (*)()> makers;
    return makers;
}

// Filled the same way, by op_check_register_backend from namespace-scope initialisers; the entry
// is copied in.
std::vector<gpu_backend_entry_t> &backends() {
    static std::vector<gpu_backend_entry_t> entries;
    return entries;
}

// Bytes per element for sizing buffers and indexing reads; a value outside the enum falls through
// to 1.
size_t element_size(op_element_t element) {
    switch (element) {
        case ELEMENT_F32:
        case ELEMENT_I32:
            return 4;
        case ELEMENT_U16:
            return 2;
        case ELEMENT_U8:
            return 1;
    }
    return 1;
}

}  // namespace

void op_check_register_case(op_case_t (*make)()) { case_makers().push_back(make); }
void op_check_register_backend(const gpu_backend_entry_t &backend) { backends().push_back(backend); }

// run_once gives both builders the same seed, so the same build draws the same values on each
// side.
op_builder_t::op_builder_t(device_context_t *context, uint64_t seed) : context_(context), random_(seed) {}

// Frees through the context's memory ops, so the builder must be destroyed before its context;
// run_once's inner block ensures this.
op_builder_t::~op_builder_t() {
    for (const made_t &made : made_) memory_ops.buffer_free[context_->backend_kind](context_->backend, made.buffer);
}

namespace {
// The guard past a buffer's end: varying bytes, unlike the outputs' fill.
std::vector<uint8_t> guard_pattern() {
    // Byte k is 0xA7 + 31 * k truncated to 8 bits, so neighbouring guard bytes differ and a stray
    // fill of one value shows.
    std::vector<uint8_t> pattern(op_builder_t::GUARD_BYTES);
    for (size_t k = 0; k < pattern.size(); k++) pattern[k] = static_cast<uint8_t>(0xA7 + 31 * k);
    return pattern;
}
}  // namespace

// An empty buffer stays empty: the cases with one check how a backend takes
// a buffer of no bytes.
buffer_t *op_builder_t::make(op_element_t element, int64_t count, const void *contents) {
    // A buffer of zero elements gets no guard and no writes: it is allocated with zero bytes.
    const int64_t bytes = count * static_cast<int64_t>(element_size(element));
    const int64_t guard = bytes > 0 ? GUARD_BYTES : 0;
    const uint32_t kind = context_->backend_kind;
    buffer_t *buffer = memory_ops.buffer_alloc[kind](context_->backend, static_cast<int32_t>(bytes + guard), 0);
    EXPECT_NE(buffer, nullptr) << "buffer of " << bytes << " bytes";
    if (buffer == nullptr) return nullptr;
    if (bytes > 0) {
        // The contents go at offset 0 and the guard pattern directly after them, at offset
        // `bytes`.
        EXPECT_EQ(memory_ops.buffer_write[kind](context_->backend, buffer, contents, 0, static_cast<int32_t>(bytes)),
                  KR_STATUS_SUCCESS);
        EXPECT_EQ(memory_ops.buffer_write[kind](context_->backend, buffer, guard_pattern().data(),
                                                static_cast<int32_t>(bytes), GUARD_BYTES),
                  KR_STATUS_SUCCESS);
    }
    // Buffers are recorded in creation order; run_once pairs the backend's and the host's buffers
    // by index, so both build calls must make the same sequence.
    made_.push_back({buffer, element, count});
    return buffer;
}

// Each value advances random_, so the order and count of draws in a build decide every later value
// on both sides.
buffer_t *op_builder_t::floats(int64_t count, float low, float high) {
    std::vector<float> values(static_cast<size_t>(count));
    std::uniform_real_distribution<float> distribution(low, high);
    for (float &value : values) value = distribution(random_);
    return make(ELEMENT_F32, count, values.data());
}

buffer_t *op_builder_t::int32s(int64_t count, int32_t low, int32_t high) {
    std::vector<int32_t> values(static_cast<size_t>(count));
    std::uniform_int_distribution<int32_t> distribution(low, high);
    for (int32_t &value : values) value = distribution(random_);
    return make(ELEMENT_I32, count, values.data());
}

// Each byte keeps only the low 8 bits of one engine draw.
buffer_t *op_builder_t::bytes(int64_t count) {
    std::vector<uint8_t> values(static_cast<size_t>(count));
    for (uint8_t &value : values) value = static_cast<uint8_t>(random_());
    return make(ELEMENT_U8, count, values.data());
}

buffer_t *op_builder_t::u16s(int64_t count) {
    std::vector<uint16_t> values(static_cast<size_t>(count));
    for (uint16_t &value : values) value = static_cast<uint16_t>(random_());
    return make(ELEMENT_U16, count, values.data());
}

buffer_t *op_builder_t::floats_from(const std::vector<float> &values) {
    return make(ELEMENT_F32, static_cast<int64_t>(values.size()), values.data());
}
buffer_t *op_builder_t::int32s_from(const std::vector<int32_t> &values) {
    return make(ELEMENT_I32, static_cast<int64_t>(values.size()), values.data());
}
buffer_t *op_builder_t::bytes_from(const std::vector<uint8_t> &values) {
    return make(ELEMENT_U8, static_cast<int64_t>(values.size()), values.data());
}

namespace {
// A fixed pattern: NaN floats, 0xAB bytes.
std::vector<uint8_t> garbage(op_element_t element, int64_t count) {
    // Every byte of a float buffer becomes 0xFF, whose float32 reading is a NaN, so an output
    // element left unwritten compares unequal to any finite result.
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * element_size(element), 0xAB);
    if (element == ELEMENT_F32 && !bytes.empty()) memset(bytes.data(), 0xFF, bytes.size());
    return bytes;
}
}  // namespace

// Output buffers start as garbage so an element the op should write but skips shows up in the
// comparison.
buffer_t *op_builder_t::output_floats(int64_t count) {
    return make(ELEMENT_F32, count, garbage(ELEMENT_F32, count).data());
}
buffer_t *op_builder_t::output_int32s(int64_t count) {
    return make(ELEMENT_I32, count, garbage(ELEMENT_I32, count).data());
}
buffer_t *op_builder_t::output_bytes(int64_t count) {
    return make(ELEMENT_U8, count, garbage(ELEMENT_U8, count).data());
}
buffer_t *op_builder_t::output_u16s(int64_t count) {
    return make(ELEMENT_U16, count, garbage(ELEMENT_U16, count).data());
}

// Draws advance the same engine as the buffer makers, so a case must call these in the same order
// for both builders.
float op_builder_t::uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random_); }
int32_t op_builder_t::integer(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
}

// Reads the data only, not the guard; an empty buffer skips the backend read and yields an empty
// vector.
std::vector<uint8_t> op_builder_t::read(const made_t &made) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(made.count) * element_size(made.element));
    if (!bytes.empty()) {
        EXPECT_EQ(memory_ops.buffer_read[context_->backend_kind](context_->backend, made.buffer, bytes.data(), 0,
                                                                 static_cast<int32_t>(bytes.size())),
                  KR_STATUS_SUCCESS);
    }
    return bytes;
}

// Reads the GUARD_BYTES after the data and returns the index of the first byte that no longer
// matches the pattern, or -1; an empty buffer has no guard and always gives -1.
int32_t op_builder_t::changed_guard_byte(const made_t &made) const {
    const int64_t bytes = made.count * static_cast<int64_t>(element_size(made.element));
    if (bytes == 0) return -1;
    std::vector<uint8_t> guard(GUARD_BYTES);
    EXPECT_EQ(memory_ops.buffer_read[context_->backend_kind](context_->backend, made.buffer, guard.data(),
                                                             static_cast<int32_t>(bytes), GUARD_BYTES),
              KR_STATUS_SUCCESS);
    const std::vector<uint8_t> pattern = guard_pattern();
    for (int32_t k = 0; k < GUARD_BYTES; k++) {
        if (guard[k] != pattern[k]) return k;
    }
    return -1;
}

namespace {

// Indices into backends(), cases() and the case's shapes, plus the sanitised test name.
struct op_check_param_t {
    size_t backend;
    size_t case_index;
    size_t shape;
    std::string name;
};

// gtest prints the parameter by its name.
void PrintTo(const op_check_param_t &param, std::ostream *out) { *out << param.name; }

// Rebuilt from scratch whenever the number of registered makers has changed, so every maker is
// called again and earlier results are dropped.
std::vector<op_case_t> &cases() {
    static std::vector<op_case_t> made;
    if (made.size() != case_makers().size()) {
        made.clear();
        for (auto make : case_makers()) made.push_back(make());
    }
    return made;
}

// One parameter per backend, case and shape; e.g. backend metal_w8_t200 with a case and a shape
// label gives "metal_w8_t200_<case>_<label>", with every character that is not a letter or digit
// turned into an underscore.
std::vector<op_check_param_t> all_params() {
    std::vector<op_check_param_t> params;
    for (size_t b = 0; b < backends().size(); b++) {
        for (size_t c = 0; c < cases().size(); c++) {
            for (size_t s = 0; s < cases()[c].shapes.size(); s++) {
                std::string name =
                    std::string(backends()[b].name) + "_" + cases()[c].name + "_" + cases()[c].shapes[s].label;
                for (char &ch : name) {
                    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                }
                params.push_back({b, c, s, name});
            }
        }
    }
    return params;
}

// Element k of two integer buffers, within `tolerance` units.
template <class T>
bool codes_close(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int64_t k, int32_t tolerance,
                 double *got_value, double *want_value) {
    // memcpy reads elements at any byte position; widening both to int64 before subtracting keeps
    // unsigned codes from wrapping, so uint8 3 against 250 is 247 apart.
    T g, h;
    memcpy(&g, &got[k * sizeof(T)], sizeof(T));
    memcpy(&h, &want[k * sizeof(T)], sizeof(T));
    *got_value = static_cast<double>(g);
    *want_value = static_cast<double>(h);
    return llabs(static_cast<int64_t>(g) - static_cast<int64_t>(h)) <= tolerance;
}

// Distance of two finite floats in units in the last place.
int64_t ulp_distance(float a, float b) {
    // Negative floats map to minus their magnitude bits, so both zeros map to 0 and adjacent
    // floats map to adjacent integers; the smallest positive and smallest negative subnormals are
    // 2 apart.
    auto ordered = [](float value) {
        int32_t bits;
        memcpy(&bits, &value, 4);
        return bits < 0 ? -static_cast<int64_t>(bits & 0x7FFFFFFF) : static_cast<int64_t>(bits);
    };
    return llabs(ordered(a) - ordered(b));
}

bool floats_close(float g, float h, const op_tolerance_t &tolerance) {
    // A tolerance of all zeros demands identical bits, so +0 and -0, or two NaNs with different
    // payloads, count as different.
    if (tolerance.absolute == 0.0f && tolerance.relative == 0.0f && tolerance.ulps == 0) return memcmp(&g, &h, 4) == 0;
    // Non-finite values match only with identical bits, when both are NaN, or when they compare
    // equal, as two infinities of one sign do.
    if (isnan(h) || isnan(g) || isinf(h) || isinf(g)) return memcmp(&g, &h, 4) == 0 || (isnan(g) && isnan(h)) || g == h;
    if (ulp_distance(g, h) <= tolerance.ulps) return true;
    const double gv = g, hv = h;
    // Computed in double: with h = 100, absolute 1e-6 and relative 2e-6 the allowed gap is 1e-6 +
    // 2e-4.
    return fabs(gv - hv) <= tolerance.absolute + tolerance.relative * fabs(hv);
}

// The case's tolerance for the shape, widened by the backend's hooks.
op_tolerance_t tolerance_for(const gpu_backend_entry_t &backend, const op_case_t &c, const op_shape_t &shape) {
    // Starts from op_tolerance_t's defaults, replaced wholesale by the backend's extra tolerance
    // when it has one; the case's values are then added and the backend's tolerance hook may
    // change absolute and relative last.
    op_tolerance_t tolerance;
    if (backend.extra_tolerance != nullptr) tolerance = backend.extra_tolerance(c, shape);
    tolerance.absolute += c.absolute;
    tolerance.relative += c.relative;
    tolerance.code_tolerance += c.code_tolerance;
    if (backend.tolerance != nullptr) backend.tolerance(c.op, &tolerance.absolute, &tolerance.relative);
    return tolerance;
}

// Runs the case once: the backend's implementation on one set of buffers, the host implementation on an identical set.
// The second run is in the reverse schedule, or at the backend's lowered grid clamp.
void run_once(const gpu_backend_entry_t &backend, const op_case_t &c, const op_shape_t &shape, bool second) {
    // The first run is the forward schedule at the shape's grid clamp; the second uses the
    // backend's lowered clamp when it supplies one, and the reverse schedule otherwise.
    const bool lowered = second && backend.second_run_grid_clamp != nullptr;
    const bool reverse = second && !lowered;
    const int32_t grid_clamp = lowered ? backend.second_run_grid_clamp(c, shape) : shape.grid_clamp;
    SCOPED_TRACE(lowered ? "grid clamp " + std::to_string(grid_clamp)
                         : std::string(reverse ? "reverse" : "forward") + " schedule");
    const op_tolerance_t tolerance = tolerance_for(backend, c, shape);
    device_context_t *context = backend.create(reverse, grid_clamp);
    ASSERT_NE(context, nullptr);
    // Depends only on the op, so every shape of a case draws from the same seed; it is printed
    // with each failure.
    const uint64_t seed = 0x5eed0000u + c.op;
    std::vector<unsigned char> device_args(c.args_size, 0), host_args(c.args_size, 0);
    {
        op_builder_t device_side(context, seed);
        // The host side also builds in the backend's memory, through the same context, so both
        // record sets point at buffers of one kind.
        op_builder_t host_side(context, seed);
        c.build(device_side, shape, device_args.data());
        c.build(host_side, shape, host_args.data());
        // The backend's slot is called directly, so a launcher that declines
        // where it should not (and leaves the work to the host) is caught.
        backend_op_fn implementation = (*backend_op_table[c.op])[backend.kind];
        if (backend.before_call != nullptr) backend.before_call(context);
        const kr_status_t status = implementation(context->backend, context->op_state[c.op], device_args.data());
        if (backend.after_call != nullptr) backend.after_call(context);
        const bool declines = backend.declines != nullptr
                                  ? backend.declines(c, shape, device_side, device_args.data())
                                  : shape.declines;
        // With declines_by_choice and no declines hook, either a run or a decline passes, and a
        // decline is still compared after the host fallback below.
        if (backend.declines == nullptr && backend.declines_by_choice) {
            EXPECT_TRUE(status == KR_STATUS_SUCCESS || status == KR_STATUS_INVALID_ARGUMENT) << "backend run";
        } else if (declines) {
            EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << "the backend was expected to decline";
        } else {
            EXPECT_EQ(status, KR_STATUS_SUCCESS) << "backend run";
        }
        // After a decline run_op runs the host implementation, as the model
        // would see it.
        if (status == KR_STATUS_INVALID_ARGUMENT) {
            EXPECT_EQ(run_op(context, c.op, device_args.data()), KR_STATUS_SUCCESS) << "run_op after the decline";
        }
        EXPECT_EQ(generic_op_table[c.op](context, host_args.data()), KR_STATUS_SUCCESS) << "host run";
        const auto &got = device_side.buffers();
        const auto &want = host_side.buffers();
        // Both sides ran the same build, so they made the same number of buffers in the same
        // order.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            const std::vector<uint8_t> a = device_side.read(got[i]);
            const std::vector<uint8_t> e = host_side.read(want[i]);
            ASSERT_EQ(a.size(), e.size());
            int reported = 0;
            // At most 8 mismatches are reported per buffer, so one broken launch does not flood
            // the log.
            for (int64_t k = 0; k < got[i].count && reported < 8; k++) {
                bool equal = true;
                double gv = 0, hv = 0;
                switch (got[i].element) {
                    case ELEMENT_F32: {
                        float g, h;
                        memcpy(&g, &a[k * 4], 4);
                        memcpy(&h, &e[k * 4], 4);
                        gv = g;
                        hv = h;
                        equal = floats_close(g, h, tolerance);
                        break;
                    }
                    case ELEMENT_I32:
                        equal = codes_close<int32_t>(a, e, k, tolerance.code_tolerance, &gv, &hv);
                        break;
                    case ELEMENT_U16:
                        equal = codes_close<uint16_t>(a, e, k, tolerance.code_tolerance, &gv, &hv);
                        break;
                    case ELEMENT_U8:
                        equal = codes_close<uint8_t>(a, e, k, tolerance.code_tolerance, &gv, &hv);
                        break;
                }
                if (!equal) {
                    ADD_FAILURE() << "buffer " << i << " element " << k << ": backend " << gv << ", host " << hv
                                  << " (seed " << seed << ")";
                    reported++;
                }
            }
            // Checked on both sides, so an overrun by the host implementation is told apart from
            // one by the backend.
            const int32_t backend_guard = device_side.changed_guard_byte(got[i]);
            const int32_t host_guard = host_side.changed_guard_byte(want[i]);
            EXPECT_EQ(backend_guard, -1) << "buffer " << i << ": the backend wrote past its end (guard byte "
                                         << backend_guard << ")";
            EXPECT_EQ(host_guard, -1) << "buffer " << i << ": the host implementation wrote past its end (guard byte "
                                      << host_guard << ")";
        }
    }
    backend.destroy(context);
}

bool slot_filled(uint32_t op, backend_kind_t kind) {
    return backend_op_table[op] != nullptr && (*backend_op_table[op])[kind] != nullptr;
}

bool states_unimplemented(const gpu_backend_entry_t &backend, uint32_t op) {
    return std::find(backend.unimplemented.begin(), backend.unimplemented.end(), op) != backend.unimplemented.end();
}

// Every op with a backend table entry, with a case in the table or not:
// its slot is empty exactly when the backend lists it.
TEST(OpCheckBackends, EachListsTheOpsItDoesNotImplement) {
    for (const gpu_backend_entry_t &backend : backends()) {
        for (uint32_t op = 0; op < OP_COUNT; op++) {
            if (backend_op_table[op] == nullptr) {
                EXPECT_FALSE(states_unimplemented(backend, op)) << backend.name << " lists op " << op
                                                                << ", which no backend implements";
                continue;
            }
            EXPECT_EQ(slot_filled(op, backend.kind), !states_unimplemented(backend, op))
                << backend.name << ", op " << op
                << (slot_filled(op, backend.kind) ? ": implemented but listed as not implemented"
                                                  : ": no implementation, and not listed as such");
        }
    }
}

class OpCheck : public testing::TestWithParam<op_check_param_t> {};

TEST_P(OpCheck, MatchesHostImplementation) {
    const op_check_param_t &param = GetParam();
    const gpu_backend_entry_t &backend = backends()[param.backend];
    const op_case_t &c = cases()[param.case_index];
    const op_shape_t &shape = c.shapes[param.shape];
    const bool filled = slot_filled(c.op, backend.kind);
    // A listed op must have an empty slot; it is then skipped, as run_op would fall back to the
    // host implementation for it.
    if (states_unimplemented(backend, c.op)) {
        ASSERT_FALSE(filled) << backend.name << " lists " << c.name << " among the ops it does not implement";
        GTEST_SKIP() << backend.name << " does not implement " << c.name << " (run_op runs the host one)";
    }
    ASSERT_TRUE(filled) << backend.name << " has no implementation of " << c.name
                        << " and does not list it among the ops it does not implement";
    run_once(backend, c, shape, false);
    run_once(backend, c, shape, true);
}

INSTANTIATE_TEST_SUITE_P(Gpu, OpCheck, testing::ValuesIn(all_params()),
                         [](const testing::TestParamInfo<op_check_param_t> &info) { return info.param.name; });
// With no registered backend the parameter list is empty, and gtest would otherwise report the
// suite as uninstantiated.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpCheck);

}  // namespace
