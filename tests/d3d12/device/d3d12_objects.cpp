// The Direct3D 12 side of the test device, over Vulkan.
//
// Objects are built on the C method tables of d3d12.h (CINTERFACE), so only
// the methods the backend calls are written out; every other entry of a
// table answers E_NOTIMPL and is counted. Resources are Vulkan buffers in
// host-visible memory, descriptor heaps and root signatures are records
// bound when a dispatch is recorded, pipeline states come from the shader's
// SPIR-V, command lists record Vulkan command buffers and a UAV barrier is a
// pipeline barrier. Submitted work stays in flight until a fence wait has
// seen it finish; host access to anything it uses counts as a hazard.
//
// A dispatch binds each resource the shader declares from where the root
// signature puts its register in the descriptor table, and the descriptor
// found there must be of the register's type. Dispatches of one
// ExecuteCommandLists call run as one stream (separate calls run one after
// the other): a dispatch that uses a buffer an earlier dispatch of the
// stream wrote through a UAV, with no UAV barrier between them, is a hazard.
#define CINTERFACE
#define COBJMACROS
#include <wsl/winadapter.h>
#include <directx/d3d12.h>
#include <vulkan/vulkan.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/d3d12/device/test_device_internal.h"

// Win32 wait results returned by WaitForSingleObject below, and the argument value that means an
// unbounded wait.
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE_WAIT 0xFFFFFFFFu

namespace {

// ---- Counters, injection and hazards ----

struct injection_t {
    // An injection lets successes_left calls pass, then returns result once and disarms itself.
    bool armed;
    int32_t successes_left;
    int32_t result;
};

// Both arrays are indexed by the call kind. d3d12_test_reset zeroes them, which disarms every
// injection.
injection_t injections[TEST_CALL_COUNT];
int32_t call_counts[TEST_CALL_COUNT];
// Counted across the whole test and read back through d3d12_test_hazard_count; only the most
// recent message is kept.
int32_t hazards = 0;
std::string last_hazard;
// lists_submitted adds up the lists of every ExecuteCommandLists call, while execute_calls counts
// the calls themselves.
int32_t lists_submitted = 0;
int32_t execute_calls = 0;
int32_t unimplemented_calls = 0;
// SRVs and UAVs created with zero elements; the dispatch then binds the whole rest of the buffer.
int32_t empty_views = 0;
// Raised by new_object and CreateEventA, lowered when release reaches zero and by CloseHandle.
// d3d12_test_reset does not clear it, so a leak in one test stays visible.
int32_t live_objects = 0;
// Set by device_create_root for d3d12_test_last_root_ranges; unused types keep whatever the last
// root signature held.
int32_t last_root_range_count = 0;
int32_t last_root_types[3] = {};
// Simulated milliseconds the next waited-for work takes (0: none).
uint32_t fence_delay_ms = 0;
// The loss of the device armed for the next wait (0: none), and the reason
// GetDeviceRemovedReason gives (S_OK while the device is not lost).
int32_t removal_armed = 0;
// Set from removal_armed when a wait loses the device, and reset to S_OK by D3D12CreateDevice.
HRESULT removed_reason = S_OK;
// The most thread groups a dispatch may ask for along an axis, and the
// group count the shaders of new pipelines step by (see
// d3d12_test_set_group_clamp).
constexpr uint32_t GROUP_LIMIT = 65535;
// Kept between 1 and GROUP_LIMIT by d3d12_test_set_group_clamp; list_dispatch and
// device_create_pipeline read it.
uint32_t group_clamp = GROUP_LIMIT;
// Shaders with axes that may exceed a lowered clamp, by their code
// (d3d12_test_allow_unclamped_axes).
struct unclamped_axes_t {
    // The whole bytecode, compared byte for byte with a pipeline's shader.
    std::vector<unsigned char> code;
    uint32_t axes;
    uint32_t used;  // the allowed axes some dispatch took above the clamp
};
// Pipelines keep an index into this vector, which is why clearing it bumps unclamped_epoch.
std::vector<unclamped_axes_t> unclamped_shaders;
// Counts the resets that clear unclamped_shaders, so that a pipeline made
// before one no longer reports into the list.
uint32_t unclamped_epoch = 0;

// Does not stop the caller. Each caller decides whether to abandon the operation or carry on.
void hazard(const char *what) {
    hazards++;
    last_hazard = what;
}

// ---- Vulkan ----

struct vulkan_t {
    // Only one attempt is made per process: after a failure, vulkan_ready keeps returning false
    // without retrying.
    bool tried = false;
    bool ready = false;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    // Index of the first memory type that is both host-visible and coherent, used for every
    // resource.
    uint32_t memory_type = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
};
vulkan_t vk;

// Sets up an instance, the first physical device, its first compute-capable family, a memory type,
// a device, a queue and a command pool, in that order. A failure partway keeps the handles made so
// far and leaves ready false.
bool vulkan_ready() {
    if (vk.tried) return vk.ready;
    vk.tried = true;
#ifdef KR_LAVAPIPE_ICD
    // Mesa's CPU driver, unless the caller chose a driver.
    setenv("VK_ICD_FILENAMES", KR_LAVAPIPE_ICD, 0);
#endif
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    if (vkCreateInstance(&instance_info, nullptr, &vk.instance) != VK_SUCCESS) return false;
    // Asking for one device returns VK_INCOMPLETE when more exist, which is accepted; only the
    // first device is used.
    uint32_t count = 1;
    VkResult listed = vkEnumeratePhysicalDevices(vk.instance, &count, &vk.physical);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) return false;
    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(vk.physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(vk.physical, &family_count, families.data());
    bool found = false;
    for (uint32_t i = 0; i < family_count && !found; i++) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            vk.family = i;
            found = true;
        }
    }
    if (!found) return false;
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(vk.physical, &memory);
    // Coherent memory makes host writes through the mapping visible to the device without explicit
    // flushes, and the reverse after a fence wait.
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    found = false;
    for (uint32_t i = 0; i < memory.memoryTypeCount && !found; i++) {
        if ((memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            vk.memory_type = i;
            found = true;
        }
    }
    if (!found) return false;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = vk.family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    if (vkCreateDevice(vk.physical, &device_info, nullptr, &vk.device) != VK_SUCCESS) return false;
    vkGetDeviceQueue(vk.device, vk.family, 0, &vk.queue);
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // list_reset resets single command buffers, which needs this flag on the pool.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = vk.family;
    if (vkCreateCommandPool(vk.device, &pool_info, nullptr, &vk.pool) != VK_SUCCESS) return false;
    vk.ready = true;
    return true;
}

// ---- Method tables ----

HRESULT STDMETHODCALLTYPE not_implemented() {
    // Every unwritten table entry lands here, so the count shows the backend calling a method the
    // device does not provide.
    test_device_note_unimplemented();
    return E_NOTIMPL;
}

// Fills every entry of a method table with not_implemented.
template <typename V>
void fill_table(V *table) {
    // The table is treated as a flat array of function pointers, one per method.
    static_assert(sizeof(V) % sizeof(void *) == 0, "method tables hold function pointers");
    // One stub serves every signature. Only its HRESULT return is meaningful, so any entry
    // returning another type gets a meaningless value.
    auto stub = reinterpret_cast<void (*)()>(not_implemented);
    void (**entries)() = reinterpret_cast<void (**)()>(table);
    for (size_t i = 0; i < sizeof(V) / sizeof(void *); i++) entries[i] = stub;
}

// Common head of every object: the method table, the reference count and a
// release hook.
struct object_t {
    // The table pointer comes first, so an object pointer doubles as the interface pointer the
    // backend calls through.
    const void *vtbl;
    ULONG references;
    void (*destroy)(object_t *object);
};

// Every interface query fails, clears the output and is counted as unimplemented.
HRESULT STDMETHODCALLTYPE query_interface(void *, REFIID, void **object) {
    *object = nullptr;
    test_device_note_unimplemented();
    return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE add_ref(void *self) { return ++static_cast<object_t *>(self)->references; }
ULONG STDMETHODCALLTYPE release(void *self) {
    object_t *object = static_cast<object_t *>(self);
    // The object is destroyed only when the count reaches zero. live_objects drops before the hook
    // runs, and the return value is the count left.
    const ULONG left = --object->references;
    if (left == 0) {
        live_objects--;
        object->destroy(object);
    }
    return left;
}

template <typename V>
void set_unknown(V *table) {
    fill_table(table);
    // Each interface's table types these entries with its own self type, hence the casts to one
    // shared implementation.
    table->QueryInterface = reinterpret_cast<decltype(table->QueryInterface)>(query_interface);
    table->AddRef = reinterpret_cast<decltype(table->AddRef)>(add_ref);
    table->Release = reinterpret_cast<decltype(table->Release)>(release);
}

template <typename T>
T *new_object(const void *vtbl, void (*destroy)(object_t *)) {
    // Value-initialised, so the structs' default member values apply. The single starting
    // reference belongs to the creator.
    T *object = new T();
    object->head.vtbl = vtbl;
    object->head.references = 1;
    object->head.destroy = destroy;
    live_objects++;
    return object;
}

template <typename T>
void delete_object(object_t *object) {
    // Deletes through the concrete type so its members' destructors run.
    delete reinterpret_cast<T *>(object);
}

// ---- Objects ----

struct resource_t {
    object_t head;
    // Each resource owns one buffer and one memory allocation, mapped for its whole life.
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *mapped = nullptr;
    // size is the width asked for. The buffer itself may be up to 3 bytes larger.
    uint64_t size = 0;
    // A made-up GPU address for GetGPUVirtualAddress. CBVs are found from it again through
    // resources_by_address.
    uint64_t address = 0;
};

struct descriptor_t {
    // Kind values match the SHADER_RESOURCE_* constants compared against them in list_dispatch.
    int32_t kind;  // 0 none, 1 CBV, 2 UAV, 3 SRV
    resource_t *resource;
    uint64_t first_element;
    uint32_t element_count;
};

struct heap_t {
    object_t head;
    // Sized once at creation and never resized, so handles pointing into it stay valid for the
    // heap's life.
    std::vector<descriptor_t> records;
};

// The descriptor ranges of a root signature's one table, in table order;
// each starts at register 0 and follows the one before it.
struct root_ranges_t {
    // Holds at most 3 ranges; entries past range_count are ignored.
    int32_t range_count = 0;
    int32_t types[3] = {};
    int32_t counts[3] = {};

    bool operator==(const root_ranges_t &other) const {
        // Only the first range_count types and counts take part, so stale entries beyond them do
        // not matter.
        if (range_count != other.range_count) return false;
        for (int32_t r = 0; r < range_count; r++) {
            if (types[r] != other.types[r] || counts[r] != other.counts[r]) return false;
        }
        return true;
    }
    // The table position of a register of a descriptor kind, or -1 when no
    // range holds it.
    int32_t position(int32_t kind, int32_t shader_register) const {
        // Any kind other than CBV or UAV is looked up as an SRV range.
        const int32_t type = kind == SHADER_RESOURCE_CBV   ? D3D12_DESCRIPTOR_RANGE_TYPE_CBV
                             : kind == SHADER_RESOURCE_UAV ? D3D12_DESCRIPTOR_RANGE_TYPE_UAV
                                                           : D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
        int32_t start = 0;
        for (int32_t r = 0; r < range_count; r++) {
            // Example: ranges CBV 1, UAV 2, SRV 3 put SRV register 1 after the 1+2 earlier slots,
            // at position 4. UAV register 2 is past its range's count of 2 and gives -1.
            if (types[r] == type && shader_register < counts[r]) return start + shader_register;
            start += counts[r];
        }
        return -1;
    }
};

struct root_t {
    object_t head;
    root_ranges_t ranges;
};

struct pipeline_t {
    object_t head;
    // Copied when the pipeline is made and compared with the bound root signature at each
    // dispatch.
    root_ranges_t ranges;  // of the root signature it was made with
    std::vector<shader_binding_t> bindings;  // what the shader declares
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint32_t unclamped_axes = 0;  // bit 0 x, 1 y, 2 z: may exceed a lowered group clamp
    int32_t unclamped_entry = -1;  // its entry of unclamped_shaders, -1 for none
    uint32_t unclamped_epoch = 0;  // unclamped_epoch when the entry was taken
};

struct allocator_t {
    object_t head;
};

// One recorded dispatch (the resources it binds and those it writes) or
// one UAV barrier (over `barrier`, or every resource when null).
struct list_event_t {
    // For a barrier only barrier is used; for a dispatch only uses and writes are.
    bool is_barrier;
    const void *barrier;
    // Only SRV and UAV resources go in uses. CBVs are tracked on the list but play no part in the
    // barrier check.
    std::vector<const void *> uses;
    std::vector<const void *> writes;
};

struct list_t {
    object_t head;
    // One primary command buffer from the shared pool, plus a descriptor pool of the list's own
    // for its dispatches' sets.
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    bool open = false;
    bool recorded = false;  // closed with work that has not finished yet
    uint64_t generation = 0;  // allocator resets before it was recorded
    pipeline_t *pipeline = nullptr;
    // Set by the SetCompute* calls and cleared by each begin_list, so every recording must bind
    // them again.
    root_t *root = nullptr;
    heap_t *heap = nullptr;
    // The GPU handle of the bound descriptor table, a pointer into some heap's records; 0 means
    // unset.
    uint64_t table = 0;
    std::set<const void *> uses;  // resources and heaps the recorded work reads or writes
    std::vector<list_event_t> events;  // dispatches and barriers in recording order
};

struct fence_signal_t {
    uint64_t value;
    uint64_t submission;  // every submission up to this one must finish first
};

struct fence_t {
    object_t head;
    // The value GetCompletedValue reports. It only moves when WaitForSingleObject sees a signal
    // finish.
    uint64_t completed = 0;
    // Queued Signal calls whose value has not yet been reached.
    std::vector<fence_signal_t> signals;
};

struct queue_t {
    object_t head;
};

struct device_t {
    object_t head;
    // Reported as both UMA and CacheCoherentUMA by CheckFeatureSupport.
    bool uma = true;
};

struct blob_t {
    object_t head;
    // Words in the layout device_create_root parses: the range count, then a type and a count per
    // range.
    std::vector<int32_t> data;
};

struct event_t {
    // Filled by SetEventOnCompletion. A null fence means the event was never armed.
    fence_t *fence = nullptr;
    uint64_t value = 0;
};

struct submission_t {
    // Numbers increase from 1 across the process, so a signal can name every submission up to some
    // point.
    uint64_t number;
    VkFence fence;
    std::set<const void *> uses;
    std::vector<list_t *> lists;
};

// Kept in submission order and pruned by finish_submissions.
std::vector<submission_t> in_flight;
uint64_t submissions_made = 0;
// Keyed by start address, so resource_at_address can find the resource covering any address inside
// it.
std::map<uint64_t, resource_t *> resources_by_address;
// Each resource takes the next block; blocks are never reused.
uint64_t next_address = 1ull << 32;

// Holds every list that has not been destroyed, so in_use can see closed lists that were never
// submitted.
std::set<list_t *> live_lists;
// Resets of the command allocator so far; a list recorded before the last
// one holds freed commands.
uint64_t allocator_generation = 0;

// Recorded or submitted work that has not been seen to finish uses `thing`
// (recorded work counts as well: a host write before its submission would
// change what it reads).
bool in_use(const void *thing) {
    // Anything named by an unfinished submission counts, whichever submission it is.
    for (const submission_t &submission : in_flight) {
        if (submission.uses.count(thing)) return true;
    }
    for (const list_t *list : live_lists) {
        // Closed but unfinished lists count too, even before they are executed.
        if (list->recorded && list->uses.count(thing)) return true;
    }
    return false;
}

// Only submissions count here: a list merely closed but not executed is free to reset or destroy.
bool list_in_flight(const list_t *list) {
    for (const submission_t &submission : in_flight) {
        if (std::find(submission.lists.begin(), submission.lists.end(), list) != submission.lists.end()) return true;
    }
    return false;
}

// Waits for the submissions up to `last`; false on time-out.
bool finish_submissions(uint64_t last, uint64_t timeout_ns) {
    // All fences up to last are waited on together with wait-all, so a time-out leaves every
    // submission in flight.
    std::vector<VkFence> fences;
    for (const submission_t &submission : in_flight) {
        if (submission.number <= last) fences.push_back(submission.fence);
    }
    if (!fences.empty() &&
        vkWaitForFences(vk.device, static_cast<uint32_t>(fences.size()), fences.data(), VK_TRUE, timeout_ns) != VK_SUCCESS) {
        return false;
    }
    // Only after the wait succeeds are fences destroyed and lists marked unrecorded, which stops
    // in_use from reporting their resources.
    for (auto it = in_flight.begin(); it != in_flight.end();) {
        if (it->number <= last) {
            vkDestroyFence(vk.device, it->fence, nullptr);
            for (list_t *list : it->lists) list->recorded = false;
            it = in_flight.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// ---- Resource ----

ID3D12ResourceVtbl resource_table;

void destroy_resource(object_t *object) {
    resource_t *resource = reinterpret_cast<resource_t *>(object);
    // The hazard is recorded, but the buffer and memory are freed anyway.
    if (in_use(resource)) hazard("resource released while submitted work uses it");
    // An address of 0, from a failed creation, matches no entry and erases nothing.
    resources_by_address.erase(resource->address);
    if (resource->mapped != nullptr) vkUnmapMemory(vk.device, resource->memory);
    vkDestroyBuffer(vk.device, resource->buffer, nullptr);
    vkFreeMemory(vk.device, resource->memory, nullptr);
    delete resource;
}

HRESULT STDMETHODCALLTYPE resource_map(ID3D12Resource *self, UINT subresource, const D3D12_RANGE *, void **data) {
    resource_t *resource = reinterpret_cast<resource_t *>(self);
    // An injected result of 1 stands for success without a pointer: the caller gets S_OK and null
    // data.
    if (int32_t injected = test_device_inject(TEST_CALL_MAP)) {
        if (injected == 1) {
            *data = nullptr;
            return S_OK;
        }
        return injected;
    }
    // Buffers have only subresource 0.
    if (subresource != 0) return E_INVALIDARG;
    if (in_use(resource)) hazard("resource mapped while submitted work uses it");
    *data = resource->mapped;
    return S_OK;
}

void STDMETHODCALLTYPE resource_unmap(ID3D12Resource *, UINT, const D3D12_RANGE *) {}

D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE resource_address(ID3D12Resource *self) {
    return reinterpret_cast<resource_t *>(self)->address;
}

// ---- Descriptor heap ----

ID3D12DescriptorHeapVtbl heap_table;

std::set<struct heap_t *> &heap_registry();

void destroy_heap(object_t *object) {
    // A heap that recorded or in-flight work reads is a hazard to free, just as a resource is.
    if (in_use(object)) hazard("descriptor heap released while submitted work uses it");
    // heap_registry is declared ahead because live_heaps is defined further down.
    heap_registry().erase(reinterpret_cast<heap_t *>(object));
    delete_object<heap_t>(object);
}

D3D12_CPU_DESCRIPTOR_HANDLE STDMETHODCALLTYPE heap_cpu_start(ID3D12DescriptorHeap *self) {
    heap_t *heap = reinterpret_cast<heap_t *>(self);
    // The CPU and GPU handles are the same raw pointer to the first record. Offsets in steps of
    // device_increment select later records.
    return {reinterpret_cast<SIZE_T>(heap->records.data())};
}

D3D12_GPU_DESCRIPTOR_HANDLE STDMETHODCALLTYPE heap_gpu_start(ID3D12DescriptorHeap *self) {
    heap_t *heap = reinterpret_cast<heap_t *>(self);
    return {reinterpret_cast<UINT64>(heap->records.data())};
}


// ---- Root signature, pipeline state, blob ----

ID3D12RootSignatureVtbl root_table;
ID3D12PipelineStateVtbl pipeline_table;
ID3D10BlobVtbl blob_table;

void destroy_pipeline(object_t *object) {
    pipeline_t *pipeline = reinterpret_cast<pipeline_t *>(object);
    vkDestroyPipeline(vk.device, pipeline->pipeline, nullptr);
    vkDestroyShaderModule(vk.device, pipeline->module, nullptr);
    vkDestroyPipelineLayout(vk.device, pipeline->layout, nullptr);
    vkDestroyDescriptorSetLayout(vk.device, pipeline->set_layout, nullptr);
    delete pipeline;
}

LPVOID STDMETHODCALLTYPE blob_pointer(ID3D10Blob *self) { return reinterpret_cast<blob_t *>(self)->data.data(); }
SIZE_T STDMETHODCALLTYPE blob_size(ID3D10Blob *self) {
    // The size in bytes: 4 per stored word.
    return reinterpret_cast<blob_t *>(self)->data.size() * sizeof(int32_t);
}

// ---- Command allocator and list ----

ID3D12CommandAllocatorVtbl allocator_table;
ID3D12GraphicsCommandListVtbl list_table;

HRESULT STDMETHODCALLTYPE allocator_reset(ID3D12CommandAllocator *) {
    // An injected failure leaves the generation unchanged, so lists keep counting as valid.
    if (int32_t injected = test_device_inject(TEST_CALL_ALLOCATOR_RESET)) return injected;
    // Any submission still in flight counts, since there is one allocator generation for all
    // lists.
    if (!in_flight.empty()) hazard("allocator reset while its lists may still execute");
    // Lists closed before this point now carry an older generation, and queue_execute flags them
    // as holding freed commands.
    allocator_generation++;
    return S_OK;
}

void destroy_list(object_t *object) {
    list_t *list = reinterpret_cast<list_t *>(object);
    // The hazard is recorded, but the command buffer and descriptor pool are freed anyway.
    if (list_in_flight(list)) hazard("command list released while it executes");
    vkFreeCommandBuffers(vk.device, vk.pool, 1, &list->commands);
    vkDestroyDescriptorPool(vk.device, list->pool, nullptr);
    live_lists.erase(list);
    delete list;
}

// Starts a fresh recording. The pipeline state, if given, is bound at once; root signature, heap
// and table must be set again before a dispatch.
void begin_list(list_t *list, ID3D12PipelineState *state) {
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(list->commands, &begin);
    list->pipeline = reinterpret_cast<pipeline_t *>(state);
    if (list->pipeline != nullptr) {
        vkCmdBindPipeline(list->commands, VK_PIPELINE_BIND_POINT_COMPUTE, list->pipeline->pipeline);
    }
    list->open = true;
    list->root = nullptr;
    list->heap = nullptr;
    list->table = 0;
    // Uses and events from the last recording are dropped, so only what this recording does is
    // checked at submit.
    list->uses.clear();
    list->events.clear();
    list->recorded = false;
}

HRESULT STDMETHODCALLTYPE list_close(ID3D12GraphicsCommandList *self) {
    list_t *list = reinterpret_cast<list_t *>(self);
    // Closing a list that is not open fails before the injection hook, so such a call is not
    // counted.
    if (!list->open) return E_FAIL;
    if (int32_t injected = test_device_inject(TEST_CALL_LIST_CLOSE)) return injected;
    vkEndCommandBuffer(list->commands);
    list->open = false;
    list->recorded = true;
    // The stamp that queue_execute compares against the allocator's current generation.
    list->generation = allocator_generation;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE list_reset(ID3D12GraphicsCommandList *self, ID3D12CommandAllocator *,
                                     ID3D12PipelineState *state) {
    list_t *list = reinterpret_cast<list_t *>(self);
    if (int32_t injected = test_device_inject(TEST_CALL_LIST_RESET)) return injected;
    // Unlike Close, the injection is counted first, and only then is an open list refused.
    if (list->open) return E_FAIL;
    if (list_in_flight(list)) hazard("command list reset while it executes");
    vkResetCommandBuffer(list->commands, 0);
    // Frees the descriptor sets of the previous recording, so the new one has the pool's full 8
    // sets again.
    vkResetDescriptorPool(vk.device, list->pool, 0);
    begin_list(list, state);
    return S_OK;
}

void STDMETHODCALLTYPE list_set_root(ID3D12GraphicsCommandList *self, ID3D12RootSignature *root) {
    reinterpret_cast<list_t *>(self)->root = reinterpret_cast<root_t *>(root);
}

void STDMETHODCALLTYPE list_set_heaps(ID3D12GraphicsCommandList *self, UINT count, ID3D12DescriptorHeap *const *heaps) {
    list_t *list = reinterpret_cast<list_t *>(self);
    // Only the first heap is kept, since only CBV/SRV/UAV heaps are made and dispatches read one
    // table.
    list->heap = count > 0 ? reinterpret_cast<heap_t *>(heaps[0]) : nullptr;
}

void STDMETHODCALLTYPE list_set_table(ID3D12GraphicsCommandList *self, UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    list_t *list = reinterpret_cast<list_t *>(self);
    // Root signatures here have a single parameter, so tables set for any other parameter are
    // ignored.
    if (parameter == 0) list->table = handle.ptr;
}

// Names of the descriptor kinds and their register letters, by kind.
const char *const KIND_NAMES[4] = {"no", "CBV", "UAV", "SRV"};
// Indexed by descriptor kind. Index 0 is for an empty descriptor, which list_dispatch reports
// before building a message.
const char REGISTER_LETTERS[4] = {'?', 'b', 'u', 't'};

void STDMETHODCALLTYPE list_dispatch(ID3D12GraphicsCommandList *self, UINT x, UINT y, UINT z) {
    list_t *list = reinterpret_cast<list_t *>(self);
    // Any missing binding makes the dispatch a hazard, and nothing is recorded.
    if (list->pipeline == nullptr || list->root == nullptr || list->heap == nullptr || list->table == 0) {
        hazard("dispatch without pipeline, root signature, heap or table");
        return;
    }
    const pipeline_t *pipeline = list->pipeline;
    // Matching ranges make the table lookups below valid. Pipeline creation checked that every
    // binding has a position in these ranges, so position cannot return -1 there.
    if (!(list->root->ranges == pipeline->ranges)) {
        hazard("dispatch with a root signature other than its pipeline's");
        return;
    }
    // The device's hard limit applies whatever the clamp.
    if (x > GROUP_LIMIT || y > GROUP_LIMIT || z > GROUP_LIMIT) {
        hazard("dispatch of more than 65535 thread groups along an axis");
        return;
    }
    // With a lowered clamp the shaders step by it: more groups along a
    // stepped axis mean an op that does not clamp that axis.
    const uint32_t groups[3] = {x, y, z};
    // Example: with a clamp of 4, a dispatch of (10, 1, 1) sets bit 0 (x). It is refused unless
    // the pipeline's shader was allowed unclamped x.
    uint32_t above_clamp = 0;
    for (int32_t axis = 0; axis < 3; axis++) {
        if (groups[axis] > group_clamp) above_clamp |= 1u << axis;
    }
    if ((above_clamp & ~pipeline->unclamped_axes) != 0) {
        hazard("dispatch of more thread groups than the lowered clamp along an axis the shader steps by it");
        return;
    }
    // Records which allowed axes really went over the clamp. The epoch check skips pipelines whose
    // entry index refers to a list cleared since.
    if (above_clamp != 0 && pipeline->unclamped_entry >= 0 && pipeline->unclamped_epoch == unclamped_epoch) {
        unclamped_shaders[static_cast<size_t>(pipeline->unclamped_entry)].used |= above_clamp;
    }
    VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = list->pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &pipeline->set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Each list's pool holds 8 sets, so a ninth dispatch in one recording fails here and is
    // recorded as a hazard.
    if (vkAllocateDescriptorSets(vk.device, &allocate, &set) != VK_SUCCESS) {
        hazard("descriptor pool of a list exhausted");
        return;
    }
    // Each register the shader declares reads the descriptor at the table
    // position its range gives it, which must be a view of its kind.
    const descriptor_t *table = reinterpret_cast<const descriptor_t *>(list->table);
    const size_t count = pipeline->bindings.size();
    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    list_event_t event = {false, nullptr, {}, {}};
    for (size_t i = 0; i < count; i++) {
        const shader_binding_t &binding = pipeline->bindings[i];
        // The binding's register goes through the root ranges to a table slot, then to that slot's
        // descriptor in the heap.
        const descriptor_t &descriptor = table[list->root->ranges.position(binding.kind, binding.shader_register)];
        if (descriptor.kind == 0 || descriptor.resource == nullptr) {
            hazard("dispatch reads an empty descriptor");
            return;
        }
        if (descriptor.kind != binding.kind) {
            // Example: a UAV descriptor at the slot of the shader's t0 gives "a UAV descriptor
            // where the shader's t0 takes a SRV".
            const std::string message = std::string("a ") + KIND_NAMES[descriptor.kind] +
                                        " descriptor where the shader's " + REGISTER_LETTERS[binding.kind] +
                                        std::to_string(binding.shader_register) + " takes a " +
                                        KIND_NAMES[binding.kind] + " (descriptor ranges out of the shader's order)";
            hazard(message.c_str());
            return;
        }
        VkDescriptorBufferInfo &info = infos[i];
        info.buffer = descriptor.resource->buffer;
        if (descriptor.kind == SHADER_RESOURCE_CBV) {
            info.offset = 0;
            // A CBV binds the first 256 bytes of its resource, whatever size its view declared.
            info.range = 256;
        } else {
            // Elements are 4 bytes: first element 10 and count 5 bind bytes 40 to 59. A count of 0
            // binds from the offset to the end.
            info.offset = descriptor.first_element * 4;
            info.range = descriptor.element_count > 0 ? descriptor.element_count * 4ull : VK_WHOLE_SIZE;
            event.uses.push_back(descriptor.resource);
            // UAVs count as both use and write; SRVs only as use.
            if (descriptor.kind == SHADER_RESOURCE_UAV) event.writes.push_back(descriptor.resource);
        }
        VkWriteDescriptorSet &write = writes[i];
        write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = static_cast<uint32_t>(binding.binding);
        write.descriptorCount = 1;
        write.descriptorType = descriptor.kind == SHADER_RESOURCE_CBV ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                                      : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        // CBV resources go into the list's uses too, so mapping or freeing them while the work is
        // pending is a hazard.
        list->uses.insert(descriptor.resource);
    }
    // Counting the heap as used makes rewriting any of its descriptors before the work finishes a
    // hazard.
    list->uses.insert(list->heap);
    list->events.push_back(event);
    // Each dispatch gets its own set, so a later dispatch cannot change what an earlier one in the
    // same list reads.
    vkUpdateDescriptorSets(vk.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    vkCmdBindDescriptorSets(list->commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->layout, 0, 1, &set, 0, nullptr);
    // The groups asked for, as a device runs them: with a lowered clamp the
    // ops have clamped their stepped axes to it.
    vkCmdDispatch(list->commands, x, y, z);
}

void STDMETHODCALLTYPE list_barrier(ID3D12GraphicsCommandList *self, UINT count, const D3D12_RESOURCE_BARRIER *barriers) {
    list_t *list = reinterpret_cast<list_t *>(self);
    for (UINT i = 0; i < count; i++) {
        // Transition and aliasing barriers are accepted and ignored; only UAV barriers reach the
        // event log and the command buffer.
        if (barriers[i].Type != D3D12_RESOURCE_BARRIER_TYPE_UAV) continue;
        list->events.push_back({true, barriers[i].UAV.pResource, {}, {}});
        VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        // Host read is included, so results can be read through the mapping once the submission's
        // fence has signalled.
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(list->commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    }
}

// The lists of one ExecuteCommandLists call may run into each other: a
// dispatch must not use what an earlier one wrote through a UAV unless a
// UAV barrier lies between them.
void check_uav_barriers(UINT count, ID3D12CommandList *const *lists) {
    // One set for the whole call, so a write in one list and a read in a later list of the same
    // call still need a barrier.
    std::set<const void *> written;
    for (UINT i = 0; i < count; i++) {
        for (const list_event_t &event : reinterpret_cast<const list_t *>(lists[i])->events) {
            if (event.is_barrier) {
                // A barrier with no resource clears every pending write; one with a resource
                // clears only that resource.
                if (event.barrier == nullptr) {
                    written.clear();
                } else {
                    written.erase(event.barrier);
                }
                continue;
            }
            for (const void *resource : event.uses) {
                if (written.count(resource)) {
                    hazard("dispatch uses a buffer an earlier dispatch wrote, with no UAV barrier between");
                    // At most one hazard per dispatch, however many of its buffers conflict.
                    break;
                }
            }
            // Writes are added after the uses were checked, so a dispatch that reads and writes
            // the same buffer does not conflict with itself.
            written.insert(event.writes.begin(), event.writes.end());
        }
    }
}

// ---- Fence and queue ----

ID3D12FenceVtbl fence_table;
ID3D12CommandQueueVtbl queue_table;

UINT64 STDMETHODCALLTYPE fence_completed(ID3D12Fence *self) { return reinterpret_cast<fence_t *>(self)->completed; }

HRESULT STDMETHODCALLTYPE fence_set_event(ID3D12Fence *self, UINT64 value, HANDLE event) {
    // An injected failure leaves the event unarmed, so a later wait on it times out.
    if (int32_t injected = test_device_inject(TEST_CALL_SET_EVENT)) return injected;
    event_t *target = static_cast<event_t *>(event);
    target->fence = reinterpret_cast<fence_t *>(self);
    target->value = value;
    return S_OK;
}

void STDMETHODCALLTYPE queue_execute(ID3D12CommandQueue *, UINT count, ID3D12CommandList *const *lists) {
    // ExecuteCommandLists returns nothing, so an injection here cannot fail the call. The call is
    // still counted, and an armed injection is used up.
    test_device_inject(TEST_CALL_EXECUTE);
    execute_calls++;
    submission_t submission = {};
    submission.number = ++submissions_made;
    std::vector<VkCommandBuffer> buffers;
    for (UINT i = 0; i < count; i++) {
        list_t *list = reinterpret_cast<list_t *>(lists[i]);
        if (list->open) hazard("an open command list submitted");
        // A list whose generation differs from the allocator's was closed before the last
        // allocator reset.
        if (list->generation != allocator_generation) hazard("a list submitted after its allocator was reset");
        buffers.push_back(list->commands);
        submission.lists.push_back(list);
        // The submission takes the lists' uses, so in_use keeps reporting them until a wait
        // finishes this submission.
        submission.uses.insert(list->uses.begin(), list->uses.end());
    }
    // Checked once per call, over its lists in order.
    check_uav_barriers(count, lists);
    lists_submitted += static_cast<int32_t>(count);
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(vk.device, &fence_info, nullptr, &submission.fence);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = static_cast<uint32_t>(buffers.size());
    submit.pCommandBuffers = buffers.data();
    vkQueueSubmit(vk.queue, 1, &submit, submission.fence);
    in_flight.push_back(submission);
}

HRESULT STDMETHODCALLTYPE queue_signal(ID3D12CommandQueue *, ID3D12Fence *fence, UINT64 value) {
    if (int32_t injected = test_device_inject(TEST_CALL_SIGNAL)) return injected;
    // The signal is tied to the latest submission number, so reaching its value waits for every
    // submission made so far, including ones made before this queue's.
    reinterpret_cast<fence_t *>(fence)->signals.push_back({value, submissions_made});
    return S_OK;
}

// ---- Device ----

ID3D12DeviceVtbl device_table;

HRESULT STDMETHODCALLTYPE device_removed_reason(ID3D12Device *) { return removed_reason; }

void destroy_device(object_t *object) {
    // All outstanding work is finished first, so its fences and lists can go with the device.
    finish_submissions(UINT64_MAX, UINT64_MAX);
    delete_object<device_t>(object);
}

HRESULT STDMETHODCALLTYPE device_create_queue(ID3D12Device *, const D3D12_COMMAND_QUEUE_DESC *desc, REFIID,
                                              void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_QUEUE)) return injected;
    // Only compute queues are supported, matching the compute-only allocators and lists.
    if (desc->Type != D3D12_COMMAND_LIST_TYPE_COMPUTE) return E_INVALIDARG;
    *out = new_object<queue_t>(&queue_table, delete_object<queue_t>);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_create_allocator(ID3D12Device *, D3D12_COMMAND_LIST_TYPE type, REFIID, void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_ALLOCATOR)) return injected;
    if (type != D3D12_COMMAND_LIST_TYPE_COMPUTE) return E_INVALIDARG;
    *out = new_object<allocator_t>(&allocator_table, delete_object<allocator_t>);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_create_fence(ID3D12Device *, UINT64 initial, D3D12_FENCE_FLAGS, REFIID, void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_FENCE)) return injected;
    fence_t *fence = new_object<fence_t>(&fence_table, delete_object<fence_t>);
    fence->completed = initial;
    *out = fence;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_check_feature(ID3D12Device *self, D3D12_FEATURE feature, void *data, UINT size) {
    if (int32_t injected = test_device_inject(TEST_CALL_CHECK_FEATURE)) return injected;
    // Only the ARCHITECTURE1 query, with exactly its struct size, is answered.
    if (feature != D3D12_FEATURE_ARCHITECTURE1 || size != sizeof(D3D12_FEATURE_DATA_ARCHITECTURE1)) return E_INVALIDARG;
    D3D12_FEATURE_DATA_ARCHITECTURE1 *architecture = static_cast<D3D12_FEATURE_DATA_ARCHITECTURE1 *>(data);
    if (architecture->NodeIndex != 0) return E_INVALIDARG;
    const bool uma = reinterpret_cast<device_t *>(self)->uma;
    architecture->TileBasedRenderer = FALSE;
    architecture->UMA = uma;
    architecture->CacheCoherentUMA = uma;
    architecture->IsolatedMMU = FALSE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_create_heap(ID3D12Device *, const D3D12_DESCRIPTOR_HEAP_DESC *desc, REFIID,
                                             void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_HEAP)) return injected;
    // A heap must hold CBV/SRV/UAV descriptors and at least one of them.
    if (desc->Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV || desc->NumDescriptors == 0) return E_INVALIDARG;
    heap_t *heap = new_object<heap_t>(&heap_table, destroy_heap);
    // Every slot starts empty, kind 0, so a dispatch reading an unwritten slot records a hazard.
    heap->records.assign(desc->NumDescriptors, descriptor_t{0, nullptr, 0, 0});
    heap_registry().insert(heap);
    *out = heap;
    return S_OK;
}

UINT STDMETHODCALLTYPE device_increment(ID3D12Device *, D3D12_DESCRIPTOR_HEAP_TYPE) {
    // The increment equals the record size, so handle plus i times the increment addresses
    // records[i].
    return sizeof(descriptor_t);
}

std::set<heap_t *> live_heaps;
std::set<heap_t *> &heap_registry() { return live_heaps; }

void write_descriptor(SIZE_T handle, const descriptor_t &value) {
    descriptor_t *descriptor = reinterpret_cast<descriptor_t *>(handle);
    // The heap that holds the descriptor must not be read by work in flight.
    for (heap_t *heap : live_heaps) {
        const descriptor_t *first = heap->records.data();
        // Each live heap is checked for whether the handle falls inside its records. The write
        // still happens after a hazard.
        if (descriptor >= first && descriptor < first + heap->records.size() && in_use(heap)) {
            hazard("descriptor rewritten while submitted work reads its heap");
        }
    }
    *descriptor = value;
}

resource_t *resource_at_address(uint64_t address) {
    // Example: one resource at 2^32 of size 1000. Address 2^32+500 steps back from the following
    // entry to 2^32 and lies inside it, while 2^32+1000 lies past it and gives null.
    auto it = resources_by_address.upper_bound(address);
    if (it == resources_by_address.begin()) return nullptr;
    --it;
    return address < it->first + it->second->size ? it->second : nullptr;
}

void STDMETHODCALLTYPE device_create_cbv(ID3D12Device *, const D3D12_CONSTANT_BUFFER_VIEW_DESC *desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE handle) {
    // The resource is found from the view's address. An address inside no resource leaves it null,
    // which the dispatch reports as an empty descriptor.
    write_descriptor(handle.ptr, descriptor_t{1, resource_at_address(desc->BufferLocation), 0, desc->SizeInBytes / 4});
}

void STDMETHODCALLTYPE device_create_srv(ID3D12Device *, ID3D12Resource *resource,
                                         const D3D12_SHADER_RESOURCE_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
    // An empty view is counted; the dispatch still binds it as the whole buffer.
    if (desc->Buffer.NumElements == 0) empty_views++;
    write_descriptor(handle.ptr, descriptor_t{3, reinterpret_cast<resource_t *>(resource), desc->Buffer.FirstElement,
                                              desc->Buffer.NumElements});
}

void STDMETHODCALLTYPE device_create_uav(ID3D12Device *, ID3D12Resource *resource, ID3D12Resource *,
                                         const D3D12_UNORDERED_ACCESS_VIEW_DESC *desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE handle) {
    if (desc->Buffer.NumElements == 0) empty_views++;
    write_descriptor(handle.ptr, descriptor_t{2, reinterpret_cast<resource_t *>(resource), desc->Buffer.FirstElement,
                                              desc->Buffer.NumElements});
}

HRESULT STDMETHODCALLTYPE device_create_resource(ID3D12Device *, const D3D12_HEAP_PROPERTIES *properties,
                                                 D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC *desc,
                                                 D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE *, REFIID,
                                                 void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_RESOURCE)) return injected;
    // Only committed buffers in custom heaps with write-back CPU pages in pool L0, row-major and
    // non-empty, are accepted.
    if (properties->Type != D3D12_HEAP_TYPE_CUSTOM || properties->CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_WRITE_BACK ||
        properties->MemoryPoolPreference != D3D12_MEMORY_POOL_L0 || desc->Dimension != D3D12_RESOURCE_DIMENSION_BUFFER ||
        desc->Width == 0 || desc->Layout != D3D12_TEXTURE_LAYOUT_ROW_MAJOR) {
        return E_INVALIDARG;
    }
    resource_t *resource = new_object<resource_t>(&resource_table, destroy_resource);
    resource->size = desc->Width;
    VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Rounded up to whole 4-byte words: a width of 5 makes an 8-byte buffer.
    buffer_info.size = (desc->Width + 3) / 4 * 4;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkMemoryRequirements requirements;
    VkMemoryAllocateInfo memory_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    if (vkCreateBuffer(vk.device, &buffer_info, nullptr, &resource->buffer) != VK_SUCCESS) goto out_of_memory;
    vkGetBufferMemoryRequirements(vk.device, resource->buffer, &requirements);
    memory_info.allocationSize = requirements.size;
    memory_info.memoryTypeIndex = vk.memory_type;
    if (vkAllocateMemory(vk.device, &memory_info, nullptr, &resource->memory) != VK_SUCCESS) goto out_of_memory;
    vkBindBufferMemory(vk.device, resource->buffer, resource->memory, 0);
    vkMapMemory(vk.device, resource->memory, 0, VK_WHOLE_SIZE, 0, &resource->mapped);
    // Fresh memory holds stale bytes on a real device too; make them
    // visible garbage so a missing write shows.
    memset(resource->mapped, 0xA5, requirements.size);
    resource->address = next_address;
    // Addresses step in 64 KiB blocks: a width of 1000 advances the next address by 0x10000.
    next_address += (desc->Width + 0xFFFF) & ~0xFFFFull;
    resources_by_address[resource->address] = resource;
    *out = resource;
    return S_OK;
out_of_memory:
    // Releasing the half-made resource undoes the live-object count and frees whatever handles
    // were made; its address is still 0.
    release(resource);
    return E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE device_create_root(ID3D12Device *, UINT, const void *bytes, SIZE_T size, REFIID, void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_ROOT)) return injected;
    const int32_t *words = static_cast<const int32_t *>(bytes);
    // The blob holds a range count from 0 to 3, then one type and count per range. Two ranges must
    // therefore be exactly 5 words, 20 bytes.
    if (size < sizeof(int32_t) || words[0] < 0 || words[0] > 3 ||
        size != sizeof(int32_t) * (1 + 2 * static_cast<size_t>(words[0]))) {
        return E_INVALIDARG;
    }
    root_t *root = new_object<root_t>(&root_table, delete_object<root_t>);
    root->ranges.range_count = words[0];
    for (int32_t r = 0; r < root->ranges.range_count; r++) {
        root->ranges.types[r] = words[1 + 2 * r];
        root->ranges.counts[r] = words[2 + 2 * r];
    }
    // Remembered so tests can check the order the backend gave its ranges.
    last_root_range_count = root->ranges.range_count;
    for (int32_t r = 0; r < 3; r++) last_root_types[r] = root->ranges.types[r];
    *out = root;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE device_create_pipeline(ID3D12Device *, const D3D12_COMPUTE_PIPELINE_STATE_DESC *desc, REFIID,
                                                 void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_PIPELINE)) return injected;
    const uint32_t *code = static_cast<const uint32_t *>(desc->CS.pShaderBytecode);
    // A shader must hold at least the five-word SPIR-V header, in whole words, and start with the
    // SPIR-V magic number.
    if (desc->pRootSignature == nullptr || code == nullptr || desc->CS.BytecodeLength < 20 ||
        desc->CS.BytecodeLength % 4 != 0 || code[0] != 0x07230203u) {
        return E_INVALIDARG;
    }
    const size_t words = desc->CS.BytecodeLength / 4;
    std::vector<shader_binding_t> bindings;
    // Bindings the shader's code does not declare cannot be read, and the pipeline is refused.
    if (!spirv_shader_bindings(code, words, &bindings)) return E_INVALIDARG;
    // Every register the shader declares must lie in a range of the root
    // signature.
    const root_ranges_t &ranges = reinterpret_cast<root_t *>(desc->pRootSignature)->ranges;
    for (const shader_binding_t &binding : bindings) {
        if (ranges.position(binding.kind, binding.shader_register) < 0) return E_INVALIDARG;
    }
    // Shaders made while the clamp is lowered step by it.
    std::vector<uint32_t> lowered;
    // An empty result keeps the original code below, which is what happens whenever the clamp is
    // at the limit.
    if (group_clamp < GROUP_LIMIT) lowered = spirv_lower_group_step(code, words, group_clamp);

    pipeline_t *pipeline = new_object<pipeline_t>(&pipeline_table, destroy_pipeline);
    pipeline->ranges = ranges;
    pipeline->bindings = bindings;
    // d3d12_test_allow_unclamped_axes keeps one entry per distinct code, so at most one entry
    // matches.
    for (size_t i = 0; i < unclamped_shaders.size(); i++) {
        const unclamped_axes_t &shader = unclamped_shaders[i];
        const size_t size = shader.code.size();
        if (size == desc->CS.BytecodeLength && memcmp(shader.code.data(), code, size) == 0) {
            pipeline->unclamped_axes = shader.axes;
            pipeline->unclamped_entry = static_cast<int32_t>(i);
            pipeline->unclamped_epoch = unclamped_epoch;
        }
    }
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (const shader_binding_t &binding : bindings) {
        VkDescriptorSetLayoutBinding entry = {};
        entry.binding = static_cast<uint32_t>(binding.binding);
        entry.descriptorType =
            binding.kind == SHADER_RESOURCE_CBV ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        entry.descriptorCount = 1;
        entry.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        layout_bindings.push_back(entry);
    }
    VkDescriptorSetLayoutCreateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = static_cast<uint32_t>(layout_bindings.size());
    set_info.pBindings = layout_bindings.data();
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &pipeline->set_layout;
    VkShaderModuleCreateInfo module_info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // The module uses the rewritten code when there is some, otherwise the shader as given.
    module_info.codeSize = lowered.empty() ? desc->CS.BytecodeLength : lowered.size() * 4;
    module_info.pCode = lowered.empty() ? code : lowered.data();
    VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    if (vkCreateDescriptorSetLayout(vk.device, &set_info, nullptr, &pipeline->set_layout) != VK_SUCCESS ||
        vkCreatePipelineLayout(vk.device, &layout_info, nullptr, &pipeline->layout) != VK_SUCCESS ||
        vkCreateShaderModule(vk.device, &module_info, nullptr, &pipeline->module) != VK_SUCCESS) {
        goto invalid;
    }
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = pipeline->module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = pipeline->layout;
    if (vkCreateComputePipelines(vk.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline->pipeline) !=
        VK_SUCCESS) {
        goto invalid;
    }
    *out = pipeline;
    return S_OK;
invalid:
    // Release destroys the pipeline along with any null handles it still holds and undoes the live
    // count.
    release(pipeline);
    return E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE device_create_list(ID3D12Device *, UINT, D3D12_COMMAND_LIST_TYPE type,
                                             ID3D12CommandAllocator *allocator, ID3D12PipelineState *state, REFIID,
                                             void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_LIST)) return injected;
    // Only compute lists over some allocator; the allocator itself is not recorded.
    if (type != D3D12_COMMAND_LIST_TYPE_COMPUTE || allocator == nullptr) return E_INVALIDARG;
    list_t *list = new_object<list_t>(&list_table, destroy_list);
    live_lists.insert(list);
    VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = vk.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    vkAllocateCommandBuffers(vk.device, &allocate, &list->commands);
    // Room for 8 sets per recording, with up to 8 uniform and 64 storage descriptors among them.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64}};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 8;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    vkCreateDescriptorPool(vk.device, &pool_info, nullptr, &list->pool);
    // The new list is open and ready for recording, with the given pipeline state bound.
    begin_list(list, state);
    *out = list;
    return S_OK;
}

void build_tables() {
    // The tables are shared by every object and filled on the first device creation or root
    // serialisation.
    static bool built = false;
    if (built) return;
    built = true;
    set_unknown(&resource_table);
    resource_table.Map = resource_map;
    resource_table.Unmap = resource_unmap;
    resource_table.GetGPUVirtualAddress = resource_address;
    set_unknown(&heap_table);
    heap_table.GetCPUDescriptorHandleForHeapStart = heap_cpu_start;
    heap_table.GetGPUDescriptorHandleForHeapStart = heap_gpu_start;
    set_unknown(&root_table);
    set_unknown(&pipeline_table);
    set_unknown(&blob_table);
    blob_table.GetBufferPointer = blob_pointer;
    blob_table.GetBufferSize = blob_size;
    set_unknown(&allocator_table);
    allocator_table.Reset = allocator_reset;
    set_unknown(&list_table);
    list_table.Close = list_close;
    list_table.Reset = list_reset;
    list_table.Dispatch = list_dispatch;
    list_table.ResourceBarrier = list_barrier;
    list_table.SetDescriptorHeaps = list_set_heaps;
    list_table.SetComputeRootSignature = list_set_root;
    list_table.SetComputeRootDescriptorTable = list_set_table;
    set_unknown(&fence_table);
    fence_table.GetCompletedValue = fence_completed;
    fence_table.SetEventOnCompletion = fence_set_event;
    set_unknown(&queue_table);
    queue_table.ExecuteCommandLists = queue_execute;
    queue_table.Signal = queue_signal;
    set_unknown(&device_table);
    device_table.CreateCommandQueue = device_create_queue;
    device_table.CreateCommandAllocator = device_create_allocator;
    device_table.CreateComputePipelineState = device_create_pipeline;
    device_table.CreateCommandList = device_create_list;
    device_table.CheckFeatureSupport = device_check_feature;
    device_table.CreateDescriptorHeap = device_create_heap;
    device_table.GetDescriptorHandleIncrementSize = device_increment;
    device_table.CreateRootSignature = device_create_root;
    device_table.CreateConstantBufferView = device_create_cbv;
    device_table.CreateShaderResourceView = device_create_srv;
    device_table.CreateUnorderedAccessView = device_create_uav;
    device_table.CreateCommittedResource = device_create_resource;
    device_table.CreateFence = device_create_fence;
    device_table.GetDeviceRemovedReason = device_removed_reason;
}

// The single adapter each d3d12_test_reset installs.
const d3d12_test_adapter_t DEFAULT_ADAPTER = {L"Intel(R) lavapipe", true, 0};

}  // namespace

// ---- Control ----

int32_t test_device_inject(d3d12_test_call_t call) {
    // Every call is counted, armed or not, so d3d12_test_call_count also counts the calls that
    // were failed.
    call_counts[call]++;
    injection_t &injection = injections[call];
    if (!injection.armed) return 0;
    // Example: d3d12_test_fail_call(call, 2, E_FAIL) lets two calls pass and fails the third;
    // later calls pass again.
    if (injection.successes_left > 0) {
        injection.successes_left--;
        return 0;
    }
    injection.armed = false;
    return injection.result;
}

void test_device_note_unimplemented(void) { unimplemented_calls++; }
void test_device_count_object(int32_t delta) { live_objects += delta; }

// Counters, injections, clamp settings and device loss are cleared. live_objects and work still in
// flight are left as they are.
void d3d12_test_reset(void) {
    memset(injections, 0, sizeof(injections));
    memset(call_counts, 0, sizeof(call_counts));
    hazards = 0;
    last_hazard.clear();
    lists_submitted = 0;
    execute_calls = 0;
    unimplemented_calls = 0;
    empty_views = 0;
    group_clamp = GROUP_LIMIT;
    unclamped_shaders.clear();
    // Pipelines made before this reset hold an old epoch and stop writing into the cleared list.
    unclamped_epoch++;
    fence_delay_ms = 0;
    removal_armed = 0;
    removed_reason = S_OK;
    d3d12_test_set_adapters(&DEFAULT_ADAPTER, 1);
}

void d3d12_test_delay_next_fence(uint32_t milliseconds) { fence_delay_ms = milliseconds; }
void d3d12_test_remove_device_during_next_wait(int32_t reason) { removal_armed = reason; }

void d3d12_test_fail_call(d3d12_test_call_t call, int32_t successes, int32_t result) {
    injections[call] = {true, successes, result};
}

int32_t d3d12_test_call_count(d3d12_test_call_t call) { return call_counts[call]; }
void d3d12_test_set_group_clamp(int32_t clamp) {
    // Values from 1 to 65534 lower the clamp; anything else restores GROUP_LIMIT.
    group_clamp = clamp >= 1 && clamp < static_cast<int32_t>(GROUP_LIMIT) ? static_cast<uint32_t>(clamp) : GROUP_LIMIT;
}
void d3d12_test_allow_unclamped_axes(const void *bytecode, size_t size, uint32_t axes) {
    const unsigned char *bytes = static_cast<const unsigned char *>(bytecode);
    const std::vector<unsigned char> code(bytes, bytes + size);
    for (unclamped_axes_t &shader : unclamped_shaders) {
        // Allowing the same code again replaces its axes and keeps the axes already recorded as
        // used.
        if (shader.code == code) {
            shader.axes = axes;
            return;
        }
    }
    unclamped_shaders.push_back({code, axes, 0});
}

uint32_t d3d12_test_unclamped_axes_used(const void *bytecode, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(bytecode);
    for (const unclamped_axes_t &shader : unclamped_shaders) {
        // Code never allowed, or allowed before the last reset, reports 0.
        if (shader.code.size() == size && memcmp(shader.code.data(), bytes, size) == 0) return shader.used;
    }
    return 0;
}

int32_t d3d12_test_hazard_count(void) { return hazards; }
const char *d3d12_test_last_hazard(void) { return last_hazard.c_str(); }
int32_t d3d12_test_lists_submitted(void) { return lists_submitted; }
int32_t d3d12_test_execute_calls(void) { return execute_calls; }
int32_t d3d12_test_unimplemented_calls(void) { return unimplemented_calls; }
int32_t d3d12_test_empty_views(void) { return empty_views; }
int32_t d3d12_test_live_objects(void) { return live_objects; }

int32_t d3d12_test_last_root_ranges(int32_t types[3]) {
    for (int32_t r = 0; r < 3; r++) types[r] = last_root_types[r];
    return last_root_range_count;
}

d3d12_test_view_t d3d12_test_read_descriptor(uint64_t cpu_handle) {
    const descriptor_t *descriptor = reinterpret_cast<const descriptor_t *>(cpu_handle);
    // The handle is taken as a pointer to a record in some heap; nothing checks which heap it
    // belongs to.
    return {descriptor->kind, descriptor->resource, descriptor->first_element, descriptor->element_count};
}

// ---- Exported functions ----

extern "C" HRESULT WINAPI D3D12CreateDevice(IUnknown *adapter, D3D_FEATURE_LEVEL level, REFIID, void **out) {
    *out = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_DEVICE)) return injected;
    const d3d12_test_adapter_t *config = test_device_adapter_config(adapter);
    // An adapter's configuration can force device creation to fail with its own result.
    if (config != nullptr && config->create_device_result != 0) return config->create_device_result;
    // Only feature level 12_0 is accepted.
    if (level != D3D_FEATURE_LEVEL_12_0) return E_INVALIDARG;
    if (!vulkan_ready()) return E_FAIL;
    build_tables();
    device_t *device = new_object<device_t>(&device_table, destroy_device);
    // Without an adapter configuration the device reports UMA.
    device->uma = config == nullptr || config->uma;
    removed_reason = S_OK;  // a new device is not lost
    *out = device;
    return S_OK;
}

extern "C" HRESULT WINAPI D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC *desc,
                                                      D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob **blob,
                                                      ID3DBlob **errors) {
    *blob = nullptr;
    if (errors != nullptr) *errors = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_SERIALIZE_ROOT)) return injected;
    // Accepted only in version 1, with exactly one descriptor-table parameter and no static
    // samplers.
    if (version != D3D_ROOT_SIGNATURE_VERSION_1 || desc->NumParameters != 1 || desc->NumStaticSamplers != 0 ||
        desc->pParameters[0].ParameterType != D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
        return E_INVALIDARG;
    }
    const D3D12_ROOT_DESCRIPTOR_TABLE &table = desc->pParameters[0].DescriptorTable;
    if (table.NumDescriptorRanges > 3) return E_INVALIDARG;
    build_tables();
    blob_t *result = new_object<blob_t>(&blob_table, delete_object<blob_t>);
    // The range count comes first, then each range's type and count, which is the layout
    // device_create_root checks and reads back.
    result->data.push_back(static_cast<int32_t>(table.NumDescriptorRanges));
    for (UINT r = 0; r < table.NumDescriptorRanges; r++) {
        const D3D12_DESCRIPTOR_RANGE &range = table.pDescriptorRanges[r];
        // Every range must start at register 0 in space 0 and follow the previous one; position
        // relies on this layout.
        if (range.BaseShaderRegister != 0 || range.RegisterSpace != 0 ||
            range.OffsetInDescriptorsFromTableStart != D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND || range.NumDescriptors == 0) {
            // The partly filled blob is released, which also undoes its live count.
            release(result);
            return E_INVALIDARG;
        }
        result->data.push_back(static_cast<int32_t>(range.RangeType));
        result->data.push_back(static_cast<int32_t>(range.NumDescriptors));
    }
    *blob = reinterpret_cast<ID3DBlob *>(result);
    return S_OK;
}

extern "C" HANDLE CreateEventA(void *, BOOL, BOOL, const char *) {
    // Any injected result makes creation fail with a null handle.
    if (test_device_inject(TEST_CALL_CREATE_EVENT)) return nullptr;
    live_objects++;
    return new event_t();
}

extern "C" BOOL CloseHandle(HANDLE handle) {
    // A null handle is refused without touching the live count.
    if (handle == nullptr) return FALSE;
    live_objects--;
    delete static_cast<event_t *>(handle);
    return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    event_t *event = static_cast<event_t *>(handle);
    // An injected result makes the wait report WAIT_FAILED.
    if (test_device_inject(TEST_CALL_WAIT)) return WAIT_FAILED;
    // An event that SetEventOnCompletion never armed cannot be signalled, so the wait reports a
    // time-out.
    if (event->fence == nullptr) return WAIT_TIMEOUT;
    fence_t *fence = event->fence;
    // A loss armed for this wait happens whatever value is awaited. Afterwards this fence reports
    // the largest value, so every wait on it succeeds.
    if (removal_armed != 0) {
        // The lost device's work is abandoned (run to its end here, so that
        // its objects can go) and its fences complete with the largest value.
        finish_submissions(UINT64_MAX, UINT64_MAX);
        removed_reason = removal_armed;
        removal_armed = 0;
        fence->completed = UINT64_MAX;
        fence->signals.clear();
    }
    // Here the event keeps its fence, unlike the path at the end.
    if (fence->completed >= event->value) return WAIT_OBJECT_0;
    // Work that takes longer than the wait allows is still running when it
    // returns.
    if (fence_delay_ms > 0) {
        // Example: with a delay of 50 ms, a 10 ms wait times out and leaves the delay for the next
        // wait. A wait of 50 ms or more, or an unbounded one, clears the delay and goes on.
        if (milliseconds != INFINITE_WAIT && milliseconds < fence_delay_ms) return WAIT_TIMEOUT;
        fence_delay_ms = 0;
    }
    const fence_signal_t *signal = nullptr;
    for (const fence_signal_t &candidate : fence->signals) {
        // The earliest submission whose signal reaches the awaited value, so the wait finishes no
        // more work than it needs.
        if (candidate.value >= event->value && (signal == nullptr || candidate.submission < signal->submission)) {
            signal = &candidate;
        }
    }
    // No signal of that value was queued: the wait could only time out.
    if (signal == nullptr) return WAIT_TIMEOUT;
    // Milliseconds become nanoseconds for the Vulkan wait; the infinite value waits without limit.
    const uint64_t timeout_ns = milliseconds == 0xFFFFFFFFu ? UINT64_MAX : milliseconds * 1000000ull;
    // On time-out the fence's completed value and its signals stay as they were.
    if (!finish_submissions(signal->submission, timeout_ns)) return WAIT_TIMEOUT;
    fence->completed = std::max<uint64_t>(fence->completed, signal->value);
    // Drops every signal that the new completed value has reached, including lower ones queued
    // later.
    fence->signals.erase(std::remove_if(fence->signals.begin(), fence->signals.end(),
                                        [&](const fence_signal_t &s) { return s.value <= fence->completed; }),
                         fence->signals.end());
    // The event is disarmed, so waiting on it again times out until it is armed again.
    event->fence = nullptr;
    return WAIT_OBJECT_0;
}
