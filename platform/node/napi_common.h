// Shared pieces of the Node.js add-on: the handle record and its registry,
// reading arguments, throwing errors, building result values.
//
// Conventions of every JavaScript function of the add-on:
// - the add-on's own failures (an argument it cannot read, a value it cannot
//   create) throw an Error whose `code` is a status name and whose message
//   begins with "Unable to"; the function then returns nullptr (undefined);
// - failures of the C call come back as the number `status`, never thrown.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "api/kr_orrin.h"
#include "platform/node/node_api_weak.h"

// One per instance handed to JavaScript. JavaScript holds its address as a
// BigInt `handle`; the registry below knows every live record, so a forged
// or deleted handle is refused instead of dereferenced.
struct js_instance_t {
    kr_orrin_t *instance;  // the C instance, owned
    // True while a call holds the instance: a synchronous function for its
    // duration, an asynchronous request from its start until its promise
    // settles. Guarded by the registry lock. Only `interrupt` may reach a
    // busy instance; `delete` of a busy one is refused.
    bool busy;
    // The environment (main or worker thread) that created the record. When
    // it shuts down, its records that JavaScript did not delete are deleted
    // by a cleanup hook whose argument is `id` (unique, never reused, so a
    // hook of a deleted record cannot meet a new record at the same address).
    napi_env owner;
    uint64_t id;
    // Set when the owner shut down while a request ran on the record: the
    // record left the registry and is deleted when the request releases it.
    bool orphaned;
    // Set by `interrupt` while the record is claimed, cleared by each new
    // claim: the interrupt of the request that holds the record. The C call
    // drops an interrupt that came before it started, so the request's C
    // call reads this flag as well (its caller_interrupt) and an interrupt
    // accepted while the request waited for a worker still ends it.
    std::atomic<bool> interrupt_requested;
};

// Messages of the handle checks.
#define JS_MESSAGE_BAD_HANDLE "Unable to get the address of the instance of Orrin properly"
#define JS_MESSAGE_BUSY_HANDLE "Unable to use the instance of Orrin while a request is running"
#define JS_MESSAGE_BUSY_DELETE "Unable to delete the instance of Orrin while a request is running"
#define JS_MESSAGE_RETURN_VALUE "Unable to allocate memory for the constructed return value"

// ---- Registry of live handle records (process-wide, thread-safe) ----------

// A new registered record for a C instance created by `env`; nullptr when
// memory runs out (the instance is then still the caller's).
js_instance_t *js_register_instance(napi_env env, kr_orrin_t *instance);

// Takes a record out of the registry (one that JavaScript never saw).
void js_registry_remove(js_instance_t *record);

// Deletes the C instance of a record that left the registry and frees the
// record.
void js_free_instance(napi_env env, js_instance_t *record);

// Reads `value` as a handle and claims its record for one call (busy). A
// value that is not a lossless BigInt of a live record throws
// INVALID_ARGUMENT; a busy record throws INVALID_STATE. Returns the record,
// or nullptr after throwing.
js_instance_t *js_claim_instance(napi_env env, napi_value value);

// Ends the claim of js_claim_instance (deletes an orphaned record).
void js_release_instance(js_instance_t *record);

// Interrupts the generation running on the handle `value` (busy or not);
// a claimed record also keeps the interrupt for the request that holds it.
// Throws INVALID_ARGUMENT for a value that is not a live handle and returns
// false; otherwise stores kr_orrin_interrupt's status.
bool js_interrupt_instance(napi_env env, napi_value value, kr_status_t *status);

// Removes the record of handle `value` from the registry and returns it for
// the caller to free; *is_zero is set for the handle 0n (nothing to do, no
// throw). Throws INVALID_ARGUMENT for an unreadable, lossy, forged or
// deleted handle and INVALID_STATE for a busy one; returns nullptr then.
js_instance_t *js_unregister_instance(napi_env env, napi_value value, bool *is_zero);

// ---- Errors -----------------------------------------------------------------

// Throws an Error with code = the status name and the message.
void js_throw(napi_env env, kr_status_t status, const char *message);

// Drops a pending JavaScript exception, if any.
void js_clear_exception(napi_env env);

// An Error with code = the status name and the message; nullptr when any
// step fails.
napi_value js_create_status_error(napi_env env, kr_status_t status, const char *message);

// ---- Arguments ----------------------------------------------------------------

// Fills args[0..count) (missing ones are undefined); throws RUNTIME_ERROR
// "Unable to get input arguments" and returns false on failure.
bool js_get_arguments(napi_env env, napi_callback_info info, size_t count, napi_value *args);

// A string argument as a new NUL-terminated UTF-8 copy (free with free):
// not a string throws INVALID_ARGUMENT, no memory throws OUT_OF_MEMORY, both
// with `message`; nullptr then.
char *js_read_string(napi_env env, napi_value value, const char *message);

// Number and boolean arguments; INVALID_ARGUMENT with `message` and false
// when the value is not of the type. js_read_int32 truncates a number
// toward zero (5.5 reads as 5, -2.7 as -2, -0 as 0) and takes it when the
// result lies within int32 range: NaN, infinities and numbers whose
// truncation is out of range are refused instead of being wrapped modulo
// 2^32.
bool js_read_int32(napi_env env, napi_value value, const char *message, int32_t *out);
bool js_read_double(napi_env env, napi_value value, const char *message, double *out);
bool js_read_bool(napi_env env, napi_value value, const char *message, bool *out);

// True when `value` is a function.
bool js_is_function(napi_env env, napi_value value);

// ---- Results (nothing thrown; false when a step fails) --------------------------

bool js_set_int32(napi_env env, napi_value object, const char *name, int32_t value);
bool js_set_double(napi_env env, napi_value object, const char *name, double value);
bool js_set_string(napi_env env, napi_value object, const char *name, const char *text);
bool js_new_int32_array(napi_env env, const int32_t *values, int32_t count, napi_value *out);
bool js_new_float_array(napi_env env, const float *values, int32_t count, napi_value *out);
bool js_new_string_array(napi_env env, char *const *strings, int32_t count, napi_value *out);

// An array of the strings; throws RUNTIME_ERROR with `message` and returns
// nullptr when a step fails.
napi_value js_create_string_array(napi_env env, int32_t count, char *const *strings, const char *message);
