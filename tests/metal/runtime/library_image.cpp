// The library image of the test build: the runtime accepts any image with the
// library magic and resolves functions from the kernels compiled as C++.
#include "backends/metal/metal_backend.h"

const unsigned char metal_library_image[] = {'M', 'T', 'L', 'B', 0, 0, 0, 0};
const size_t metal_library_image_size = sizeof(metal_library_image);
