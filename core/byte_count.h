// Byte counts of op buffers in 64 bits, shared by the host and the backend
// implementations of the ops.
#pragma once

#include <stdint.h>

#include <initializer_list>

// The product of non-negative `factors` (element counts and the element
// size) as a byte count. False when a factor is negative or the product
// exceeds INT32_MAX, the largest buffer size a backend can hand out. A zero
// factor makes the product 0 whatever the others are.
static inline bool op_byte_count(std::initializer_list<int64_t> factors, int64_t *bytes) {
    for (int64_t factor : factors) {
        if (factor < 0) return false;
        if (factor == 0) {
            *bytes = 0;
            return true;
        }
    }
    int64_t product = 1;
    for (int64_t factor : factors) {
        if (__builtin_mul_overflow(product, factor, &product) || product > INT32_MAX) return false;
    }
    *bytes = product;
    return true;
}

// op_byte_count as the length of a buffer range: -1 when the count does
// not fit (host_map_all rejects it as an invalid argument, cpu_range_inside
// as outside).
static inline int64_t op_range_bytes(std::initializer_list<int64_t> factors) {
    int64_t bytes = 0;
    return op_byte_count(factors, &bytes) ? bytes : -1;
}
