// DXGI and Win32 names used by the Direct3D 12 backend, for its Linux build.
//
// The DirectX headers package carries d3d12.h but no DXGI header. This file
// declares only what the backend calls: the factory's adapter walk, the
// adapter description and the event functions of the fence wait. The
// interfaces keep their real identifiers but list only the methods used, so
// their method tables match nothing but the test device built with the same
// declarations; the Windows build uses the platform's dxgi1_4.h instead.
#pragma once

#ifdef _WIN32
#error "Windows builds use the platform DXGI headers"
#endif

#include <stdint.h>

#include <wsl/winadapter.h>

typedef struct DXGI_ADAPTER_DESC1 {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
    UINT Flags;
} DXGI_ADAPTER_DESC1;

MIDL_INTERFACE("29038f61-3839-4626-91fd-086879011a05")
IDXGIAdapter1 : public IUnknown {
  public:
    virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1 *desc) = 0;
};

MIDL_INTERFACE("1bc6ea02-ef36-464f-bf0c-21ca39e5168a")
IDXGIFactory4 : public IUnknown {
  public:
    virtual HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1 **adapter) = 0;
};

WINADAPTER_IID(IDXGIAdapter1, 0x29038f61, 0x3839, 0x4626, 0x91, 0xfd, 0x08, 0x68, 0x79, 0x01, 0x1a, 0x05);
WINADAPTER_IID(IDXGIFactory4, 0x1bc6ea02, 0xef36, 0x464f, 0xbf, 0x0c, 0x21, 0xca, 0x39, 0xe5, 0x16, 0x8a);

#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

extern "C" {
HRESULT CreateDXGIFactory1(REFIID riid, void **factory);
HANDLE CreateEventA(void *attributes, BOOL manual_reset, BOOL initial_state, const char *name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
}
