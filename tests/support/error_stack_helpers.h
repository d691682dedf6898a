// Reading the calling thread's error stack in tests.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "api/kr_orrin.h"

// The calling thread's messages (fetching releases its slot); empty when it
// has none.
inline std::vector<std::string> take_error_stack() {
    char **messages = nullptr;
    int32_t depth = 0;
    std::vector<std::string> lines;
    kr_get_error_stack(&messages, &depth);
    for (int32_t i = 0; i < depth; i++) lines.emplace_back(messages[i]);
    kr_free_error_stack(messages);
    return lines;
}

// The codes of the calling thread's messages, in stack order.
inline std::vector<int64_t> take_error_codes() {
    std::vector<int64_t> codes;
    for (const std::string &line : take_error_stack()) {
        unsigned code = 0;
        if (sscanf(line.c_str(), "%*s %X:", &code) == 1) codes.push_back(code);
    }
    return codes;
}
