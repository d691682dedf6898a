// The op dispatch tables, filled from core/op_list.inc.
#include "backends/cuda/cuda_backend.h"
#include "core/op_impls.h"

namespace {

// Row order must equal the op id; checked at compile time.
constexpr uint32_t listed_ids[] = {
#define KR_OP(id, NAME, stem, host, cpu) id,
#include "core/op_list.inc"
#undef KR_OP
};
constexpr bool ids_are_row_numbers() {
    for (uint32_t i = 0; i < sizeof(listed_ids) / sizeof(listed_ids[0]); i++) {
        if (listed_ids[i] != i) return false;
    }
    return sizeof(listed_ids) / sizeof(listed_ids[0]) == OP_COUNT;
}
static_assert(ids_are_row_numbers(), "core/op_list.inc must list ops 0..52 in id order");

#define HOST_IMPL_HOST(stem) generic_##stem
#define HOST_IMPL_NONE(stem) nullptr
#define CPU_IMPL_CPU(stem) cpu_##stem
#define CPU_IMPL_NONE(stem) nullptr
#define CPU_IMPL_HOSTONLY(stem) nullptr
#define HAS_ROW_CPU true
#define HAS_ROW_NONE true
#define HAS_ROW_HOSTONLY false

// Slot BACKEND_CUDA: the launchers the build defines (weak references, null
// for an op without one; backends/cuda/cuda_backend.h).
#ifdef KR_HAVE_CUDA
#define CUDA_IMPL(stem) cuda_##stem
#else
#define CUDA_IMPL(stem) nullptr
#endif

// One slot array per op; slot BACKEND_CPU holds the CPU implementation.
// CUDA, Direct3D 12 and Metal fill their slots in builds that have them.
backend_op_slots op_slots[OP_COUNT] = {
#define KR_OP(id, NAME, stem, host, cpu) {CPU_IMPL_##cpu(stem), CUDA_IMPL(stem), nullptr, nullptr, nullptr},
#include "core/op_list.inc"
#undef KR_OP
};
constexpr bool op_has_row[OP_COUNT] = {
#define KR_OP(id, NAME, stem, host, cpu) HAS_ROW_##cpu,
#include "core/op_list.inc"
#undef KR_OP
};

// No backend of this build keeps per-op state; the slots exist so that a
// backend with compiled pipelines (or a test backend) can register hooks.
op_state_create_slots state_create_slots[OP_COUNT] = {};
op_state_destroy_slots state_destroy_slots[OP_COUNT] = {};

}  // namespace

const generic_op_fn generic_op_table[OP_COUNT] = {
#define KR_OP(id, NAME, stem, host, cpu) HOST_IMPL_##host(stem),
#include "core/op_list.inc"
#undef KR_OP
};

backend_op_slots *const backend_op_table[OP_COUNT] = {
#define KR_OP(id, NAME, stem, host, cpu) HAS_ROW_##cpu ? &op_slots[id] : nullptr,
#include "core/op_list.inc"
#undef KR_OP
};

op_state_create_slots *const op_state_create_table[OP_COUNT] = {
#define KR_OP(id, NAME, stem, host, cpu) &state_create_slots[id],
#include "core/op_list.inc"
#undef KR_OP
};

op_state_destroy_slots *const op_state_destroy_table[OP_COUNT] = {
#define KR_OP(id, NAME, stem, host, cpu) &state_destroy_slots[id],
#include "core/op_list.inc"
#undef KR_OP
};

void backend_install_op_slots(backend_kind_t kind, const backend_op_fn ops[OP_COUNT],
                              const op_state_create_fn creates[OP_COUNT],
                              const op_state_destroy_fn destroys[OP_COUNT]) {
    for (uint32_t op = 0; op < OP_COUNT; op++) {
        if (ops != nullptr && op_has_row[op]) op_slots[op][kind] = ops[op];
        if (creates != nullptr) state_create_slots[op][kind] = creates[op];
        if (destroys != nullptr) state_destroy_slots[op][kind] = destroys[op];
    }
}
