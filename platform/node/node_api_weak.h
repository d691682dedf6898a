// The Node-API declarations of the add-on, every function a weak reference.
//
// The library is one shared object for C programs and for Node.js. Inside
// Node the napi_* functions come from the node executable, which exports
// them; a C program has no definition of them at all. Weak references let
// both load the same file: without Node every one of them resolves to null
// (so `dlopen` with RTLD_NOW and ordinary linking succeed) and the static
// registration below never calls into them; inside Node they bind to the
// executable's definitions. The library is linked with --no-undefined,
// which ignores undefined weak references only, so a Node-API function used
// without its line here fails the build instead of the load.
//
// Every source file of the add-on includes this header instead of
// <node_api.h>: one strong reference anywhere would make the symbol strong
// for the whole library.
//
// Windows has no weak imports: there the library imports the functions
// from "node.exe" through a delay-load import library, whose hook binds
// them to whatever executable hosts the add-on on the first call
// (platform/windows/node_delay_load_hook.cpp).
#pragma once

#include <node_api.h>

#ifndef _WIN32
#pragma weak napi_module_register
#pragma weak napi_define_properties
#pragma weak napi_get_cb_info
#pragma weak napi_get_value_bigint_uint64
#pragma weak napi_create_bigint_uint64
#pragma weak napi_get_value_string_utf8
#pragma weak napi_create_string_utf8
#pragma weak napi_create_int32
#pragma weak napi_get_value_double
#pragma weak napi_create_double
#pragma weak napi_get_value_bool
#pragma weak napi_get_buffer_info
#pragma weak napi_get_element
#pragma weak napi_set_element
#pragma weak napi_create_array_with_length
#pragma weak napi_create_object
#pragma weak napi_set_named_property
#pragma weak napi_typeof
#pragma weak napi_get_undefined
#pragma weak napi_call_function
#pragma weak napi_create_error
#pragma weak napi_throw_error
#pragma weak napi_is_exception_pending
#pragma weak napi_get_and_clear_last_exception
#pragma weak napi_create_reference
#pragma weak napi_delete_reference
#pragma weak napi_get_reference_value
#pragma weak napi_create_promise
#pragma weak napi_resolve_deferred
#pragma weak napi_reject_deferred
#pragma weak napi_create_async_work
#pragma weak napi_queue_async_work
#pragma weak napi_delete_async_work
#pragma weak napi_create_threadsafe_function
#pragma weak napi_acquire_threadsafe_function
#pragma weak napi_call_threadsafe_function
#pragma weak napi_release_threadsafe_function
#pragma weak napi_add_env_cleanup_hook
#pragma weak napi_remove_env_cleanup_hook
#endif
