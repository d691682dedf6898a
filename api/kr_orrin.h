/*
 * kr_orrin: on-device inference of quantised language models.
 *
 * The public C interface of the library. Every function that can fail
 * returns a kr_status_t; on failure the calling thread's error stack holds
 * human-readable messages, fetched with kr_get_error_stack.
 *
 * Memory handed to the caller is allocated with malloc and released with the
 * matching delete function or kr_free. Strings returned by kr_status_to_string
 * belong to the library.
 */
#ifndef KR_ORRIN_H
#define KR_ORRIN_H

#include <stdint.h>

#ifdef __cplusplus
#define KR_EXTERN_C extern "C"
#else
#define KR_EXTERN_C
#endif

#if defined(_WIN32)
#define KR_API KR_EXTERN_C __declspec(dllexport)
#else
#define KR_API KR_EXTERN_C __attribute__((visibility("default")))
#endif

/* Status of every fallible call. */
typedef int32_t kr_status_t;

#define KR_STATUS_SUCCESS 0
#define KR_STATUS_OUT_OF_MEMORY 1
#define KR_STATUS_IO_ERROR 2
#define KR_STATUS_INVALID_ARGUMENT 3
#define KR_STATUS_STOP_ITERATION 4
#define KR_STATUS_KEY_ERROR 5
#define KR_STATUS_INVALID_STATE 6
#define KR_STATUS_RUNTIME_ERROR 7

/* ---- General functions --------------------------------------------------- */

/* The name of a status ("SUCCESS", "OUT_OF_MEMORY", ...), or NULL for a value
 * that is not a status. The string is the library's. Thread-safe. */
KR_API const char *kr_status_to_string(kr_status_t status);

/* Hands the calling thread's error messages to the caller: an array of 8
 * strings of which the first *message_stack_depth hold message lines
 * ("<build> <code>: <text>", origin first, then trace entries) and the rest
 * are empty. The caller frees the array with kr_free_error_stack.
 *
 * Returns 6 (INVALID_STATE) when the thread has no messages since its last
 * fetch, or when no hand-out buffer exists (no request was started); 1 when
 * the messages were handed out but the next hand-out buffer could not be
 * allocated. The messages of a request that succeeded without pushing stay
 * from the previous failure and are handed out. Thread-safe. */
KR_API kr_status_t kr_get_error_stack(char ***message_stack, int32_t *message_stack_depth);

/* Frees an array from kr_get_error_stack (its 8 strings, then the array).
 * NULL is ignored. */
KR_API void kr_free_error_stack(char **message_stack);

/* Frees memory that the library handed out. NULL is ignored. */
KR_API void kr_free(void *pointer);

/* Switch the library's warning output on standard output on or off for the
 * whole process. Logging is on at load. */
KR_API void kr_log_enable(void);
KR_API void kr_log_disable(void);

/* The audio sample rate the library works with: 16000. */
KR_API int32_t kr_sample_rate(void);

/* Lists the compute devices of every backend of this build, in backend order:
 * "cpu:[0-P] - CPU (P threads)" for the processor, "gpu:N - name" for each
 * GPU. The caller frees the list with kr_orrin_free_hardware_devices. A GPU
 * backend that cannot reach its driver lists nothing (and leaves a message on
 * the error stack) without failing the call. */
KR_API kr_status_t kr_orrin_list_hardware_devices(char ***devices, int32_t *count);

/* Frees a list from kr_orrin_list_hardware_devices. NULL is ignored. */
KR_API void kr_orrin_free_hardware_devices(char **devices, int32_t count);

#endif /* KR_ORRIN_H */
