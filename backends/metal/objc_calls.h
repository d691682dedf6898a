// The Objective-C and Metal calls of the Metal backend, declared here in
// place of the system headers.
//
// Every method is called through msg<R>(object, selector, arguments...),
// which casts objc_msgSend to the exact prototype R(id, SEL, A...) made from
// the types of the arguments as written. The argument types therefore must be
// the method's own: NSUInteger for offsets, indices and lengths, MTLSize and
// NSRange by value. An int32 passed where an NSUInteger is expected leaves
// garbage in the upper half of the register on x86-64.
//
// On macOS the calls go to the Objective-C runtime. Elsewhere (the test build)
// they go to classes registered by a test runtime, which compares the
// argument and result types of every call with the method signature recorded
// when the method was registered and stops the program on a mismatch.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct objc_object *id;
typedef struct objc_selector *SEL;
typedef unsigned long NSUInteger;
typedef signed char BOOL;

struct MTLSize {
    NSUInteger width;
    NSUInteger height;
    NSUInteger depth;
};
struct NSRange {
    NSUInteger location;
    NSUInteger length;
};

// MTLResourceOptions: shared storage with the default CPU cache mode is 0.
enum : NSUInteger {
    MTLResourceCPUCacheModeDefaultCache = 0,
    MTLResourceStorageModeShared = 0,
};
// MTLCommandBufferStatus.
enum : NSUInteger {
    MTLCommandBufferStatusNotEnqueued = 0,
    MTLCommandBufferStatusEnqueued = 1,
    MTLCommandBufferStatusCommitted = 2,
    MTLCommandBufferStatusScheduled = 3,
    MTLCommandBufferStatusCompleted = 4,
    MTLCommandBufferStatusError = 5,
};
// NSStringEncoding.
enum : NSUInteger {
    NSASCIIStringEncoding = 1,
    NSUTF8StringEncoding = 4,
};

extern "C" {
SEL sel_registerName(const char *name);
id objc_getClass(const char *name);
void *objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void *pool);
id MTLCreateSystemDefaultDevice(void);
id MTLCopyAllDevices(void);
// dispatch_data_t and dispatch_queue_t are objects; a null destructor is
// DISPATCH_DATA_DESTRUCTOR_DEFAULT, which copies the bytes.
id dispatch_data_create(const void *buffer, size_t size, id queue, void *destructor);
void dispatch_release(id object);
#if defined(__APPLE__)
void objc_msgSend(void);
#endif
}

namespace objc_call {

// Type codes of the argument and result types a method may have (the
// Objective-C encodings). A type without a code does not compile.
template <class T>
struct type_code;
#define OBJC_TYPE_CODE(type, code)                    \
    template <>                                       \
    struct type_code<type> {                          \
        static constexpr const char *text = code;     \
    }
OBJC_TYPE_CODE(void, "v");
OBJC_TYPE_CODE(id, "@");
OBJC_TYPE_CODE(id *, "^@");
OBJC_TYPE_CODE(SEL, ":");
OBJC_TYPE_CODE(NSUInteger, "Q");
OBJC_TYPE_CODE(long, "q");
OBJC_TYPE_CODE(int, "i");
OBJC_TYPE_CODE(unsigned int, "I");
OBJC_TYPE_CODE(uint8_t, "C");
OBJC_TYPE_CODE(BOOL, "c");
OBJC_TYPE_CODE(float, "f");
OBJC_TYPE_CODE(double, "d");
OBJC_TYPE_CODE(void *, "^v");
OBJC_TYPE_CODE(const void *, "r^v");
OBJC_TYPE_CODE(const char *, "r*");
OBJC_TYPE_CODE(MTLSize, "{MTLSize=QQQ}");
OBJC_TYPE_CODE(NSRange, "{_NSRange=QQ}");
#undef OBJC_TYPE_CODE

#if !defined(__APPLE__)
typedef void (*method_fn)(void);
// The test runtime's method lookup: the implementation of `op` for the
// object's class, after comparing `codes` (result type, then argument types)
// with the registered signature. Stops the program when there is none or the
// types differ.
method_fn test_method(id self, SEL op, const char *const *codes, size_t count);
#endif

}  // namespace objc_call

// Sends `op` to `self` with exactly the prototype R(id, SEL, A...).
template <class R, class... A>
inline R msg(id self, SEL op, A... args) {
#if defined(__APPLE__)
    return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(self, op, args...);
#else
    static constexpr const char *codes[] = {objc_call::type_code<R>::text, objc_call::type_code<A>::text...};
    // A message to nil does nothing and returns zero, as on macOS.
    if (self == nullptr) return R();
    objc_call::method_fn method = objc_call::test_method(self, op, codes, sizeof...(A) + 1);
    return reinterpret_cast<R (*)(id, SEL, A...)>(method)(self, op, args...);
#endif
}

// Selector of a method name.
inline SEL sel(const char *name) { return sel_registerName(name); }

// retain and release of any object (nil ignored).
inline id objc_retain_object(id object) { return msg<id>(object, sel("retain")); }
inline void objc_release_object(id object) { msg<void>(object, sel("release")); }

// Calls the function for its whole duration inside an autorelease pool, so
// objects the framework hands out autoreleased are freed before it returns.
struct autorelease_scope_t {
    void *pool;
    autorelease_scope_t() : pool(objc_autoreleasePoolPush()) {}
    ~autorelease_scope_t() { objc_autoreleasePoolPop(pool); }
    autorelease_scope_t(const autorelease_scope_t &) = delete;
    autorelease_scope_t &operator=(const autorelease_scope_t &) = delete;
};
