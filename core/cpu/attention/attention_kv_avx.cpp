// AVX members of the cache attention kernels: eight lanes, no fused
// multiply-add.
#include "core/cpu/attention/attention_kv_kernels.h"
#include "core/cpu/attention/attention_kv_lanes.h"

KR_KV_LANE_MEMBERS(avx, false)
