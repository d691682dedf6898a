// The device, its adapters and buffers on the test device.
#include <string.h>

#include "tests/d3d12/d3d12_fixture.h"

namespace {

TEST_F(D3d12Test, BufferRoundTrip) {
    ASSERT_NE(context(), nullptr);
    buffer_t *buffer = upload({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(download(buffer, 3), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    free_buffer(BACKEND_D3D12, device(), buffer);
}

}  // namespace
