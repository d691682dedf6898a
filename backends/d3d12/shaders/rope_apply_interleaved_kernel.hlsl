// Rotary embedding with pairs (2q, 2q + 1).
#define PAIRS ((uint)head_dimension / 2u)
#define FIRST_STEP 2u
#define SECOND_OFFSET 1u
#define TABLE_OFFSET 0u
#include "rope_apply.hlsli"
