// The device context every tensor operation runs on, and op dispatch.
//
// `run_op` sends an op id and its argument record to the implementation of
// the context's backend, and falls back to the op's host implementation (the
// generic op, which works on buffers mapped into host memory) when the
// backend has no implementation or declines the call with status 3.
#pragma once

#include <stdint.h>

#include "core/backend.h"

// The compute op ids, generated from core/op_list.inc.
enum op_id_t : uint32_t {
#define KR_OP(id, NAME, stem, host, cpu) OP_##NAME = id,
#include "core/op_list.inc"
#undef KR_OP
};
#define OP_COUNT 53

// Bits of device_context_t::flags.
// Ops skip the backend's implementation and run their host implementation
// (a reference context for tests, or a fallback when a backend misbehaves).
// Set it before any weight is read: a quantised matrix keeps the block
// layout of the implementation that repacked it at load.
#define DEVICE_FLAG_GENERIC_ONLY 1

#define SCRATCH_SLOTS 64
#define SCRATCH_MAX_AGE 128

struct scratch_entry_t {
    buffer_t *buffer;  // null = empty slot
    int32_t age;       // releases since the buffer was stored
};

struct device_context_t {
    uint32_t backend_kind;            // a backend_kind_t; selects the slot in every backend_slots array
    void *backend;                    // backend handle (cpu_device_t* for the CPU backend)
    uint8_t flags;                    // DEVICE_FLAG_* bits; 0 at creation
    int32_t reference_count;          // 1 at creation; the last owner destroys the context
    void *op_state[OP_COUNT];         // per op id: what the op's state-create hook stored, or null
    scratch_entry_t scratch[SCRATCH_SLOTS];  // released scratch buffers kept for reuse
};

// Host implementation of an op: runs on the calling thread over mapped buffers.
typedef kr_status_t (*generic_op_fn)(device_context_t *context, const void *args);
// Backend implementation: status 3 declines the call (the host one then runs).
typedef kr_status_t (*backend_op_fn)(void *backend, void *op_state, const void *args);
// Per-op state hooks of backends that keep per-op objects (compiled pipelines).
typedef kr_status_t (*op_state_create_fn)(void *backend, void **state);
typedef void (*op_state_destroy_fn)(void *backend, void *state);

typedef backend_op_fn backend_op_slots[BACKEND_KIND_COUNT];
typedef op_state_create_fn op_state_create_slots[BACKEND_KIND_COUNT];
typedef op_state_destroy_fn op_state_destroy_slots[BACKEND_KIND_COUNT];

// Indexed by op id. generic_op_table is null only for ops without a host
// implementation (op 7). backend_op_table is null for op 7 and for the ops
// that exist only as host compositions of other ops (31, 33, 34, 37, 38, 43).
// The state tables are null where no backend of this build keeps state.
extern const generic_op_fn generic_op_table[OP_COUNT];
extern backend_op_slots *const backend_op_table[OP_COUNT];
extern op_state_create_slots *const op_state_create_table[OP_COUNT];
extern op_state_destroy_slots *const op_state_destroy_table[OP_COUNT];

// Runs op `op` on the context (the host implementation alone when the
// context's flags hold DEVICE_FLAG_GENERIC_ONLY). Pushes nothing: callers push
// ERROR_OPERATOR_FAILED with "execute" on failure. Returns 3 for an op with no
// implementation at all.
kr_status_t run_op(device_context_t *context, uint32_t op, const void *args);

// Creates a context owning `backend` (on success only: on failure the handle
// stays the caller's). Calls the state-create hooks of the kind in op order;
// when one fails, the states made so far are destroyed in reverse order.
kr_status_t device_context_create(backend_kind_t kind, void *backend, device_context_t **out);

// Frees the scratch cache, destroys the op states (op 52 down to 0), returns
// the context memory and then destroys the backend. Null is ignored.
void device_context_destroy(device_context_t *context);

// A buffer of at least `size` bytes (an exact size first, else the smallest
// larger cached one, else a new one), or null when none can be allocated.
buffer_t *scratch_acquire(device_context_t *context, int32_t size);
// Hands a buffer of the context's backend to the cache, which now owns it.
// Ages every cached buffer; one that passes SCRATCH_MAX_AGE releases is freed.
void scratch_release(device_context_t *context, buffer_t *buffer);
// Frees every cached buffer.
void scratch_clear(device_context_t *context);

// Thin wrappers over one memory op of a backend (kind and handle of a context).
buffer_t *alloc_buffer(uint32_t kind, void *backend, int32_t size);
buffer_t *alloc_work_buffer(uint32_t kind, void *backend, int32_t size);
void free_buffer(uint32_t kind, void *backend, buffer_t *buffer);
void unmap_buffer_dirty(uint32_t kind, void *backend, buffer_t *buffer);
void free_host_memory(uint32_t kind, void *backend, void *pointer);

// Installs a backend's op implementations and state hooks into slot `kind`
// of the tables; used by tests with the BACKEND_TEST kind. A null array
// leaves that table alone; entries of op ids without a table row are ignored.
void backend_install_op_slots(backend_kind_t kind, const backend_op_fn ops[OP_COUNT],
                              const op_state_create_fn creates[OP_COUNT],
                              const op_state_destroy_fn destroys[OP_COUNT]);
