// The quantised matrix product on a Direct3D 12 device context against the
// host implementation on the stored layout: weights repacked once by the
// device, then multiplied on both paths (gather and matrix-vector below 128
// input rows, dequantise and dense product from 128), for every bit width.
// Shared by the test device's tests (tests/d3d12) and the Wine test program
// (tests/windows), which count the device's work differently.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/device_context.h"

struct qmatmul_matrix_t {
    int32_t nbr;
    int32_t nbc[8];
    std::vector<uint8_t> blocks;
    std::vector<uint32_t> metas;
    std::vector<int32_t> indices;
    int64_t cols() const;
};

// A matrix of `nbr` block rows and nbc[b - 1] block columns of b bits, with
// random codes, scales near 1/64 .. 16 and a shuffled column order.
qmatmul_matrix_t random_qmatrix(int32_t nbr, const int32_t (&nbc)[8], uint32_t seed);

// A buffer of the context's Direct3D 12 device holding `size` bytes of `data`.
buffer_t *d3d12_bytes_buffer(device_context_t *context, const void *data, size_t size);

// Checks the product of `m` for `n` input rows (the input drawn from a
// generator seeded with n). `device_work` reads a count that grows whenever
// the device records work: the product must raise it (it may not fall back
// to the host unnoticed).
void check_qmatmul(device_context_t *context, const qmatmul_matrix_t &m, int32_t n, int32_t (*device_work)());

// Checks the products of a matrix of every width for 1, 5, 127, 128 and 130
// input rows.
void check_qmatmul_on_both_paths(device_context_t *context, int32_t (*device_work)());
