// A stand-in for the Node-API functions the add-on calls, so that a test
// program can drive the add-on's functions without Node: values are plain
// records, a thrown error stays pending until read, and queued async work
// runs only when the test asks (execute, then complete, on the test's
// thread). Thread-safe functions and calls into JavaScript functions are
// refused (napi_generic_failure): pass no callbacks.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <node_api.h>

// The environment handed to the add-on.
napi_env fake_env();

// The exports object after the add-on's registration.
napi_value fake_exports();

// Calls the exported function `name` with `args`; returns its result
// (nullptr when it returned nothing, for example after throwing).
napi_value fake_call(const char *name, const std::vector<napi_value> &args);

// Values given to the add-on.
napi_value fake_string(const std::string &text);
napi_value fake_number(double value);
napi_value fake_bool(bool value);
napi_value fake_bigint(uint64_t value);
napi_value fake_array(const std::vector<napi_value> &elements);
napi_value fake_undefined();

// Reading what the add-on built.
bool fake_has(napi_value object, const char *name);
napi_value fake_get(napi_value object, const char *name);
double fake_number_of(napi_value value);
uint64_t fake_bigint_of(napi_value value);
std::vector<std::string> fake_strings_of(napi_value array);

// The pending exception's message ("" when none); reading clears it.
std::string fake_take_exception();

// Runs every queued async work: execute, then complete.
void fake_run_queued_work();

// A promise's state: 0 pending, 1 resolved, 2 rejected; and its value.
int fake_promise_state(napi_value promise);
napi_value fake_promise_value(napi_value promise);
