// Fiber groups on a context switch of their own (x86-64 Linux), ucontext
// elsewhere, or the system's fibers on Windows: see fiber_group.h.
#include "gpu/emulator/fiber_group.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#if !(defined(__x86_64__) && defined(__linux__))
#include <ucontext.h>
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KR_EMU_ASAN 1
#endif

#if defined(__x86_64__) && defined(__linux__) && !defined(_WIN32)
// A fiber switch of its own: glibc's swapcontext also saves and restores the
// signal mask, one system call per switch, and the kernels switch at every
// barrier and SIMD exchange (the system calls took about as long as the
// kernels). kr_emu_switch pushes the registers the calling convention
// preserves (rbx, rbp, r12-r15) and the SSE and x87 control words onto the
// current stack, stores the stack pointer in *from, loads `to` and pops the
// same from there. A new fiber's stack is laid out as if it had switched
// away just before entering its start function.
#define KR_EMU_OWN_SWITCH 1
extern "C" void kr_emu_switch(void **from, void *to);
asm(R"(
    .text
    .p2align 4
    .type kr_emu_switch, @function
kr_emu_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size kr_emu_switch, .-kr_emu_switch
)");
#endif

namespace kr_emu {
namespace {

// Kernels keep little on their stacks; the sanitizers' frames are larger.
#ifdef KR_EMU_ASAN
constexpr size_t STACK_BYTES = 256 * 1024;
#else
constexpr size_t STACK_BYTES = 64 * 1024;
#endif
constexpr size_t SLOT_BYTES = 16;
constexpr int32_t MAX_SIMD_WIDTH = 64;

enum fiber_state_t : uint8_t { READY, AT_BARRIER, AT_EXCHANGE, DONE };

struct fiber_t {
#if defined(_WIN32)
    void *handle;  // a system fiber of the host thread's pool
#elif defined(KR_EMU_OWN_SWITCH)
    void *sp;  // the stack pointer saved by kr_emu_switch
    void *stack;
#else
    ucontext_t context;
    void *stack;
#endif
    fiber_state_t state;
    uint64_t exchange_generation;  // generation of the SIMD group when this lane arrived
#ifdef KR_EMU_ASAN
    void *fake_stack;
#endif
};

struct simd_group_t {
    uint64_t arrived;      // lanes of the open exchange that have offered
    uint64_t mask;         // the open exchange's mask (0: none open)
    int32_t kind;
    uint64_t generation;   // completed exchanges
    unsigned char slots[2][MAX_SIMD_WIDTH][SLOT_BYTES];
};

struct group_t {
    group_config_t config;
    group_body_fn body;
    void *body_context;
    std::vector<fiber_t> fibers;
    std::vector<simd_group_t> simd;
    int32_t running;        // index of the running fiber, -1 in the scheduler
    int32_t done;
    int32_t at_barrier;
    bool released;          // a barrier or exchange released waiters: restart the round
#if defined(_WIN32)
    void *scheduler;        // the host thread as a fiber
#elif defined(KR_EMU_OWN_SWITCH)
    void *scheduler;        // the host thread's stack pointer while a fiber runs
#else
    ucontext_t scheduler;
#endif
#ifdef KR_EMU_ASAN
    const void *scheduler_stack_bottom;
    size_t scheduler_stack_size;
    void *scheduler_fake_stack;
#endif
};

thread_local group_t *current = nullptr;

#if defined(_WIN32)
void WINAPI fiber_main(void *);

// System fibers are kept per host thread and reused by later groups: each
// runs one body per start (fiber_main), so a group only switches to it.
// They are deleted when the thread exits, and the thread, if this pool made
// it a fiber, becomes a plain thread again.
struct fiber_pool_t {
    std::vector<void *> fibers;
    bool converted = false;
    ~fiber_pool_t() {
        for (void *fiber : fibers) DeleteFiber(fiber);
        if (converted) ConvertFiberToThread();
    }
};
thread_local fiber_pool_t fiber_pool;

void *take_fiber(size_t index) {
    while (fiber_pool.fibers.size() <= index) {
        // STACK_BYTES committed, four times that reserved.
        void *fiber = CreateFiberEx(STACK_BYTES, 4 * STACK_BYTES, FIBER_FLAG_FLOAT_SWITCH, fiber_main, nullptr);
        if (fiber == nullptr) fail("cannot create a fiber (error %lu)", GetLastError());
        fiber_pool.fibers.push_back(fiber);
    }
    return fiber_pool.fibers[index];
}

// The calling host thread as a fiber, so that it can switch to the group's.
void *scheduler_fiber() {
    if (!IsThreadAFiber()) {
        void *fiber = ConvertThreadToFiber(nullptr);
        if (fiber == nullptr) fail("cannot make the thread a fiber (error %lu)", GetLastError());
        fiber_pool.converted = true;
        return fiber;
    }
    // GCC 12 takes the header's read of the thread block for an access
    // outside a zero-length array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    return GetCurrentFiber();
#pragma GCC diagnostic pop
}
#else
// Stacks are kept per host thread and reused by later groups.
thread_local std::vector<void *> stack_pool;

void *take_stack(size_t index) {
    while (stack_pool.size() <= index) {
        void *stack = mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack == MAP_FAILED) fail("cannot map a fiber stack");
        stack_pool.push_back(stack);
    }
    return stack_pool[index];
}
#endif

const char *state_name(fiber_state_t state) {
    switch (state) {
        case READY:
            return "ready";
        case AT_BARRIER:
            return "barrier";
        case AT_EXCHANGE:
            return "simd exchange";
        case DONE:
            return "exited";
    }
    return "?";
}

// Switches from the running fiber back to the scheduler.
void yield_to_scheduler(bool finishing) {
    group_t *group = current;
    fiber_t &fiber = group->fibers[static_cast<size_t>(group->running)];
#ifdef KR_EMU_ASAN
    __sanitizer_start_switch_fiber(finishing ? nullptr : &fiber.fake_stack, group->scheduler_stack_bottom,
                                   group->scheduler_stack_size);
#else
    (void)finishing;
#endif
#if defined(_WIN32)
    (void)fiber;
    SwitchToFiber(group->scheduler);
#elif defined(KR_EMU_OWN_SWITCH)
    kr_emu_switch(&fiber.sp, group->scheduler);
#else
    swapcontext(&fiber.context, &group->scheduler);
#endif
#ifdef KR_EMU_ASAN
    __sanitizer_finish_switch_fiber(fiber.fake_stack, nullptr, nullptr);
#endif
}

// Runs the body of the fiber the scheduler switched to, then returns to the
// scheduler as an exited fiber.
void run_body() {
    group_t *group = current;
#ifdef KR_EMU_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &group->scheduler_stack_bottom, &group->scheduler_stack_size);
#endif
    const int32_t thread = group->running;
    group->body(group->body_context, thread);

    // Exiting: a lane that other lanes wait for at an exchange will never
    // come, and a barrier may now be complete without it.
    group->fibers[static_cast<size_t>(thread)].state = DONE;
    group->done++;
    const int32_t width = group->config.simd_width;
    const simd_group_t &simd = group->simd[static_cast<size_t>(thread / width)];
    const uint64_t bit = uint64_t{1} << (thread % width);
    if (simd.mask != 0 && (simd.mask & bit) != 0 && (simd.arrived & bit) == 0) {
        fail("thread %d exited while lanes of its SIMD group wait for it at an exchange (mask %016llx)", thread,
             static_cast<unsigned long long>(simd.mask));
    }
    if (group->at_barrier > 0 && group->at_barrier == group->config.thread_count - group->done) {
        for (fiber_t &other : group->fibers) {
            if (other.state == AT_BARRIER) other.state = READY;
        }
        group->at_barrier = 0;
        group->released = true;
    }
    yield_to_scheduler(true);
}

#if defined(_WIN32)
// A pooled fiber is started again by a later group after its body exited.
void WINAPI fiber_main(void *) {
    for (;;) run_body();
}
#else
void fiber_entry() {
    run_body();
    fail("an exited fiber was resumed");
}
#endif

#if defined(KR_EMU_OWN_SWITCH)
// The stack of a fiber that has not run yet, as kr_emu_switch leaves a
// fiber's: the control words (SSE's and x87's defaults), six registers and
// the address its `ret` goes to, fiber_entry, which starts with the stack
// pointer 8 bytes below a 16-byte boundary, as after a call.
void *initial_stack(void *stack) {
#ifdef KR_EMU_ASAN
    // The stack's earlier fiber left the redzones of the frames it never
    // returned from (it switched away for good): a new fiber starts clean.
    __asan_unpoison_memory_region(stack, STACK_BYTES);
#endif
    uint64_t *top = reinterpret_cast<uint64_t *>(static_cast<unsigned char *>(stack) + STACK_BYTES);
    uint64_t *sp = top - 9;
    sp[0] = 0x1F80 | (uint64_t{0x037F} << 32);  // MXCSR, x87 control word
    for (int i = 1; i <= 6; i++) sp[i] = 0;      // r15, r14, r13, r12, rbx, rbp
    sp[7] = reinterpret_cast<uint64_t>(&fiber_entry);
    sp[8] = 0;                                   // fiber_entry's return address: never used
    return sp;
}
#endif

void run_fiber(group_t *group, int32_t index) {
    fiber_t &fiber = group->fibers[static_cast<size_t>(index)];
    group->running = index;
#ifdef KR_EMU_ASAN
    __sanitizer_start_switch_fiber(&group->scheduler_fake_stack, fiber.stack, STACK_BYTES);
#endif
#if defined(_WIN32)
    SwitchToFiber(fiber.handle);
#elif defined(KR_EMU_OWN_SWITCH)
    kr_emu_switch(&group->scheduler, fiber.sp);
#else
    swapcontext(&group->scheduler, &fiber.context);
#endif
#ifdef KR_EMU_ASAN
    __sanitizer_finish_switch_fiber(group->scheduler_fake_stack, nullptr, nullptr);
#endif
    group->running = -1;
}

}  // namespace

void fail(const char *format, ...) {
    fflush(stdout);
    fprintf(stderr, "GPU execution layer: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    if (group_t *group = current) {
        fprintf(stderr, "  group of %d threads, SIMD width %d, %s schedule; fiber states:", group->config.thread_count,
                group->config.simd_width, group->config.reverse ? "reverse" : "forward");
        for (size_t i = 0; i < group->fibers.size(); i++) {
            fprintf(stderr, "%s %llu:%s", i % 8 == 0 ? "\n   " : "", static_cast<unsigned long long>(i),
                    state_name(group->fibers[i].state));
        }
        fprintf(stderr, "\n");
    }
    abort();
}

void run_group(const group_config_t &config, group_body_fn body, void *context) {
    if (current != nullptr) fail("run_group called from inside a group");
    if (config.thread_count < 1) fail("a group needs at least one thread (got %d)", config.thread_count);
    if (config.simd_width < 1 || config.simd_width > MAX_SIMD_WIDTH) fail("SIMD width %d", config.simd_width);
    group_t group;
    group.config = config;
    group.body = body;
    group.body_context = context;
    group.fibers.resize(static_cast<size_t>(config.thread_count));
    group.simd.resize(static_cast<size_t>((config.thread_count + config.simd_width - 1) / config.simd_width));
    memset(group.simd.data(), 0, group.simd.size() * sizeof(simd_group_t));
    group.running = -1;
    group.done = 0;
    group.at_barrier = 0;
    group.released = false;
#if defined(_WIN32)
    group.scheduler = scheduler_fiber();
#endif
    for (size_t i = 0; i < group.fibers.size(); i++) {
        fiber_t &fiber = group.fibers[i];
        memset(&fiber, 0, sizeof(fiber));
        fiber.state = READY;
#if defined(_WIN32)
        fiber.handle = take_fiber(i);
#elif defined(KR_EMU_OWN_SWITCH)
        fiber.stack = take_stack(i);
        fiber.sp = initial_stack(fiber.stack);
#else
        fiber.stack = take_stack(i);
        getcontext(&fiber.context);
        fiber.context.uc_stack.ss_sp = fiber.stack;
        fiber.context.uc_stack.ss_size = STACK_BYTES;
        fiber.context.uc_link = nullptr;
        makecontext(&fiber.context, fiber_entry, 0);
#endif
    }
    current = &group;
    const int32_t n = config.thread_count;
    while (group.done < n) {
        bool ran = false;
        group.released = false;
        for (int32_t k = 0; k < n && !group.released; k++) {
            const int32_t index = config.reverse ? n - 1 - k : k;
            if (group.fibers[static_cast<size_t>(index)].state != READY) continue;
            run_fiber(&group, index);
            ran = true;
        }
        if (!ran) fail("deadlock: no thread can go on (divergent barrier or exchange)");
    }
    current = nullptr;
}

int32_t current_thread() { return current->running; }

bool in_group() { return current != nullptr && current->running >= 0; }

int32_t simd_lane() { return current->running % current->config.simd_width; }

int32_t simd_width() { return current->config.simd_width; }

void barrier() {
    group_t *group = current;
    if (group == nullptr || group->running < 0) fail("barrier outside a group");
    fiber_t &fiber = group->fibers[static_cast<size_t>(group->running)];
    fiber.state = AT_BARRIER;
    group->at_barrier++;
    if (group->at_barrier == group->config.thread_count - group->done) {
        for (fiber_t &other : group->fibers) {
            if (other.state == AT_BARRIER) other.state = READY;
        }
        group->at_barrier = 0;
        group->released = true;
    }
    // Also the last arriver yields, so every thread starts the next phase in
    // the schedule's order.
    yield_to_scheduler(false);
}

const unsigned char *simd_exchange(const void *value, size_t size, uint64_t mask, int32_t kind) {
    group_t *group = current;
    if (group == nullptr || group->running < 0) fail("SIMD exchange outside a group");
    if (size > SLOT_BYTES) fail("SIMD exchange of %llu bytes", static_cast<unsigned long long>(size));
    const int32_t thread = group->running;
    const int32_t width = group->config.simd_width;
    const int32_t lane = thread % width;
    const int32_t first = thread - lane;
    simd_group_t &simd = group->simd[static_cast<size_t>(thread / width)];
    const uint64_t bit = uint64_t{1} << lane;
    const uint64_t all = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    if ((mask & bit) == 0) fail("thread %d takes part in an exchange whose mask %016llx leaves out its lane %d", thread,
                                static_cast<unsigned long long>(mask), lane);
    if ((mask & ~all) != 0) fail("exchange mask %016llx names lanes beyond the SIMD width %d",
                                 static_cast<unsigned long long>(mask), width);
    for (int32_t other = 0; other < width; other++) {
        if ((mask & (uint64_t{1} << other)) == 0) continue;
        const int32_t index = first + other;
        if (index >= group->config.thread_count) {
            fail("exchange mask %016llx names lane %d, which does not exist in a group of %d threads",
                 static_cast<unsigned long long>(mask), other, group->config.thread_count);
        }
        if (group->fibers[static_cast<size_t>(index)].state == DONE) {
            fail("exchange mask %016llx names lane %d (thread %d), which has exited",
                 static_cast<unsigned long long>(mask), other, index);
        }
    }
    if (simd.mask == 0) {
        simd.mask = mask;
        simd.kind = kind;
        simd.arrived = 0;
    } else if (simd.mask != mask || simd.kind != kind) {
        fail("divergent lanes: thread %d arrives at exchange kind %d mask %016llx while kind %d mask %016llx is open",
             thread, kind, static_cast<unsigned long long>(mask), simd.kind,
             static_cast<unsigned long long>(simd.mask));
    }
    const uint64_t generation = simd.generation;
    memcpy(simd.slots[generation & 1][lane], value, size);
    simd.arrived |= bit;
    fiber_t &fiber = group->fibers[static_cast<size_t>(thread)];
    fiber.exchange_generation = generation;
    fiber.state = AT_EXCHANGE;
    if (simd.arrived == mask) {
        for (int32_t other = 0; other < width; other++) {
            if ((mask & (uint64_t{1} << other)) == 0) continue;
            group->fibers[static_cast<size_t>(first + other)].state = READY;
        }
        simd.mask = 0;
        simd.arrived = 0;
        simd.generation++;
        group->released = true;
    }
    yield_to_scheduler(false);
    // Lanes can be at most one exchange ahead of each other, so the table of
    // this generation stays intact until this lane's next exchange.
    return &simd.slots[generation & 1][0][0];
}

}  // namespace kr_emu
