// The fake CUDA runtime: see fake_cuda_runtime.h.
#include "gpu/emulator/fake_cuda_runtime.h"

#include <stdlib.h>
#include <string.h>

#include <map>

#include "gpu/emulator/cuda_emulator.h"
#include "gpu/emulator/fiber_group.h"
#include "gpu/emulator/stream_order.h"

namespace {

// One armed failure: with always set every call fails, otherwise the call on which countdown
// reaches zero fails once and later calls succeed again.
struct failure_t {
    int32_t countdown;  // calls until the failing one; 0 = none armed
    bool always;
    cuda_rt_error_t error;
};

// All of the fake runtime's shared state, one instance for the process; everything except
// current_device is shared by all host threads.
struct fake_state_t {
    int32_t device_count = 1;
    cuda_rt_properties_t properties;
    // The y and z extent launchers clamp to; fake_cuda_set_grid_clamp keeps the device's y and z
    // grid limits equal to it.
    int32_t grid_clamp = 65535;
    bool reverse = false;
    // Indexed by fake_cuda_call_t, so FAKE_CUDA_CALL_KINDS is the number of entries.
    failure_t failures[FAKE_CUDA_CALL_KINDS];
    // Separate from failures[FAKE_CUDA_LAUNCH]: this one lets the launch succeed and only sets
    // last_error.
    failure_t launch_fault;
    int64_t calls[FAKE_CUDA_CALL_KINDS];
    // Keyed by the calling thread's current device at call time, which may be -1 when none was
    // set.
    std::map<int32_t, int64_t> device_calls;  // current device -> calls that work on it
    // Every launch attempt in call order, including ones that then fail.
    std::vector<fake_cuda_launch_t> launches;
    // An ordered map, so upper_bound can find the allocation that starts at or below a given
    // address.
    std::map<uintptr_t, size_t> allocations;  // device pointer -> bytes
    int64_t live_streams = 0;
    // Read and cleared by cuda_rt_get_last_error.
    cuda_rt_error_t last_error = CUDA_RT_SUCCESS;
};

// Created on first use; static storage starts zeroed, so properties stay all zero until
// fake_cuda_reset fills them.
fake_state_t &state() {
    static fake_state_t fake;
    return fake;
}

// Zeroing first leaves every field not set below at 0; total_global_memory is 8 << 30 bytes, 8
// GiB.
void default_properties(cuda_rt_properties_t *properties) {
    memset(properties, 0, sizeof(*properties));
    strcpy(properties->name, "Emulated GPU");
    properties->cc_major = 7;
    properties->cc_minor = 5;
    properties->total_global_memory = uint64_t{8} << 30;
    properties->multiprocessor_count = 4;
    properties->max_threads_per_multiprocessor = 1024;
    properties->max_threads_per_block = 1024;
    properties->shared_memory_per_block = 48 * 1024;
    properties->shared_memory_per_multiprocessor = 64 * 1024;
    properties->warp_size = 32;
    properties->max_block_dims[0] = 1024;
    properties->max_block_dims[1] = 1024;
    properties->max_block_dims[2] = 64;
    properties->max_grid_dims[0] = 2147483647;
    properties->max_grid_dims[1] = 65535;
    properties->max_grid_dims[2] = 65535;
}

// Per host thread, as the CUDA runtime's current device is; -1 means cuda_rt_set_device has not
// succeeded on this thread since the last reset.
thread_local int32_t current_device = -1;

// Counts the call and returns the armed failure, if this call is the one.
cuda_rt_error_t enter(fake_cuda_call_t call) {
    // The call is counted before any armed failure is checked, so failed calls show up in
    // fake_cuda_calls too.
    fake_state_t &fake = state();
    fake.calls[call]++;
    switch (call) {
        case FAKE_CUDA_MALLOC:
        case FAKE_CUDA_FREE:
        case FAKE_CUDA_MEMCPY_TO_DEVICE:
        case FAKE_CUDA_MEMCPY_FROM_DEVICE:
        case FAKE_CUDA_MEMCPY_ASYNC:
        case FAKE_CUDA_MEMSET_ASYNC:
        case FAKE_CUDA_LAUNCH:
            // Only these calls act on device memory or run kernels, so only they are attributed to
            // a device.
            fake.device_calls[current_device]++;
            break;
        default:
            break;
    }
    failure_t &failure = fake.failures[call];
    if (failure.always) return failure.error;
    // Example: fake_cuda_fail(FAKE_CUDA_MALLOC, 2, e) sets countdown 2; the next malloc brings it
    // to 1 and succeeds, the one after brings it to 0 and returns e, later ones see 0 and succeed.
    if (failure.countdown > 0 && --failure.countdown == 0) return failure.error;
    return CUDA_RT_SUCCESS;
}

// The start of the live allocation that holds `address` (its end
// included), or 0.
uintptr_t allocation_holding(uintptr_t address) {
    // upper_bound gives the first allocation starting above address; the one before it is the last
    // starting at or below it.
    const auto &allocations = state().allocations;
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin()) return 0;
    --it;
    // One past the end still counts: an allocation at 0x1000 of 16 bytes holds 0x1010, since 0x10
    // <= 16, but not 0x1011.
    return address - it->first <= it->second ? it->first : 0;
}

// Whether [pointer, pointer + bytes) lies inside one live allocation; a
// host code fault otherwise, reported loudly (a real device would corrupt
// or fault asynchronously). Records the access in the stream order of the
// current operation.
void check_device_range(const void *pointer, size_t bytes, const char *what, kr_cuda_emu::memory_access_t access) {
    // An empty range touches no memory, so it passes and is not recorded, even with a null
    // pointer.
    if (bytes == 0) return;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    const auto &allocations = state().allocations;
    auto it = allocations.upper_bound(address);
    if (it != allocations.begin()) {
        --it;
        // The whole range must fit: for 64 bytes at 0x1000, 16 bytes at 0x1030 pass (0x30 + 16 =
        // 64) and 17 bytes fail.
        if (address >= it->first && address - it->first + bytes <= it->second) {
            // The access is recorded against the allocation's start, so order is tracked per
            // allocation, not per byte.
            kr_cuda_emu::stream_order_access(it->first, access);
            return;
        }
    }
    kr_emu::fail("%s: %llu bytes at %p are not inside one device allocation", what,
                 static_cast<unsigned long long>(bytes), pointer);
}

// The pointer arguments of a launch: each must point into a live
// allocation and be aligned for its element type (a device faults on a
// misaligned address, and the fault ends the context); each is recorded in
// the stream order as a read or, through a pointer to non-const, a write.
void check_kernel_pointers(const char *name, void **arguments, cuda_rt_signature_t signature) {
    for (int32_t i = 0; i < signature.count; i++) {
        const cuda_rt_parameter_t &parameter = signature.parameters[i];
        // Alignment 0 marks an argument that is not a device pointer; it is skipped.
        if (parameter.alignment == 0) continue;
        // Each arguments entry points at the argument's storage, so the pointer value is read
        // through it.
        const void *pointer = *static_cast<void *const *>(arguments[i]);
        const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
        // A null pointer argument is allowed and not recorded.
        if (address == 0) continue;
        if (address % parameter.alignment != 0) {
            kr_emu::fail("launch of %s: argument %d (%p) is not aligned to %u bytes, a misaligned address on a device",
                         name, i, pointer, parameter.alignment);
        }
        // Unlike a copy, only the start address is checked, because the kernel's extent of access
        // is not known here.
        const uintptr_t allocation = allocation_holding(address);
        if (allocation == 0) {
            kr_emu::fail("launch of %s: argument %d (%p) is not in a live device allocation", name, i, pointer);
        }
        kr_cuda_emu::stream_order_access(allocation, parameter.writes ? kr_cuda_emu::ACCESS_KERNEL_WRITE
                                                                      : kr_cuda_emu::ACCESS_KERNEL_READ);
    }
}

// False when no device was set on this thread or when the device count was lowered below the
// current device afterwards.
bool device_ready() { return current_device >= 0 && current_device < state().device_count; }

}  // namespace

// Must run between tests; it does not free leaked memory or streams, it aborts on them.
void fake_cuda_reset() {
    fake_state_t &fake = state();
    if (!fake.allocations.empty() || fake.live_streams != 0) {
        kr_emu::fail("fake CUDA runtime reset with %llu device allocations and %lld streams still live",
                     static_cast<unsigned long long>(fake.allocations.size()),
                     static_cast<long long>(fake.live_streams));
    }
    fake.device_count = 1;
    default_properties(&fake.properties);
    fake.grid_clamp = 65535;
    fake.reverse = false;
    memset(fake.failures, 0, sizeof(fake.failures));
    fake.launch_fault = {0, false, CUDA_RT_SUCCESS};
    memset(fake.calls, 0, sizeof(fake.calls));
    fake.device_calls.clear();
    fake.launches.clear();
    fake.last_error = CUDA_RT_SUCCESS;
    // Resets only the calling thread's current device, since current_device is thread_local.
    current_device = -1;
    kr_cuda_emu::stream_order_reset();
}

void fake_cuda_set_device_count(int32_t count) { state().device_count = count; }
cuda_rt_properties_t &fake_cuda_properties() { return state().properties; }

void fake_cuda_set_grid_clamp(int32_t clamp) {
    state().grid_clamp = clamp;
    // Lowering y and z limits with the clamp makes a launch whose y or z exceeds the clamp fail
    // with CUDA_RT_ERROR_INVALID_CONFIGURATION.
    state().properties.max_grid_dims[1] = clamp;
    state().properties.max_grid_dims[2] = clamp;
}

void fake_cuda_set_reverse_schedule(bool reverse) { state().reverse = reverse; }

void fake_cuda_fail(fake_cuda_call_t call, int32_t nth, cuda_rt_error_t error) {
    // nth 0 sets always; a negative nth leaves countdown below 1 and always false, so nothing
    // fires.
    state().failures[call] = {nth, nth == 0, error};
}

// always is false here, so nth 0 arms nothing.
void fake_cuda_fault_launch(int32_t nth, cuda_rt_error_t error) { state().launch_fault = {nth, false, error}; }

int64_t fake_cuda_calls(fake_cuda_call_t call) { return state().calls[call]; }
const std::vector<fake_cuda_launch_t> &fake_cuda_launches() { return state().launches; }
int64_t fake_cuda_live_allocations() { return static_cast<int64_t>(state().allocations.size()); }
int64_t fake_cuda_live_streams() { return state().live_streams; }
int32_t fake_cuda_current_device() { return current_device; }
int64_t fake_cuda_device_calls(int32_t device) {
    const auto found = state().device_calls.find(device);
    // A device never used reads as 0 rather than inserting an entry.
    return found == state().device_calls.end() ? 0 : found->second;
}

// ---- The seam ----------------------------------------------------------------

cuda_rt_error_t cuda_rt_get_device_count(int32_t *count) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_GET_DEVICE_COUNT);
    // On failure *count is left untouched.
    if (error == CUDA_RT_SUCCESS) *count = state().device_count;
    return error;
}

cuda_rt_error_t cuda_rt_set_device(int32_t device) {
    cuda_rt_error_t error = enter(FAKE_CUDA_SET_DEVICE);
    // The index is checked against the count set by fake_cuda_set_device_count, and a failed call
    // keeps the previous current device.
    if (error == CUDA_RT_SUCCESS && (device < 0 || device >= state().device_count)) {
        error = CUDA_RT_ERROR_INVALID_DEVICE;
    }
    if (error == CUDA_RT_SUCCESS) current_device = device;
    return error;
}

cuda_rt_error_t cuda_rt_get_device(int32_t *device) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_GET_DEVICE);
    // With no device set this reports 0, the runtime's implicit default device.
    if (error == CUDA_RT_SUCCESS) *device = current_device < 0 ? 0 : current_device;
    return error;
}

cuda_rt_error_t cuda_rt_get_properties(cuda_rt_properties_t *properties, int32_t device) {
    cuda_rt_error_t error = enter(FAKE_CUDA_GET_PROPERTIES);
    if (error == CUDA_RT_SUCCESS && (device < 0 || device >= state().device_count)) {
        error = CUDA_RT_ERROR_INVALID_DEVICE;
    }
    // The copy's name is rewritten with snprintf, which always ends it with a NUL inside the
    // buffer.
    if (error == CUDA_RT_SUCCESS) {
        *properties = state().properties;
        snprintf(properties->name, sizeof(properties->name), "%s", state().properties.name);
    }
    return error;
}

cuda_rt_error_t cuda_rt_driver_version(int32_t *version) {
    // Unlike the other getters, the output is written on failure too, as 0.
    const cuda_rt_error_t error = enter(FAKE_CUDA_DRIVER_VERSION);
    *version = error == CUDA_RT_SUCCESS ? 13000 : 0;
    return error;
}

cuda_rt_error_t cuda_rt_runtime_version(int32_t *version) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_RUNTIME_VERSION);
    *version = error == CUDA_RT_SUCCESS ? 13000 : 0;
    return error;
}

cuda_rt_error_t cuda_rt_stream_create(cuda_rt_stream_t *stream) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_STREAM_CREATE);
    if (error != CUDA_RT_SUCCESS) return error;
    // The call is counted and armed failures are honoured before this check, so a failing create
    // needs no device.
    if (!device_ready()) kr_emu::fail("stream created with no current device");
    // A distinct non-null token per stream.
    *stream = malloc(1);
    // Balanced by cuda_rt_stream_destroy; fake_cuda_reset aborts while this is nonzero.
    state().live_streams++;
    kr_cuda_emu::stream_order_created(*stream);
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_stream_destroy(cuda_rt_stream_t stream) {
    // An armed failure is still returned, but the stream is released regardless, so live_streams
    // stays balanced.
    const cuda_rt_error_t error = enter(FAKE_CUDA_STREAM_DESTROY);
    if (stream == nullptr) kr_emu::fail("destroying the default stream");
    kr_cuda_emu::stream_order_destroyed(stream);
    free(stream);
    state().live_streams--;
    return error;
}

cuda_rt_error_t cuda_rt_malloc_async(void **pointer, size_t bytes, cuda_rt_stream_t stream) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_MALLOC);
    // On an armed failure nothing is allocated or recorded and *pointer is untouched.
    if (error != CUDA_RT_SUCCESS) return error;
    if (!device_ready()) kr_emu::fail("allocation with no current device");
    // Device memory starts with a NaN pattern, as garbage would.
    void *memory = malloc(bytes == 0 ? 1 : bytes);
    // Host exhaustion surfaces as the runtime's out-of-memory code.
    if (memory == nullptr) return CUDA_RT_ERROR_MEMORY_ALLOCATION;
    memset(memory, 0xFF, bytes);
    state().allocations[reinterpret_cast<uintptr_t>(memory)] = bytes;
    kr_cuda_emu::stream_order_begin(stream, "allocation");
    kr_cuda_emu::stream_order_access(reinterpret_cast<uintptr_t>(memory), kr_cuda_emu::ACCESS_ALLOCATE);
    *pointer = memory;
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_free_async(void *pointer, cuda_rt_stream_t stream) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_FREE);
    // Freeing null is counted but does nothing else.
    if (pointer == nullptr) return error;
    auto it = state().allocations.find(reinterpret_cast<uintptr_t>(pointer));
    // Freeing the same pointer twice aborts here, since the first free removed it from
    // allocations.
    if (it == state().allocations.end()) kr_emu::fail("freeing %p, which is not a live device allocation", pointer);
    kr_cuda_emu::stream_order_begin(stream, "free");
    // The free is ordered on its stream before the entry is erased, so later accesses to the freed
    // block no longer match any allocation.
    kr_cuda_emu::stream_order_access(it->first, kr_cuda_emu::ACCESS_FREE);
    state().allocations.erase(it);
    free(pointer);
    return error;
}

cuda_rt_error_t cuda_rt_memcpy(void *destination, const void *source, size_t bytes, cuda_rt_copy_kind_t kind) {
    // Device-to-device copies count as FAKE_CUDA_MEMCPY_TO_DEVICE, since only
    // CUDA_RT_DEVICE_TO_HOST selects the other kind.
    const cuda_rt_error_t error =
        enter(kind == CUDA_RT_DEVICE_TO_HOST ? FAKE_CUDA_MEMCPY_FROM_DEVICE : FAKE_CUDA_MEMCPY_TO_DEVICE);
    if (error != CUDA_RT_SUCCESS) return error;
    // Synchronous copies run on the legacy default stream.
    kr_cuda_emu::stream_order_begin(CUDA_DEFAULT_STREAM, "synchronous copy");
    // The source must be device memory unless the copy is host-to-device; the destination below
    // unless it is device-to-host.
    if (kind != CUDA_RT_HOST_TO_DEVICE) check_device_range(source, bytes, "copy source", kr_cuda_emu::ACCESS_READ);
    if (kind != CUDA_RT_DEVICE_TO_HOST) {
        check_device_range(destination, bytes, "copy destination", kr_cuda_emu::ACCESS_WRITE);
    }
    // memmove, so overlapping source and destination ranges copy correctly.
    if (bytes > 0) memmove(destination, source, bytes);
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_memcpy_async(void *destination, const void *source, size_t bytes, cuda_rt_copy_kind_t kind,
                                     cuda_rt_stream_t stream) {
    // A 1-D copy is one row of width bytes with both pitches equal to it; height 1 skips the pitch
    // check.
    return cuda_rt_memcpy_2d_async(destination, bytes, source, bytes, bytes, 1, kind, stream);
}

cuda_rt_error_t cuda_rt_memcpy_2d_async(void *destination, size_t destination_pitch, const void *source,
                                        size_t source_pitch, size_t width, size_t height, cuda_rt_copy_kind_t kind,
                                        cuda_rt_stream_t stream) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_MEMCPY_ASYNC);
    if (error != CUDA_RT_SUCCESS) return error;
    // The runtime refuses a row wider than either pitch.
    if (height > 1 && (width > destination_pitch || width > source_pitch)) return CUDA_RT_ERROR_INVALID_VALUE;
    kr_cuda_emu::stream_order_begin(stream, "copy");
    // Each row is checked on its own: width 8, pitches 16, height 3 touches offsets 0-7, 16-23 and
    // 32-39, and the gaps are never checked.
    for (size_t row = 0; row < height; row++) {
        const char *from = static_cast<const char *>(source) + row * source_pitch;
        char *to = static_cast<char *>(destination) + row * destination_pitch;
        if (kind != CUDA_RT_HOST_TO_DEVICE) check_device_range(from, width, "copy source", kr_cuda_emu::ACCESS_READ);
        if (kind != CUDA_RT_DEVICE_TO_HOST) check_device_range(to, width, "copy destination", kr_cuda_emu::ACCESS_WRITE);
        if (width > 0) memmove(to, from, width);
    }
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_memset_async(void *destination, int32_t value, size_t bytes, cuda_rt_stream_t stream) {
    // A 1-D fill is one row with pitch equal to its width.
    return cuda_rt_memset_2d_async(destination, bytes, value, bytes, 1, stream);
}

cuda_rt_error_t cuda_rt_memset_2d_async(void *destination, size_t pitch, int32_t value, size_t width, size_t height,
                                        cuda_rt_stream_t stream) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_MEMSET_ASYNC);
    if (error != CUDA_RT_SUCCESS) return error;
    if (height > 1 && width > pitch) return CUDA_RT_ERROR_INVALID_VALUE;
    kr_cuda_emu::stream_order_begin(stream, "fill");
    for (size_t row = 0; row < height; row++) {
        char *to = static_cast<char *>(destination) + row * pitch;
        // A fill always targets device memory, so every row is checked whatever the stream.
        check_device_range(to, width, "fill destination", kr_cuda_emu::ACCESS_WRITE);
        // memset writes the low byte of value into each byte, as the runtime's fill does.
        if (width > 0) memset(to, value, width);
    }
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_launch(const void *function, cuda_rt_invoke_fn invoke, const char *name, cuda_dim3_t grid,
                               cuda_dim3_t block, void **arguments, cuda_rt_signature_t signature, size_t shared_bytes,
                               cuda_rt_stream_t stream) {
    fake_state_t &fake = state();
    const cuda_rt_error_t error = enter(FAKE_CUDA_LAUNCH);
    // Recorded before the armed-failure check, so failed and invalid launches appear in
    // fake_cuda_launches too.
    fake.launches.push_back({name != nullptr ? name : "", grid, block, shared_bytes, stream});
    if (error != CUDA_RT_SUCCESS) return error;
    if (!device_ready()) kr_emu::fail("launch of %s with no current device", name);
    // The device's limits, as the runtime checks them at launch.
    const cuda_rt_properties_t &limits = fake.properties;
    const uint32_t grid_extent[3] = {grid.x, grid.y, grid.z};
    const uint32_t block_extent[3] = {block.x, block.y, block.z};
    const uint64_t threads = uint64_t{block.x} * block.y * block.z;
    // Example: a 32 x 32 x 2 block has 2048 threads, above the default 1024, and is rejected; a
    // zero extent is rejected as well.
    bool valid = threads >= 1 && threads <= static_cast<uint64_t>(limits.max_threads_per_block) &&
                 shared_bytes <= limits.shared_memory_per_block;
    for (int axis = 0; axis < 3; axis++) {
        valid = valid && grid_extent[axis] >= 1 &&
                grid_extent[axis] <= static_cast<uint32_t>(limits.max_grid_dims[axis]);
        valid = valid && block_extent[axis] >= 1 &&
                block_extent[axis] <= static_cast<uint32_t>(limits.max_block_dims[axis]);
    }
    // An invalid configuration returns before anything is recorded in the stream order or run.
    if (!valid) return CUDA_RT_ERROR_INVALID_CONFIGURATION;
    const std::string launch_name = std::string("launch of ") + (name != nullptr ? name : "a kernel");
    kr_cuda_emu::stream_order_begin(stream, launch_name.c_str());
    // The pointer accesses are recorded even for a launch that the armed fault below then skips.
    check_kernel_pointers(name != nullptr ? name : "a kernel", arguments, signature);
    failure_t &fault = fake.launch_fault;
    // The faulted launch reports success now and leaves its error for cuda_rt_get_last_error, the
    // way an asynchronous device fault would.
    if (fault.countdown > 0 && --fault.countdown == 0) {
        fake.last_error = fault.error;
        return CUDA_RT_SUCCESS;
    }
    kr_cuda_emu::launch_t launch = {{grid.x, grid.y, grid.z}, {block.x, block.y, block.z}, shared_bytes, invoke,
                                    function, arguments};
    // The kernel runs to completion on the calling thread before the launch returns, so results
    // are visible to any later call.
    kr_cuda_emu::run_launch(launch, fake.reverse);
    return CUDA_RT_SUCCESS;
}

cuda_rt_error_t cuda_rt_synchronize(void) {
    const cuda_rt_error_t error = enter(FAKE_CUDA_SYNCHRONIZE);
    // Waits for every stream, as an operation on the legacy stream does.
    if (error == CUDA_RT_SUCCESS) kr_cuda_emu::stream_order_begin(CUDA_DEFAULT_STREAM, "device synchronisation");
    return error;
}

cuda_rt_error_t cuda_rt_get_last_error(void) {
    // Reading clears the stored error, so a second call returns CUDA_RT_SUCCESS.
    const cuda_rt_error_t error = state().last_error;
    state().last_error = CUDA_RT_SUCCESS;
    return error;
}

const char *cuda_rt_error_string(cuda_rt_error_t error) {
    switch (error) {
        case CUDA_RT_SUCCESS:
            return "no error";
        case CUDA_RT_ERROR_INVALID_VALUE:
            return "invalid argument";
        case CUDA_RT_ERROR_MEMORY_ALLOCATION:
            return "out of memory";
        case CUDA_RT_ERROR_INVALID_CONFIGURATION:
            return "invalid configuration argument";
        case CUDA_RT_ERROR_STUB_LIBRARY:
            return "CUDA driver is a stub library";
        case CUDA_RT_ERROR_INSUFFICIENT_DRIVER:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case CUDA_RT_ERROR_INVALID_DEVICE:
            return "invalid device ordinal";
        case CUDA_RT_ERROR_NO_KERNEL_IMAGE:
            return "no kernel image is available for execution on the device";
        case CUDA_RT_ERROR_LAUNCH_FAILURE:
            return "unspecified launch failure";
    }
    // Reached for any value that matches no case above.
    return "unrecognized error code";
}

// The y and z extent launchers clamp to, set by fake_cuda_set_grid_clamp and reset to 65535.
int32_t cuda_grid_clamp(void) { return state().grid_clamp; }
