/*
 * Stands in for Metal and the Foundation objects that Metal uses, for the backend under test, on
 * top of the test Objective-C runtime. register_classes binds each selector the backend sends to
 * one of the functions here. A device makes queues, libraries, pipelines and buffers. A command
 * buffer gives out one encoder at a time, and that encoder records compute dispatches and blits as
 * commands. commit only queues the command buffer. waitUntilCompleted runs queued command buffers
 * in commit order, and compute work goes through msl_dispatch. metal_test_config injects failures
 * and limits, metal_test_counters records activity, and metal_test_reset clears both.
 */
#include "tests/metal/runtime/metal_runtime.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include "tests/metal/msl/msl_launch.h"
#include "tests/metal/runtime/msl_executor.h"
#include "tests/metal/runtime/objc_runtime.h"

// Limits and injected failures read by the calls below. buffers_until_failure is used up as
// buffers are made, so a test sets it again after each reset.
metal_test_config_t metal_test_config;
// Counts of commits, waits, executed command buffers, blits and dispatches since the last reset,
// for tests to check.
metal_test_counters_t metal_test_counters;

// Restores both globals to their defaults, so one test's injected failures and counts never carry
// into the next.
void metal_test_reset() {
    metal_test_config = metal_test_config_t();
    metal_test_counters = metal_test_counters_t();
}

// Only the first four bytes are compared, so any image of at least four bytes that starts with the
// magic is accepted. Functions come from msl_kernels, not from the image.
bool metal_test_library_image(const void *bytes, size_t size) { return size >= 4 && memcmp(bytes, "MTLB", 4) == 0; }

namespace {

// ---- Classes ----
objc_test_class_t *string_class, *string_meta, *array_class, *data_class, *error_class, *device_class, *queue_class,
    *library_class, *function_class, *pipeline_class, *buffer_class, *command_buffer_class, *compute_class,
    *blit_class;

// release_object skips null, so destructors can release fields that were never set, such as a
// missing label or the null pipeline of a blit command.
void retain_object(id object) { msg<id>(object, sel("retain")); }
void release_object(id object) {
    if (object != nullptr) msg<void>(object, sel("release"));
}

// Holds the text of both NSString and NSError objects; both classes are built on this type.
struct ns_string_t : objc_object {
    std::string text;
};
// The array owns one reference to each item, for example the devices pushed by MTLCopyAllDevices,
// and releases them when it is freed.
struct ns_array_t : objc_object {
    std::vector<id> items;
    ~ns_array_t() override {
        for (id item : items) release_object(item);
    }
};
struct data_t : objc_object {
    std::vector<unsigned char> bytes;
};
struct device_t : objc_object {
    int32_t index = 0;
};
struct queue_t : objc_object {};
struct library_t : objc_object {};
struct function_t : objc_object {
    const msl_kernel_t *kernel = nullptr;
};
struct pipeline_t : objc_object {
    const msl_kernel_t *kernel = nullptr;
    // Copied from metal_test_config when the pipeline is made, so later changes to the config
    // leave existing pipelines as they were.
    uint32_t simd_width = 32, max_threads = 1024;
};
// memory is allocated at length rounded up to 256 bytes and freed together with the object.
struct buffer_t_ : objc_object {
    char *memory = nullptr;
    size_t length = 0;
    // Raised once per use at commit, so a buffer used by two commands of one committed command
    // buffer counts 2. Lowered only when wait runs that command buffer.
    int32_t pending_uses = 0;  // committed, unfinished commands that use it
    ~buffer_t_() override { free(memory); }
};

// One recorded command. A compute command keeps a copy of the encoder's launch as it was at the
// dispatch, so later setBuffer or setBytes calls on the same encoder do not change it.
struct command_t {
    bool compute = false;
    // Compute.
    pipeline_t *pipeline = nullptr;
    msl_launch_t launch;
    MTLSize grid{}, group{};
    bool uniform = false;  // dispatchThreadgroups (whole groups) rather than dispatchThreads
    // Blit: a copy when source is set, else a fill of `target`.
    buffer_t_ *source = nullptr, *target = nullptr;
    size_t source_offset = 0, target_offset = 0, size = 0;
    uint8_t value = 0;
    std::vector<buffer_t_ *> used;  // retained until the command buffer is freed
};

struct encoder_t;
// status moves from NotEnqueued to Committed at commit, then to Completed or Error when wait runs
// it.
struct command_buffer_t : objc_object {
    id label = nullptr;
    std::vector<command_t> commands;
    // At most one encoder is open at a time: encodable refuses a second one, and commit refuses
    // while this is set.
    encoder_t *open_encoder = nullptr;
    NSUInteger status = MTLCommandBufferStatusNotEnqueued;
    ~command_buffer_t() override;
};

// Shared by compute and blit encoders; a blit encoder uses only owner and ended.
struct encoder_t : objc_object {
    command_buffer_t *owner = nullptr;  // retained
    bool ended = false;
    // Compute state.
    pipeline_t *pipeline = nullptr;
    msl_launch_t launch;
    // The buffer objects bound by setBuffer, kept so a dispatch can retain them and recover each
    // binding's offset as base minus memory.
    buffer_t_ *bound[MSL_MAX_BINDINGS] = {};
    ~encoder_t() override {
        if (!ended) objc_test_fail("%s freed without endEncoding", isa->name.c_str());
        release_object(owner);
    }
};

// Each entry holds the retain taken by commit, which wait drops after running it. Nothing runs
// until some command buffer is waited on.
std::deque<command_buffer_t *> committed;  // retained, in commit order, not yet run

// Releases what recording retained: every used buffer, and the pipeline of each compute command.
command_buffer_t::~command_buffer_t() {
    if (status == MTLCommandBufferStatusCommitted) objc_test_fail("a committed command buffer was freed before it ran");
    for (command_t &c : commands) {
        for (buffer_t_ *b : c.used) release_object(b);
        release_object(c.pipeline);
    }
    release_object(label);
}

// Autoreleased, so the caller does not own the result, as with stringWithUTF8String:.
id autoreleased_string(const char *text) {
    ns_string_t *s = objc_test_new(string_class, new ns_string_t());
    s->text = text;
    return objc_test_autorelease(s);
}

// ---- Foundation ----
id string_with_utf8(id, SEL, const char *text) { return autoreleased_string(text); }
// The pointer stays valid only while the string object lives.
const char *string_utf8(id self, SEL) { return objc_test_cast<ns_string_t>(self)->text.c_str(); }
NSUInteger array_count(id self, SEL) { return objc_test_cast<ns_array_t>(self)->items.size(); }
// An index out of range fails the test.
id array_object(id self, SEL, NSUInteger i) {
    ns_array_t *a = objc_test_cast<ns_array_t>(self);
    if (i >= a->items.size()) objc_test_fail("-[NSArray objectAtIndex:] %lu beyond %zu", i, a->items.size());
    return a->items[i];
}

// ---- Device ----
id device_new_queue(id, SEL) {
    // no_queue makes the device report that no queue could be made.
    if (metal_test_config.no_queue) return nullptr;
    return objc_test_new(queue_class, new queue_t());
}
// A failure fills *error with an autoreleased NSError, but only when the caller passed somewhere
// to put it.
id device_new_library(id, SEL, id data, id *error) {
    data_t *d = objc_test_cast<data_t>(data);
    if (metal_test_config.no_library || !metal_test_library_image(d->bytes.data(), d->bytes.size())) {
        if (error != nullptr) {
            ns_string_t *e = objc_test_new(error_class, new ns_string_t());
            e->text = "not a library image";
            *error = objc_test_autorelease(e);
        }
        return nullptr;
    }
    return objc_test_new(library_class, new library_t());
}
id device_new_pipeline(id, SEL, id function, id *error) {
    function_t *f = objc_test_cast<function_t>(function);
    // Refuses the pipeline of the kernel named by failing_pipeline, so tests can reach the
    // backend's pipeline error path for one kernel.
    if (metal_test_config.failing_pipeline == f->kernel->name) {
        if (error != nullptr) {
            ns_string_t *e = objc_test_new(error_class, new ns_string_t());
            e->text = "pipeline refused";
            *error = objc_test_autorelease(e);
        }
        return nullptr;
    }
    pipeline_t *p = objc_test_new(pipeline_class, new pipeline_t());
    p->kernel = f->kernel;
    p->simd_width = metal_test_config.simd_width;
    p->max_threads = metal_test_config.max_threads;
    return p;
}
// buffers_until_failure of 0 returns nil. A positive value counts down, so 2 lets two buffers be
// made and the third fails. A negative value never fails. Length 100 gets 256 bytes of memory
// filled with 0xA5, while length still reports 100.
id device_new_buffer(id, SEL, NSUInteger length, NSUInteger options) {
    if (length == 0) objc_test_fail("newBufferWithLength: with length 0");
    if (options != MTLResourceStorageModeShared) objc_test_fail("newBufferWithLength: options %lu", options);
    if (metal_test_config.buffers_until_failure == 0) return nullptr;
    if (metal_test_config.buffers_until_failure > 0) metal_test_config.buffers_until_failure--;
    buffer_t_ *b = objc_test_new(buffer_class, new buffer_t_());
    // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding; for
    // example 300 becomes 512.
    const size_t rounded = (length + 255) / 256 * 256;
    b->memory = static_cast<char *>(aligned_alloc(256, rounded));
    // New buffers hold garbage on a GPU; a pattern shows reads of unwritten bytes.
    memset(b->memory, 0xA5, rounded);
    b->length = length;
    return b;
}
// The index is taken modulo 4, so device 5 is named "Test GPU 1".
id device_name(id self, SEL) {
    static const char *names[] = {"Test GPU 0", "Test GPU 1", "Test GPU 2", "Test GPU 3"};
    return autoreleased_string(names[objc_test_cast<device_t>(self)->index % 4]);
}
// The same value is the cap that record_dispatch enforces on the total threadgroup memory.
NSUInteger device_threadgroup_memory(id, SEL) { return metal_test_config.threadgroup_memory; }

// ---- Library and pipeline ----
id library_new_function(id, SEL, id name) {
    // missing_function makes one known kernel unresolvable. Otherwise the kernels are searched in
    // order up to the entry with a null name, and an unknown name gives nil.
    const std::string &text = objc_test_cast<ns_string_t>(name)->text;
    if (text == metal_test_config.missing_function) return nullptr;
    for (const msl_kernel_t *k = msl_kernels; k->name != nullptr; k++) {
        if (text == k->name) {
            function_t *f = objc_test_new(function_class, new function_t());
            f->kernel = k;
            return f;
        }
    }
    return nullptr;
}
NSUInteger pipeline_width(id self, SEL) { return objc_test_cast<pipeline_t>(self)->simd_width; }
NSUInteger pipeline_max(id self, SEL) { return objc_test_cast<pipeline_t>(self)->max_threads; }

// ---- Buffer ----
void *buffer_contents(id self, SEL) {
    // Touching contents while a committed, unwaited command uses the buffer is a CPU/GPU race on
    // real hardware, so it fails here. After wait has run the work, access is allowed again.
    buffer_t_ *b = objc_test_cast<buffer_t_>(self);
    if (b->pending_uses > 0) objc_test_fail("buffer contents touched while committed, unwaited work uses the buffer");
    return b->memory;
}
NSUInteger buffer_length(id self, SEL) { return objc_test_cast<buffer_t_>(self)->length; }

// ---- Command queue and command buffers ----
id queue_command_buffer(id, SEL) { return objc_test_autorelease(objc_test_new(command_buffer_class, new command_buffer_t())); }

// Both encoder getters go through this check: the command buffer must not be committed yet and
// must have no open encoder.
command_buffer_t *encodable(id self, const char *what) {
    command_buffer_t *cb = objc_test_cast<command_buffer_t>(self);
    if (cb->status != MTLCommandBufferStatusNotEnqueued) objc_test_fail("%s on a committed command buffer", what);
    if (cb->open_encoder != nullptr) objc_test_fail("%s while another encoder of the command buffer is open", what);
    return cb;
}
// The new label is retained before the old one is released, so setting the same label again does
// not free it.
void command_buffer_set_label(id self, SEL, id label) {
    command_buffer_t *cb = objc_test_cast<command_buffer_t>(self);
    retain_object(label);
    release_object(cb->label);
    cb->label = label;
}
// The encoder retains its command buffer, so recorded commands have somewhere to go even if the
// caller lets the command buffer go first. encoder_end clears open_encoder.
encoder_t *new_encoder(objc_test_class_t *cls, command_buffer_t *cb) {
    encoder_t *e = objc_test_new(cls, new encoder_t());
    e->owner = cb;
    retain_object(cb);
    cb->open_encoder = e;
    return e;
}
id command_buffer_compute(id self, SEL) {
    return objc_test_autorelease(new_encoder(compute_class, encodable(self, "computeCommandEncoder")));
}
id command_buffer_blit(id self, SEL) {
    return objc_test_autorelease(new_encoder(blit_class, encodable(self, "blitCommandEncoder")));
}
// Only queues the work. Each buffer used by each command is marked pending, and one retain is held
// for the queue.
void command_buffer_commit(id self, SEL) {
    command_buffer_t *cb = objc_test_cast<command_buffer_t>(self);
    if (cb->status != MTLCommandBufferStatusNotEnqueued) objc_test_fail("a command buffer committed twice");
    if (cb->open_encoder != nullptr) objc_test_fail("commit with an open encoder");
    cb->status = MTLCommandBufferStatusCommitted;
    for (command_t &c : cb->commands) {
        for (buffer_t_ *b : c.used) b->pending_uses++;
    }
    retain_object(cb);
    committed.push_back(cb);
    metal_test_counters.commits++;
}

// A copy uses memmove, so overlapping ranges within one buffer copy as if through a temporary.
// Without a source, the command fills the target with value.
void run_command(const command_t &c) {
    if (!c.compute) {
        if (c.source != nullptr) memmove(c.target->memory + c.target_offset, c.source->memory + c.source_offset, c.size);
        else memset(c.target->memory + c.target_offset, c.value, c.size);
        metal_test_counters.blits++;
        return;
    }
    // reverse_schedule is passed to the executor to change the order in which it runs threads.
    msl_dispatch(*c.pipeline->kernel, c.launch, c.grid, c.group, c.uniform, c.pipeline->simd_width,
                 metal_test_config.reverse_schedule);
    metal_test_counters.dispatches++;
}

// Runs queued command buffers from the front, including ones committed before this one, until this
// one leaves Committed; waiting on the second of two commits runs both, in order. If
// failing_execution is 1, the second command buffer run since reset is skipped and marked Error,
// but it still gives back its pending uses and its retain.
void command_buffer_wait(id self, SEL) {
    command_buffer_t *cb = objc_test_cast<command_buffer_t>(self);
    if (cb->status == MTLCommandBufferStatusNotEnqueued) objc_test_fail("waitUntilCompleted before commit");
    metal_test_counters.waits++;
    while (cb->status == MTLCommandBufferStatusCommitted) {
        command_buffer_t *next = committed.front();
        committed.pop_front();
        const bool failing = metal_test_counters.executed == metal_test_config.failing_execution;
        metal_test_counters.executed++;
        if (!failing) {
            for (const command_t &c : next->commands) run_command(c);
        }
        for (command_t &c : next->commands) {
            for (buffer_t_ *b : c.used) b->pending_uses--;
        }
        next->status = failing ? MTLCommandBufferStatusError : MTLCommandBufferStatusCompleted;
        // Drops the queue's retain. If the caller holds none, the command buffer is freed here,
        // and because its status has already left Committed the destructor's check passes.
        release_object(next);
    }
}
NSUInteger command_buffer_status(id self, SEL) { return objc_test_cast<command_buffer_t>(self)->status; }

// ---- Encoders ----
encoder_t *open_encoder_of(id self, const char *what) {
    encoder_t *e = objc_test_cast<encoder_t>(self);
    if (e->ended) objc_test_fail("%s on an ended encoder", what);
    return e;
}
// Clearing open_encoder lets the command buffer make another encoder or be committed.
void encoder_end(id self, SEL) {
    encoder_t *e = open_encoder_of(self, "endEncoding");
    e->ended = true;
    e->owner->open_encoder = nullptr;
}
// The encoder does not retain the pipeline; record_dispatch retains it for each recorded command.
void compute_set_pipeline(id self, SEL, id pipeline) { open_encoder_of(self, "setComputePipelineState:")->pipeline = objc_test_cast<pipeline_t>(pipeline); }
// An offset equal to the length is accepted and gives a binding of 0 bytes, so any kernel access
// then fails in device_ptr. For a 100-byte buffer at offset 96, the binding is 4 bytes long.
void compute_set_buffer(id self, SEL, id buffer, NSUInteger offset, NSUInteger index) {
    encoder_t *e = open_encoder_of(self, "setBuffer:offset:atIndex:");
    if (index >= MSL_MAX_BINDINGS) objc_test_fail("setBuffer: index %lu", index);
    buffer_t_ *b = objc_test_cast<buffer_t_>(buffer);
    if (b == nullptr) objc_test_fail("setBuffer: a nil buffer at index %lu", index);
    if (offset > b->length) objc_test_fail("setBuffer: offset %lu beyond a buffer of %zu bytes", offset, b->length);
    e->bound[index] = b;
    e->launch.buffers[index].base = b->memory + offset;
    e->launch.buffers[index].length = b->length - offset;
    e->launch.buffers[index].bound = true;
}
// The bytes are copied now, so the caller may reuse its memory right after the call. Later,
// scalar() requires exactly sizeof(T) bytes at that index.
void compute_set_bytes(id self, SEL, const void *bytes, NSUInteger length, NSUInteger index) {
    encoder_t *e = open_encoder_of(self, "setBytes:length:atIndex:");
    if (index >= MSL_MAX_BINDINGS || length == 0 || length > 4096) objc_test_fail("setBytes: %lu bytes at index %lu", length, index);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    e->launch.bytes[index].assign(p, p + length);
}
// Only the length is recorded; the runtime supplies the memory for each threadgroup at dispatch.
void compute_set_threadgroup_memory(id self, SEL, NSUInteger length, NSUInteger index) {
    encoder_t *e = open_encoder_of(self, "setThreadgroupMemoryLength:atIndex:");
    if (index >= MSL_MAX_BINDINGS || length % 16 != 0) {
        objc_test_fail("setThreadgroupMemoryLength: %lu bytes (not a multiple of 16) at index %lu", length, index);
    }
    e->launch.threadgroup_lengths[index] = length;
}
// Checks the dispatch against the pipeline and device limits, then records a compute command from
// the encoder's current state.
void record_dispatch(id self, MTLSize grid, MTLSize group, bool uniform, const char *what) {
    encoder_t *e = open_encoder_of(self, what);
    if (e->pipeline == nullptr) objc_test_fail("%s without a pipeline state", what);
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) objc_test_fail("%s with a zero-size grid", what);
    if (group.width == 0 || group.height == 0 || group.depth == 0) objc_test_fail("%s with a zero-size threadgroup", what);
    // A 32 x 32 x 1 group is 1024 threads: allowed with a limit of 1024, refused with 896.
    const NSUInteger threads = group.width * group.height * group.depth;
    if (threads > e->pipeline->max_threads) {
        objc_test_fail("%s: %lu threads per threadgroup, the pipeline allows %u", what, threads, e->pipeline->max_threads);
    }
    // A buffer is bound at an offset aligned for the type the kernel reads it
    // as (on a GPU a misaligned one faults or reads the wrong bytes).
    const msl_kernel_t &kernel = *e->pipeline->kernel;
    for (int32_t i = 0; i < MSL_MAX_BINDINGS; i++) {
        if (e->bound[i] == nullptr || kernel.alignments[i] == 0) continue;
        // With an alignment of 16, a buffer bound at offset 8 fails and one bound at offset 32
        // passes.
        const size_t offset = static_cast<size_t>(e->launch.buffers[i].base - e->bound[i]->memory);
        if (offset % kernel.alignments[i] != 0) {
            objc_test_fail("%s of %s: the buffer at index %d is bound at byte offset %zu, not a multiple of %u, the "
                           "alignment of the type the kernel reads",
                           what, kernel.name, i, offset, kernel.alignments[i]);
        }
    }
    // Lengths are summed over all indices and stay set on the encoder across its dispatches.
    size_t memory = 0;
    for (size_t l : e->launch.threadgroup_lengths) memory += l;
    if (memory > metal_test_config.threadgroup_memory) {
        objc_test_fail("%s: %zu bytes of threadgroup memory, the device allows %u", what, memory,
                       metal_test_config.threadgroup_memory);
    }
    command_t c;
    c.compute = true;
    c.pipeline = e->pipeline;
    retain_object(c.pipeline);
    // The bindings stay on the encoder, so the next dispatch of the same encoder reuses them
    // unless they are reset.
    c.launch = e->launch;
    c.launch.kernel_name = e->pipeline->kernel->name;
    c.grid = grid;
    c.group = group;
    c.uniform = uniform;
    // Each bound buffer gets one retain per recorded dispatch, which the command buffer's
    // destructor releases.
    for (buffer_t_ *b : e->bound) {
        if (b == nullptr) continue;
        retain_object(b);
        c.used.push_back(b);
    }
    e->owner->commands.push_back(std::move(c));
}
void compute_dispatch_threads(id self, SEL, MTLSize grid, MTLSize group) {
    record_dispatch(self, grid, group, false, "dispatchThreads:threadsPerThreadgroup:");
}
void compute_dispatch_groups(id self, SEL, MTLSize groups, MTLSize group) {
    // Converted into a thread grid: 4 x 1 x 1 groups of 64 x 1 x 1 give a 256 x 1 x 1 grid, and
    // uniform tells the executor it is made of whole groups.
    const MTLSize grid = {groups.width * group.width, groups.height * group.height, groups.depth * group.depth};
    if (groups.width == 0 || groups.height == 0 || groups.depth == 0) objc_test_fail("dispatchThreadgroups: zero groups");
    record_dispatch(self, grid, group, true, "dispatchThreadgroups:threadsPerThreadgroup:");
}
// Checking offset against length first keeps length minus offset from wrapping. For a 64-byte
// buffer at offset 60, a size of 8 fails because 8 > 4.
void check_blit_range(buffer_t_ *b, NSUInteger offset, NSUInteger size, const char *what) {
    if (b == nullptr) objc_test_fail("%s with a nil buffer", what);
    if (offset % 4 != 0 || size % 4 != 0) objc_test_fail("%s: offset %lu or size %lu not a multiple of 4", what, offset, size);
    if (offset > b->length || size > b->length - offset) {
        objc_test_fail("%s: bytes %lu..%lu beyond a buffer of %zu bytes", what, offset, offset + size, b->length);
    }
}
// Both ranges are checked against the same size. Both buffers go into used, so commit marks them
// pending; source and target may be the same buffer.
void blit_copy(id self, SEL, id source, NSUInteger source_offset, id target, NSUInteger target_offset, NSUInteger size) {
    const char *what = "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:";
    encoder_t *e = open_encoder_of(self, what);
    command_t c;
    c.source = objc_test_cast<buffer_t_>(source);
    c.target = objc_test_cast<buffer_t_>(target);
    check_blit_range(c.source, source_offset, size, what);
    check_blit_range(c.target, target_offset, size, what);
    c.source_offset = source_offset;
    c.target_offset = target_offset;
    c.size = size;
    retain_object(c.source);
    retain_object(c.target);
    c.used = {c.source, c.target};
    e->owner->commands.push_back(std::move(c));
}
// A fill needs a nonempty range; only its target goes into used.
void blit_fill(id self, SEL, id buffer, NSRange range, uint8_t value) {
    const char *what = "fillBuffer:range:value:";
    encoder_t *e = open_encoder_of(self, what);
    command_t c;
    c.target = objc_test_cast<buffer_t_>(buffer);
    if (range.length == 0) objc_test_fail("%s with an empty range", what);
    check_blit_range(c.target, range.location, range.length, what);
    c.target_offset = range.location;
    c.size = range.length;
    c.value = value;
    retain_object(c.target);
    c.used = {c.target};
    e->owner->commands.push_back(std::move(c));
}

// string_class_object acts as the NSString class that objc_getClass returns, so class messages
// such as stringWithUTF8String: reach string_meta.
struct class_object_t : objc_object {};
class_object_t *string_class_object;

// Idempotent: a non-null string_class means the classes are already registered. Every extern "C"
// entry calls it first.
void register_classes() {
    if (string_class != nullptr) return;
    string_class = objc_test_class("NSString");
    string_class->add("UTF8String", string_utf8);
    string_meta = objc_test_class("NSString class");
    string_meta->add("stringWithUTF8String:", string_with_utf8);
    string_class_object = new class_object_t();
    string_class_object->isa = string_meta;
    // A very large retain count, so the releases it receives do not bring it to zero.
    string_class_object->retain_count = 1 << 30;
    error_class = objc_test_class("NSError");
    array_class = objc_test_class("NSArray");
    array_class->add("count", array_count);
    array_class->add("objectAtIndex:", array_object);
    // Objects from dispatch_data_create use this class, and device_new_library reads them as
    // data_t.
    data_class = objc_test_class("OS_dispatch_data");
    device_class = objc_test_class("MTLDevice");
    device_class->add("newCommandQueue", device_new_queue);
    device_class->add("newLibraryWithData:error:", device_new_library);
    device_class->add("newComputePipelineStateWithFunction:error:", device_new_pipeline);
    device_class->add("newBufferWithLength:options:", device_new_buffer);
    device_class->add("name", device_name);
    device_class->add("maxThreadgroupMemoryLength", device_threadgroup_memory);
    queue_class = objc_test_class("MTLCommandQueue");
    queue_class->add("commandBuffer", queue_command_buffer);
    library_class = objc_test_class("MTLLibrary");
    library_class->add("newFunctionWithName:", library_new_function);
    function_class = objc_test_class("MTLFunction");
    pipeline_class = objc_test_class("MTLComputePipelineState");
    pipeline_class->add("threadExecutionWidth", pipeline_width);
    pipeline_class->add("maxTotalThreadsPerThreadgroup", pipeline_max);
    buffer_class = objc_test_class("MTLBuffer");
    buffer_class->add("contents", buffer_contents);
    buffer_class->add("length", buffer_length);
    command_buffer_class = objc_test_class("MTLCommandBuffer");
    command_buffer_class->add("setLabel:", command_buffer_set_label);
    command_buffer_class->add("computeCommandEncoder", command_buffer_compute);
    command_buffer_class->add("blitCommandEncoder", command_buffer_blit);
    command_buffer_class->add("commit", command_buffer_commit);
    command_buffer_class->add("waitUntilCompleted", command_buffer_wait);
    command_buffer_class->add("status", command_buffer_status);
    compute_class = objc_test_class("MTLComputeCommandEncoder");
    compute_class->add("setComputePipelineState:", compute_set_pipeline);
    compute_class->add("setBuffer:offset:atIndex:", compute_set_buffer);
    compute_class->add("setBytes:length:atIndex:", compute_set_bytes);
    compute_class->add("setThreadgroupMemoryLength:atIndex:", compute_set_threadgroup_memory);
    compute_class->add("dispatchThreads:threadsPerThreadgroup:", compute_dispatch_threads);
    compute_class->add("dispatchThreadgroups:threadsPerThreadgroup:", compute_dispatch_groups);
    compute_class->add("endEncoding", encoder_end);
    blit_class = objc_test_class("MTLBlitCommandEncoder");
    blit_class->add("copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", blit_copy);
    blit_class->add("fillBuffer:range:value:", blit_fill);
    blit_class->add("endEncoding", encoder_end);
}

// Devices are not cached; each call makes a new object.
device_t *new_device(int32_t index) {
    device_t *d = objc_test_new(device_class, new device_t());
    d->index = index;
    return d;
}

}  // namespace

// Only NSString is known; any other name fails the test.
extern "C" id objc_getClass(const char *name) {
    register_classes();
    if (strcmp(name, "NSString") == 0) return string_class_object;
    objc_test_fail("objc_getClass: no class %s", name);
}

// no_device lets tests reach the path where no GPU is found; otherwise it returns a new device
// with index 0.
extern "C" id MTLCreateSystemDefaultDevice(void) {
    register_classes();
    if (metal_test_config.no_device) return nullptr;
    return new_device(0);
}

// The array is not autoreleased. It holds device_count new devices, and each is released along
// with the array.
extern "C" id MTLCopyAllDevices(void) {
    register_classes();
    ns_array_t *a = objc_test_new(array_class, new ns_array_t());
    for (int32_t i = 0; i < metal_test_config.device_count; i++) a->items.push_back(new_device(i));
    return a;
}

// The bytes are copied, so the caller's buffer may be freed after the call. Any destructor other
// than the default is refused.
extern "C" id dispatch_data_create(const void *buffer, size_t size, id, void *destructor) {
    register_classes();
    if (destructor != nullptr) objc_test_fail("dispatch_data_create: only the default destructor is supported");
    data_t *d = objc_test_new(data_class, new data_t());
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    d->bytes.assign(p, p + size);
    return d;
}

// Releasing dispatch data is an ordinary release of the test object.
extern "C" void dispatch_release(id object) { release_object(object); }
