// The device-string grammar shared by every build's device selection:
// "best" whole, else a name part before the first ":" and an optional
// base-10 number after it. The name selects the CPU when it is a leading
// part of "cpu" (the empty name included) and the GPU when it is a leading
// part of "gpu".
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum device_choice_t { DEVICE_CHOICE_INVALID, DEVICE_CHOICE_BEST, DEVICE_CHOICE_CPU, DEVICE_CHOICE_GPU };

// Reads the number part the way strtol does (leading white space, a sign,
// digits) and requires it to be consumed to its end; an empty part reads as
// 0. Values outside int32 are refused on every platform.
inline bool device_string_number(const char *text, int32_t *value) {
    if (*text == '\0') {
        *value = 0;
        return true;
    }
    errno = 0;
    char *end = nullptr;
    const long long parsed = strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || end == text) return false;
    if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

inline bool device_name_selects(const char *name, size_t name_length, const char *word) {
    return name_length <= strlen(word) && strncmp(name, word, name_length) == 0;
}

// false when the number part is malformed (status 3, no message); otherwise
// the choice (INVALID for an unknown name) and the number.
inline bool parse_device_string(const char *device_string, device_choice_t *choice, int32_t *number) {
    const char *colon = strchr(device_string, ':');
    *number = 0;
    if (colon != nullptr && !device_string_number(colon + 1, number)) return false;
    if (strcmp(device_string, "best") == 0) {
        *choice = DEVICE_CHOICE_BEST;
        return true;
    }
    const size_t name_length = colon != nullptr ? static_cast<size_t>(colon - device_string) : strlen(device_string);
    if (device_name_selects(device_string, name_length, "cpu")) {
        *choice = DEVICE_CHOICE_CPU;
    } else if (device_name_selects(device_string, name_length, "gpu")) {
        *choice = DEVICE_CHOICE_GPU;
    } else {
        *choice = DEVICE_CHOICE_INVALID;
    }
    return true;
}
