// Control of the Direct3D 12 test device: the Direct3D 12, DXGI and event
// functions the backend calls, implemented over Vulkan (Mesa's CPU driver in
// the tests). Tests configure the adapters, inject failing results into
// single calls and read counters and the hazard check through these
// functions.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// The calls whose result a test can replace.
enum d3d12_test_call_t {
    TEST_CALL_CREATE_FACTORY,
    TEST_CALL_ENUM_ADAPTERS,
    TEST_CALL_GET_DESC,
    TEST_CALL_CREATE_DEVICE,
    TEST_CALL_CHECK_FEATURE,
    TEST_CALL_CREATE_QUEUE,
    TEST_CALL_CREATE_ALLOCATOR,
    TEST_CALL_CREATE_FENCE,
    TEST_CALL_CREATE_EVENT,
    TEST_CALL_SIGNAL,
    TEST_CALL_SET_EVENT,
    TEST_CALL_WAIT,
    TEST_CALL_ALLOCATOR_RESET,
    TEST_CALL_CREATE_RESOURCE,
    TEST_CALL_MAP,
    TEST_CALL_CREATE_HEAP,
    TEST_CALL_CREATE_LIST,
    TEST_CALL_LIST_CLOSE,
    TEST_CALL_LIST_RESET,
    TEST_CALL_SERIALIZE_ROOT,
    TEST_CALL_CREATE_ROOT,
    TEST_CALL_CREATE_PIPELINE,
    TEST_CALL_EXECUTE,
    TEST_CALL_COUNT
};

struct d3d12_test_adapter_t {
    const wchar_t *description;
    bool uma;
    int32_t create_device_result;  // HRESULT of device creation on it; 0 succeeds
};

// Back to one "Intel(R) lavapipe" UMA adapter, no injected failures, zero
// counters and hazards, the group clamp at 65535.
void d3d12_test_reset(void);
// At most 8 adapters.
void d3d12_test_set_adapters(const d3d12_test_adapter_t *adapters, int32_t count);
// The call after `successes` further successful ones returns `result`
// (WaitForSingleObject: WAIT_FAILED for any failing value; Map: a null
// pointer with success for result 1).
void d3d12_test_fail_call(d3d12_test_call_t call, int32_t successes, int32_t result);
int32_t d3d12_test_call_count(d3d12_test_call_t call);

// Simulated time, no real waiting: the work the next fence wait waits for
// finishes `milliseconds` after the wait begins. A wait with a shorter
// time-out returns WAIT_TIMEOUT and leaves the work running (the delay
// stays for the next wait); an unbounded wait (INFINITE) sees it finish.
void d3d12_test_delay_next_fence(uint32_t milliseconds);
// The device is lost with `reason` (an HRESULT) while the work of the next
// fence wait runs: that wait ends, every fence reads UINT64_MAX from then
// on and GetDeviceRemovedReason answers `reason` (until a device is made).
void d3d12_test_remove_device_during_next_wait(int32_t reason);

// Broken rules of use, each counted once: host accesses (Map, resource
// release, list or allocator reset, descriptor writes) that touched
// something submitted work not yet waited for still uses; a dispatch that
// uses a buffer an earlier dispatch of the same ExecuteCommandLists call
// wrote through a UAV with no UAV barrier between; a dispatch whose
// descriptor table holds a view of another type than the shader declares
// for the register its root-signature range gives that position (ranges
// out of the shader's order); a dispatch of more than 65535 groups along
// an axis, and while the group clamp is lowered, of more groups than the
// clamp along an axis not allowed to exceed it (see
// d3d12_test_allow_unclamped_axes). A dispatch that breaks a rule of its
// own is refused: it records nothing.
int32_t d3d12_test_hazard_count(void);
const char *d3d12_test_last_hazard(void);
// Command lists submitted so far and ExecuteCommandLists calls.
int32_t d3d12_test_lists_submitted(void);
int32_t d3d12_test_execute_calls(void);
// Calls of methods the device does not implement (E_NOTIMPL).
int32_t d3d12_test_unimplemented_calls(void);
// Views created with zero elements (never valid).
int32_t d3d12_test_empty_views(void);
// Live objects of every kind (0 when everything was released).
int32_t d3d12_test_live_objects(void);
// The descriptor ranges of the last root signature created: count and the
// range types (D3D12_DESCRIPTOR_RANGE_TYPE: 0 SRV, 1 UAV, 2 CBV).
int32_t d3d12_test_last_root_ranges(int32_t types[3]);
// The CBV_SRV_UAV descriptor increment and the view of one descriptor.
struct d3d12_test_view_t {
    int32_t kind;  // 0 none, 1 CBV, 2 UAV, 3 SRV
    const void *resource;
    uint64_t first_element;
    uint32_t element_count;
};
d3d12_test_view_t d3d12_test_read_descriptor(uint64_t cpu_handle);
// Lowers the group step of the shaders from 65535 to `clamp` (65535 or
// more, or below 1: back to 65535): pipelines made afterwards step their
// grid-stride loops by k x clamp where the shader steps by k x 65535.
// Dispatches run the groups they ask for, so the backend's ops must clamp
// their stepped axes to the same count (d3d12_group_clamp;
// tests/d3d12/d3d12_group_clamp.h sets both). Small shapes then take the
// steps past the limit. Set it before the device context is made.
void d3d12_test_set_group_clamp(int32_t clamp);
// The axes (bit 0 x, bit 1 y, bit 2 z) along which pipelines made afterwards
// from the shader `bytecode` (`size` bytes, compared by content) may ask for
// more groups than a lowered clamp: axes whose shaders take no step by it.
// Every other axis of a dispatch is held to the clamp, so an op that loses
// the clamp of a stepped axis shows even where the extra groups would only
// repeat work. Cleared by d3d12_test_reset.
void d3d12_test_allow_unclamped_axes(const void *bytecode, size_t size, uint32_t axes);
// The allowed axes of the shader `bytecode` along which a dispatch has asked
// for more groups than the lowered clamp since it was allowed: an allowance
// no dispatch needs would hide an op that loses its clamp there later.
uint32_t d3d12_test_unclamped_axes_used(const void *bytecode, size_t size);
