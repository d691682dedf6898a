/*
 * Keeps the test object runtime: process-wide counts of live objects, in total and per class name,
 * a stack of autorelease pools, interned selectors, and method lookup that compares the caller's
 * type codes with the registered signature. Objects begin at retain count 1 through objc_test_new
 * and are deleted by release at zero. Popping a pool releases each entry once. Every misuse goes
 * through objc_test_fail, which prints and aborts.
 */
#include "tests/metal/runtime/objc_runtime.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <set>

namespace {

int32_t live_objects = 0;
std::map<std::string, int32_t> live_by_class;
// The stack of open pools, innermost last, each holding the objects it will release when popped.
std::vector<std::vector<id>> pools;

id retain(id self, SEL) {
    self->retain_count++;
    return self;
}

// A count already at zero fails before the decrement; the object is deleted through objc_object's
// virtual destructor.
void release(id self, SEL) {
    if (self->retain_count <= 0) objc_test_fail("%s released more often than retained", self->isa->name.c_str());
    if (--self->retain_count > 0) return;
    live_objects--;
    live_by_class[self->isa->name]--;
    delete self;
}

id autorelease(id self, SEL) { return objc_test_autorelease(self); }

}  // namespace

void objc_test_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "Metal test runtime: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    fflush(stderr);
    abort();
}

extern "C" SEL sel_registerName(const char *name) {
    // Selectors are interned names: equal names give the same pointer.
    static std::set<std::string> *names = new std::set<std::string>();
    // std::set nodes never move, so the returned c_str stays valid and test_method can read it
    // back as the selector's name.
    return reinterpret_cast<SEL>(const_cast<char *>(names->insert(name).first->c_str()));
}

objc_test_class_t *objc_test_class(const char *name) {
    objc_test_class_t *cls = new objc_test_class_t();
    cls->name = name;
    cls->add("retain", retain);
    cls->add("release", release);
    cls->add("autorelease", autorelease);
    return cls;
}

void objc_test_count_new(const objc_test_class_t *cls) {
    live_objects++;
    live_by_class[cls->name]++;
}

id objc_test_autorelease(id object) {
    if (object == nullptr) return nullptr;
    if (pools.empty()) objc_test_fail("%s autoreleased with no pool in place (leaked)", object->isa->name.c_str());
    pools.back().push_back(object);
    return object;
}

int32_t objc_test_live_objects() { return live_objects; }

std::string objc_test_live_summary() {
    std::string text;
    for (const auto &[name, count] : live_by_class) {
        if (count != 0) text += name + " x" + std::to_string(count) + " ";
    }
    return text;
}

extern "C" void *objc_autoreleasePoolPush(void) {
    pools.emplace_back();
    // The handle is the depth after the push, never zero: two pushes give 1 and 2, and popping 1
    // first fails in objc_autoreleasePoolPop.
    return reinterpret_cast<void *>(pools.size());
}

extern "C" void objc_autoreleasePoolPop(void *pool) {
    const size_t depth = reinterpret_cast<size_t>(pool);
    if (depth == 0 || depth != pools.size()) objc_test_fail("autorelease pools popped out of order");
    // An object autoreleased twice into the pool appears twice and is released twice.
    std::vector<id> objects = std::move(pools.back());
    pools.pop_back();
    for (id object : objects) release(object, nullptr);
}

// Methods are found by selector pointer; the type codes must match in count and in order, element
// by element.
objc_call::method_fn objc_call::test_method(id self, SEL op, const char *const *codes, size_t count) {
    const objc_test_class_t *cls = self->isa;
    const char *name = reinterpret_cast<const char *>(op);
    auto found = cls->methods.find(op);
    if (found == cls->methods.end()) objc_test_fail("-[%s %s]: unrecognised selector", cls->name.c_str(), name);
    const objc_test_method_t &method = found->second;
    bool same = method.codes.size() == count;
    for (size_t i = 0; same && i < count; i++) same = method.codes[i] == codes[i];
    if (!same) {
        std::string expected, given;
        for (const std::string &code : method.codes) expected += code + " ";
        for (size_t i = 0; i < count; i++) given += std::string(codes[i]) + " ";
        objc_test_fail("-[%s %s] called as (%s) but its signature is (%s)", cls->name.c_str(), name, given.c_str(),
                       expected.c_str());
    }
    return method.function;
}
