// The Node.js add-on: registration of the module and the synchronous
// functions, which run on the JavaScript thread. The promise-returning
// generation functions are in napi_generate.cpp.
//
// Every build of the library is also an add-on: loading the file inside
// Node registers the module (see node_api_weak.h for how the same file loads
// in a program without Node).
#include <stdlib.h>

#include "platform/node/napi_common.h"
#include "platform/node/napi_generate.h"

#ifdef _WIN32
#include "platform/windows/windows_platform.h"
#endif

namespace {

// ---- Instance lifecycle ---------------------------------------------------------

// init(modelPath, device, enable_context_caching) -> {handle, status}
napi_value js_init(napi_env env, napi_callback_info info) {
    napi_value args[3];
    if (!js_get_arguments(env, info, 3, args)) return nullptr;
    char *model_path = js_read_string(env, args[0], "Unable to get the modelPath");
    if (model_path == nullptr) return nullptr;
    char *device = js_read_string(env, args[1], "Unable to get the device");
    if (device == nullptr) {
        free(model_path);
        return nullptr;
    }
    bool enable_context_caching = false;
    bool read = js_read_bool(env, args[2], "Unable to get 'enable_context_caching'", &enable_context_caching);
    kr_orrin_t *instance = nullptr;
    kr_status_t status =
        read ? kr_orrin_init(model_path, device, enable_context_caching, &instance) : KR_STATUS_INVALID_ARGUMENT;
    free(model_path);
    free(device);
    if (!read) return nullptr;

    js_instance_t *record = nullptr;
    if (status == KR_STATUS_SUCCESS) {
        record = js_register_instance(env, instance);
        if (record == nullptr) {
            kr_orrin_delete(instance);
            js_throw(env, KR_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for Orrin instance");
            return nullptr;
        }
    }
    napi_value result = nullptr, handle = nullptr;
    if (napi_create_object(env, &result) == napi_ok &&
        napi_create_bigint_uint64(env, reinterpret_cast<uintptr_t>(record), &handle) == napi_ok &&
        napi_set_named_property(env, result, "handle", handle) == napi_ok &&
        js_set_int32(env, result, "status", status)) {
        return result;
    }
    // JavaScript never saw the handle: take the instance back.
    if (record != nullptr) {
        js_registry_remove(record);
        js_free_instance(env, record);
    }
    js_throw(env, KR_STATUS_RUNTIME_ERROR, "Unable to allocate memory for the constructed instance of Orrin");
    return nullptr;
}

// delete(handle) -> undefined. 0n does nothing; a handle with a request
// still running is refused (its record lives until the request settles).
napi_value js_delete(napi_env env, napi_callback_info info) {
    napi_value args[1];
    if (!js_get_arguments(env, info, 1, args)) return nullptr;
    bool is_zero = false;
    js_instance_t *record = js_unregister_instance(env, args[0], &is_zero);
    if (record != nullptr) js_free_instance(env, record);
    return nullptr;
}

// ---- Results shared by the functions below ----------------------------------------

// {status}
napi_value status_result(napi_env env, kr_status_t status, const char *message) {
    napi_value result = nullptr;
    if (napi_create_object(env, &result) == napi_ok && js_set_int32(env, result, "status", status)) return result;
    js_throw(env, KR_STATUS_RUNTIME_ERROR, message);
    return nullptr;
}

// {<name>: value, status}; value nullptr means building it failed.
napi_value value_result(napi_env env, const char *name, napi_value value, kr_status_t status) {
    napi_value result = nullptr;
    if (value != nullptr && napi_create_object(env, &result) == napi_ok &&
        napi_set_named_property(env, result, name, value) == napi_ok && js_set_int32(env, result, "status", status)) {
        return result;
    }
    js_throw(env, KR_STATUS_RUNTIME_ERROR, JS_MESSAGE_RETURN_VALUE);
    return nullptr;
}

// {<name>: the C array as numbers, status}; releases the C array. On a
// failed call the C function wrote nothing and the array is empty.
napi_value float_array_result(napi_env env, const char *name, kr_status_t status, float *values, int32_t count,
                              void (*release)(float *)) {
    if (status != KR_STATUS_SUCCESS) {
        values = nullptr;
        count = 0;
    }
    napi_value array = nullptr;
    if (!js_new_float_array(env, values, count, &array)) array = nullptr;
    release(values);
    return value_result(env, name, array, status);
}

// Reads `count` arguments and claims the instance of the first. Returns
// nullptr after throwing.
js_instance_t *claim_arguments(napi_env env, napi_callback_info info, size_t count, napi_value *args) {
    if (!js_get_arguments(env, info, count, args)) return nullptr;
    return js_claim_instance(env, args[0]);
}

// The same, then reads the string argument args[1] into *text. Returns
// nullptr after throwing (nothing left claimed or allocated).
js_instance_t *claim_with_string(napi_env env, napi_callback_info info, size_t count, napi_value *args,
                                 const char *message, char **text) {
    js_instance_t *record = claim_arguments(env, info, count, args);
    if (record == nullptr) return nullptr;
    *text = js_read_string(env, args[1], message);
    if (*text != nullptr) return record;
    js_release_instance(record);
    return nullptr;
}

// ---- Instance functions ------------------------------------------------------------

// tokenize(handle, text, bos, eos) -> {tokens, status}
napi_value js_tokenize(napi_env env, napi_callback_info info) {
    napi_value args[4];
    char *text = nullptr;
    js_instance_t *record = claim_with_string(env, info, 4, args, "Unable to get the text", &text);
    if (record == nullptr) return nullptr;
    bool bos = false, eos = false;
    if (!js_read_bool(env, args[2], "Unable to get the text", &bos) ||
        !js_read_bool(env, args[3], "Unable to get the text", &eos)) {
        js_release_instance(record);
        free(text);
        return nullptr;
    }
    int32_t num_tokens = 0;
    int32_t *tokens = nullptr;
    kr_status_t status = kr_orrin_tokenize(record->instance, text, bos, eos, &num_tokens, &tokens);
    js_release_instance(record);
    free(text);
    if (status != KR_STATUS_SUCCESS) num_tokens = 0;
    napi_value array = nullptr;
    if (!js_new_int32_array(env, tokens, num_tokens, &array)) array = nullptr;
    kr_orrin_delete_tokens(status == KR_STATUS_SUCCESS ? tokens : nullptr);
    return value_result(env, "tokens", array, status);
}

// interrupt(handle) -> {status}; allowed while a request runs on the handle.
napi_value js_interrupt(napi_env env, napi_callback_info info) {
    napi_value args[1];
    if (!js_get_arguments(env, info, 1, args)) return nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    if (!js_interrupt_instance(env, args[0], &status)) return nullptr;
    return status_result(env, status, "Unable to allocate memory for the constructed instance of Orrin");
}

// forward(handle, token) -> {logits, status}
napi_value js_forward(napi_env env, napi_callback_info info) {
    napi_value args[2];
    js_instance_t *record = claim_arguments(env, info, 2, args);
    if (record == nullptr) return nullptr;
    int32_t token = 0;
    if (!js_read_int32(env, args[1], "Unable to get the token", &token)) {
        js_release_instance(record);
        return nullptr;
    }
    int32_t num_logits = 0;
    float *logits = nullptr;
    kr_status_t status = kr_orrin_forward(record->instance, token, &num_logits, &logits);
    js_release_instance(record);
    return float_array_result(env, "logits", status, logits, num_logits, kr_orrin_delete_logits);
}

// Runs a C function of the instance alone and returns {status}: reset.
napi_value instance_status_call(napi_env env, napi_callback_info info, kr_status_t (*call)(kr_orrin_t *)) {
    napi_value args[1];
    js_instance_t *record = claim_arguments(env, info, 1, args);
    if (record == nullptr) return nullptr;
    kr_status_t status = call(record->instance);
    js_release_instance(record);
    return status_result(env, status, JS_MESSAGE_RETURN_VALUE);
}

// reset(handle) -> {status}
napi_value js_reset(napi_env env, napi_callback_info info) { return instance_status_call(env, info, kr_orrin_reset); }

// model(handle) -> {model, status}; {status} alone when the C call failed.
napi_value js_model(napi_env env, napi_callback_info info) {
    napi_value args[1];
    js_instance_t *record = claim_arguments(env, info, 1, args);
    if (record == nullptr) return nullptr;
    const char *model = nullptr;
    kr_status_t status = kr_orrin_model(record->instance, &model);
    napi_value result = nullptr;
    bool built = napi_create_object(env, &result) == napi_ok &&
                 (status != KR_STATUS_SUCCESS || model == nullptr || js_set_string(env, result, "model", model)) &&
                 js_set_int32(env, result, "status", status);
    // The name is the instance's: copy it before releasing the claim.
    js_release_instance(record);
    if (built) return result;
    js_throw(env, KR_STATUS_RUNTIME_ERROR, JS_MESSAGE_RETURN_VALUE);
    return nullptr;
}

// context_length(handle) -> {context_length, status}
napi_value js_context_length(napi_env env, napi_callback_info info) {
    napi_value args[1];
    js_instance_t *record = claim_arguments(env, info, 1, args);
    if (record == nullptr) return nullptr;
    int32_t context_length = 0;
    kr_status_t status = kr_orrin_context_length(record->instance, &context_length);
    js_release_instance(record);
    if (status != KR_STATUS_SUCCESS) context_length = 0;
    napi_value result = nullptr;
    if (napi_create_object(env, &result) == napi_ok && js_set_int32(env, result, "context_length", context_length) &&
        js_set_int32(env, result, "status", status)) {
        return result;
    }
    js_throw(env, KR_STATUS_RUNTIME_ERROR, JS_MESSAGE_RETURN_VALUE);
    return nullptr;
}

// Runs a C function of the instance and a path: context_load, context_save.
napi_value instance_path_call(napi_env env, napi_callback_info info, kr_status_t (*call)(kr_orrin_t *, const char *)) {
    napi_value args[2];
    char *path = nullptr;
    js_instance_t *record = claim_with_string(env, info, 2, args, "Unable to get the contextPath", &path);
    if (record == nullptr) return nullptr;
    kr_status_t status = call(record->instance, path);
    js_release_instance(record);
    free(path);
    return status_result(env, status, JS_MESSAGE_RETURN_VALUE);
}

// context_load(handle, contextPath) -> {status}
napi_value js_context_load(napi_env env, napi_callback_info info) {
    return instance_path_call(env, info, kr_orrin_context_load);
}

// context_save(handle, contextPath) -> {status}
napi_value js_context_save(napi_env env, napi_callback_info info) {
    return instance_path_call(env, info, kr_orrin_context_save);
}

// generate_embeddings(handle, prompt) -> {embeddings, status}
napi_value js_generate_embeddings(napi_env env, napi_callback_info info) {
    napi_value args[2];
    char *prompt = nullptr;
    js_instance_t *record = claim_with_string(env, info, 2, args, "Unable to get the prompt", &prompt);
    if (record == nullptr) return nullptr;
    int32_t num_embeddings = 0;
    float *embeddings = nullptr;
    kr_status_t status = kr_orrin_generate_embeddings(record->instance, prompt, &num_embeddings, &embeddings);
    js_release_instance(record);
    free(prompt);
    return float_array_result(env, "embeddings", status, embeddings, num_embeddings, kr_orrin_delete_embeddings);
}

// ---- General functions -------------------------------------------------------------

// version() -> "2.1.0"
napi_value js_version(napi_env env, napi_callback_info) {
    napi_value version = nullptr;
    if (napi_create_string_utf8(env, kr_orrin_version(), NAPI_AUTO_LENGTH, &version) == napi_ok) return version;
    js_throw(env, KR_STATUS_RUNTIME_ERROR, "Unable to get input arguments");
    return nullptr;
}

// max_top_choices() -> 128
napi_value js_max_top_choices(napi_env env, napi_callback_info) {
    napi_value number = nullptr;
    if (napi_create_int32(env, kr_orrin_max_top_choices(), &number) == napi_ok) return number;
    js_throw(env, KR_STATUS_RUNTIME_ERROR, "Unable to get input arguments");
    return nullptr;
}

// list_hardware_devices() -> {hardware_devices, status}
napi_value js_list_hardware_devices(napi_env env, napi_callback_info) {
    char **devices = nullptr;
    int32_t count = 0;
    kr_status_t status = kr_orrin_list_hardware_devices(&devices, &count);
    if (status != KR_STATUS_SUCCESS) {
        devices = nullptr;
        count = 0;
    }
    napi_value array = js_create_string_array(env, count, devices, JS_MESSAGE_RETURN_VALUE);
    kr_orrin_free_hardware_devices(devices, count);
    if (array == nullptr) return nullptr;
    return value_result(env, "hardware_devices", array, status);
}

// get_error_stack() -> {status, message_stack (only when status is 0)}: the
// messages the synchronous calls left on the JavaScript thread. Status 1
// hands the messages out as well (only the library's next hand-out buffer
// is missing): they are freed like the others.
napi_value js_get_error_stack(napi_env env, napi_callback_info) {
    char **stack = nullptr;
    int32_t depth = 0;
    kr_status_t status = kr_get_error_stack(&stack, &depth);
    const char *message = "Unable to allocate memory for error object";
    napi_value result = nullptr, messages = nullptr;
    bool built = napi_create_object(env, &result) == napi_ok && js_set_int32(env, result, "status", status);
    if (built && status == KR_STATUS_SUCCESS) {
        messages = js_create_string_array(env, depth, stack, message);
        built = messages != nullptr && napi_set_named_property(env, result, "message_stack", messages) == napi_ok;
        if (messages == nullptr) message = nullptr;  // already thrown
    }
    kr_free_error_stack(stack);  // null when nothing was handed out
    if (built) return result;
    if (message != nullptr) js_throw(env, KR_STATUS_RUNTIME_ERROR, message);
    return nullptr;
}

// ---- Module ------------------------------------------------------------------------

napi_value js_module_init(napi_env env, napi_value exports) {
    struct method_t {
        const char *name;
        napi_callback function;
    };
    static const method_t methods[] = {
        {"init", js_init},
        {"delete", js_delete},
        {"generate", js_generate},
        {"generate_with_image", js_generate_with_image},
        {"generate_ocr", js_generate_ocr},
        {"generate_embeddings", js_generate_embeddings},
        {"tokenize", js_tokenize},
        {"interrupt", js_interrupt},
        {"forward", js_forward},
        {"reset", js_reset},
        {"model", js_model},
        {"context_length", js_context_length},
        {"version", js_version},
        {"max_top_choices", js_max_top_choices},
        {"context_load", js_context_load},
        {"context_save", js_context_save},
        {"list_hardware_devices", js_list_hardware_devices},
        {"get_error_stack", js_get_error_stack},
    };
    // Enumerable, so console.log and Object.keys show the functions.
    for (const method_t &method : methods) {
        napi_property_descriptor descriptor = {method.name, nullptr, method.function, nullptr,
                                               nullptr,     nullptr, napi_enumerable, nullptr};
        if (napi_define_properties(env, exports, 1, &descriptor) != napi_ok) return nullptr;
    }
    return exports;
}

napi_module g_module = {
    /* .nm_version = */ 1,
    /* .nm_flags = */ 0,
    /* .nm_filename = */ __FILE__,
    /* .nm_register_func = */ js_module_init,
    /* .nm_modname = */ "NODE_GYP_MODULE_NAME",
    /* .nm_priv = */ nullptr,
    /* .reserved = */ {nullptr, nullptr, nullptr, nullptr},
};

// Runs when the library is loaded. Inside Node the module registers itself
// with the loading `process.dlopen`; in a program without Node loading does
// nothing here. Elsewhere the weak reference is null without Node. On
// Windows the Node-API imports are delay-loaded from the executable hosting
// the library, so the call is made only when that executable exports the
// function: in a C program the delay-load would fail and so would the load.
__attribute__((constructor)) void js_register_module(void) {
#ifdef _WIN32
    if (windows_host_exports("napi_module_register")) napi_module_register(&g_module);
#else
    if (&napi_module_register != nullptr) napi_module_register(&g_module);
#endif
}

}  // namespace

// Node also looks this symbol up when a load registered nothing (the library
// was already loaded into the process, for instance by a second JavaScript
// thread). It is the only export besides the kr_ functions.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return js_module_init(env, exports);
}
