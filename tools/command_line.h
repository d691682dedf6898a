// Shared conventions of the command-line programs and tools: numbers read
// from arguments (the whole argument must be the number, so "abc", "4x", ""
// or a value out of range is refused instead of read as 0 or 4 as atoi
// does), usage errors with exit status 2, --version, and getopt_long's
// failures in words.
#pragma once

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "api/kr_orrin.h"

// Prints "program: message (see --help)" on standard error and returns 2,
// the exit status of a bad command line.
__attribute__((format(printf, 2, 3))) inline int usage_error(const char *program, const char *format, ...) {
    fprintf(stderr, "%s: ", program);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fprintf(stderr, " (see --help)\n");
    return 2;
}

inline void print_version(const char *program) {
    printf("%s %s (kr_orrin; model files of version %s)\n", program, KR_ORRIN_VERSION, kr_orrin_version());
}

// "-n/--tokens", "--top-p" or "-x" for an option's code.
inline void option_name(const struct option *options, int code, char *name, size_t size) {
    int used = code > 0 && code < 256 ? snprintf(name, size, "-%c", (char)code) : 0;
    if (used < 0) used = 0;
    for (const struct option *entry = options; entry->name != nullptr; entry++) {
        if (entry->val == code) {
            snprintf(name + used, size - (size_t)used, "%s--%s", used > 0 ? "/" : "", entry->name);
            return;
        }
    }
}

// The usage error for getopt_long's ':' (missing value) and '?' (unknown
// option) results; call it right after getopt_long returned `result`, with
// opterr set to 0 and ':' leading the short-option string.
inline int getopt_failure(const char *program, int result, char **argv, const struct option *options) {
    char name[64];
    if (result == ':') {
        option_name(options, optopt, name, sizeof name);
        return usage_error(program, "%s needs a value", name);
    }
    if (optopt != 0) return usage_error(program, "unknown option -%c", (char)optopt);
    return usage_error(program, "unknown option %s", argv[optind - 1]);
}

// A bad option value: "program: -n/--tokens `abc`: expected ..." and status 2.
inline int value_error(const char *program, const struct option *options, int code, const char *value,
                       const char *expected) {
    char name[64];
    option_name(options, code, name, sizeof name);
    return usage_error(program, "%s `%s`: expected %s", name, value, expected);
}

inline bool parse_int64_argument(const char *text, int64_t *value) {
    if (text == nullptr || *text == '\0' || isspace((unsigned char)*text)) return false;
    char *end = nullptr;
    errno = 0;
    const long long parsed = strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    *value = (int64_t)parsed;
    return true;
}

inline bool parse_int32_argument(const char *text, int32_t *value) {
    int64_t parsed = 0;
    if (!parse_int64_argument(text, &parsed) || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = (int32_t)parsed;
    return true;
}

// Finite values only: "nan" and "inf" are refused.
inline bool parse_double_argument(const char *text, double *value) {
    if (text == nullptr || *text == '\0' || isspace((unsigned char)*text)) return false;
    char *end = nullptr;
    errno = 0;
    const double parsed = strtod(text, &end);
    if (*end != '\0' || errno == ERANGE || !isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

inline bool parse_float_argument(const char *text, float *value) {
    double parsed = 0.0;
    if (!parse_double_argument(text, &parsed) || fabs(parsed) > 3.4e38) return false;
    *value = (float)parsed;
    return true;
}

// For programs that read their options in a plain loop: the whole number in
// argv[index] (the value of the option argv[index - 1]), at least `minimum`;
// anything else ends the program with status 2 after saying what is wrong.
inline int32_t number_argument(const char *program, char **argv, int index, int32_t minimum) {
    int32_t value = 0;
    if (!parse_int32_argument(argv[index], &value) || value < minimum) {
        fprintf(stderr, "%s: %s `%s`: expected a whole number, %d or more\n", program, argv[index - 1], argv[index],
                minimum);
        exit(2);
    }
    return value;
}
