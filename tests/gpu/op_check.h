// The GPU op-check table: every op a GPU backend implements, run through
// run_op on a context of that backend and compared with the op's host
// implementation (generic_<op>) run on the same inputs, for a table of
// shapes per op, under the forward and the reverse thread schedule (or, for
// a device of one schedule, at its own and at a lowered grid clamp).
//
// Backends register themselves (cuda_backend_entry.cpp; other GPU backends
// add their own entry file), each with the list of ops it does not
// implement: every other op with a backend table entry must have its slot
// filled, so a launcher that goes missing fails the table instead of
// leaving its op to the host implementation unnoticed. Op families register
// their cases from their own files, op_check_<family>.cpp:
//
//   KR_OP_CHECK(add) {
//       op_case_t c = op_case<elementwise_args_t>("add", OP_ADD,
//           [](op_builder_t &b, const op_shape_t &s, elementwise_args_t *a) {
//               const int64_t n = s.dims[0];
//               a->output = b.output_floats(n);
//               a->lhs = b.floats(n);
//               a->rhs = b.floats(n);
//               a->n = static_cast<int32_t>(n);
//           });
//       c.shapes = {{"small", {5}}, {"odd", {1001}}, {"past a block", {257}},
//                   {"past the clamp", {3000}, 2}};
//       return c;  // exact: tolerance 0
//   }
//
// Every buffer the builder makes is compared after the op (inputs too, so an
// op that writes where it must not is caught), and every buffer but an empty
// one has guard bytes past its end, which must keep their pattern (so a
// write one element past a range that ends the buffer shows, on the backend
// and the host alike). Float buffers are compared
// within |gpu - host| <= absolute + relative * |host| or within `ulps` units
// in the last place (bit for bit when all three are 0); integer and byte
// buffers within `code_tolerance` units.
//
// The cases' tolerances and expected declines fit a backend whose kernels
// evaluate the host's expressions on the host's maths library (the CUDA
// backend on the CPU execution layer). A backend whose shaders round
// differently or that declines other records by design states that in its
// registration (gpu_backend_entry_t): tolerance added per op or per case and
// shape, and the records it declines (a predicate over the built record that
// replaces the shapes' `declines`, or declines of its own choosing).
#pragma once

#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/device_context.h"

enum op_element_t : uint8_t { ELEMENT_F32, ELEMENT_I32, ELEMENT_U8, ELEMENT_U16 };

struct op_shape_t {
    const char *label;
    std::vector<int64_t> dims;  // meaning fixed by the case
    int32_t grid_clamp = 0;     // launchers clamp y and z extents to this (0: the device's 65535)
    // The backend declines (status 3) and the host implementation runs;
    // a backend with its own decline predicate decides for itself.
    bool declines = false;
};

class op_builder_t {
   public:
    op_builder_t(device_context_t *context, uint64_t seed);
    ~op_builder_t();

    // Inputs filled from the seeded generator.
    buffer_t *floats(int64_t count, float low = -1.0f, float high = 1.0f);
    buffer_t *int32s(int64_t count, int32_t low, int32_t high);
    buffer_t *bytes(int64_t count);
    buffer_t *u16s(int64_t count);
    // Inputs with given contents.
    buffer_t *floats_from(const std::vector<float> &values);
    buffer_t *int32s_from(const std::vector<int32_t> &values);
    buffer_t *bytes_from(const std::vector<uint8_t> &values);
    // Outputs: filled with a fixed garbage pattern (the same in both runs),
    // so bytes the op leaves alone compare equal.
    buffer_t *output_floats(int64_t count);
    buffer_t *output_int32s(int64_t count);
    buffer_t *output_bytes(int64_t count);
    buffer_t *output_u16s(int64_t count);
    // Scalars from the generator.
    float uniform(float low, float high);
    int32_t integer(int32_t low, int32_t high);

    // Bytes of pattern allocated past the end of every buffer that is not
    // empty.
    static constexpr int32_t GUARD_BYTES = 64;

    device_context_t *context() const { return context_; }

    struct made_t {
        buffer_t *buffer;
        op_element_t element;
        int64_t count;
    };
    const std::vector<made_t> &buffers() const { return made_; }
    // Reads a buffer back (for the comparison).
    std::vector<uint8_t> read(const made_t &made) const;
    // The first guard byte past the buffer's end that lost its pattern, or
    // -1 when all kept it.
    int32_t changed_guard_byte(const made_t &made) const;

   private:
    buffer_t *make(op_element_t element, int64_t count, const void *contents);
    device_context_t *context_;
    std::mt19937_64 random_;
    std::vector<made_t> made_;
};

struct op_case_t {
    std::string name;
    uint32_t op = 0;
    std::vector<op_shape_t> shapes;
    float absolute = 0.0f;  // float tolerance; both 0: bit for bit
    float relative = 0.0f;
    int32_t code_tolerance = 0;  // integer and byte buffers
    size_t args_size = 0;
    // Fills the op's argument record (args_size bytes, zeroed) for a shape.
    std::function<void(op_builder_t &, const op_shape_t &, void *)> build;
};

template <class Args>
op_case_t op_case(const char *name, uint32_t op, void (*build)(op_builder_t &, const op_shape_t &, Args *)) {
    op_case_t c;
    c.name = name;
    c.op = op;
    c.args_size = sizeof(Args);
    c.build = [build](op_builder_t &b, const op_shape_t &s, void *args) { build(b, s, static_cast<Args *>(args)); };
    return c;
}

// Tolerance of a comparison (see the top of the file).
struct op_tolerance_t {
    float absolute = 0.0f;
    float relative = 0.0f;
    int32_t ulps = 0;
    int32_t code_tolerance = 0;
};

// A GPU backend of the table.
struct gpu_backend_entry_t {
    const char *name;
    backend_kind_t kind;
    // Creates a context of the backend's (emulated) device, with the given
    // schedule and grid clamp (0: the device's own).
    device_context_t *(*create)(bool reverse, int32_t grid_clamp);
    // Destroys it and checks that nothing of the device stays allocated.
    void (*destroy)(device_context_t *context);
    // The ops whose slot the backend leaves empty (run_op runs their host
    // implementation). A case of an op whose slot is empty and not listed
    // fails, as does a listed op whose slot is filled.
    std::vector<uint32_t> unimplemented;
    // Optional: run right before and right after the backend's
    // implementation of each case, with the context it runs on.
    void (*before_call)(device_context_t *context) = nullptr;
    void (*after_call)(device_context_t *context) = nullptr;
    // Optional: the backend declines calls of its own choosing (status 3),
    // whatever the shape says; the results after run_op's host fallback are
    // compared all the same.
    bool declines_by_choice = false;
    // Optional: widens a case's float tolerance for this backend, for ops
    // whose maths it cannot reproduce bit for bit.
    void (*tolerance)(uint32_t op, float *absolute, float *relative) = nullptr;
    // Optional, finer: tolerance added to the case's for one shape, units in
    // the last place included (null: none). Applied before `tolerance`.
    op_tolerance_t (*extra_tolerance)(const op_case_t &c, const op_shape_t &shape) = nullptr;
    // Optional: the device runs every dispatch in one order, so a second run
    // in the reverse schedule would repeat the first. The second run of each
    // case makes its context with the grid clamp this returns instead (and
    // the forward schedule); the first run gets the shape's clamp.
    int32_t (*second_run_grid_clamp)(const op_case_t &c, const op_shape_t &shape) = nullptr;
    // Optional, exact: whether the backend declines the record `args` the
    // builder `built` made for the shape. The check then expects status 3
    // and the host implementation's result through run_op, and success
    // otherwise (null: the shape's `declines`, unless `declines_by_choice`).
    bool (*declines)(const op_case_t &c, const op_shape_t &shape, const op_builder_t &built,
                     const void *args) = nullptr;
};

void op_check_register_case(op_case_t (*make)());
void op_check_register_backend(const gpu_backend_entry_t &backend);

#define KR_OP_CHECK(id)                                                                  \
    static op_case_t op_check_case_##id();                                               \
    static const bool op_check_registered_##id = (op_check_register_case(op_check_case_##id), true); \
    static op_case_t op_check_case_##id()
