// Status codes and the error-code descriptors shared by every subsystem.
#pragma once

#include <stdint.h>

#include "api/kr_orrin.h"  // kr_status_t and the KR_STATUS_* values

// A constant record per call site that can push onto the error stack:
// `code` is printed as eight hexadecimal digits, `format` is the printf
// format of the message text, or null when the code has no text.
struct error_descriptor_t {
    int64_t code;
    const char *format;
};

// Codes pushed by the compute core. Other subsystems define their own
// descriptors the same way.
enum : int64_t {
    ERROR_CODE_NULL_ARGUMENT = 100,
    ERROR_CODE_INVALID_ARGUMENT = 101,
    ERROR_CODE_BAD_STATE = 111,
    ERROR_CODE_OUT_OF_MEMORY = 200,
    ERROR_CODE_DEVICE_SELECTION = 300,
    ERROR_CODE_TRACE = 310,
    ERROR_CODE_DEVICE_FAILED = 800,
    ERROR_CODE_OPERATOR_FAILED = 801,
    ERROR_CODE_INVALID_DEVICE_STRING = 802,
    ERROR_CODE_HOST_OBJECT_ALLOC = 803,
    ERROR_CODE_BUFFER_ALLOC = 804,
};

inline constexpr error_descriptor_t ERROR_OUT_OF_MEMORY = {ERROR_CODE_OUT_OF_MEMORY,
                                                           "Failed to allocate, out of memory."};
inline constexpr error_descriptor_t ERROR_DEVICE_SELECTION = {ERROR_CODE_DEVICE_SELECTION, nullptr};
inline constexpr error_descriptor_t ERROR_TRACE = {ERROR_CODE_TRACE, "%s"};
inline constexpr error_descriptor_t ERROR_OPERATOR_FAILED = {ERROR_CODE_OPERATOR_FAILED,
                                                             "Failed to %s operator"};
inline constexpr error_descriptor_t ERROR_INVALID_DEVICE_STRING = {ERROR_CODE_INVALID_DEVICE_STRING,
                                                                   "%s is not a valid device string"};
inline constexpr error_descriptor_t ERROR_HOST_OBJECT_ALLOC = {ERROR_CODE_HOST_OBJECT_ALLOC,
                                                               "Failed to allocate, out of memory."};
inline constexpr error_descriptor_t ERROR_BUFFER_ALLOC = {ERROR_CODE_BUFFER_ALLOC,
                                                          "Failed to allocate, out of memory."};
inline constexpr error_descriptor_t ERROR_DEVICE_FAILED = {ERROR_CODE_DEVICE_FAILED, nullptr};

// Argument checks of the exported functions (code 100 for NULL, 101 otherwise).
inline constexpr error_descriptor_t ERROR_ARGUMENT_NULL = {ERROR_CODE_NULL_ARGUMENT,
                                                           "Argument `%s` is NULL."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_ELEMENT_NULL = {
    ERROR_CODE_NULL_ARGUMENT, "Argument `%s` at index `%d` is NULL."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_OUT_OF_RANGE = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `%s` value `%d` is out of range [%d, %d]."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_OUT_OF_RANGE_F = {
    ERROR_CODE_INVALID_ARGUMENT, "Argument `%s` value `%.2f` is out of range [%.2f, %.2f]."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_BELOW_MINIMUM = {
    ERROR_CODE_INVALID_ARGUMENT,
    "Argument `%s` value `%d` is less than the minimum acceptable value of `%d`."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_BELOW_MINIMUM_F = {
    ERROR_CODE_INVALID_ARGUMENT,
    "Argument `%s` value `%.2f` is less than the minimum acceptable value of `%.2f`."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_NOT_FINITE = {ERROR_CODE_INVALID_ARGUMENT,
                                                                 "Argument `%s` value `%.2f` is not finite."};
inline constexpr error_descriptor_t ERROR_ARGUMENT_INVALID = {ERROR_CODE_INVALID_ARGUMENT,
                                                              "Argument `%s` is invalid."};

// Codes of the exported interface.
enum : int64_t {
    ERROR_CODE_NO_DEVICE_CONTEXT = 110,
    ERROR_CODE_OPEN_FILE = 201,
    ERROR_CODE_FILE_CHANGED = 205,
    ERROR_CODE_NOT_SUPPORTED = 211,
};
// Device selection succeeded without handing out a context.
inline constexpr error_descriptor_t ERROR_NO_DEVICE_CONTEXT = {ERROR_CODE_NO_DEVICE_CONTEXT, nullptr};
inline constexpr error_descriptor_t ERROR_OPEN_FILE = {ERROR_CODE_OPEN_FILE, "Failed to open file `%s`."};
// The name of a file being written stood for another file by the time it was
// opened than when it was looked at; nothing was written.
inline constexpr error_descriptor_t ERROR_FILE_CHANGED = {ERROR_CODE_FILE_CHANGED,
                                                          "File `%s` changed during the save."};
// A request the model cannot serve (the text names the request or the limit).
inline constexpr error_descriptor_t ERROR_NOT_SUPPORTED = {ERROR_CODE_NOT_SUPPORTED, "%s"};
