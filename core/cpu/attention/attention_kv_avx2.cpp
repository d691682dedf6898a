// AVX2 members of the cache attention kernels: eight lanes; the uint8 scores
// accumulate their lane sums with fused multiply-adds, everything else
// multiplies then adds.
#include "core/cpu/attention/attention_kv_kernels.h"
#include "core/cpu/attention/attention_kv_lanes.h"

KR_KV_LANE_MEMBERS(avx2, true)
