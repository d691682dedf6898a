// The activation ops GELU (tanh form, op 14), GELU (error-function form,
// op 15) and SiLU (op 44) take a unary_args_t with `n` counting float32
// elements; the output may be the input range.
#pragma once

#include "core/ops/elementwise.h"
