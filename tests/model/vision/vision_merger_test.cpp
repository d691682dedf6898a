// The vision encoder's patch merger against the double-precision reference
// (norm per patch or per merged block, blocks of merged patch rows read as
// one row), and its reader's refusals.
#include "model/vision/vision_merger.h"

#include <gtest/gtest.h>

#include "core/error_stack.h"
#include "model/layers.h"
#include "model/weights.h"
#include "support/error_stack_helpers.h"
#include "tests/model/layer_test_support.h"

namespace {

class PatchMergerTest : public layer_context_test {};

INSTANTIATE_TEST_SUITE_P(Contexts, PatchMergerTest, testing::Values(TEST_CONTEXT_CPU, TEST_CONTEXT_GENERIC),
                         test_context_name);

struct merger_case_t {
    int64_t dim, merge_size, blocks, intermediate, outputs;
    bool post_merge_norm;
};

std::ostream &operator<<(std::ostream &os, const merger_case_t &c) {
    return os << "dim " << c.dim << ", merge " << c.merge_size << ", " << c.blocks << " blocks, "
              << (c.post_merge_norm ? "norm after merging" : "norm per patch");
}

// The stored merger: norm weight and bias, then the MLP's up and down.
struct stored_merger_t {
    reference::vec norm_weight, norm_bias;
    reference::plain_mlp mlp;
    layer_bytes_t bytes;
};

stored_merger_t make_merger(const merger_case_t &c, weight_source_t &source) {
    stored_merger_t m;
    const int64_t merged = c.dim * c.merge_size * c.merge_size;
    const int64_t norm_width = c.post_merge_norm ? merged : c.dim;
    m.norm_weight = source.norm_weights(norm_width, false);
    m.norm_bias = source.values(norm_width, 0.5);
    m.mlp.kind = reference::GELU_TANH;
    m.mlp.up = source.matrix(c.intermediate, merged);
    m.mlp.down = source.matrix(c.outputs, c.intermediate);
    m.bytes.vector(m.norm_weight);
    m.bytes.vector(m.norm_bias);
    m.bytes.matrix(m.mlp.up);
    m.bytes.matrix(m.mlp.down);
    return m;
}

TEST_P(PatchMergerTest, MatchesReference) {
    const merger_case_t cases[] = {
        // Feature mergers: the norm sees a whole block of 2 x 2 patches.
        {8, 2, 3, 32, 12, true},
        // The final merger: the norm sees each patch on its own.
        {8, 2, 3, 32, 12, false},
        // Blocks of 3 x 3 patches, and single patches.
        {4, 3, 2, 36, 5, false},
        {6, 1, 5, 16, 7, true},
    };
    const double eps = 1e-6;
    weight_source_t source(31);
    for (const merger_case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c);
        stored_merger_t stored = make_merger(c, source);
        memory_file_t file(stored.bytes);
        patch_merger_t *merger = nullptr;
        ASSERT_EQ(read_patch_merger(file.file, context.get(), static_cast<int32_t>(c.dim),
                                    static_cast<int32_t>(c.merge_size), c.post_merge_norm ? 1 : 0,
                                    static_cast<float>(eps), &merger),
                  KR_STATUS_SUCCESS);
        EXPECT_EQ(file.remaining(), 0);
        EXPECT_EQ(merger->mlp->down->rows, static_cast<uint32_t>(c.outputs));

        const int64_t block = c.merge_size * c.merge_size, n = c.blocks * block;
        const reference::vec x = source.values(n * c.dim, 2.0);
        // The same values as n rows of dim, or as blocks rows of dim x block.
        const int64_t norm_rows = c.post_merge_norm ? c.blocks : n;
        const int64_t norm_width = c.post_merge_norm ? c.dim * block : c.dim;
        const reference::vec normed =
            reference::layer_norm(x, norm_rows, norm_width, 1, stored.norm_weight, stored.norm_bias, eps);
        const reference::vec expected = reference::plain_mlp_forward(stored.mlp, normed, c.blocks);

        buffer_list_t buffers(context.get());
        buffer_t *input = buffers.add(to_floats(x));
        buffer_t *output = buffers.add(std::vector<float>(static_cast<size_t>(c.blocks * c.outputs), -7.0f));
        ASSERT_EQ(patch_merger_forward(merger, static_cast<int32_t>(n), input, output), KR_STATUS_SUCCESS);
        const std::vector<float> actual = read_buffer<float>(context.get(), output, expected.size());
        // Values of order one through a norm and two products of a few dozen
        // terms each.
        expect_close(actual, expected, {2e-5}, "merged rows");
        destroy_patch_merger(merger);
    }
}

TEST_P(PatchMergerTest, RefusedShapesAndArguments) {
    weight_source_t source(5);
    const merger_case_t good = {4, 2, 1, 8, 3, true};
    // The MLP's input width must be the merged block's dim x merge^2.
    {
        stored_merger_t stored = make_merger(good, source);
        memory_file_t file(stored.bytes);
        patch_merger_t *merger = reinterpret_cast<patch_merger_t *>(&merger);
        // Read as merge 1 (norm over 4 values): the norm is too long for it.
        EXPECT_EQ(read_patch_merger(file.file, context.get(), 4, 1, 0, 1e-6f, &merger), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(merger, nullptr);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), 210);
    }
    {
        // A norm per patch of dim 16 and an MLP over 16 inputs: dim 16 with
        // merge 2 would need 64 inputs.
        const merger_case_t per_patch = {16, 1, 1, 8, 3, false};
        stored_merger_t stored = make_merger(per_patch, source);
        memory_file_t file(stored.bytes);
        patch_merger_t *merger = reinterpret_cast<patch_merger_t *>(&merger);
        error_stack_begin();
        EXPECT_EQ(read_patch_merger(file.file, context.get(), 16, 2, 0, 1e-6f, &merger), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(merger, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    }
    for (auto [dim, merge] : {std::pair{0, 2}, std::pair{4, 0}, std::pair{-4, 2}, std::pair{1 << 20, 1 << 8}}) {
        stored_merger_t stored = make_merger(good, source);
        memory_file_t file(stored.bytes);
        patch_merger_t *merger = reinterpret_cast<patch_merger_t *>(&merger);
        error_stack_begin();
        EXPECT_EQ(read_patch_merger(file.file, context.get(), dim, merge, 1, 1e-6f, &merger),
                  KR_STATUS_INVALID_ARGUMENT)
            << dim << " " << merge;
        EXPECT_EQ(merger, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    }
    // A short file: the MLP's down matrix is cut.
    {
        stored_merger_t stored = make_merger(good, source);
        stored.bytes.bytes.resize(stored.bytes.bytes.size() - 6);
        memory_file_t file(stored.bytes);
        patch_merger_t *merger = reinterpret_cast<patch_merger_t *>(&merger);
        error_stack_begin();
        EXPECT_EQ(read_patch_merger(file.file, context.get(), 4, 2, 1, 1e-6f, &merger), KR_STATUS_IO_ERROR);
        EXPECT_EQ(merger, nullptr);
        const std::vector<std::string> lines = take_error_stack();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("25cab1d"), std::string::npos) << lines.back();
    }
    // Forward: patch counts that are not whole blocks.
    stored_merger_t stored = make_merger(good, source);
    memory_file_t file(stored.bytes);
    patch_merger_t *merger = nullptr;
    ASSERT_EQ(read_patch_merger(file.file, context.get(), 4, 2, 1, 1e-6f, &merger), KR_STATUS_SUCCESS);
    buffer_list_t buffers(context.get());
    buffer_t *buffer = buffers.add(std::vector<float>(64, 0.0f));
    for (int32_t n : {-4, 3, 6}) {
        error_stack_begin();
        EXPECT_EQ(patch_merger_forward(merger, n, buffer, buffer), KR_STATUS_INVALID_ARGUMENT) << n;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101}) << n;
    }
    destroy_patch_merger(merger);
}

}  // namespace
