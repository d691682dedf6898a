// The per-thread error stack and the process-wide logging switch.
//
// A function that detects a failure pushes a descriptor with its arguments;
// every caller that passes the failure up pushes ERROR_TRACE with its own
// seven-hex-digit location tag, so a stack reads from the origin outward.
// The caller of the library fetches the lines with kr_get_error_stack.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "core/status.h"

#define ERROR_STACK_MAX_THREADS 128
#define ERROR_STACK_MAX_MESSAGES 8
#define ERROR_MESSAGE_MAX_LENGTH 512
// Longest message text kept after the "tag code: " prefix.
#define ERROR_TEXT_MAX_LENGTH 491

// Seven lower-case hexadecimal digits that identify this build; every
// message line begins with it.
#define ERROR_BUILD_TAG "4b7e21a"

void error_stack_push(const error_descriptor_t *descriptor, ...);
void error_stack_push_v(const error_descriptor_t *descriptor, va_list args);

// Called first by every exported function that starts a request: makes sure
// a hand-out buffer exists and marks the calling thread's old messages stale
// (they are dropped at its next push).
void error_stack_begin(void);

// Frees the shared hand-out buffer; runs when the library is unloaded.
void error_stack_shutdown(void);

// Number of thread slots currently owned (for tests and diagnostics).
int error_stack_owned_slots(void);

// Allocator used for the hand-out buffer. Tests replace it to inject
// allocation failures; it is malloc otherwise.
extern void *(*error_stack_malloc)(size_t size);

// Pushes ERROR_TRACE with a location tag.
#define KR_TRACE(tag) error_stack_push(&ERROR_TRACE, tag)

// Evaluates a status expression; on failure pushes the location tag and
// returns the status from the enclosing function.
#define KR_RETURN_IF_ERROR(expr, tag)          \
    do {                                       \
        kr_status_t kr_status_ = (expr);       \
        if (kr_status_ != KR_STATUS_SUCCESS) { \
            KR_TRACE(tag);                     \
            return kr_status_;                 \
        }                                      \
    } while (0)

// Logging: warnings to standard output while logging is on (on at load).
bool log_enabled(void);
void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a new heap string that the caller frees; null when memory is
// exhausted.
char *string_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *string_format_v(const char *format, va_list args);
