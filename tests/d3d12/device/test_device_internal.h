// Shared between the DXGI part (plain C++ interfaces) and the Direct3D 12
// part (C method tables) of the test device.
#pragma once

#include <stdint.h>

#include "tests/d3d12/device/test_device.h"

// Counts the call and returns the injected result, or 0.
int32_t test_device_inject(d3d12_test_call_t call);
void test_device_note_unimplemented(void);
void test_device_count_object(int32_t delta);
// The configuration of an adapter object made by the DXGI part (null when
// the pointer is not one of its adapters).
const d3d12_test_adapter_t *test_device_adapter_config(const void *adapter);
