// The Metal device, its shader library, shared buffers and command encoding.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backends/metal/metal_backend.h"
#include "core/error_stack.h"

namespace {

constexpr error_descriptor_t ERROR_METAL_DEVICE = {ERROR_CODE_METAL_DEVICE, "Failed to get device."};
constexpr error_descriptor_t ERROR_METAL_QUEUE = {ERROR_CODE_METAL_QUEUE, "Failed to get device."};
constexpr error_descriptor_t ERROR_METAL_LIBRARY = {ERROR_CODE_METAL_LIBRARY, "Failed to load device specific code."};
constexpr error_descriptor_t ERROR_METAL_PIPELINE = {ERROR_CODE_METAL_PIPELINE,
                                                     "Failed to load device specific code."};
constexpr error_descriptor_t ERROR_METAL_EXECUTION = {ERROR_CODE_METAL_EXECUTION, "Device execution error."};
constexpr error_descriptor_t ERROR_METAL_ENCODER = {ERROR_CODE_METAL_ENCODER, "Device state error."};
constexpr error_descriptor_t ERROR_METAL_THREADGROUP = {ERROR_CODE_METAL_THREADGROUP, "Device state error."};

// Releases the object if there is one and always nulls the slot, so a second call or a call on an
// empty field does nothing; the destroy paths rely on this for records that are only partly built.
void release(id *object) {
    if (*object != nullptr) objc_release_object(*object);
    *object = nullptr;
}

// Wraps a UTF-8 C string in an NSString through stringWithUTF8String:. No retain is taken here, so
// callers pass the result straight into a message within the same call (setLabel:,
// newFunctionWithName:).
id ns_string(const char *text) {
    return msg<id>(objc_getClass("NSString"), sel("stringWithUTF8String:"), text);
}

// Ends whichever encoder is open (an encoder must be ended before its command
// buffer is committed or another encoder is opened on it).
void end_open_encoders(metal_device_t *device) {
    if (device->compute_encoder != nullptr) {
        msg<void>(device->compute_encoder, sel("endEncoding"));
        // release also clears the field, so the next metal_compute_begin opens a fresh encoder
        // instead of reusing an ended one.
        release(&device->compute_encoder);
    }
    if (device->blit_encoder != nullptr) {
        msg<void>(device->blit_encoder, sel("endEncoding"));
        release(&device->blit_encoder);
    }
}

// Commits the command buffer being encoded; it becomes the one in flight. The
// previous one in flight is released without waiting: the queue runs command
// buffers in commit order, so waiting for the last one waits for all.
void commit(metal_device_t *device) {
    msg<void>(device->command_buffer, sel("commit"));
    if (device->in_flight != nullptr) {
        // The earlier list grows geometrically, from 0 to 16, 32, 64 entries and so on. A failed
        // realloc keeps the old array and capacity, which leads to the unchecked release below.
        if (device->earlier_count == device->earlier_capacity) {
            const int32_t capacity = device->earlier_capacity > 0 ? 2 * device->earlier_capacity : 16;
            id *grown = static_cast<id *>(realloc(device->earlier, sizeof(id) * (size_t)capacity));
            if (grown != nullptr) {
                device->earlier = grown;
                device->earlier_capacity = capacity;
            }
        }
        // Without room the buffer is released unchecked; its work still runs
        // before the newer one's.
        if (device->earlier_count < device->earlier_capacity) {
            device->earlier[device->earlier_count++] = device->in_flight;
            device->in_flight = nullptr;
        }
        // When the buffer was moved into earlier, in_flight is already null and this does nothing;
        // otherwise the previous buffer is dropped and its status is never read.
        release(&device->in_flight);
    }
    // Ownership of the retained buffer moves to in_flight. command_buffer is cleared so that
    // ensure_command_buffer creates a new one for the next encoder.
    device->in_flight = device->command_buffer;
    device->command_buffer = nullptr;
}

// Releases the earlier command buffers; true when one of them failed.
bool release_earlier(metal_device_t *device, bool check) {
    bool failed = false;
    for (int32_t i = 0; i < device->earlier_count; i++) {
        // check is false only on destroy, where the buffers are released without waiting and their
        // status is not read.
        if (check) {
            msg<void>(device->earlier[i], sel("waitUntilCompleted"));
            // Once one buffer has failed, later statuses are not queried because of the
            // short-circuit, but each buffer is still waited on and released.
            failed = failed || msg<NSUInteger>(device->earlier[i], sel("status")) == MTLCommandBufferStatusError;
        }
        release(&device->earlier[i]);
    }
    // release nulled each entry. Resetting the count keeps the allocated capacity for the next
    // round of commits.
    device->earlier_count = 0;
    return failed;
}

// Ends the given encoder (compute or blit) and counts it. Every METAL_ENCODERS_PER_COMMIT ended
// encoders, the command buffer is committed, so the GPU starts on earlier work while later ops are
// still being encoded. With no command buffer or no open encoder it pushes an encoder error and
// returns a runtime error.
kr_status_t end_encoder(metal_device_t *device, id *encoder) {
    if (device->command_buffer == nullptr || *encoder == nullptr) {
        error_stack_push(&ERROR_METAL_ENCODER);
        return KR_STATUS_RUNTIME_ERROR;
    }
    msg<void>(*encoder, sel("endEncoding"));
    release(encoder);
    // With a limit of N, the N-th ended encoder commits and the count returns to 0. The next begin
    // call then creates a new command buffer.
    if (++device->encoder_count == METAL_ENCODERS_PER_COMMIT) {
        commit(device);
        device->encoder_count = 0;
    }
    return KR_STATUS_SUCCESS;
}

// A command buffer is created only when none is being encoded, so successive ops share one until
// it is committed. The label, which is the kernel name of the first compute op, is set only when
// the buffer is created.
void ensure_command_buffer(metal_device_t *device, const char *label) {
    if (device->command_buffer != nullptr) return;
    // The buffer returned by commandBuffer is retained, so the field owns it until commit hands it
    // to in_flight or destroy releases it.
    device->command_buffer = objc_retain_object(msg<id>(device->queue, sel("commandBuffer")));
    if (label != nullptr) msg<void>(device->command_buffer, sel("setLabel:"), ns_string(label));
}

// Frees the first count strings and then the array. metal_list_devices calls it with a partial
// count when an allocation fails partway through.
void free_names(char **names, int32_t count) {
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
}

}  // namespace

// A function pointer so it can be swapped at run time. The device, pipeline and state records and
// the name strings come from it. Callers rely on calloc's zeroing: null fields mean "not created"
// to release and to the destroy functions.
void *(*metal_record_alloc)(size_t count, size_t size) = calloc;

kr_status_t metal_device_create(int32_t index, metal_device_t **out) {
    // Only index 0 is accepted, and it always gives the system default device, not an entry chosen
    // from the list metal_list_devices returns.
    if (index != 0) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "device_index");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    autorelease_scope_t pool;
    // The record is zeroed, so metal_device_destroy can run on it however far creation got.
    metal_device_t *device = static_cast<metal_device_t *>(metal_record_alloc(1, sizeof(metal_device_t)));
    if (device == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    device->device = MTLCreateSystemDefaultDevice();
    if (device->device == nullptr) {
        // Nothing else is held yet, so freeing the record is enough.
        free(device);
        error_stack_push(&ERROR_METAL_DEVICE);
        return KR_STATUS_RUNTIME_ERROR;
    }
    device->queue = msg<id>(device->device, sel("newCommandQueue"));
    if (device->queue == nullptr) {
        // destroy releases the device and any fields already set; the rest are still null.
        metal_device_destroy(device);
        error_stack_push(&ERROR_METAL_QUEUE);
        return KR_STATUS_RUNTIME_ERROR;
    }
    // The compiled shader library is loaded from the image embedded in the program. Only a null
    // library is treated as failure; the error object is not inspected.
    id data = dispatch_data_create(metal_library_image, metal_library_image_size, nullptr, nullptr);
    id error = nullptr;
    device->library = msg<id>(device->device, sel("newLibraryWithData:error:"), data, &error);
    dispatch_release(data);
    if (device->library == nullptr) {
        metal_device_destroy(device);
        error_stack_push(&ERROR_METAL_LIBRARY);
        // Two errors are pushed: the Metal library failure, then the generic device failure on top
        // of it.
        error_stack_push(&ERROR_DEVICE_FAILED);
        return KR_STATUS_RUNTIME_ERROR;
    }
    // Read once at creation; metal_attention_fused declines calls whose threadgroup memory would
    // exceed this limit.
    device->threadgroup_memory_limit = msg<NSUInteger>(device->device, sel("maxThreadgroupMemoryLength"));
    *out = device;
    return KR_STATUS_SUCCESS;
}

void metal_device_destroy(void *handle) {
    if (handle == nullptr) return;
    metal_device_t *device = static_cast<metal_device_t *>(handle);
    // Encoders are ended before their command buffer is released, and every command buffer is
    // released before the library, queue and device that produced it.
    autorelease_scope_t pool;
    // Work encoded since the last commit is dropped: nothing waits for it.
    end_open_encoders(device);
    release(&device->command_buffer);
    // No wait: unfinished earlier buffers are released unchecked.
    release_earlier(device, false);
    free(device->earlier);
    release(&device->in_flight);
    release(&device->library);
    release(&device->queue);
    release(&device->device);
    free(device);
}

kr_status_t metal_list_devices(char ***names, int32_t *count) {
    autorelease_scope_t pool;
    // MTLCopyAllDevices returns an owned array, and it is released on every return path.
    id devices = MTLCopyAllDevices();
    const NSUInteger total = msg<NSUInteger>(devices, sel("count"));
    // calloc of at least one entry: an empty list is not an allocation failure.
    char **list = static_cast<char **>(metal_record_alloc(total > 0 ? total : 1, sizeof(char *)));
    if (list == nullptr) {
        release(&devices);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    for (NSUInteger i = 0; i < total; i++) {
        id device = msg<id>(devices, sel("objectAtIndex:"), i);
        const char *name = msg<const char *>(msg<id>(device, sel("name")), sel("UTF8String"));
        // A device without a name gives an entry of the form "gpu:i - ".
        if (name == nullptr) name = "";
        // The first snprintf only measures. For index 0 and the name "X" it returns 9 ("gpu:0 -
        // X"), so 10 bytes are allocated, including the terminator.
        const int length = snprintf(nullptr, 0, "gpu:%d - %s", (int)i, name);
        list[i] = static_cast<char *>(metal_record_alloc((size_t)length + 1, 1));
        if (list[i] == nullptr) {
            // Only entries 0 to i-1 were made, so only they are freed.
            free_names(list, (int32_t)i);
            release(&devices);
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            return KR_STATUS_OUT_OF_MEMORY;
        }
        snprintf(list[i], (size_t)length + 1, "gpu:%d - %s", (int)i, name);
    }
    release(&devices);
    *names = list;
    *count = (int32_t)total;
    return KR_STATUS_SUCCESS;
}

void metal_free_device_list(char **names, int32_t count) {
    if (names != nullptr) free_names(names, count);
}

void *metal_host_alloc(void *, int32_t size) { return malloc((size_t)size); }

void metal_host_free(void *, void *pointer) { free(pointer); }

// Buffers use shared storage, so the CPU and GPU see the same memory. That is why write, read and
// map come down to the contents pointer once metal_finish has returned. A negative size gives null
// and no record.
buffer_t *metal_buffer_alloc(void *backend, int32_t size, int32_t flags) {
    metal_device_t *device = static_cast<metal_device_t *>(backend);
    if (size < 0) return nullptr;
    metal_buffer_t *record = static_cast<metal_buffer_t *>(malloc(sizeof(metal_buffer_t)));
    if (record == nullptr) return nullptr;
    autorelease_scope_t pool;
    // Metal refuses zero-length buffers; the asked size is what is recorded.
    const NSUInteger length = size < 4 ? 4 : (NSUInteger)size;
    record->buffer = msg<id>(device->device, sel("newBufferWithLength:options:"), length,
                             (NSUInteger)MTLResourceStorageModeShared);
    if (record->buffer == nullptr) {
        free(record);
        return nullptr;
    }
    record->size = size;
    record->flags = flags;
    // The opaque buffer_t handle is the metal_buffer_t record itself; metal_buffer_handle and
    // metal_buffer_size cast it back.
    return reinterpret_cast<buffer_t *>(record);
}

void metal_buffer_free(void *, buffer_t *buffer) {
    if (buffer == nullptr) return;
    metal_buffer_t *record = reinterpret_cast<metal_buffer_t *>(buffer);
    // No wait: command buffers retain the buffers they use.
    objc_release_object(record->buffer);
    free(record);
}

kr_status_t metal_buffer_write(void *backend, buffer_t *buffer, const void *source, int32_t offset, int32_t size) {
    metal_device_t *device = static_cast<metal_device_t *>(backend);
    // All queued GPU work is committed and waited for first, so the copy neither races kernels
    // still writing the buffer nor is overwritten by earlier queued ops.
    KR_RETURN_IF_ERROR(metal_finish(device), "8a90001");
    // A zero or negative size still finishes queued work and then copies nothing.
    if (size <= 0) return KR_STATUS_SUCCESS;
    char *contents = static_cast<char *>(msg<void *>(metal_buffer_handle(buffer), sel("contents")));
    memcpy(contents + offset, source, (size_t)size);
    return KR_STATUS_SUCCESS;
}

// Mirrors metal_buffer_write: queued work is finished before the shared contents are read, so
// kernels encoded earlier have written their results.
kr_status_t metal_buffer_read(void *backend, buffer_t *buffer, void *destination, int32_t offset, int32_t size) {
    metal_device_t *device = static_cast<metal_device_t *>(backend);
    KR_RETURN_IF_ERROR(metal_finish(device), "8a90002");
    if (size <= 0) return KR_STATUS_SUCCESS;
    const char *contents = static_cast<const char *>(msg<void *>(metal_buffer_handle(buffer), sel("contents")));
    memcpy(destination, contents + offset, (size_t)size);
    return KR_STATUS_SUCCESS;
}

// Returns the shared contents pointer once queued work is done, or null if that work failed. The
// write flag is ignored because storage is shared.
void *metal_buffer_map(void *backend, buffer_t *buffer, bool) {
    metal_device_t *device = static_cast<metal_device_t *>(backend);
    if (metal_finish(device) != KR_STATUS_SUCCESS) return nullptr;
    return msg<void *>(metal_buffer_handle(buffer), sel("contents"));
}

// Nothing to flush: CPU writes through the mapped pointer land in the same shared memory the GPU
// reads.
void metal_buffer_unmap(void *, buffer_t *, bool) {}

// Returns the size that was asked for, which can be below the allocated length (0 to 3 map to 4
// bytes).
int32_t metal_buffer_size(void *, buffer_t *buffer) { return reinterpret_cast<metal_buffer_t *>(buffer)->size; }

// Copies the kernel name, looks the function up in the device library and builds a compute
// pipeline state from it. Any failure destroys the partial record and pushes a pipeline error, or
// an out-of-memory error when allocation failed.
kr_status_t metal_pipeline_create(metal_device_t *device, const char *kernel_name, metal_pipeline_t **out) {
    metal_pipeline_t *pipeline = static_cast<metal_pipeline_t *>(metal_record_alloc(1, sizeof(metal_pipeline_t)));
    char *name = static_cast<char *>(metal_record_alloc(strlen(kernel_name) + 1, 1));
    if (name != nullptr) memcpy(name, kernel_name, strlen(kernel_name) + 1);
    // Either allocation failing frees both; free ignores the null one.
    if (pipeline == nullptr || name == nullptr) {
        free(pipeline);
        free(name);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    pipeline->kernel_name = name;
    autorelease_scope_t pool;
    pipeline->function = msg<id>(device->library, sel("newFunctionWithName:"), ns_string(name));
    if (pipeline->function != nullptr) {
        id error = nullptr;
        pipeline->pipeline_state =
            msg<id>(device->device, sel("newComputePipelineStateWithFunction:error:"), pipeline->function, &error);
    }
    // pipeline_state is still null both when the function is missing (the record is zeroed) and
    // when building the pipeline fails, so one check covers both cases.
    if (pipeline->pipeline_state == nullptr) {
        metal_pipeline_destroy(device, pipeline);
        error_stack_push(&ERROR_METAL_PIPELINE);
        return KR_STATUS_RUNTIME_ERROR;
    }
    *out = pipeline;
    return KR_STATUS_SUCCESS;
}

void metal_pipeline_destroy(metal_device_t *, metal_pipeline_t *pipeline) {
    if (pipeline == nullptr) return;
    release(&pipeline->pipeline_state);
    release(&pipeline->function);
    free(pipeline->kernel_name);
    free(pipeline);
}

// Opens a compute encoder on the current command buffer, or reuses one that is open, and sets the
// pipeline. The setters below bind to this encoder until a dispatch ends it, so each op calls them
// between begin and dispatch.
void metal_compute_begin(metal_device_t *device, metal_pipeline_t *pipeline) {
    autorelease_scope_t pool;
    ensure_command_buffer(device, pipeline->kernel_name);
    if (device->compute_encoder == nullptr) {
        device->compute_encoder =
            objc_retain_object(msg<id>(device->command_buffer, sel("computeCommandEncoder")));
    }
    msg<void>(device->compute_encoder, sel("setComputePipelineState:"), pipeline->pipeline_state);
}

// Offsets and indices go to Metal as NSUInteger; ops check their offsets for sign and alignment
// before calling.
void metal_set_buffer(metal_device_t *device, buffer_t *buffer, int32_t offset, int32_t index) {
    msg<void>(device->compute_encoder, sel("setBuffer:offset:atIndex:"), metal_buffer_handle(buffer),
              (NSUInteger)offset, (NSUInteger)index);
}

// setBytes:length:atIndex: copies the bytes when it is encoded, so set_int and set_float can pass
// the address of a local value.
void metal_set_bytes(metal_device_t *device, const void *bytes, int32_t length, int32_t index) {
    msg<void>(device->compute_encoder, sel("setBytes:length:atIndex:"), bytes, (NSUInteger)length,
              (NSUInteger)index);
}

// Sizes threadgroup memory argument index for the next dispatch. The attention ops round or bound
// the length before calling.
void metal_set_threadgroup_memory(metal_device_t *device, int32_t length, int32_t index) {
    msg<void>(device->compute_encoder, sel("setThreadgroupMemoryLength:atIndex:"), (NSUInteger)length,
              (NSUInteger)index);
}

int32_t metal_thread_execution_width(metal_device_t *, metal_pipeline_t *pipeline) {
    return (int32_t)msg<NSUInteger>(pipeline->pipeline_state, sel("threadExecutionWidth"));
}

int32_t metal_max_threads_per_threadgroup(metal_device_t *, metal_pipeline_t *pipeline) {
    return (int32_t)msg<NSUInteger>(pipeline->pipeline_state, sel("maxTotalThreadsPerThreadgroup"));
}

// Dispatches an x by y by z grid of threads. The threadgroup is one SIMD width wide and as tall as
// the pipeline allows. For width 32, a limit of 1024 and y = 5: t / w = 32, height = min(32, 5) =
// 5, so the group is 32 x 5 x 1. A height of 0 is raised to 1.
kr_status_t metal_dispatch_threads(metal_device_t *device, metal_pipeline_t *pipeline, int32_t x, int32_t y,
                                   int32_t z) {
    if (device->command_buffer == nullptr || device->compute_encoder == nullptr) {
        error_stack_push(&ERROR_METAL_ENCODER);
        return KR_STATUS_RUNTIME_ERROR;
    }
    const int32_t w = metal_thread_execution_width(device, pipeline);
    const int32_t t = metal_max_threads_per_threadgroup(device, pipeline);
    const int32_t height = t / w < y ? t / w : y;
    const MTLSize grid = {(NSUInteger)x, (NSUInteger)y, (NSUInteger)z};
    const MTLSize group = {(NSUInteger)w, (NSUInteger)(height > 0 ? height : 1), 1};
    msg<void>(device->compute_encoder, sel("dispatchThreads:threadsPerThreadgroup:"), grid, group);
    // The encoder is ended after every dispatch, so each op encodes into its own encoder and
    // counts towards the next commit.
    return end_encoder(device, &device->compute_encoder);
}

kr_status_t metal_dispatch_threadgroups(metal_device_t *device, metal_pipeline_t *pipeline, int32_t tx, int32_t ty,
                                        int32_t tz, int32_t gx, int32_t gy, int32_t gz) {
    if (device->command_buffer == nullptr || device->compute_encoder == nullptr) {
        error_stack_push(&ERROR_METAL_ENCODER);
        return KR_STATUS_RUNTIME_ERROR;
    }
    // The product is taken in 64 bits, so large tx * ty * tz cannot wrap before the comparison.
    if ((int64_t)tx * ty * tz > metal_max_threads_per_threadgroup(device, pipeline)) {
        // The encoder is ended, without a dispatch, so it is never left open.
        end_encoder(device, &device->compute_encoder);
        error_stack_push(&ERROR_METAL_THREADGROUP);
        return KR_STATUS_RUNTIME_ERROR;
    }
    const MTLSize groups = {(NSUInteger)gx, (NSUInteger)gy, (NSUInteger)gz};
    const MTLSize threads = {(NSUInteger)tx, (NSUInteger)ty, (NSUInteger)tz};
    msg<void>(device->compute_encoder, sel("dispatchThreadgroups:threadsPerThreadgroup:"), groups, threads);
    return end_encoder(device, &device->compute_encoder);
}

// Opens, or reuses, a blit encoder on the current command buffer, creating the command buffer
// without a label if needed. metal_blit_end ends it and counts it like a compute encoder.
void metal_blit_begin(metal_device_t *device) {
    autorelease_scope_t pool;
    ensure_command_buffer(device, nullptr);
    if (device->blit_encoder == nullptr) {
        device->blit_encoder = objc_retain_object(msg<id>(device->command_buffer, sel("blitCommandEncoder")));
    }
}

id metal_blit_encoder(metal_device_t *device) { return device->blit_encoder; }

id metal_buffer_handle(buffer_t *buffer) { return reinterpret_cast<metal_buffer_t *>(buffer)->buffer; }

kr_status_t metal_blit_end(metal_device_t *device) { return end_encoder(device, &device->blit_encoder); }

// Commits any pending work, ending open encoders first. It then waits only on the last committed
// buffer, because the queue runs buffers in order. After that it checks the statuses of the
// earlier ones. Any failure is reported once as an execution error.
kr_status_t metal_finish(metal_device_t *device) {
    if (device->command_buffer != nullptr) {
        end_open_encoders(device);
        commit(device);
    }
    // Nothing has been committed since the last finish, so there is nothing to wait for.
    if (device->in_flight == nullptr) return KR_STATUS_SUCCESS;
    msg<void>(device->in_flight, sel("waitUntilCompleted"));
    const NSUInteger status = msg<NSUInteger>(device->in_flight, sel("status"));
    // in_flight and earlier both end up empty, so a later finish with no new work returns success
    // at once.
    release(&device->in_flight);
    const bool earlier_failed = release_earlier(device, true);
    if (status == MTLCommandBufferStatusError || earlier_failed) {
        error_stack_push(&ERROR_METAL_EXECUTION);
        return KR_STATUS_RUNTIME_ERROR;
    }
    return KR_STATUS_SUCCESS;
}
