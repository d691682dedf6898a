// Rotary embedding with pairs (q, q + rope_dimension / 2).
#define HAS_ENCODING_OFFSET
#define PAIRS ((uint)rope_dimension / 2u)
#define FIRST_STEP 1u
#define SECOND_OFFSET ((uint)rope_dimension / 2u)
#define TABLE_OFFSET ((uint)encoding_offset)
#include "rope_apply.hlsli"
