// The embedding network (type 11): token ids in, one normalised vector of
// hidden-size floats out.
//
// One pass over the whole input at once, without caches:
//   1. embedding rows fetched into x and multiplied by sqrt(hidden);
//   2. every block, bidirectional within its window (global layers see the
//      whole input), with the global or local rotary table;
//   3. the final norm, the mean over the rows, the first and second
//      projections of that one row, read back to the host;
//   4. the approximate L2 normalisation below.
#pragma once

#include <stdint.h>

#include "core/status.h"

struct network_t;

// The factor that scales a vector whose squares sum to `sum_of_squares` to
// unit length, approximately: the inverse square root from the bit pattern
// 0x5f1ffff9 - (bits of s >> 1), refined by one Newton-like step with the
// constants 2.38924456 and 0.703952253. f * sqrt(s) stays within 0.07 % of
// 1 for every positive normal s; for s = 0 it is large but finite, so a
// zero vector stays zero. Single precision throughout,
// without fused multiply-adds, so the result is the same on every machine.
float embedding_inverse_norm(float sum_of_squares);

// Scales values[0 .. count-1] in place by embedding_inverse_norm of their
// sum of squares, summed in single precision from index 0 upwards. An
// all-zero vector stays all-zero.
void embedding_normalise(float *values, int32_t count);

// Runs `count` token ids through a type-11 network and writes hidden-size
// normalised floats to `result`. Refused with status 3 before anything
// runs: another network type (210), count < 1 or not below the context
// length, a token outside the embedding (101). On failure `result` holds
// nothing useful and the error stack holds the cause with its trace.
kr_status_t embedding_forward(network_t *network, const int32_t *tokens, int32_t count, float *result);
