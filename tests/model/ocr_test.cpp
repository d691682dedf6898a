// The OCR network's host-side geometry: encoder output sizes, the tile grid,
// the global view and the generation limit.
#include <gtest/gtest.h>

#include <stdint.h>

#include "model/image_layers.h"
#include "model/ocr_network.h"
#include "model/weights.h"

namespace {

// Convolution records that carry only what the extent arithmetic reads.
struct encoder_shape_t {
    conv_matrix_t weights[5];
    linear_layer_t layers[5];
    ocr_neck_t neck;
    ocr_downsampler_t downsampler;
    ocr_window_encoder_t encoder;
};

// patch (patch x patch, stride patch), neck 1x1 and 3x3 (padding 1), two
// 3x3 stride-2 convolutions with padding 1.
void build_encoder(encoder_shape_t *shape, int32_t patch, int32_t channels) {
    *shape = {};
    const int32_t kernels[5] = {patch, 1, 3, 3, 3};
    const int32_t strides[5] = {patch, 1, 1, 2, 2};
    const int32_t paddings[5] = {0, 0, 1, 1, 1};
    for (int i = 0; i < 5; i++) {
        shape->weights[i].kernel_height = kernels[i];
        shape->weights[i].kernel_width = kernels[i];
        shape->layers[i].weight = &shape->weights[i].base;
        shape->layers[i].stride = strides[i];
        shape->layers[i].padding = paddings[i];
        shape->layers[i].out_channels = i == 4 ? channels : 8;
    }
    shape->encoder.patch_embed = &shape->layers[0];
    shape->neck.conv1 = &shape->layers[1];
    shape->neck.conv2 = &shape->layers[2];
    shape->downsampler.conv1 = &shape->layers[3];
    shape->downsampler.conv2 = &shape->layers[4];
    shape->encoder.neck = &shape->neck;
    shape->encoder.downsampler = &shape->downsampler;
}

TEST(OcrGeometry, EncoderOutputSizes) {
    struct case_t {
        int32_t patch, height, width, out_height, out_width;
    };
    const case_t cases[] = {
        {16, 1024, 1024, 16, 16},  // 64 -> 32 -> 16: 256 tokens
        {16, 768, 768, 12, 12},    // 144 tokens
        {16, 640, 640, 10, 10},    // 100 tokens
        {4, 32, 32, 2, 2},         // 8 -> 4 -> 2
        {4, 16, 16, 1, 1},         // 4 -> 2 -> 1
        {4, 32, 16, 2, 1},         // extents are independent
    };
    for (const case_t &c : cases) {
        encoder_shape_t shape;
        build_encoder(&shape, c.patch, 24);
        int32_t channels = 0, oh = 0, ow = 0;
        ASSERT_EQ(ocr_encoder_output_size(&shape.encoder, c.height, c.width, &channels, &oh, &ow),
                  KR_STATUS_SUCCESS)
            << c.height << "x" << c.width;
        EXPECT_EQ(channels, 24);
        EXPECT_EQ(oh, c.out_height) << c.height << "x" << c.width;
        EXPECT_EQ(ow, c.out_width) << c.height << "x" << c.width;
    }
    // An image smaller than one patch has no output.
    encoder_shape_t shape;
    build_encoder(&shape, 16, 24);
    int32_t channels = 0, oh = 0, ow = 0;
    EXPECT_EQ(ocr_encoder_output_size(&shape.encoder, 8, 1024, &channels, &oh, &ow), KR_STATUS_INVALID_ARGUMENT);
}

TEST(OcrGeometry, TileGridChoice) {
    struct case_t {
        int32_t width, height, tile;
        bool tiled;
        int32_t columns, rows;
    };
    const case_t cases[] = {
        {3000, 1000, 640, true, 3, 1},  // exact ratio 3
        {640, 640, 640, false, 0, 0},   // no larger than a tile
        {16, 10, 16, false, 0, 0},
        {40, 20, 16, true, 2, 1},       // ratio 2
        {17, 17, 16, true, 2, 2},       // ratio 1: only (2,2) matches exactly
        {1000, 1, 16, true, 6, 1},      // the widest grid
        {1, 1000, 16, true, 1, 6},      // the tallest grid
        // Ratio 2.5 lies halfway between (2,1) and (3,1): the later grid
        // takes the tie only when the area exceeds 0.5 x tile^2 x 3^2.
        {50, 20, 16, true, 2, 1},       // area 1000 <= 1152
        {250, 100, 16, true, 3, 1},     // area 25000 > 1152
    };
    for (const case_t &c : cases) {
        int32_t columns = 0, rows = 0;
        const bool tiled = ocr_choose_tile_grid(c.width, c.height, c.tile, &columns, &rows);
        EXPECT_EQ(tiled, c.tiled) << c.width << "x" << c.height;
        if (!c.tiled || !tiled) continue;
        EXPECT_EQ(columns, c.columns) << c.width << "x" << c.height;
        EXPECT_EQ(rows, c.rows) << c.width << "x" << c.height;
    }
}

TEST(OcrGeometry, GlobalViewNeverEmpty) {
    struct case_t {
        int32_t width, height, global_width, global_height;
        ocr_global_view_t view;
    };
    const case_t cases[] = {
        {16, 16, 32, 32, {32, 32, 0, 0}},
        {40, 20, 32, 32, {32, 16, 0, 8}},
        {20, 40, 32, 32, {16, 32, 8, 0}},
        {3000, 1000, 1024, 1024, {1024, 341, 0, 342}},  // roundf(683 / 2) = 342 (half away from zero)
        {3000, 1, 1024, 1024, {1024, 1, 0, 512}},       // would round to 0: clamped to 1
        {1, 3000, 1024, 1024, {1, 1024, 512, 0}},
        {INT32_MAX, 1, 32, 32, {32, 1, 0, 16}},
        {1, 1, 32, 16, {16, 16, 8, 0}},
    };
    for (const case_t &c : cases) {
        const ocr_global_view_t view = ocr_global_view(c.width, c.height, c.global_width, c.global_height);
        EXPECT_EQ(view.width, c.view.width) << c.width << "x" << c.height;
        EXPECT_EQ(view.height, c.view.height) << c.width << "x" << c.height;
        EXPECT_EQ(view.left, c.view.left) << c.width << "x" << c.height;
        EXPECT_EQ(view.top, c.view.top) << c.width << "x" << c.height;
        EXPECT_GE(view.width, 1);
        EXPECT_GE(view.height, 1);
    }
}

TEST(OcrGeometry, GenerationLimitKeepsPositionInContext) {
    struct case_t {
        int64_t image_rows;
        int32_t requested, context_length;
        int64_t limit;
    };
    const case_t cases[] = {
        {5, -1, 64, 54},        // 64 - (5 + 5)
        {5, 10, 64, 10},
        {5, 100, 64, 54},
        {5, 1, 11, 1},          // exactly one token fits
        {5, -1, 10, 0},         // the image step alone fills the context
        {5, -1, 9, 0},          // the image step does not fit
        {INT32_MAX, -1, INT32_MAX, 0},
        {0, -1, 64, 0},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(ocr_generation_limit(c.image_rows, c.requested, c.context_length), c.limit)
            << c.image_rows << " " << c.requested << " " << c.context_length;
    }
}

}  // namespace
