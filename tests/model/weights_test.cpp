// Weight matrices: products of every device tag against a double
// reference (the quantised ones dequantised by the test-side block reader),
// on the CPU context and on a generic-only context; host row fetches; the
// width-table derivation; and the hostile sizes, each refused with 210 and
// status 3 before any buffer is allocated, with nothing leaked.
#include "model/weights.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/device_context.h"
#include "core/error_stack.h"
#include "qmatmul/qmatmul_format.h"
#include "tests/model/io_test_support.h"

namespace {

using io_test::byte_file;
using io_test::context_holder;
using io_test::fake_context;

// ---- Fixtures -----------------------------------------------------------------

// A random stored matrix: nbr block rows, nbc block columns per width, codes
// below 2^width, scale words with moderate exponents, and (when `permute`)
// a random column permutation.
quantised_matrix_t random_quantised(int32_t nbr, const int32_t nbc[8], uint64_t seed, bool permute) {
    // Seeding the generator from `seed` makes every call with the same arguments give the same
    // codes, scale words and permutation.
    io_test::lcg random(seed);
    // A matrix's column count is eight per block column, summed over all eight widths.
    int64_t block_columns = 0;
    for (int w = 0; w < 8; w++) block_columns += nbc[w];
    // Blocks are 16 rows by 8 columns. For example, nbc {0, 2, 0, 3, 0, 0, 0, 2} gives 7 block
    // columns, so k = 56, and two block rows give m = 32.
    const int64_t k = 8 * block_columns, m = 16 * static_cast<int64_t>(nbr);
    std::vector<int64_t> column_bits;
    // nbc[w - 1] counts the block columns of width w, so the columns are grouped by width in
    // ascending order. column_bits holds one width per block column, and the code loop looks it up
    // by p / 8.
    for (int w = 1; w <= 8; w++) {
        for (int32_t q = 0; q < nbc[w - 1]; q++) column_bits.push_back(w);
    }
    std::vector<uint8_t> codes(static_cast<size_t>(m * k));
    for (int64_t j = 0; j < m; j++) {
        for (int64_t p = 0; p < k; p++) {
            // Each code is masked to fewer bits than its block column's width, so a 4-bit column
            // holds 0 to 15.
            codes[j * k + p] = static_cast<uint8_t>(random.next() & ((1u << column_bits[p / 8]) - 1));
        }
    }
    std::vector<uint16_t> words;
    // Each block gets two words, intercept first and slope second.
    for (int64_t b = 0; b < nbr * block_columns; b++) {
        const uint16_t sign = (random.next() & 1) ? 0x8000 : 0;
        // By the scale_word formula, exponent 24 gives m * 2^-11 with m below 1024, so the
        // intercept stays under 0.5 in magnitude. Only the intercept gets a random sign; the slope
        // word, with exponent 21, is never negative.
        words.push_back(static_cast<uint16_t>(sign | (24 << 10) | (random.next() % 1024)));  // intercept
        words.push_back(static_cast<uint16_t>((21 << 10) | (random.next() % 1024)));         // slope
    }
    // The indices start as the identity, so an unpermuted matrix stores the column order 0..k-1.
    std::vector<int32_t> indices(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; i++) indices[i] = static_cast<int32_t>(i);
    if (permute) {
        // A Fisher-Yates shuffle keeps the indices a true permutation, with each column exactly
        // once. The mixed-width readers refuse anything else, as the hostile cases show.
        for (int64_t i = k - 1; i > 0; i--) std::swap(indices[i], indices[random.next() % (i + 1)]);
    }
    return write_quantised_matrix(nbr, nbc, codes, words, indices);
}

// Wraps the bytes as a FILE and reads them with the device-side matrix reader.
kr_status_t read_device(device_context_t *context, const model_bytes_t &bytes, weight_matrix_t **out) {
    byte_file file(bytes);
    return read_weight_matrix(context, file.file, out);
}

// The same wrapping, but through the host reader, which builds row-fetching matrices instead of
// device products.
kr_status_t read_host(device_context_t *context, const model_bytes_t &bytes, weight_matrix_t **out) {
    byte_file file(bytes);
    return read_host_matrix(context, file.file, out);
}

// Runs matrix->multiply over n rows of x, with the rows placed at byte
// offsets inside larger buffers, and returns the n x rows outputs.
std::vector<float> multiply(device_context_t *context, weight_matrix_t *matrix, const std::vector<float> &x,
                            int32_t n) {
    // The input and output sit at nonzero byte offsets (64 and 32), so a multiply that ignored its
    // offsets would read or write the wrong floats.
    const uint32_t kind = context->backend_kind;
    const int32_t in_offset = 64, out_offset = 32;
    const int32_t in_bytes = static_cast<int32_t>(x.size() * 4);
    // For example, 5 rows and n = 3 give 60 output bytes in a 92-byte buffer.
    const int32_t out_bytes = n * static_cast<int32_t>(matrix->rows) * 4;
    buffer_t *input = alloc_buffer(kind, context->backend, in_offset + in_bytes);
    buffer_t *output = alloc_buffer(kind, context->backend, out_offset + out_bytes);
    memory_ops.buffer_write[kind](context->backend, input, x.data(), in_offset, in_bytes);
    // Filling y with NaN makes any output the multiply failed to write fail the comparison, since
    // NaN is never near a sum.
    std::vector<float> y(static_cast<size_t>(n) * matrix->rows, NAN);
    EXPECT_EQ(matrix->multiply(context, output, input, matrix, n, out_offset, in_offset), KR_STATUS_SUCCESS);
    memory_ops.buffer_read[kind](context->backend, output, y.data(), out_offset, out_bytes);
    free_buffer(kind, context->backend, input);
    free_buffer(kind, context->backend, output);
    return y;
}

// y[i][j] = sum over c of x[i][c] * w[j][c] (+ bias[j]) in double, compared
// with a bound of 1e-5 of the sum of |products| per output.
void expect_product(const std::vector<float> &y, const std::vector<float> &x, const std::vector<double> &w,
                    const std::vector<float> &bias, int64_t n, int64_t rows, int64_t cols, const std::string &what) {
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = 0; j < rows; j++) {
            // The bias, when present, starts both the sum and the magnitude, so it counts toward
            // the tolerance like any product.
            double sum = bias.empty() ? 0.0 : bias[j], magnitude = bias.empty() ? 0.0 : fabs(bias[j]);
            for (int64_t c = 0; c < cols; c++) {
                sum += static_cast<double>(x[i * cols + c]) * w[j * cols + c];
                // The tolerance grows with the sum of absolute products rather than the result.
                // Heavy cancellation in float then does not fail a correct product, and the 1e-6
                // floor covers outputs whose terms are all near zero.
                magnitude += fabs(static_cast<double>(x[i * cols + c]) * w[j * cols + c]);
            }
            ASSERT_NEAR(y[i * rows + j], sum, 1e-5 * magnitude + 1e-6) << what << " row " << i << " output " << j;
        }
    }
}

// ---- Products -------------------------------------------------------------------

// The contexts every product runs on: the CPU backend with one and four
// threads, its host implementations alone, and a backend whose mappings are
// copies (a reader that leaves part of a buffer unwritten shows there).
struct device_case {
    // A null device selects the fake backend, which is built with `true`.
    const char *device;  // a device string, or null for the copying fake backend
    bool generic_only;
};
// The two cpu:1 entries differ only in generic_only. Every product test loops over all four cases,
// so each result must agree with the reference on each of them.
const device_case DEVICE_CASES[] = {{"cpu:1", false}, {"cpu:4", false}, {"cpu:1", true}, {nullptr, false}};

struct case_context {
    std::unique_ptr<context_holder> cpu;
    std::unique_ptr<fake_context> fake;
    device_context_t *context = nullptr;
    // Exactly one of the two holders is created, and `context` points into it. The holder owns the
    // context and frees it when the case goes out of scope.
    explicit case_context(const device_case &d) {
        if (d.device != nullptr) {
            cpu = std::make_unique<context_holder>(d.device, d.generic_only);
            context = cpu->context;
        } else {
            fake = std::make_unique<fake_context>(true);
            context = fake->context;
        }
    }
};

std::string case_name(const device_case &d) {
    return d.device == nullptr ? "copying backend" : std::string(d.device) + (d.generic_only ? " generic" : "");
}

// Float32 matrices are read through both the plain and the named layout. Both must load as device
// matrices with the stored shape and no row fetcher, and multiply to the double reference.
TEST(WeightMatrix, Float32ProductMatchesReference) {
    const int32_t rows = 5, cols = 7, n = 3;
    const std::vector<float> w = io_test::random_floats(rows * cols, 1);
    const std::vector<float> x = io_test::random_floats(n * cols, 2);
    const std::vector<double> dense(w.begin(), w.end());
    for (const device_case &d : DEVICE_CASES) {
        case_context holder(d);
        ASSERT_NE(holder.context, nullptr);
        // The name string only changes the stored layout. The matrix checks below are the same for
        // both.
        for (bool named : {false, true}) {
            weight_matrix_t *matrix = nullptr;
            const writer_matrix_t written =
                named ? writer_named_f32_matrix("blk.0.attn_q", rows, cols, w) : writer_f32_matrix(rows, cols, w);
            ASSERT_EQ(read_device(holder.context, written.bytes, &matrix), KR_STATUS_SUCCESS);
            EXPECT_EQ(matrix->location, WEIGHT_ON_DEVICE);
            EXPECT_EQ(matrix->weight_kind, WEIGHT_KIND_F32);
            EXPECT_EQ(matrix->rows, static_cast<uint32_t>(rows));
            EXPECT_EQ(matrix->cols, static_cast<uint32_t>(cols));
            EXPECT_EQ(matrix->fetch_row, nullptr);
            expect_product(multiply(holder.context, matrix, x, n), x, dense, {}, n, rows, cols, case_name(d));
            destroy_weight_matrix(holder.context, matrix);
        }
    }
}

// One width (-665) and three widths with a random permutation (-664), with
// and without a bias: pins the bit order, the region order, the scale words
// and the repack together.
TEST(WeightMatrix, QuantisedProductsMatchReference) {
    // Entry w - 1 counts the block columns of width w. The first array is three 4-bit block
    // columns; the second is two 2-bit, three 4-bit and two 8-bit.
    const int32_t one_width[8] = {0, 0, 0, 3, 0, 0, 0, 0};
    const int32_t three_widths[8] = {0, 2, 0, 3, 0, 0, 0, 2};
    struct quant_case {
        const char *what;
        const int32_t *nbc;
        bool mixed;
        bool bias;
    };
    const quant_case cases[] = {
        {"-665 4 bits", one_width, false, false},
        {"-665 4 bits with bias", one_width, false, true},
        {"-664 widths 2, 4, 8", three_widths, true, false},
        {"-664 widths 2, 4, 8 with bias", three_widths, true, true},
    };
    for (const quant_case &c : cases) {
        // Two block rows make 32 output rows. Only the mixed cases get a shuffled column
        // permutation, so the single-width layout is tested with columns in stored order.
        const quantised_matrix_t q = random_quantised(2, c.nbc, 11, c.mixed);
        const int64_t rows = q.rows(), cols = q.columns();
        // The test-side dequantiser gives the exact double matrix that the products are compared
        // against. A wrong bit order, region order, scale word or permutation on the load side
        // shows up as a mismatch.
        const std::vector<double> dense = dequantise_stored_matrix(q);
        std::vector<float> bias;
        std::optional<writer_matrix_t> bias_matrix;
        if (c.bias) {
            bias = io_test::random_floats(static_cast<size_t>(rows), 5);
            // The bias is stored as a 1 x rows float32 matrix and added to every output row.
            bias_matrix = writer_f32_matrix(1, rows, bias);
        }
        const writer_matrix_t written =
            c.mixed ? writer_quant_mixed_matrix("w", q, bias_matrix) : writer_quant_matrix("w", q, bias_matrix);
        // Checks that the writer picked the tag the case names, so each case really runs the
        // layout it claims.
        ASSERT_EQ(written.tag, c.mixed ? WEIGHT_TAG_QUANT_MIXED : WEIGHT_TAG_QUANT);
        // Each layout is multiplied by one input row and by five.
        for (int32_t n : {1, 5}) {
            const std::vector<float> x = io_test::random_floats(static_cast<size_t>(n * cols), 3 + n);
            for (const device_case &d : DEVICE_CASES) {
                case_context holder(d);
                ASSERT_NE(holder.context, nullptr);
                weight_matrix_t *matrix = nullptr;
                ASSERT_EQ(read_device(holder.context, written.bytes, &matrix), KR_STATUS_SUCCESS) << c.what;
                EXPECT_EQ(matrix->weight_kind, WEIGHT_KIND_QUANT);
                expect_product(multiply(holder.context, matrix, x, n), x, dense, bias, n, rows, cols,
                               std::string(c.what) + " on " + case_name(d));
                destroy_weight_matrix(holder.context, matrix);
            }
        }
    }
}

// Matrices whose blocks span several of the pieces the CPU reads and
// repacks at a time (256 KB): one width over two pieces, and three widths
// whose 8-bit region spans two. On every device case the loaded blocks are
// the stored blocks after one whole-matrix repack on the same context, and
// a file cut inside the second piece fails with status 2.
TEST(WeightMatrix, BlocksReadInPiecesEqualOneWholeRepack) {
    // With 16 x 8 blocks, 32 block columns of 8 bits make 32 * 128 bytes = 4 KB per block row.
    // Over 80 block rows that is 320 KB, which crosses one 256 KB boundary.
    const int32_t one_width[8] = {0, 0, 0, 0, 0, 0, 0, 32};     // 4 KB per block row, 80 rows
    // In the mixed case the 8-bit region is 24 * 128 = 3 KB per block row. Over 100 block rows
    // that is 300 KB, so that region alone crosses a piece boundary.
    const int32_t three_widths[8] = {0, 0, 3, 0, 2, 0, 0, 24};  // 8-bit rows of 3 KB, 100 rows
    struct piece_case {
        const char *what;
        const int32_t *nbc;
        int32_t nbr;
        bool mixed;
    };
    const piece_case cases[] = {{"-665 8 bits", one_width, 80, false}, {"-664 widths 3, 5, 8", three_widths, 100, true}};
    for (const piece_case &c : cases) {
        const quantised_matrix_t q = random_quantised(c.nbr, c.nbc, 17, c.mixed);
        const writer_matrix_t written = c.mixed ? writer_quant_mixed_matrix("w", q) : writer_quant_matrix("w", q);
        // The blocks end before the bias flag (4 bytes); their last piece
        // is longer than 32 KB.
        const model_bytes_t cut(written.bytes.begin(), written.bytes.end() - 4 - 32 * 1024);
        for (const device_case &d : DEVICE_CASES) {
            case_context holder(d);
            ASSERT_NE(holder.context, nullptr);
            const std::string what = std::string(c.what) + " on " + case_name(d);
            const uint32_t kind = holder.context->backend_kind;
            void *backend = holder.context->backend;
            const int32_t bytes = static_cast<int32_t>(q.blocks.size());
            // The expected bytes come from writing the stored blocks raw into one buffer and
            // running the repack op on all of them at once, on the same context as the load.
            buffer_t *whole = alloc_buffer(kind, backend, bytes);
            memory_ops.buffer_write[kind](backend, whole, q.blocks.data(), 0, bytes);
            repack_args_t args = {};
            args.blocks = whole;
            args.nbr = q.nbr;
            memcpy(args.nbc, q.nbc, sizeof(args.nbc));
            ASSERT_EQ(run_op(holder.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS) << what;
            std::vector<uint8_t> expected(q.blocks.size()), loaded(q.blocks.size());
            memory_ops.buffer_read[kind](backend, whole, expected.data(), 0, bytes);
            free_buffer(kind, backend, whole);

            weight_matrix_t *matrix = nullptr;
            ASSERT_EQ(read_device(holder.context, written.bytes, &matrix), KR_STATUS_SUCCESS) << what;
            // The quantised matrix's block buffer is reached through quant_matrix_t, so the
            // repacked bytes can be read back and compared byte for byte.
            const quant_matrix_t *m = reinterpret_cast<const quant_matrix_t *>(matrix);
            memory_ops.buffer_read[kind](backend, m->blocks, loaded.data(), 0, bytes);
            EXPECT_EQ(loaded, expected) << what;
            destroy_weight_matrix(holder.context, matrix);

            error_stack_begin();
            // The same context must refuse the cut file with an I/O error, leave the output null,
            // and leave nothing allocated for the next device case.
            EXPECT_EQ(read_device(holder.context, cut, &matrix), KR_STATUS_IO_ERROR) << what;
            EXPECT_EQ(matrix, nullptr) << what;
            take_error_stack();
        }
    }
}

TEST(WeightMatrix, ConvolutionMatchesReference) {
    // With padding 1 and stride 1, the output is (5 + 2 - 3) + 1 = 5 rows by (4 + 2 - 2) + 1 = 5
    // columns.
    const int32_t out_channels = 3, in_channels = 2, kh = 3, kw = 2, height = 5, width = 4, stride = 1, pad = 1;
    const std::vector<float> kernels = io_test::random_floats(out_channels * in_channels * kh * kw, 21);
    const std::vector<float> image = io_test::random_floats(in_channels * height * width, 22);
    context_holder holder("cpu:1");
    weight_matrix_t *matrix = nullptr;
    ASSERT_EQ(read_device(holder.context, writer_conv_matrix("patch", out_channels, in_channels, kh, kw, kernels).bytes,
                          &matrix),
              KR_STATUS_SUCCESS);
    // A convolution matrix has only the convolution entry point. multiply stays null, so a caller
    // cannot treat it as a plain product.
    ASSERT_NE(matrix->multiply_conv, nullptr);
    EXPECT_EQ(matrix->multiply, nullptr);
    const int32_t out_h = (height + 2 * pad - kh) / stride + 1, out_w = (width + 2 * pad - kw) / stride + 1;
    device_context_t *context = holder.context;
    buffer_t *input = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(image.size() * 4));
    buffer_t *output = alloc_buffer(context->backend_kind, context->backend, out_channels * out_h * out_w * 4);
    memory_ops.buffer_write[context->backend_kind](context->backend, input, image.data(), 0,
                                                   static_cast<int32_t>(image.size() * 4));
    ASSERT_EQ(matrix->multiply_conv(context, output, input, matrix, 1, height, width, stride, pad), KR_STATUS_SUCCESS);
    std::vector<float> y(static_cast<size_t>(out_channels * out_h * out_w));
    memory_ops.buffer_read[context->backend_kind](context->backend, output, y.data(), 0,
                                                  static_cast<int32_t>(y.size() * 4));
    for (int32_t o = 0; o < out_channels; o++) {
        for (int32_t oy = 0; oy < out_h; oy++) {
            for (int32_t ox = 0; ox < out_w; ox++) {
                double sum = 0;
                for (int32_t i = 0; i < in_channels; i++) {
                    for (int32_t ky = 0; ky < kh; ky++) {
                        for (int32_t kx = 0; kx < kw; kx++) {
                            // Input positions in the padding fall outside the image and are
                            // skipped, which counts them as zeros.
                            const int32_t iy = oy * stride - pad + ky, ix = ox * stride - pad + kx;
                            if (iy < 0 || iy >= height || ix < 0 || ix >= width) continue;
                            // Kernels are indexed as [out][in][ky][kx] and the image as
                            // [channel][row][column], which is the layout the writer and the
                            // convolution must share.
                            sum += static_cast<double>(kernels[((o * in_channels + i) * kh + ky) * kw + kx]) *
                                   image[(i * height + iy) * width + ix];
                        }
                    }
                }
                EXPECT_NEAR(y[(o * out_h + oy) * out_w + ox], sum, 1e-5) << o << " " << oy << " " << ox;
            }
        }
    }
    free_buffer(context->backend_kind, context->backend, input);
    free_buffer(context->backend_kind, context->backend, output);
    destroy_weight_matrix(context, matrix);
}

// ---- Host matrices ----------------------------------------------------------------

// Scale word of m * 2^(e - 35).
uint16_t scale_word(int e, int m) { return static_cast<uint16_t>((e << 10) | m); }

TEST(HostMatrix, QuantisedRowDecodesInterceptPlusSlopeTimesCode) {
    // One 16 x 8 block of 4-bit codes, all 3 except row 5, column 2 = 7;
    // intercept 0.5 = 512 * 2^-10, slope 0.25 = 256 * 2^-10.
    std::vector<uint8_t> codes(16 * 8, 3);
    codes[5 * 8 + 2] = 7;
    const writer_matrix_t written =
        writer_host_quant_matrix("tok_embd", 16, 8, 16, 8, 4, codes, {scale_word(25, 512), scale_word(25, 256)});
    context_holder holder("cpu:1");
    weight_matrix_t *matrix = nullptr;
    ASSERT_EQ(read_host(holder.context, written.bytes, &matrix), KR_STATUS_SUCCESS);
    EXPECT_EQ(matrix->location, WEIGHT_ON_HOST);
    EXPECT_EQ(matrix->weight_kind, WEIGHT_KIND_QUANT_HOST);
    EXPECT_EQ(matrix->multiply, nullptr);
    float row[8];
    ASSERT_EQ(matrix->fetch_row(holder.context, matrix, row, 0), KR_STATUS_SUCCESS);
    // Every code in row 0 is 3, so each value is 0.5 + 0.25 * 3 = 1.25. This is exact in float, so
    // equality is tested rather than nearness.
    for (float value : row) EXPECT_EQ(value, 1.25f);
    ASSERT_EQ(matrix->fetch_row(holder.context, matrix, row, 5), KR_STATUS_SUCCESS);
    // The one code of 7 gives 0.5 + 0.25 * 7 = 2.25, and its neighbour keeps 1.25.
    EXPECT_EQ(row[2], 2.25f);
    EXPECT_EQ(row[3], 1.25f);
    destroy_weight_matrix(holder.context, matrix);
}

// Block shapes other than 16 x 8 and widths whose codes straddle bytes.
TEST(HostMatrix, QuantisedRowsOfAnyBlockShapeMatchReference) {
    struct shape_case {
        int32_t rows, cols, block_height, block_width, bits;
    };
    // Blocks of 2 x 4 at 3 bits put 24 bits in a block, so codes straddle bytes inside it. The 16
    // x 16 matrix with 16 x 8 blocks needs two blocks side by side, and the 1-bit case uses
    // one-row blocks.
    const shape_case cases[] = {{4, 12, 2, 4, 3}, {6, 10, 3, 5, 8}, {16, 16, 16, 8, 5}, {8, 8, 1, 8, 1}};
    for (const shape_case &s : cases) {
        io_test::lcg random(static_cast<uint64_t>(s.rows * 100 + s.bits));
        std::vector<uint8_t> codes(static_cast<size_t>(s.rows * s.cols));
        for (uint8_t &code : codes) code = static_cast<uint8_t>(random.next() & ((1u << s.bits) - 1));
        // Blocks are counted as whole blocks per column times whole blocks per row. Every case's
        // shape divides evenly.
        const int32_t blocks = (s.rows / s.block_height) * (s.cols / s.block_width);
        std::vector<uint16_t> words;
        for (int32_t b = 0; b < blocks; b++) {
            words.push_back(
                static_cast<uint16_t>(((random.next() & 1) ? 0x8000 : 0) | scale_word(25, random.next() % 1024)));
            words.push_back(scale_word(22, random.next() % 1024));
        }
        const writer_matrix_t written =
            writer_host_quant_matrix("e", s.rows, s.cols, s.block_height, s.block_width, s.bits, codes, words);
        context_holder holder("cpu:1");
        weight_matrix_t *matrix = nullptr;
        ASSERT_EQ(read_host(holder.context, written.bytes, &matrix), KR_STATUS_SUCCESS);
        std::vector<float> row(static_cast<size_t>(s.cols));
        for (int32_t r = 0; r < s.rows; r++) {
            ASSERT_EQ(matrix->fetch_row(holder.context, matrix, row.data(), r), KR_STATUS_SUCCESS);
            for (int32_t c = 0; c < s.cols; c++) {
                // Blocks are numbered row-major over the block grid. For example, with 4 x 12 and
                // 2 x 4 blocks, row 3 and column 9 fall in block 1 * 3 + 2 = 5.
                const int32_t block = (r / s.block_height) * (s.cols / s.block_width) + c / s.block_width;
                const double expected = scale_word_double(words[2 * block]) +
                                        scale_word_double(words[2 * block + 1]) * codes[r * s.cols + c];
                ASSERT_NEAR(row[c], expected, 1e-6 * fabs(expected) + 1e-9) << "row " << r << " col " << c;
            }
        }
        destroy_weight_matrix(holder.context, matrix);
    }
}

TEST(HostMatrix, Float32RowsAndNamedLayoutAgree) {
    const std::vector<float> values = io_test::random_floats(3 * 4, 31);
    context_holder holder("cpu:1");
    for (bool named : {false, true}) {
        weight_matrix_t *matrix = nullptr;
        const writer_matrix_t written =
            named ? writer_named_f32_matrix(std::string(256, 'n'), 3, 4, values) : writer_f32_matrix(3, 4, values);
        ASSERT_EQ(read_host(holder.context, written.bytes, &matrix), KR_STATUS_SUCCESS);
        float row[4];
        for (int32_t r = 0; r < 3; r++) {
            // Each fetched row must equal the stored floats bit for bit, so no conversion may
            // touch them.
            matrix->fetch_row(holder.context, matrix, row, r);
            EXPECT_EQ(memcmp(row, values.data() + 4 * r, sizeof(row)), 0);
        }
        destroy_weight_matrix(holder.context, matrix);
    }
}

TEST(HostMatrix, VectorToDeviceUploadsExactlyOneRow) {
    const std::vector<float> values = io_test::random_floats(6, 41);
    context_holder holder("cpu:1");
    byte_file file(writer_f32_matrix(1, 6, values).bytes);
    buffer_t *buffer = nullptr;
    // The vector is stored as a 1 x 6 float32 matrix, and n = 6 must match its length.
    ASSERT_EQ(read_vector_to_device(file.file, 6, holder.context, &buffer), KR_STATUS_SUCCESS);
    device_context_t *context = holder.context;
    // The buffer holds exactly the six floats (24 bytes), with no padding or extra row.
    EXPECT_EQ(memory_ops.buffer_size[context->backend_kind](context->backend, buffer), 24);
    float back[6];
    memory_ops.buffer_read[context->backend_kind](context->backend, buffer, back, 0, 24);
    EXPECT_EQ(memcmp(back, values.data(), 24), 0);
    free_buffer(context->backend_kind, context->backend, buffer);
}

// A length of 2^28 from a header against a stored vector of 4 values: the
// stored shape is read and refused before anything of 2^28 floats is
// allocated (this suite also runs with the sanitizer allocator refusing
// anything above 256 MB), and what was read goes back.
TEST(HeaderSizedAllocation, StoredVectorShapeIsCheckedBeforeTheLengthSizesAnything) {
    fake_context fake;
    ASSERT_NE(fake.context, nullptr);
    // The fake context may hold host blocks of its own from creation, so the leak check compares
    // against this baseline.
    const int host_blocks_before = fake.host_blocks_alive();
    byte_file file(writer_f32_matrix(1, 4, {1, 2, 3, 4}).bytes);
    // The non-null dummy shows whether the reader resets its output to null on refusal, rather
    // than leaving it untouched.
    buffer_t *buffer = reinterpret_cast<buffer_t *>(8);
    error_stack_begin();
    // The stored length of 4 disagrees with the requested 2^28, and that disagreement alone is the
    // refusal.
    EXPECT_EQ(read_vector_to_device(file.file, 1 << 28, fake.context, &buffer), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
    EXPECT_EQ(buffer, nullptr);
    // Zero allocations proves the check came before any buffer was sized.
    EXPECT_EQ(fake.backend.buffer_allocs, 0);
    EXPECT_EQ(fake.host_blocks_alive(), host_blocks_before);
}

// ---- Width tables ----------------------------------------------------------------

TEST(WeightMatrix, MixedWidthTableGivesBlockColumnsPerWidth) {
    // Each accepted case lists, per width from 1 to 8, how many block columns lie between its
    // start and the next start or the column count.
    struct table_case {
        const char *what;
        std::vector<int32_t> widths, starts;
        int64_t block_columns;
        bool accepted;
        std::vector<int32_t> nbc;
    };
    // For example, width 3 from 0 to 10 and width 4 from 10 to 16 give 10 and 6 block columns.
    // Under "every width", width 8 starts at 7 of 9 and so gets 2.
    const table_case cases[] = {
        {"widths 3 and 4 from 0 and 10 of 16", {3, 4}, {0, 10}, 16, true, {0, 0, 10, 6, 0, 0, 0, 0}},
        {"widths 1 and 8", {1, 8}, {0, 1}, 2, true, {1, 0, 0, 0, 0, 0, 0, 1}},
        {"one width", {5}, {0}, 7, true, {0, 0, 0, 0, 7, 0, 0, 0}},
        {"every width", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, 9, true, {1, 1, 1, 1, 1, 1, 1, 2}},
        {"first start not 0", {3, 4}, {1, 10}, 16, false, {}},
        {"starts not ascending", {3, 4}, {0, 0}, 16, false, {}},
        {"starts descending", {2, 3, 4}, {0, 9, 5}, 16, false, {}},
        {"start past the columns", {3, 4}, {0, 16}, 16, false, {}},
        {"widths not ascending", {4, 3}, {0, 10}, 16, false, {}},
        {"width 0", {0, 4}, {0, 10}, 16, false, {}},
        {"width 9", {4, 9}, {0, 10}, 16, false, {}},
        {"nine entries", {1, 2, 3, 4, 5, 6, 7, 8, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 10, false, {}},
        {"no entry", {}, {}, 16, false, {}},
    };
    for (const table_case &c : cases) {
        // The -7 fill makes any entry the function leaves unwritten show up in the comparison.
        int32_t nbc[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
        const bool accepted = mixed_width_block_columns(static_cast<int32_t>(c.widths.size()), c.widths.data(),
                                                        c.starts.data(), c.block_columns, nbc);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        // Entries are compared only on acceptance, since a refusal says nothing about what was
        // written to nbc.
        if (accepted && c.accepted) {
            EXPECT_EQ(std::vector<int32_t>(nbc, nbc + 8), c.nbc) << c.what;
        }
    }
}

// ---- Hostile matrices ----------------------------------------------------------------

enum reader_t { DEVICE_READER, HOST_READER, VECTOR_READER };

struct hostile_case {
    const char *what;
    reader_t reader;
    model_bytes_t bytes;
    // Cases with this flag may allocate buffers before the refusal but must still free them. Only
    // the others are held to zero allocations.
    bool allocates_first;  // the bad field comes after values that are read into buffers
};

quant_fields_t valid_quant_fields(bool mixed) {
    // Either two 4-bit block columns, or one 2-bit and one 4-bit block column. With one block row
    // these make a 16 x 16 matrix that each hostile case changes in a single field.
    const int32_t one[8] = {0, 0, 0, 2, 0, 0, 0, 0};
    const int32_t three[8] = {0, 1, 0, 1, 0, 0, 0, 0};
    return quant_fields_of("q", random_quantised(1, mixed ? three : one, 3, mixed), mixed);
}

// Starts from the valid fields, applies one change and writes them, so each case differs from a
// readable matrix in exactly the field under test.
model_bytes_t quant_bytes(const std::function<void(quant_fields_t &)> &change, bool mixed = false) {
    quant_fields_t f = valid_quant_fields(mixed);
    change(f);
    return writer_quant_fields(f).bytes;
}

// Writes hand-picked 32-bit fields, for headers the writers cannot produce, such as a negative
// name length.
model_bytes_t raw_i32s(std::initializer_list<int32_t> values) {
    model_bytes_t out;
    for (int32_t value : values) put_i32(out, value);
    return out;
}

std::vector<hostile_case> hostile_cases() {
    std::vector<hostile_case> cases;
    const std::vector<float> four = {1, 2, 3, 4};
    cases.push_back({"unknown tag -660", DEVICE_READER, raw_i32s({-660, 1, 1}), false});
    cases.push_back({"unknown tag -660 on the host", HOST_READER, raw_i32s({-660, 1, 1}), false});
    cases.push_back({"tag -664 on the host", HOST_READER, quant_bytes([](quant_fields_t &) {}, true), false});
    cases.push_back({"tag -656 on the host", HOST_READER, writer_conv_matrix("c", 1, 1, 2, 2, four).bytes, false});
    // 65536 * 65536 * 4 bytes is 2^34, so the size check must not overflow 32 bits.
    cases.push_back({"float32 rows x cols x 4 above INT32_MAX", DEVICE_READER, raw_i32s({0, 65536, 65536}), false});
    cases.push_back({"float32 rows 0", DEVICE_READER, raw_i32s({0, 0, 4}), false});
    cases.push_back({"float32 cols -1 on the host", HOST_READER, raw_i32s({0, 2, -1}), false});
    // Here 2^20 * 2^10 * 4 bytes is 2^32, just past INT32_MAX.
    cases.push_back({"host float32 above INT32_MAX", HOST_READER, raw_i32s({0, 1 << 20, 1 << 10}), false});
    cases.push_back({"name length -1", DEVICE_READER, raw_i32s({-666, -1, 1, 1}), false});
    cases.push_back(
        {"name length above the cap", HOST_READER, raw_i32s({-666, WEIGHT_NAME_MAX_LENGTH + 1, 1, 1}), false});
    cases.push_back(
        {"block height 0", DEVICE_READER, quant_bytes([](quant_fields_t &f) { f.block_height = 0; }), false});
    cases.push_back(
        {"block width 0 on the host", HOST_READER, quant_bytes([](quant_fields_t &f) { f.block_width = 0; }), false});
    // The host reader accepts other block shapes, as the host tests show, but the device reader
    // refuses a block height of 8.
    cases.push_back({"block height 8 on the device", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.block_height = 8; }), false});
    cases.push_back({"block width 4 on the device (mixed)", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.block_width = 4; }, true), false});
    // The valid fields use 16-row blocks, so 24 rows leave half a block.
    cases.push_back({"rows not a multiple of the block height", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.rows = 24; }), false});
    // The valid fields use 8-column blocks, so 12 columns leave half a block.
    cases.push_back({"cols not a multiple of the block width on the host", HOST_READER,
                     quant_bytes([](quant_fields_t &f) { f.cols = 12; }), false});
    cases.push_back({"bit width 0", DEVICE_READER, quant_bytes([](quant_fields_t &f) { f.bits = 0; }), false});
    cases.push_back({"bit width 9", DEVICE_READER, quant_bytes([](quant_fields_t &f) { f.bits = 9; }), false});
    cases.push_back(
        {"bit width 9 on the host", HOST_READER, quant_bytes([](quant_fields_t &f) { f.bits = 9; }), false});
    // A 1 x 1 block of 3-bit codes takes 3 bits, which does not end on a byte boundary, so the
    // host reader refuses it.
    cases.push_back({"host block of 3 bits not ending on a byte", HOST_READER, quant_bytes([](quant_fields_t &f) {
                         f.block_height = 1;
                         f.block_width = 1;
                         f.bits = 3;
                     }),
                     false});
    // The grid has 2^20 / 16 = 2^16 block rows and 2^16 / 8 = 2^13 block columns, so 2^29 blocks.
    // At two 2-byte words each that is 2^31 bytes, one past INT32_MAX.
    cases.push_back({"scale words above INT32_MAX bytes", DEVICE_READER, quant_bytes([](quant_fields_t &f) {
                         f.rows = 1 << 20;
                         f.cols = 1 << 16;
                     }),
                     false});
    cases.push_back(
        {"mixed width 9", DEVICE_READER, quant_bytes([](quant_fields_t &f) { f.widths[1] = 9; }, true), false});
    cases.push_back({"mixed widths descending", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { std::swap(f.widths[0], f.widths[1]); }, true), false});
    cases.push_back({"mixed table of 9 entries", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.width_count = 9; }, true), false});
    cases.push_back({"mixed starts descending", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { std::swap(f.starts[0], f.starts[1]); }, true), false});
    cases.push_back({"mixed first start not 0", DEVICE_READER,
                     quant_bytes(
                         [](quant_fields_t &f) {
                             f.starts[0] = 1;
                             f.starts[1] = 2;
                         },
                         true),
                     false});
    // Valid indices run from 0 to cols - 1, so an index equal to cols is one past the end.
    cases.push_back({"permutation index = cols", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.indices[3] = f.cols; }, true), false});
    cases.push_back({"permutation index -1", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.indices[0] = -1; }, true), false});
    // A repeated index means some column is missing, so the table is no longer a permutation.
    cases.push_back({"permutation index repeated", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.indices[5] = f.indices[6]; }, true), false});
    // A bias one value short reads as a valid float32 matrix of the wrong length. The matrix's own
    // blocks are allocated before it is read, hence allocates_first.
    cases.push_back({"bias one value short", DEVICE_READER, quant_bytes([](quant_fields_t &f) {
                         f.bias = writer_f32_matrix(1, f.rows - 1, std::vector<float>(f.rows - 1, 1.0f));
                     }),
                     true});
    cases.push_back(
        {"bias of two rows", DEVICE_READER,
         quant_bytes(
             [](quant_fields_t &f) { f.bias = writer_f32_matrix(2, f.rows, std::vector<float>(2 * f.rows, 1.0f)); },
             true),
         true});
    cases.push_back({"bias as a mixed matrix", DEVICE_READER,
                     quant_bytes([](quant_fields_t &f) { f.bias = writer_quant_fields(valid_quant_fields(true)); }),
                     true});
    // Host matrices take no bias, so setting the flag alone is refused.
    cases.push_back({"bias flag on a host matrix", HOST_READER, quant_bytes([](quant_fields_t &f) {
                         f.bias = writer_f32_matrix(1, f.rows, std::vector<float>(f.rows, 1.0f));
                     }),
                     true});
    // 4096 * 4096 * 16 * 16 floats at 4 bytes each is 2^34 bytes.
    cases.push_back({"convolution above INT32_MAX", DEVICE_READER,
                     writer_conv_matrix("c", 1 << 12, 1 << 12, 16, 16, {}).bytes, false});
    cases.push_back(
        {"convolution kernel height 0", DEVICE_READER, writer_conv_matrix("c", 1, 1, 0, 2, {}).bytes, false});
    // The three vector cases are read against a length of 4, so five values, three values or two
    // rows of four each mismatch.
    cases.push_back({"vector longer than n", VECTOR_READER, writer_f32_matrix(1, 5, {1, 2, 3, 4, 5}).bytes, false});
    cases.push_back({"vector shorter than n", VECTOR_READER, writer_f32_matrix(1, 3, {1, 2, 3}).bytes, false});
    cases.push_back(
        {"vector of two rows", VECTOR_READER, writer_f32_matrix(2, 4, std::vector<float>(8, 1)).bytes, false});
    return cases;
}

TEST(WeightMatrix, HostileSizesAreRefusedBeforeAllocation) {
    for (const hostile_case &c : hostile_cases()) {
        fake_context fake;
        ASSERT_NE(fake.context, nullptr);
        const int host_blocks_before = fake.host_blocks_alive();
        byte_file file(c.bytes);
        error_stack_begin();
        kr_status_t status;
        // Both outputs start as non-null dummies, so the checks below show that every reader
        // resets its output to null on refusal.
        weight_matrix_t *matrix = reinterpret_cast<weight_matrix_t *>(8);
        buffer_t *buffer = reinterpret_cast<buffer_t *>(8);
        if (c.reader == DEVICE_READER) {
            status = read_weight_matrix(fake.context, file.file, &matrix);
        } else if (c.reader == HOST_READER) {
            status = read_host_matrix(fake.context, file.file, &matrix);
        } else {
            status = read_vector_to_device(file.file, 4, fake.context, &buffer);
            // The vector reader has no matrix output, so matrix is nulled to let the shared null
            // check below apply to every case.
            matrix = nullptr;
            EXPECT_EQ(buffer, nullptr) << c.what;
        }
        const std::vector<int64_t> codes = take_error_codes();
        EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(matrix, nullptr) << c.what;
        // The refusal may stack several codes, so only the presence of 210 is required.
        EXPECT_TRUE(io_test::contains_code(codes, 210)) << c.what << ": " << io_test::join_codes(codes);
        // No buffer may stay alive in any case, and the host block count must be back at its
        // baseline, even when allocations were made.
        EXPECT_EQ(fake.backend.buffers_alive, 0) << c.what;
        EXPECT_EQ(fake.host_blocks_alive(), host_blocks_before) << c.what;
        if (!c.allocates_first) {
            EXPECT_EQ(fake.backend.buffer_allocs, 0) << c.what;
        }
    }
}

// A file cut inside the values: the device reader reports the short read
// with its location tag alone, the host reader with 202. Both for a regular
// file (whose length the reader checks before allocating) and for a stream
// whose length is unknown (the fread itself comes up short).
TEST(WeightMatrix, ShortValueReadsReportTheirOwnCodes) {
    const std::vector<float> values = io_test::random_floats(4 * 8, 51);
    model_bytes_t bytes = writer_f32_matrix(4, 8, values).bytes;
    // Dropping 5 bytes from the 4 x 8 floats leaves the last value partial, so the cut falls
    // inside the values, not the header.
    bytes.resize(bytes.size() - 5);
    for (bool regular : {true, false}) {
        for (bool device : {true, false}) {
            fake_context fake;
            byte_file regular_file(bytes);
            io_test::memory_file stream(bytes);
            // The regular file lets the reader check its length before allocating. The memory
            // stream has no known length, so only the fread comes up short.
            FILE *file = regular ? regular_file.file : stream.file;
            weight_matrix_t *matrix = nullptr;
            error_stack_begin();
            const kr_status_t status = device ? read_weight_matrix(fake.context, file, &matrix)
                                              : read_host_matrix(fake.context, file, &matrix);
            const std::vector<std::string> lines = take_error_stack();
            std::vector<int64_t> codes;
            for (const std::string &line : lines) {
                unsigned code = 0;
                // Takes the hex code after the first word of each line, up to its colon. Lines
                // without that form add no code.
                if (sscanf(line.c_str(), "%*s %X:", &code) == 1) codes.push_back(code);
            }
            const std::string what = std::string(device ? "device" : "host") + (regular ? " file" : " stream");
            EXPECT_EQ(status, KR_STATUS_IO_ERROR) << what;
            EXPECT_EQ(matrix, nullptr) << what;
            EXPECT_EQ(fake.backend.buffers_alive, 0) << what;
            if (device) {
                // On the device reader, the short read must carry its location tag and no 202
                // code.
                EXPECT_FALSE(io_test::contains_code(codes, 202)) << what;
                EXPECT_TRUE(io_test::stack_has_tag(lines, "5143e09")) << what;
            } else {
                EXPECT_TRUE(io_test::contains_code(codes, 202)) << what;
            }
        }
    }
}

// Every prefix of each layout fails cleanly (status 2 or a refusal), and
// nothing is left allocated.
TEST(WeightMatrix, EveryTruncationFailsCleanly) {
    // One block column each of widths 2, 4 and 8 gives a 16 x 24 matrix whose 16 rows match the
    // 16-value bias.
    const int32_t three[8] = {0, 1, 0, 1, 0, 0, 0, 1};
    // Two 3-bit block columns give 16 columns, and the same 16-row bias fits.
    const int32_t one[8] = {0, 0, 2, 0, 0, 0, 0, 0};
    const quantised_matrix_t q = random_quantised(1, three, 61, true);
    const std::vector<float> bias = io_test::random_floats(16, 62);
    const writer_matrix_t layouts[] = {
        writer_named_f32_matrix("w", 2, 3, {1, 2, 3, 4, 5, 6}),
        writer_quant_matrix("q", random_quantised(1, one, 63, false), writer_f32_matrix(1, 16, bias)),
        writer_quant_mixed_matrix("m", q, writer_f32_matrix(1, 16, bias)),
        writer_conv_matrix("c", 2, 1, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}),
    };
    for (const writer_matrix_t &layout : layouts) {
        // Every prefix length from zero up to one byte short is tried. Each must fail as an I/O
        // error with nothing alive, including cuts inside the name, the tables and the bias.
        for (size_t cut = 0; cut < layout.bytes.size(); cut++) {
            const model_bytes_t prefix(layout.bytes.begin(), layout.bytes.begin() + cut);
            fake_context fake;
            byte_file file(prefix);
            weight_matrix_t *matrix = nullptr;
            const kr_status_t status = read_weight_matrix(fake.context, file.file, &matrix);
            // The stack is drained, since only the status and the leak counts are checked.
            take_error_stack();
            EXPECT_EQ(status, KR_STATUS_IO_ERROR) << "tag " << layout.tag << " cut at " << cut;
            EXPECT_EQ(matrix, nullptr);
            EXPECT_EQ(fake.backend.buffers_alive, 0) << "tag " << layout.tag << " cut at " << cut;
        }
    }
}

TEST(WeightMatrix, FreeBufferListFreesEveryEntryAndTheList) {
    fake_context fake;
    device_context_t *context = fake.context;
    // The list itself comes from the context's host allocator, so freeing it must show as one
    // fewer host block.
    buffer_t **list = static_cast<buffer_t **>(
        memory_ops.host_alloc[context->backend_kind](context->backend, 3 * sizeof(buffer_t *)));
    const int host_blocks = fake.host_blocks_alive();
    list[0] = alloc_buffer(context->backend_kind, context->backend, 4);
    // A null entry in the middle is skipped, while the entries on either side are still freed.
    list[1] = nullptr;
    list[2] = alloc_buffer(context->backend_kind, context->backend, 8);
    free_buffer_list(context, list, 3);
    EXPECT_EQ(fake.backend.buffers_alive, 0);
    EXPECT_EQ(fake.host_blocks_alive(), host_blocks - 1);
    // A null list with a nonzero count must be accepted without touching memory.
    free_buffer_list(context, nullptr, 3);
}

}  // namespace
