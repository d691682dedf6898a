// The DXGI side of the test device: a factory and its configured adapters,
// and the event functions of the fence wait.
#include <string.h>

#include <mutex>

#include "backends/d3d12/d3d12_api.h"
#include "tests/d3d12/device/test_device_internal.h"

namespace {

// Stands in for the DXGI factory and its adapters. CreateDXGIFactory1 makes a factory, and its
// EnumAdapters1 hands out a new adapter object for each index in the table that
// d3d12_test_set_adapters fills. Every object starts with one reference and counts as live until
// its last Release deletes it. test_device_adapter_config reads an adapter's entry back from its
// pointer. Each creating call first asks test_device_inject, so a test can make it fail.
constexpr int32_t MAX_ADAPTERS = 8;
d3d12_test_adapter_t adapters[MAX_ADAPTERS];
int32_t adapter_count = 0;

// IUnknown of the DXGI objects: counted references, no other interface.
template <typename Interface>
class counted_t : public Interface {
  public:
    // The live count rises here and falls when Release reaches zero, so a leaked object shows in
    // d3d12_test_live_objects.
    counted_t() { test_device_count_object(1); }
    virtual ~counted_t() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **object) override {
        *object = nullptr;
        test_device_note_unimplemented();
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            test_device_count_object(-1);
            delete this;
        }
        return left;
    }

  private:
    ULONG references_ = 1;
};

class test_adapter_t final : public counted_t<IDXGIAdapter1> {
  public:
    // Takes a copy of the table entry, so later d3d12_test_set_adapters calls leave existing
    // adapters unchanged.
    explicit test_adapter_t(int32_t index) : config_(adapters[index]) {}
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1 *desc) override {
        if (int32_t injected = test_device_inject(TEST_CALL_GET_DESC)) return injected;
        memset(desc, 0, sizeof(*desc));
        // At most 127 characters are copied, and the memset zeroes the rest, so Description stays
        // terminated.
        for (size_t i = 0; i < 127 && config_.description[i] != 0; i++) desc->Description[i] = config_.description[i];
        return S_OK;
    }
    const d3d12_test_adapter_t config_;

};

class test_factory_t final : public counted_t<IDXGIFactory4> {
  public:
    HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1 **adapter) override {
        *adapter = nullptr;
        // The end of enumeration returns before injection, so it adds no TEST_CALL_ENUM_ADAPTERS
        // count.
        if (index >= static_cast<UINT>(adapter_count)) return DXGI_ERROR_NOT_FOUND;
        if (int32_t injected = test_device_inject(TEST_CALL_ENUM_ADAPTERS)) return injected;
        *adapter = new test_adapter_t(static_cast<int32_t>(index));
        return S_OK;
    }

};

}  // namespace

void d3d12_test_set_adapters(const d3d12_test_adapter_t *list, int32_t count) {
    // Extra entries are dropped: 10 given keep the first 8.
    adapter_count = count < MAX_ADAPTERS ? count : MAX_ADAPTERS;
    for (int32_t i = 0; i < adapter_count; i++) adapters[i] = list[i];
}

const d3d12_test_adapter_t *test_device_adapter_config(const void *adapter) {
    if (adapter == nullptr) return nullptr;
    // The two casts undo the upcast from EnumAdapters1, so the pointer must come from there.
    return &static_cast<const test_adapter_t *>(static_cast<const IDXGIAdapter1 *>(adapter))->config_;
}

extern "C" HRESULT CreateDXGIFactory1(REFIID, void **factory) {
    *factory = nullptr;
    if (int32_t injected = test_device_inject(TEST_CALL_CREATE_FACTORY)) return injected;
    *factory = static_cast<IDXGIFactory4 *>(new test_factory_t());
    return S_OK;
}
