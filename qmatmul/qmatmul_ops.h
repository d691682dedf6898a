// Entry points of op 51 and op 52 beyond the op tables: the same work with
// the size limits as parameters, so that tests reach the chunked paths on
// small matrices, and the work-buffer allocator of the CPU op.
#pragma once

#include "core/device_context.h"
#include "qmatmul/qmatmul.h"

// Largest work or scratch buffer either op asks for (bytes): buffer sizes
// are 32-bit signed counts.
#define QMATMUL_WORK_LIMIT 0x7FFFFFFFll

// generic_qmatmul with the dense several-row matrix limited to `dense_limit`
// bytes: a larger one is dequantised and multiplied a band of block rows at
// a time (same result). Status 1 when not even one block row fits.
kr_status_t generic_qmatmul_limited(device_context_t *context, const qmatmul_args_t *args, int64_t dense_limit);

// cpu_qmatmul with every several-row work buffer limited to `work_limit`
// bytes: the input rows are then processed in chunks that fit (rows are
// independent, so the result is the same). Status 1 when one row does not fit.
kr_status_t cpu_qmatmul_limited(cpu_device_t *dev, const qmatmul_args_t *args, int64_t work_limit);

// Allocator of cpu_qmatmul's work buffers (alignment 64; null on failure).
// cpu_qmatmul keeps its buffers on the device between calls (see
// cpu_device_work) and calls the allocator only when one must grow; after
// a failed allocation it releases every kept buffer. Tests replace it to
// make the k-th allocation fail; it is qmatmul_default_work_alloc
// otherwise. Whatever allocated them, buffers are released with
// platform_aligned_free (qmatmul_work_free).
extern void *(*qmatmul_work_alloc)(int64_t size, int64_t alignment);
void *qmatmul_default_work_alloc(int64_t size, int64_t alignment);
void qmatmul_work_free(void *pointer);
