// Shared pieces of the Node.js add-on: handle registry, arguments, errors,
// result values.
#include "platform/node/napi_common.h"

#include <math.h>
#include <pthread.h>
#include <stdlib.h>

namespace {

// Every live handle record. A process may run several JavaScript threads
// (worker threads), each able to pass a handle value to another, so the
// registry and the records' `busy` flags sit behind one lock.
struct registry_t {
    pthread_mutex_t mutex;
    js_instance_t **records;
    size_t count;
    size_t capacity;
    uint64_t last_id;
};

registry_t g_registry = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0, 0};

// Index of the record at `address`, or count when there is none. Called
// with the lock held.
size_t registry_find(uint64_t address) {
    size_t i = 0;
    while (i < g_registry.count && reinterpret_cast<uintptr_t>(g_registry.records[i]) != address) i++;
    return i;
}

// Reads a handle value: a BigInt that converts to uint64 without loss.
// Throws INVALID_ARGUMENT and returns false otherwise.
bool read_handle(napi_env env, napi_value value, uint64_t *address) {
    bool lossless = false;
    if (napi_get_value_bigint_uint64(env, value, address, &lossless) != napi_ok || !lossless) {
        js_throw(env, KR_STATUS_INVALID_ARGUMENT, JS_MESSAGE_BAD_HANDLE);
        return false;
    }
    return true;
}

// Throws for a handle that is not live (record nullptr) or busy; false then.
bool accept(napi_env env, const js_instance_t *record, bool busy, const char *busy_message) {
    if (record == nullptr) {
        js_throw(env, KR_STATUS_INVALID_ARGUMENT, JS_MESSAGE_BAD_HANDLE);
        return false;
    }
    if (busy) {
        js_throw(env, KR_STATUS_INVALID_STATE, busy_message);
        return false;
    }
    return true;
}

// Node unloads the library with the last environment that loaded it, after
// the environments' cleanup hooks have deleted their records.
__attribute__((destructor)) void registry_shutdown(void) {
    free(g_registry.records);
    g_registry.records = nullptr;
    g_registry.count = 0;
    g_registry.capacity = 0;
}

// The argument of a record's cleanup hook: its id.
void *hook_argument(const js_instance_t *record) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(record->id));
}

// Removes the entry at `index`. Called with the lock held.
void registry_erase(size_t index) { g_registry.records[index] = g_registry.records[--g_registry.count]; }

void free_record(js_instance_t *record) {
    kr_orrin_delete(record->instance);
    free(record);
}

// Cleanup hook of an environment that shuts down: deletes a record it
// created and JavaScript did not delete; a record with a request still
// running is left to that request.
void cleanup_instance(void *id) {
    pthread_mutex_lock(&g_registry.mutex);
    size_t index = 0;
    while (index < g_registry.count && g_registry.records[index]->id != reinterpret_cast<uintptr_t>(id)) index++;
    js_instance_t *record = index < g_registry.count ? g_registry.records[index] : nullptr;
    // Read under the lock: once it is released, the request may free an
    // orphaned record at any moment.
    bool orphaned = record != nullptr && record->busy;
    if (record != nullptr) {
        registry_erase(index);
        record->orphaned = orphaned;
    }
    pthread_mutex_unlock(&g_registry.mutex);
    if (record != nullptr && !orphaned) free_record(record);
}

// Adds a record; false when the registry cannot grow.
bool registry_add(js_instance_t *record) {
    pthread_mutex_lock(&g_registry.mutex);
    bool added = true;
    if (g_registry.count == g_registry.capacity) {
        size_t capacity = g_registry.capacity == 0 ? 8 : g_registry.capacity * 2;
        void *grown = realloc(g_registry.records, capacity * sizeof(js_instance_t *));
        if (grown == nullptr) {
            added = false;
        } else {
            g_registry.records = static_cast<js_instance_t **>(grown);
            g_registry.capacity = capacity;
        }
    }
    if (added) {
        record->id = ++g_registry.last_id;
        g_registry.records[g_registry.count++] = record;
    }
    pthread_mutex_unlock(&g_registry.mutex);
    return added;
}

}  // namespace

js_instance_t *js_register_instance(napi_env env, kr_orrin_t *instance) {
    js_instance_t *record = static_cast<js_instance_t *>(calloc(1, sizeof(js_instance_t)));
    if (record == nullptr) return nullptr;
    record->instance = instance;
    record->owner = env;
    if (!registry_add(record)) {
        free(record);
        return nullptr;
    }
    if (napi_add_env_cleanup_hook(env, cleanup_instance, hook_argument(record)) != napi_ok) {
        js_registry_remove(record);
        free(record);
        return nullptr;
    }
    return record;
}

void js_free_instance(napi_env env, js_instance_t *record) {
    // The hook can be removed only through its own environment; a hook left
    // behind by a deletion from another thread finds no record by its id.
    if (env == record->owner) {
        napi_remove_env_cleanup_hook(env, cleanup_instance, hook_argument(record));
    }
    free_record(record);
}

void js_registry_remove(js_instance_t *record) {
    pthread_mutex_lock(&g_registry.mutex);
    size_t index = registry_find(reinterpret_cast<uintptr_t>(record));
    if (index < g_registry.count) registry_erase(index);
    pthread_mutex_unlock(&g_registry.mutex);
}

js_instance_t *js_claim_instance(napi_env env, napi_value value) {
    uint64_t address = 0;
    if (!read_handle(env, value, &address)) return nullptr;
    pthread_mutex_lock(&g_registry.mutex);
    size_t index = address == 0 ? g_registry.count : registry_find(address);
    js_instance_t *record = index < g_registry.count ? g_registry.records[index] : nullptr;
    bool busy = record != nullptr && record->busy;
    if (record != nullptr && !busy) {
        record->busy = true;
        record->interrupt_requested.store(false, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&g_registry.mutex);
    return accept(env, record, busy, JS_MESSAGE_BUSY_HANDLE) ? record : nullptr;
}

void js_release_instance(js_instance_t *record) {
    pthread_mutex_lock(&g_registry.mutex);
    record->busy = false;
    bool orphaned = record->orphaned;
    pthread_mutex_unlock(&g_registry.mutex);
    if (orphaned) free_record(record);
}

bool js_interrupt_instance(napi_env env, napi_value value, kr_status_t *status) {
    uint64_t address = 0;
    if (!read_handle(env, value, &address)) return false;
    pthread_mutex_lock(&g_registry.mutex);
    size_t index = address == 0 ? g_registry.count : registry_find(address);
    bool found = index < g_registry.count;
    // Under the lock, so that no other thread deletes the instance or claims
    // the record for a new call meanwhile.
    if (found) {
        js_instance_t *record = g_registry.records[index];
        if (record->busy) record->interrupt_requested.store(true, std::memory_order_relaxed);
        *status = kr_orrin_interrupt(record->instance);
    }
    pthread_mutex_unlock(&g_registry.mutex);
    if (!found) js_throw(env, KR_STATUS_INVALID_ARGUMENT, JS_MESSAGE_BAD_HANDLE);
    return found;
}

js_instance_t *js_unregister_instance(napi_env env, napi_value value, bool *is_zero) {
    uint64_t address = 0;
    *is_zero = false;
    if (!read_handle(env, value, &address)) return nullptr;
    if (address == 0) {
        *is_zero = true;
        return nullptr;
    }
    pthread_mutex_lock(&g_registry.mutex);
    size_t index = registry_find(address);
    js_instance_t *record = index < g_registry.count ? g_registry.records[index] : nullptr;
    bool busy = record != nullptr && record->busy;
    if (record != nullptr && !busy) registry_erase(index);
    pthread_mutex_unlock(&g_registry.mutex);
    return accept(env, record, busy, JS_MESSAGE_BUSY_DELETE) ? record : nullptr;
}

void js_throw(napi_env env, kr_status_t status, const char *message) {
    // A failing Node-API call may have left its own exception (reading an
    // element of null throws a TypeError); the add-on's error replaces it.
    js_clear_exception(env);
    napi_throw_error(env, kr_status_to_string(status), message);
}

void js_clear_exception(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value exception = nullptr;
        napi_get_and_clear_last_exception(env, &exception);
    }
}

napi_value js_create_status_error(napi_env env, kr_status_t status, const char *message) {
    napi_value code = nullptr, text = nullptr, error = nullptr;
    if (napi_create_string_utf8(env, kr_status_to_string(status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
        napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok ||
        napi_create_error(env, code, text, &error) != napi_ok) {
        return nullptr;
    }
    return error;
}

bool js_get_arguments(napi_env env, napi_callback_info info, size_t count, napi_value *args) {
    size_t given = count;
    if (napi_get_cb_info(env, info, &given, args, nullptr, nullptr) != napi_ok) {
        js_throw(env, KR_STATUS_RUNTIME_ERROR, "Unable to get input arguments");
        return false;
    }
    return true;
}

char *js_read_string(napi_env env, napi_value value, const char *message) {
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
        js_throw(env, KR_STATUS_INVALID_ARGUMENT, message);
        return nullptr;
    }
    char *text = static_cast<char *>(calloc(length + 1, 1));
    if (text == nullptr) {
        js_throw(env, KR_STATUS_OUT_OF_MEMORY, message);
        return nullptr;
    }
    if (napi_get_value_string_utf8(env, value, text, length + 1, &length) != napi_ok) {
        free(text);
        js_throw(env, KR_STATUS_INVALID_ARGUMENT, message);
        return nullptr;
    }
    return text;
}

bool js_read_int32(napi_env env, napi_value value, const char *message, int32_t *out) {
    // Read as a double and truncated toward zero, as an int32 conversion
    // would: `budget / 2` reads as a count. The engine's own int32
    // conversion also turns NaN and infinities into 0 and wraps numbers out
    // of range modulo 2^32; those are refused instead (the comparisons are
    // false for NaN, and infinities stay out of range).
    double number = 0.0;
    if (napi_get_value_double(env, value, &number) == napi_ok) {
        const double whole = trunc(number);
        if (whole >= INT32_MIN && whole <= INT32_MAX) {
            *out = static_cast<int32_t>(whole);
            return true;
        }
    }
    js_throw(env, KR_STATUS_INVALID_ARGUMENT, message);
    return false;
}

bool js_read_double(napi_env env, napi_value value, const char *message, double *out) {
    if (napi_get_value_double(env, value, out) == napi_ok) return true;
    js_throw(env, KR_STATUS_INVALID_ARGUMENT, message);
    return false;
}

bool js_read_bool(napi_env env, napi_value value, const char *message, bool *out) {
    if (napi_get_value_bool(env, value, out) == napi_ok) return true;
    js_throw(env, KR_STATUS_INVALID_ARGUMENT, message);
    return false;
}

bool js_is_function(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    return napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

bool js_set_int32(napi_env env, napi_value object, const char *name, int32_t value) {
    napi_value number = nullptr;
    return napi_create_int32(env, value, &number) == napi_ok &&
           napi_set_named_property(env, object, name, number) == napi_ok;
}

bool js_set_double(napi_env env, napi_value object, const char *name, double value) {
    napi_value number = nullptr;
    return napi_create_double(env, value, &number) == napi_ok &&
           napi_set_named_property(env, object, name, number) == napi_ok;
}

bool js_set_string(napi_env env, napi_value object, const char *name, const char *text) {
    napi_value string = nullptr;
    return napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &string) == napi_ok &&
           napi_set_named_property(env, object, name, string) == napi_ok;
}

namespace {

// An array of `count` values, each made by `create` (a napi_create_* call).
template <typename T, typename Create>
bool new_array(napi_env env, const T *values, int32_t count, Create create, napi_value *out) {
    if (napi_create_array_with_length(env, static_cast<size_t>(count), out) != napi_ok) return false;
    for (int32_t i = 0; i < count; i++) {
        napi_value element = nullptr;
        if (create(env, values[i], &element) != napi_ok ||
            napi_set_element(env, *out, static_cast<uint32_t>(i), element) != napi_ok) {
            return false;
        }
    }
    return true;
}

napi_status create_int32(napi_env env, int32_t value, napi_value *out) { return napi_create_int32(env, value, out); }

napi_status create_double(napi_env env, float value, napi_value *out) { return napi_create_double(env, value, out); }

napi_status create_string(napi_env env, const char *text, napi_value *out) {
    return napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, out);
}

}  // namespace

bool js_new_int32_array(napi_env env, const int32_t *values, int32_t count, napi_value *out) {
    return new_array(env, values, count, create_int32, out);
}

bool js_new_float_array(napi_env env, const float *values, int32_t count, napi_value *out) {
    return new_array(env, values, count, create_double, out);
}

bool js_new_string_array(napi_env env, char *const *strings, int32_t count, napi_value *out) {
    return new_array(env, strings, count, create_string, out);
}

napi_value js_create_string_array(napi_env env, int32_t count, char *const *strings, const char *message) {
    napi_value array = nullptr;
    if (!js_new_string_array(env, strings, count, &array)) {
        js_throw(env, KR_STATUS_RUNTIME_ERROR, message);
        return nullptr;
    }
    return array;
}
