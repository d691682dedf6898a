// Per-pair rotary frequency factors of the rope-factor network types. The
// literals are the float32 values the models were trained with, written as
// their shortest round-trip decimals: recomputing them from a formula gives
// different last digits.
#include "model/network.h"

const float rope_factors_32[32] = {
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,  // 15 x 1
    1.5534145f, 2.69453f, 5.257327f,                                                           //
    8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f,        // 14 x 8
};

const float rope_factors_64[64] = {
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,  // 29 x 1
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,  //
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,        //
    1.2074839f, 1.5534145f, 2.026313f, 2.69453f, 3.6842532f, 5.257327f,
    8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f,  // 29 x 8
    8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f,  //
    8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f, 8.0f,        //
};

const float rope_factors_48[48] = {
    1.0f, 1.02f, 1.03f, 1.03f, 1.05f, 1.05f, 1.05f, 1.05f, 1.05f,
    1.0699999f, 1.0999999f, 1.1099999f, 1.1599998f, 1.1599998f, 1.1699998f, 1.2899998f, 1.3399998f,
    1.6799998f, 1.7899998f, 1.8199998f, 1.8499998f, 1.8799998f, 1.9099997f, 1.9399997f, 1.9899997f,
    2.0199997f, 2.0199997f, 2.0199997f, 2.0199997f, 2.0199997f, 2.0199997f,  // 6 x
    2.0299997f, 2.0299997f, 2.0299997f, 2.0299997f, 2.0299997f, 2.0299997f, 2.0299997f, 2.0299997f,
    2.0299997f,  // 9 x
    2.0799997f, 2.0899997f, 2.1899996f, 2.2199996f, 2.5899994f, 2.7299995f, 2.7499995f, 2.8399994f,
};
