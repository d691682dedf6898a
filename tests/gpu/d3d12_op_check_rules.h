// What the Direct3D 12 backend's entries in the op-check table state about
// the backend (tests/gpu/d3d12_backend_entry.cpp on the test device,
// tests/windows/d3d12_wine_test.cpp on Wine's Direct3D 12): the tolerance its
// shaders need on top of each case's, the records it declines and the ops it
// does not implement.
#pragma once

#include "gpu/op_check.h"

#include <stdint.h>

#include <vector>

op_tolerance_t d3d12_tolerance(const op_case_t &c, const op_shape_t &shape);
bool d3d12_declines(const op_case_t &c, const op_shape_t &shape, const op_builder_t &built, const void *record);
// The ops without a shader; run_op runs their host implementations.
std::vector<uint32_t> d3d12_unimplemented_ops();
