// The Node-API stand-in of fake_node_api.h. Every value lives until the
// program ends (the tests make few).
#include "tests/node/fake_node_api.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <utility>

// The add-on's registration entry (platform/node/kr_orrin_napi.cpp).
extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

namespace {

// One record serves every fake value, and the napi_value handed to the add-on is the record's own
// address; `type` decides which of the other fields mean anything. Arrays and promises are typed
// napi_object, and promise_state stays -1 on anything that is not a promise.
struct value_t {
    napi_valuetype type = napi_undefined;
    double number = 0;
    bool boolean = false;
    uint64_t bigint = 0;
    std::string text;
    // set replaces the value of a name that is already present, so each name keeps the place of
    // its first creation.
    std::vector<std::pair<std::string, napi_value>> properties;  // objects, in creation order
    std::vector<napi_value> elements;                            // arrays
    napi_callback callback = nullptr;                            // functions
    int promise_state = -1;                                      // promises: 0 pending, 1 resolved, 2 rejected
    napi_value promise_value = nullptr;
};

// Created with new by napi_create_async_work and freed only by napi_delete_async_work.
struct work_t {
    napi_async_execute_callback execute;
    napi_async_complete_callback complete;
    void *data;
};

// fake_call builds this on its stack and passes its address as the napi_callback_info, so it is
// valid only during that one call.
struct call_info_t {
    std::vector<napi_value> args;
};

// A deque keeps the addresses of its existing elements when push_back adds to either end, so every
// napi_value already handed out stays valid; nothing is ever removed.
std::deque<value_t> g_values;
// Work waits here after napi_queue_async_work until fake_run_queued_work runs it.
std::vector<work_t *> g_queue;
// The pending error object, or nullptr. A second throw replaces the first;
// napi_get_and_clear_last_exception and fake_take_exception both clear it.
napi_value g_exception = nullptr;
// Only its address is used, as the napi_env; its value is never read.
int g_env_tag = 0;

napi_value make(value_t value) {
    g_values.push_back(std::move(value));
    return reinterpret_cast<napi_value>(&g_values.back());
}

// Assumes the handle came from make; nothing checks it.
value_t *of(napi_value value) { return reinterpret_cast<value_t *>(value); }

value_t typed(napi_valuetype type) {
    value_t v;
    v.type = type;
    return v;
}

napi_value make_object() { return make(typed(napi_object)); }

// Linear search by name; a repeated name overwrites the earlier value in place.
void set(napi_value object, const std::string &name, napi_value value) {
    for (auto &property : of(object)->properties) {
        if (property.first == name) {
            property.second = value;
            return;
        }
    }
    of(object)->properties.emplace_back(name, value);
}

}  // namespace

// ---- The functions the add-on calls ------------------------------------------------

napi_status napi_define_properties(napi_env, napi_value object, size_t count,
                                   const napi_property_descriptor *properties) {
    // Each descriptor becomes a function value holding only its `method`; the other descriptor
    // fields are not read.
    for (size_t i = 0; i < count; i++) {
        value_t function = typed(napi_function);
        function.callback = properties[i].method;
        set(object, properties[i].utf8name, make(function));
    }
    return napi_ok;
}

// Fills the caller's *argc slots, padding with undefined when fewer arguments were passed, then
// reports the real count. Example: *argc 3 with 2 arguments gives argv[2] undefined and *argc 2.
// The this and data outputs are left untouched.
napi_status napi_get_cb_info(napi_env, napi_callback_info info, size_t *argc, napi_value *argv, napi_value *,
                             void **) {
    const call_info_t *call = reinterpret_cast<const call_info_t *>(info);
    for (size_t i = 0; i < *argc; i++) argv[i] = i < call->args.size() ? call->args[i] : fake_undefined();
    *argc = call->args.size();
    return napi_ok;
}

// A stored uint64_t always converts without loss, so lossless is always true.
napi_status napi_get_value_bigint_uint64(napi_env, napi_value value, uint64_t *result, bool *lossless) {
    if (of(value)->type != napi_bigint) return napi_bigint_expected;
    *result = of(value)->bigint;
    *lossless = true;
    return napi_ok;
}

napi_status napi_create_bigint_uint64(napi_env, uint64_t value, napi_value *result) {
    *result = fake_bigint(value);
    return napi_ok;
}

// A null buffer is the size query: *result gets the length without the terminator. Otherwise at
// most bufsize - 1 bytes are copied and terminated; "hello" into bufsize 4 gives "hel" and *result
// 3.
napi_status napi_get_value_string_utf8(napi_env, napi_value value, char *buf, size_t bufsize, size_t *result) {
    if (of(value)->type != napi_string) return napi_string_expected;
    const std::string &text = of(value)->text;
    if (buf == nullptr) {
        *result = text.size();
        return napi_ok;
    }
    const size_t copied = bufsize == 0 ? 0 : std::min(text.size(), bufsize - 1);
    memcpy(buf, text.data(), copied);
    if (bufsize > 0) buf[copied] = '\0';
    if (result != nullptr) *result = copied;
    return napi_ok;
}

// NAPI_AUTO_LENGTH means str is read up to its terminator.
napi_status napi_create_string_utf8(napi_env, const char *str, size_t length, napi_value *result) {
    *result = fake_string(length == NAPI_AUTO_LENGTH ? std::string(str) : std::string(str, length));
    return napi_ok;
}

napi_status napi_create_int32(napi_env, int32_t value, napi_value *result) {
    *result = fake_number(value);
    return napi_ok;
}

napi_status napi_create_double(napi_env, double value, napi_value *result) {
    *result = fake_number(value);
    return napi_ok;
}

napi_status napi_get_value_double(napi_env, napi_value value, double *result) {
    if (of(value)->type != napi_number) return napi_number_expected;
    *result = of(value)->number;
    return napi_ok;
}

napi_status napi_get_value_bool(napi_env, napi_value value, bool *result) {
    if (of(value)->type != napi_boolean) return napi_boolean_expected;
    *result = of(value)->boolean;
    return napi_ok;
}

// Every value is refused as a Buffer, so any add-on path that reads one fails here.
napi_status napi_get_buffer_info(napi_env, napi_value, void **, size_t *) { return napi_invalid_arg; }

// Arrays are typed napi_object in this fake, so the type check passes for them; an index past the
// end reads undefined.
napi_status napi_get_element(napi_env, napi_value object, uint32_t index, napi_value *result) {
    if (of(object)->type != napi_object) return napi_object_expected;
    const std::vector<napi_value> &elements = of(object)->elements;
    *result = index < elements.size() ? elements[index] : fake_undefined();
    return napi_ok;
}

// Grows the array with undefined up to the index; setting index 3 on an empty array gives
// [undefined, undefined, undefined, value].
napi_status napi_set_element(napi_env, napi_value object, uint32_t index, napi_value value) {
    std::vector<napi_value> &elements = of(object)->elements;
    if (index >= elements.size()) elements.resize(index + 1, fake_undefined());
    elements[index] = value;
    return napi_ok;
}

napi_status napi_create_array_with_length(napi_env, size_t length, napi_value *result) {
    *result = fake_array(std::vector<napi_value>(length, fake_undefined()));
    return napi_ok;
}

napi_status napi_create_object(napi_env, napi_value *result) {
    *result = make_object();
    return napi_ok;
}

napi_status napi_set_named_property(napi_env, napi_value object, const char *name, napi_value value) {
    set(object, name, value);
    return napi_ok;
}

napi_status napi_typeof(napi_env, napi_value value, napi_valuetype *result) {
    *result = of(value)->type;
    return napi_ok;
}

napi_status napi_get_undefined(napi_env, napi_value *result) {
    *result = fake_undefined();
    return napi_ok;
}

// Calls into JavaScript functions are always refused.
napi_status napi_call_function(napi_env, napi_value, napi_value, size_t, const napi_value *, napi_value *) {
    return napi_generic_failure;
}

// An error is just an object with code and message properties, which fake_take_exception reads
// back.
napi_status napi_create_error(napi_env, napi_value code, napi_value msg, napi_value *result) {
    *result = make_object();
    set(*result, "code", code);
    set(*result, "message", msg);
    return napi_ok;
}

napi_status napi_throw_error(napi_env env, const char *code, const char *msg) {
    napi_value error = nullptr;
    napi_create_error(env, fake_string(code), fake_string(msg), &error);
    g_exception = error;
    return napi_ok;
}

napi_status napi_is_exception_pending(napi_env, bool *result) {
    *result = g_exception != nullptr;
    return napi_ok;
}

// Gives undefined when nothing is pending.
napi_status napi_get_and_clear_last_exception(napi_env, napi_value *result) {
    *result = g_exception != nullptr ? g_exception : fake_undefined();
    g_exception = nullptr;
    return napi_ok;
}

// A reference is a heap copy of the handle; the count is ignored, since the value lives until the
// program ends anyway.
napi_status napi_create_reference(napi_env, napi_value value, uint32_t, napi_ref *result) {
    *result = reinterpret_cast<napi_ref>(new napi_value(value));
    return napi_ok;
}

napi_status napi_delete_reference(napi_env, napi_ref ref) {
    delete reinterpret_cast<napi_value *>(ref);
    return napi_ok;
}

napi_status napi_get_reference_value(napi_env, napi_ref ref, napi_value *result) {
    *result = *reinterpret_cast<napi_value *>(ref);
    return napi_ok;
}

// The deferred is the promise's own address, so resolve and reject write straight into the promise
// record that the test later reads.
napi_status napi_create_promise(napi_env, napi_deferred *deferred, napi_value *promise) {
    value_t v = typed(napi_object);
    v.promise_state = 0;
    *promise = make(v);
    *deferred = reinterpret_cast<napi_deferred>(*promise);
    return napi_ok;
}

// The earlier state is not checked: a later resolve or reject overwrites it.
napi_status napi_resolve_deferred(napi_env, napi_deferred deferred, napi_value resolution) {
    value_t *promise = reinterpret_cast<value_t *>(deferred);
    promise->promise_state = 1;
    promise->promise_value = resolution;
    return napi_ok;
}

napi_status napi_reject_deferred(napi_env, napi_deferred deferred, napi_value rejection) {
    value_t *promise = reinterpret_cast<value_t *>(deferred);
    promise->promise_state = 2;
    promise->promise_value = rejection;
    return napi_ok;
}

// The resource and name arguments are ignored.
napi_status napi_create_async_work(napi_env, napi_value, napi_value, napi_async_execute_callback execute,
                                   napi_async_complete_callback complete, void *data, napi_async_work *result) {
    *result = reinterpret_cast<napi_async_work>(new work_t{execute, complete, data});
    return napi_ok;
}

// Queuing does not run anything; the test decides when.
napi_status napi_queue_async_work(node_api_basic_env, napi_async_work work) {
    g_queue.push_back(reinterpret_cast<work_t *>(work));
    return napi_ok;
}

napi_status napi_delete_async_work(napi_env, napi_async_work work) {
    delete reinterpret_cast<work_t *>(work);
    return napi_ok;
}

// Thread-safe functions cannot be created, and the calls below on one all fail.
napi_status napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t, size_t, void *,
                                            napi_finalize, void *, napi_threadsafe_function_call_js,
                                            napi_threadsafe_function *) {
    return napi_generic_failure;
}

napi_status napi_acquire_threadsafe_function(napi_threadsafe_function) { return napi_generic_failure; }

napi_status napi_call_threadsafe_function(napi_threadsafe_function, void *, napi_threadsafe_function_call_mode) {
    return napi_generic_failure;
}

napi_status napi_release_threadsafe_function(napi_threadsafe_function, napi_threadsafe_function_release_mode) {
    return napi_generic_failure;
}

// Hooks are accepted but never stored or run.
napi_status napi_add_env_cleanup_hook(node_api_basic_env, napi_cleanup_hook, void *) { return napi_ok; }

napi_status napi_remove_env_cleanup_hook(node_api_basic_env, napi_cleanup_hook, void *) { return napi_ok; }

// ---- The test's side ---------------------------------------------------------------------

napi_env fake_env() { return reinterpret_cast<napi_env>(&g_env_tag); }

// A function-local static, so the add-on registers once, on the first call; later calls return the
// same exports.
napi_value fake_exports() {
    static napi_value exports = napi_register_module_v1(fake_env(), make_object());
    return exports;
}

// The named function's callback is called directly on the test's thread; what it returns, or
// nullptr after a throw, is passed back.
napi_value fake_call(const char *name, const std::vector<napi_value> &args) {
    call_info_t info{args};
    return of(fake_get(fake_exports(), name))->callback(fake_env(), reinterpret_cast<napi_callback_info>(&info));
}

napi_value fake_string(const std::string &text) {
    value_t v = typed(napi_string);
    v.text = text;
    return make(v);
}

napi_value fake_number(double value) {
    value_t v = typed(napi_number);
    v.number = value;
    return make(v);
}

napi_value fake_bool(bool value) {
    value_t v = typed(napi_boolean);
    v.boolean = value;
    return make(v);
}

napi_value fake_bigint(uint64_t value) {
    value_t v = typed(napi_bigint);
    v.bigint = value;
    return make(v);
}

napi_value fake_array(const std::vector<napi_value> &elements) {
    value_t v = typed(napi_object);
    v.elements = elements;
    return make(v);
}

// One shared undefined record, made on first use and returned by every lookup that finds nothing.
napi_value fake_undefined() {
    static napi_value undefined = make(value_t{});
    return undefined;
}

bool fake_has(napi_value object, const char *name) {
    for (const auto &property : of(object)->properties) {
        if (property.first == name) return true;
    }
    return false;
}

// Linear search by name; a missing name gives undefined rather than nullptr.
napi_value fake_get(napi_value object, const char *name) {
    for (const auto &property : of(object)->properties) {
        if (property.first == name) return property.second;
    }
    return fake_undefined();
}

// Reads the number field whatever the type, so a non-number such as undefined reads as 0.
double fake_number_of(napi_value value) { return of(value)->number; }

uint64_t fake_bigint_of(napi_value value) { return of(value)->bigint; }

// Each element's text; an element that is not a string gives "".
std::vector<std::string> fake_strings_of(napi_value array) {
    std::vector<std::string> out;
    for (napi_value element : of(array)->elements) out.push_back(of(element)->text);
    return out;
}

// Reads and clears in one step, so a second call returns "" until something is thrown again.
std::string fake_take_exception() {
    napi_value exception = g_exception;
    g_exception = nullptr;
    return exception != nullptr ? of(fake_get(exception, "message"))->text : "";
}

// Swapping first means work queued while this batch runs waits for the next call, and the loop
// never walks a vector that is being appended to.
void fake_run_queued_work() {
    std::vector<work_t *> queue;
    queue.swap(g_queue);
    for (work_t *work : queue) {
        // complete deletes the work (napi_delete_async_work).
        napi_async_complete_callback complete = work->complete;
        void *data = work->data;
        // Both callbacks run on the caller's thread, one after the other, and complete always
        // receives napi_ok.
        work->execute(fake_env(), data);
        complete(fake_env(), napi_ok, data);
    }
}

// -1 means the value is not a promise.
int fake_promise_state(napi_value promise) { return of(promise)->promise_state; }

napi_value fake_promise_value(napi_value promise) { return of(promise)->promise_value; }
