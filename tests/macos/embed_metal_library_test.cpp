// The macOS build embeds its compiled Metal kernel library with
// cmake/embed_metal_library.cmake; here the script embeds a kernel source
// instead, and the array must hold exactly the file's bytes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "backends/metal/metal_backend.h"

TEST(EmbedMetalLibrary, ArrayHoldsTheFileBytes) {
    FILE *file = fopen(KR_EMBED_INPUT, "rb");
    ASSERT_NE(file, nullptr) << KR_EMBED_INPUT;
    std::vector<unsigned char> bytes;
    for (int c = fgetc(file); c != EOF; c = fgetc(file)) bytes.push_back(static_cast<unsigned char>(c));
    fclose(file);
    ASSERT_GT(bytes.size(), 16u);  // more than one line of the generated array
    ASSERT_EQ(metal_library_image_size, bytes.size());
    EXPECT_EQ(std::vector<unsigned char>(metal_library_image, metal_library_image + metal_library_image_size), bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(metal_library_image) % 16, 0u);
}
