// What the Metal test runtime hands to a kernel thread: the encoder's
// bindings at the dispatch, and the thread's position. Shared by the runtime
// and the kernels compiled as C++.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

[[noreturn]] void objc_test_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define MSL_MAX_BINDINGS 31

struct msl_uint3 {
    uint32_t x, y, z;
};

// A pointer into a bound buffer that checks every access against the
// buffer's extent.
template <class T>
struct device_ptr {
    T *pointer = nullptr;
    const char *begin = nullptr;
    const char *end = nullptr;

    device_ptr() = default;
    device_ptr(T *p, const char *b, const char *e) : pointer(p), begin(b), end(e) {}
    template <class U>
    device_ptr(const device_ptr<U> &other) : pointer(other.pointer), begin(other.begin), end(other.end) {}

    T &at(ptrdiff_t i) const {
        const char *address = reinterpret_cast<const char *>(pointer + i);
        if (address < begin || address + sizeof(T) > end) {
            objc_test_fail("kernel access of %zu bytes at byte %td of a binding of %td bytes", sizeof(T),
                           address - begin, end - begin);
        }
        return pointer[i];
    }
    T &operator[](ptrdiff_t i) const { return at(i); }
    T &operator*() const { return at(0); }
    T *operator->() const { return &at(0); }
    device_ptr operator+(ptrdiff_t i) const { return device_ptr(pointer + i, begin, end); }
    device_ptr operator-(ptrdiff_t i) const { return device_ptr(pointer - i, begin, end); }
    device_ptr &operator+=(ptrdiff_t i) {
        pointer += i;
        return *this;
    }
};

struct msl_launch_t {
    struct buffer_binding_t {
        char *base = nullptr;   // contents + offset
        size_t length = 0;      // bytes from base to the buffer's end
        bool bound = false;
    };
    buffer_binding_t buffers[MSL_MAX_BINDINGS];
    std::vector<uint8_t> bytes[MSL_MAX_BINDINGS];
    size_t threadgroup_lengths[MSL_MAX_BINDINGS] = {};
    char *threadgroup_memory[MSL_MAX_BINDINGS] = {};  // set per threadgroup by the runtime
    const char *kernel_name = "";

    template <class T>
    device_ptr<T> buffer(int index) const {
        const buffer_binding_t &b = buffers[index];
        if (!b.bound) objc_test_fail("%s: no buffer bound at index %d", kernel_name, index);
        return device_ptr<T>(reinterpret_cast<T *>(b.base), b.base, b.base + b.length);
    }
    template <class T>
    const T &scalar(int index) const {
        if (bytes[index].size() != sizeof(T)) {
            objc_test_fail("%s: %zu bytes set at index %d for a value of %zu bytes", kernel_name, bytes[index].size(),
                           index, sizeof(T));
        }
        return *reinterpret_cast<const T *>(bytes[index].data());
    }
    template <class T>
    T *group_memory(int index) const {
        if (threadgroup_memory[index] == nullptr) {
            objc_test_fail("%s: no threadgroup memory at index %d", kernel_name, index);
        }
        return reinterpret_cast<T *>(threadgroup_memory[index]);
    }
};

struct msl_thread_t {
    msl_uint3 thread_position_in_grid;
    msl_uint3 thread_position_in_threadgroup;
    msl_uint3 threadgroup_position_in_grid;
    msl_uint3 threads_per_threadgroup;
    msl_uint3 threadgroups_per_grid;
    msl_uint3 threads_per_grid;
    uint32_t thread_index_in_threadgroup;
    uint32_t thread_index_in_simdgroup;
    uint32_t simdgroup_index_in_threadgroup;
    uint32_t threads_per_simdgroup;
    uint32_t simdgroups_per_threadgroup;
};

typedef void (*msl_kernel_fn)(const msl_launch_t &launch, const msl_thread_t &thread);

struct msl_kernel_t {
    const char *name;
    msl_kernel_fn run;
    bool cooperative;  // uses barriers or SIMD-group functions: threads run as fibers
    // Per buffer index: the alignment of the element type a `device T *`
    // argument there reads (0: no such argument). A buffer must be bound at
    // an offset that is a multiple of it.
    const uint8_t *alignments;
};

// Every kernel of the generated glue, ended by a null name.
extern const msl_kernel_t msl_kernels[];

// ---- Services of the runtime's executor for cooperative kernels ----
// Waits until every thread of the threadgroup has arrived.
void msl_threadgroup_barrier();
// One SIMD-group exchange over every lane of the caller's SIMD group: the
// lanes' offers (16 bytes each), valid until the caller's next exchange.
// Lanes of one exchange must call the same function (`kind`).
const unsigned char *msl_simd_exchange(const void *value, size_t size, int32_t kind);
// The calling thread's lane, SIMD group, the SIMD width and the number of
// lanes of its SIMD group.
struct msl_simd_context_t {
    uint32_t lane, group, width, count;
};
msl_simd_context_t msl_simd_context();
