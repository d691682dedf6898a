// The vision encoder against the double-precision reference on a small
// encoder of 18 blocks and a non-square patch grid (so the position table is
// resized and reordered), its progress reports, and the refused files and
// arguments.
#include "model/vision/vision_encoder.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/error_stack.h"
#include "model/layers.h"
#include "model/vision/vision_merger.h"
#include "model/weights.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/model/layer_test_support.h"
#include "tests/model/vision/reference_vision.h"

namespace {

// dim 16, 2 heads of 8, 18 blocks; 20 stored positions (a 4 x 4 grid and
// four rows the resize never reads); patches of 2, blocks of 2 x 2; text
// width 12.
constexpr int64_t DIM = 16, HEADS = 2, DEPTH = 18, POSITIONS = 20, PATCH = 2, MERGE = 2, OUTPUT = 12;

vision_values_t values_of(const reference::vision_encoder &e, int64_t depth) {
    return {static_cast<int32_t>(e.dim), static_cast<int32_t>(depth), static_cast<int32_t>(e.heads),
            static_cast<int32_t>(e.position_count), static_cast<int32_t>(e.patch), static_cast<int32_t>(e.merge),
            static_cast<float>(e.rope_base)};
}

reference::vision_encoder small_encoder(uint32_t seed, int64_t position_count = POSITIONS,
                                        int64_t position_rows = POSITIONS) {
    weight_source_t source(seed);
    return reference::random_vision_encoder(source, DIM, HEADS, DEPTH, position_count, position_rows, PATCH, MERGE,
                                            32, 24, OUTPUT);
}

class VisionEncoderTest : public layer_context_test {
protected:
    // Reads the encoder's bytes with `values`; checks that everything was read.
    kr_status_t read(const layer_bytes_t &bytes, const vision_values_t &values, vision_encoder_t **out) {
        memory_file_t file(bytes);
        const kr_status_t status = read_vision_encoder(file.file, context.get(), &values, 1e-6f, out);
        if (status == KR_STATUS_SUCCESS) {
            EXPECT_EQ(file.remaining(), 0);
        }
        return status;
    }
    // Writes and reads `e` with its own values.
    void load(const reference::vision_encoder &e, vision_encoder_t **out) {
        layer_bytes_t bytes;
        reference::write_vision_encoder(bytes, e);
        ASSERT_EQ(read(bytes, values_of(e, DEPTH), out), KR_STATUS_SUCCESS);
    }
};

INSTANTIATE_TEST_SUITE_P(Contexts, VisionEncoderTest, testing::Values(TEST_CONTEXT_CPU, TEST_CONTEXT_GENERIC),
                         test_context_name);

struct progress_log_t {
    std::vector<float> values;
    static void record(float progress, void *context) {
        static_cast<progress_log_t *>(context)->values.push_back(progress);
    }
};

TEST_P(VisionEncoderTest, MatchesReferenceOnNonSquareGrids) {
    const reference::vision_encoder e = small_encoder(17);
    vision_encoder_t *encoder = nullptr;
    ASSERT_NO_FATAL_FAILURE(load(e, &encoder));
    EXPECT_EQ(encoder->position_grid, 4);
    EXPECT_EQ(encoder->position_rows, POSITIONS);
    EXPECT_EQ(encoder->output_width, OUTPUT);

    // 4 x 6 patches (wider than the table), 2 x 2 (narrower, one block) and
    // 6 x 4 (taller).
    const std::pair<int64_t, int64_t> grids[] = {{4, 6}, {2, 2}, {6, 4}};
    weight_source_t source(3);
    for (const auto &[a, b] : grids) {
        SCOPED_TRACE(testing::Message() << a << " x " << b << " patches");
        const int64_t n = a * b, tokens = n / (MERGE * MERGE);
        const reference::vec image = source.values(n * 3 * PATCH * PATCH, 2.0);
        const reference::vision_output expected = reference::vision_encoder_forward(e, image, a, b);

        buffer_list_t buffers(context.get());
        buffer_t *input = buffers.add(to_floats(image));
        const std::vector<float> poison(static_cast<size_t>(tokens * OUTPUT), -7.0f);
        buffer_t *merged = buffers.add(poison);
        buffer_t *features[3] = {buffers.add(poison), buffers.add(poison), buffers.add(poison)};
        progress_log_t log;
        prefill_progress_t progress = {&progress_log_t::record, &log, 10.0f, 0.0f, 90.0f};
        ASSERT_EQ(vision_encoder_forward(encoder, &progress, static_cast<int32_t>(a), static_cast<int32_t>(b), input,
                                         merged, features),
                  KR_STATUS_SUCCESS);
        // 18 blocks of float32 sums over a few dozen terms each.
        const reference::vec tolerance = {2e-4};
        expect_close(read_buffer<float>(context.get(), merged, tokens * OUTPUT), expected.merged, tolerance,
                     "merged");
        for (int j = 0; j < 3; j++) {
            expect_close(read_buffer<float>(context.get(), features[j], tokens * OUTPUT), expected.features[j],
                         tolerance, ("feature " + std::to_string(j)).c_str());
        }
        // One report per block, from the record's value up by its span.
        ASSERT_EQ(log.values.size(), static_cast<size_t>(DEPTH));
        for (size_t i = 0; i < log.values.size(); i++) {
            EXPECT_FLOAT_EQ(log.values[i], 10.0f + 90.0f * static_cast<float>(i + 1) / DEPTH);
        }
        EXPECT_FLOAT_EQ(progress.progress, 100.0f);
    }
    destroy_vision_encoder(encoder);
}

TEST_P(VisionEncoderTest, RefusesGridsThatAreNotWholeBlocks) {
    const reference::vision_encoder e = small_encoder(4);
    vision_encoder_t *encoder = nullptr;
    ASSERT_NO_FATAL_FAILURE(load(e, &encoder));
    buffer_list_t buffers(context.get());
    buffer_t *buffer = buffers.add(std::vector<float>(4096, 0.0f));
    buffer_t *features[3] = {buffer, buffer, buffer};
    for (auto [a, b] : {std::pair{3, 4}, std::pair{4, 5}, std::pair{0, 4}, std::pair{-2, 2}}) {
        error_stack_begin();
        EXPECT_EQ(vision_encoder_forward(encoder, nullptr, a, b, buffer, buffer, features),
                  KR_STATUS_INVALID_ARGUMENT)
            << a << " x " << b;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101}) << a << " x " << b;
    }
    destroy_vision_encoder(encoder);
}

struct refusal_case_t {
    const char *name;
    int64_t depth;            // the vision value
    int64_t patch;            // the vision value (the file's kernels stay 2 x 2)
    int64_t position_count;   // the vision value
    int64_t merge;            // the vision value
    int64_t truncate;         // bytes cut from the end of the file
    kr_status_t status;
    int64_t first_code;  // of the first message; -1: a short read, checked by its last tag
};

TEST_P(VisionEncoderTest, RefusedFiles) {
    const refusal_case_t cases[] = {
        // The features come from blocks 5, 11 and 17.
        {"depth 17", 17, PATCH, POSITIONS, MERGE, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        {"patch size 0", DEPTH, 0, POSITIONS, MERGE, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        {"merge size 0", DEPTH, PATCH, POSITIONS, 0, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        {"no positions", DEPTH, PATCH, 0, MERGE, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        // Kernels of 2 x 2 read as patches of 3.
        {"kernels of another patch size", DEPTH, 3, POSITIONS, MERGE, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        // A 5 x 5 grid needs 25 rows; the table holds 20.
        {"position table too small", DEPTH, PATCH, 25, MERGE, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        // Merge 1: the feature mergers' MLPs take 64 inputs, not 16.
        {"mergers of another merge size", DEPTH, PATCH, POSITIONS, 1, 0, KR_STATUS_INVALID_ARGUMENT, 210},
        // The final merger's down matrix is cut.
        {"short file", DEPTH, PATCH, POSITIONS, MERGE, 10, KR_STATUS_IO_ERROR, -1},
    };
    const reference::vision_encoder e = small_encoder(9);
    for (const refusal_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        layer_bytes_t bytes;
        reference::write_vision_encoder(bytes, e);
        bytes.bytes.resize(bytes.bytes.size() - static_cast<size_t>(c.truncate));
        vision_values_t values = values_of(e, c.depth);
        values.patch_size = static_cast<int32_t>(c.patch);
        values.position_count = static_cast<int32_t>(c.position_count);
        values.merge_size = static_cast<int32_t>(c.merge);
        error_stack_begin();
        vision_encoder_t *encoder = reinterpret_cast<vision_encoder_t *>(&encoder);
        EXPECT_EQ(read(bytes, values, &encoder), c.status);
        EXPECT_EQ(encoder, nullptr);
        const std::vector<std::string> lines = take_error_stack();
        ASSERT_FALSE(lines.empty());
        if (c.first_code >= 0) {
            unsigned code = 0;
            ASSERT_EQ(sscanf(lines.front().c_str(), "%*s %X:", &code), 1) << lines.front();
            EXPECT_EQ(code, c.first_code) << testing::PrintToString(lines);
        } else {
            // Passed up through the final merger.
            EXPECT_NE(lines.back().find("9c926ad"), std::string::npos) << testing::PrintToString(lines);
        }
    }
    // A rope base that is not positive and a table of another width.
    {
        layer_bytes_t bytes;
        reference::write_vision_encoder(bytes, e);
        vision_values_t values = values_of(e, DEPTH);
        values.rope_base = 0.0f;
        vision_encoder_t *encoder = nullptr;
        error_stack_begin();
        EXPECT_EQ(read(bytes, values, &encoder), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    }
    {
        reference::vision_encoder wide = e;
        wide.positions = {10, 2 * DIM, reference::vec(static_cast<size_t>(20 * DIM), 0.5)};
        layer_bytes_t bytes;
        reference::write_vision_encoder(bytes, wide);
        vision_encoder_t *encoder = nullptr;
        error_stack_begin();
        EXPECT_EQ(read(bytes, values_of(e, DEPTH), &encoder), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(encoder, nullptr);
        const std::vector<int64_t> codes = take_error_codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), 210);
    }
}

// A failing op inside the encoding is passed up with the operator message
// and the step's location tag; the other ops run on the host. (The
// attention op is composed of other ops and has no slot of its own.)
kr_status_t fail_one_op(void *, void *, const void *) { return KR_STATUS_RUNTIME_ERROR; }
kr_status_t decline_op(void *, void *, const void *) { return KR_STATUS_INVALID_ARGUMENT; }

TEST(VisionEncoderFailures, FailingOpsArePassedUp) {
    const reference::vision_encoder e = small_encoder(21);
    layer_bytes_t bytes;
    reference::write_vision_encoder(bytes, e);
    struct {
        op_id_t op;
        const char *tag;  // the encoder's own tag, or null for the operator message alone
    } cases[] = {{OP_RESIZE_BILINEAR, nullptr}, {OP_SWAP_AXES, nullptr}, {OP_ROPE_2D, "37215f7"},
                 {OP_CONV2D, "92a1876"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        backend_op_fn ops[OP_COUNT];
        for (uint32_t op = 0; op < OP_COUNT; op++) ops[op] = op == c.op ? fail_one_op : decline_op;
        backend_install_op_slots(BACKEND_TEST, ops, nullptr, nullptr);
        {
            fake_backend_t backend;
            device_context_t *context = fake_backend_context(&backend);
            ASSERT_NE(context, nullptr);
            memory_file_t file(bytes);
            const vision_values_t values = values_of(e, DEPTH);
            vision_encoder_t *encoder = nullptr;
            ASSERT_EQ(read_vision_encoder(file.file, context, &values, 1e-6f, &encoder), KR_STATUS_SUCCESS);
            {
                buffer_list_t buffers(context);
                buffer_t *image = buffers.add(std::vector<float>(4 * 4 * 3 * PATCH * PATCH, 0.25f));
                const std::vector<float> zeros(4 * OUTPUT, 0.0f);
                buffer_t *merged = buffers.add(zeros);
                buffer_t *features[3] = {buffers.add(zeros), buffers.add(zeros), buffers.add(zeros)};
                error_stack_begin();
                EXPECT_EQ(vision_encoder_forward(encoder, nullptr, 4, 4, image, merged, features),
                          KR_STATUS_RUNTIME_ERROR);
                const std::vector<std::string> lines = take_error_stack();
                ASSERT_FALSE(lines.empty());
                EXPECT_NE(lines.front().find(" 00000321: Failed to execute operator"), std::string::npos)
                    << testing::PrintToString(lines);
                if (c.tag != nullptr) {
                    EXPECT_NE(lines.back().find(c.tag), std::string::npos) << testing::PrintToString(lines);
                }
            }
            destroy_vision_encoder(encoder);
            device_context_destroy(context);
        }
        backend_op_fn none[OP_COUNT] = {};
        backend_install_op_slots(BACKEND_TEST, none, nullptr, nullptr);
    }
}

}  // namespace
