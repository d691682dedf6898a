// The one declaration of the macOS system header that the library uses, for
// compiling its macOS code on Linux (-fsyntax-only): glibc has no such header.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
int sysctlbyname(const char *name, void *old_value, size_t *old_length, void *new_value, size_t new_length);
#ifdef __cplusplus
}
#endif
