// Attention of new queries over a key-value cache of 8-bit codes: the
// kernels of attention_kv.cuh for uint8_t codes.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/attention_kv.cuh"

KR_ATTENTION_KV_KERNELS(u8, uint8_t)
