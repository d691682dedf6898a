// Declarations of every op's host implementation (generic_<stem>) and CPU
// implementation (cpu_<stem>), generated from core/op_list.inc. An op's row
// in that list says which of them exist; the others are never defined.
#pragma once

#include "core/device_context.h"

#define KR_OP(id, NAME, stem, host, cpu)                                      \
    kr_status_t generic_##stem(device_context_t *context, const void *args); \
    kr_status_t cpu_##stem(void *backend, void *op_state, const void *args);
#include "core/op_list.inc"
#undef KR_OP
