// The Direct3D 12, DXGI and Win32 declarations the backend uses.
//
// Windows: the platform headers. Linux (tests only): the DirectX headers
// package's d3d12.h plus dxgi_declarations.h, the few DXGI and Win32 names
// the backend calls, which the Direct3D 12 test device in tests/d3d12
// implements.
#pragma once

#ifdef _WIN32
#include "platform/windows/windows_headers.h"
#include <d3d12.h>
#include <dxgi1_4.h>
#else
#include <wsl/winadapter.h>
#include <directx/d3d12.h>
#include <dxguids/dxguids.h>

#include "backends/d3d12/dxgi_declarations.h"
#endif
