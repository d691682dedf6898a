// A small object runtime behind backends/metal/objc_calls.h in the test build:
// classes with methods registered under their exact signatures, reference
// counted objects, autorelease pools, and a count of live objects.
//
// Any misuse (an unknown selector, argument types that differ from the
// registered signature, an object released too often, an autorelease with no
// pool) stops the program with a message: on a Mac these are crashes or
// silent garbage.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "backends/metal/objc_calls.h"

[[noreturn]] void objc_test_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct objc_test_class_t;

// The header of every object of the test runtime.
struct objc_object {
    const objc_test_class_t *isa;
    int32_t retain_count;
    virtual ~objc_object() = default;
};

struct objc_test_method_t {
    objc_call::method_fn function;
    std::vector<std::string> codes;  // result type, then argument types
};

struct objc_test_class_t {
    std::string name;
    std::map<SEL, objc_test_method_t> methods;

    // Records a method with the signature of `function` (self and the selector
    // excepted).
    template <class R, class... A>
    void add(const char *selector, R (*function)(id, SEL, A...)) {
        methods[sel_registerName(selector)] = {
            reinterpret_cast<objc_call::method_fn>(function),
            {objc_call::type_code<R>::text, objc_call::type_code<A>::text...}};
    }
};

// A class with retain, release and autorelease registered.
objc_test_class_t *objc_test_class(const char *name);

void objc_test_count_new(const objc_test_class_t *cls);

// Makes `object` (retain count 1) an instance of `cls` and counts it live.
template <class T>
T *objc_test_new(const objc_test_class_t *cls, T *object) {
    object->isa = cls;
    object->retain_count = 1;
    objc_test_count_new(cls);
    return object;
}

// Adds the object to the innermost autorelease pool.
id objc_test_autorelease(id object);

// Objects alive now (created and not yet freed).
int32_t objc_test_live_objects();
// Names of the classes of the live objects, for failure messages.
std::string objc_test_live_summary();

template <class T>
T *objc_test_cast(id object) {
    return static_cast<T *>(object);
}
