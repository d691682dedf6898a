// The CUDA quantised product (op 51) and weight repacking (op 52) on the
// emulated device: the repacked layout decodes to the stored codes, fixed
// bit patterns of the layout, products at every width and at mixed widths
// against the host implementation on the stored blocks (one row, two rows,
// 65 rows, block rows not a multiple of 16, grid extents past a lowered
// clamp), the launch geometry and streams of both paths and of repacking,
// and the failure paths of the scratch buffers and launches.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "backends/cuda/cuda_device.h"
#include "core/device_context.h"
#include "core/error_stack.h"
#include "gpu/emulator/fake_cuda_runtime.h"
#include "qmatmul/qmatmul.h"
#include "support/error_stack_helpers.h"

namespace {

// A context of the emulated device, destroyed with a check that nothing of
// the device stays allocated.
class emulated_gpu_t {
   public:
    // On device `index` of index + 1 devices.
    emulated_gpu_t(bool reverse, int32_t grid_clamp = 0, int32_t index = 0) {
        fake_cuda_reset();
        fake_cuda_set_device_count(index + 1);
        fake_cuda_set_reverse_schedule(reverse);
        if (grid_clamp > 0) fake_cuda_set_grid_clamp(grid_clamp);
        cuda_device_t *device = nullptr;
        EXPECT_EQ(cuda_device_create(index, &device), KR_STATUS_SUCCESS);
        EXPECT_EQ(device_context_create(BACKEND_CUDA, device, &context_), KR_STATUS_SUCCESS);
    }
    ~emulated_gpu_t() {
        for (buffer_t *buffer : buffers_) cuda_buffer_free(context_->backend, buffer);
        device_context_destroy(context_);
        EXPECT_EQ(fake_cuda_live_allocations(), 0) << "device memory left allocated";
        EXPECT_EQ(fake_cuda_live_streams(), 0);
    }
    device_context_t *context() const { return context_; }

    template <class T>
    buffer_t *upload(const std::vector<T> &values) {
        const int32_t bytes = static_cast<int32_t>(values.size() * sizeof(T));
        buffer_t *buffer = cuda_buffer_alloc(context_->backend, bytes, 0);
        EXPECT_NE(buffer, nullptr);
        if (bytes > 0) {
            EXPECT_EQ(cuda_buffer_write(context_->backend, buffer, values.data(), 0, bytes), 0);
        }
        buffers_.push_back(buffer);
        return buffer;
    }
    template <class T>
    std::vector<T> download(buffer_t *buffer) {
        std::vector<T> values(static_cast<size_t>(cuda_buffer_size(context_->backend, buffer)) / sizeof(T));
        const int32_t bytes = static_cast<int32_t>(values.size() * sizeof(T));
        if (bytes > 0) {
            EXPECT_EQ(cuda_buffer_read(context_->backend, buffer, values.data(), 0, bytes), 0);
        }
        return values;
    }

   private:
    device_context_t *context_ = nullptr;
    std::vector<buffer_t *> buffers_;
};

struct matrix_t {
    int32_t nbr;
    int32_t nbc[QMATMUL_MAX_BITS];
    std::vector<uint8_t> blocks;    // stored layout
    std::vector<uint16_t> metas;    // (intercept, slope) per block
    std::vector<int32_t> indices;   // a permutation of the K columns
    int64_t k_columns;
};

// Random blocks, scale words of moderate size (|value| < 0.03) and a
// random column permutation.
matrix_t random_matrix(std::mt19937_64 &random, int32_t nbr, const std::vector<int32_t> &nbc) {
    matrix_t m;
    m.nbr = nbr;
    for (int b = 0; b < QMATMUL_MAX_BITS; b++) m.nbc[b] = nbc[b];
    const int64_t block_columns = qmatmul_block_columns(m.nbc);
    m.k_columns = 8 * block_columns;
    m.blocks.resize(static_cast<size_t>(qmatmul_region(nbr, m.nbc, QMATMUL_MAX_BITS + 1).block_byte));
    for (uint8_t &byte : m.blocks) byte = static_cast<uint8_t>(random());
    m.metas.resize(static_cast<size_t>(2 * nbr * block_columns));
    for (uint16_t &word : m.metas) {
        const uint32_t mantissa = random() % 1024, exponent = 10 + random() % 10, sign = random() % 2;
        word = static_cast<uint16_t>(sign << 15 | exponent << 10 | mantissa);
    }
    m.indices.resize(static_cast<size_t>(m.k_columns));
    for (int64_t i = 0; i < m.k_columns; i++) m.indices[i] = static_cast<int32_t>(i);
    std::shuffle(m.indices.begin(), m.indices.end(), random);
    return m;
}

std::vector<float> random_floats(std::mt19937_64 &random, int64_t count) {
    std::vector<float> values(static_cast<size_t>(count));
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (float &value : values) value = distribution(random);
    return values;
}

// The codes of one block in the device layout: widths 1, 2, 4 and 8 as
// stored, widths 3, 5, 6 and 7 as sub-blocks of 4, 2 and 1 bits (largest
// first, lowest code bits first), each laid out like a plain block.
void device_layout_codes(const uint8_t *block, int bits, uint32_t codes[128]) {
    if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
        unpack_block_codes(block, bits, codes);
        return;
    }
    for (int i = 0; i < 128; i++) codes[i] = 0;
    int shift = 0;
    const uint8_t *sub_block = block;
    for (int width : {4, 2, 1}) {
        if ((bits & width) == 0) continue;
        uint32_t part[128];
        unpack_block_codes(sub_block, width, part);
        for (int i = 0; i < 128; i++) codes[i] |= part[i] << shift;
        shift += width;
        sub_block += 16 * width;
    }
}

// A stored block of width `bits` holding codes[i] at bits [bits * i, ...).
std::vector<uint8_t> stored_block(int bits, const uint32_t codes[128]) {
    std::vector<uint8_t> block(static_cast<size_t>(16 * bits), 0);
    for (int i = 0; i < 128; i++) {
        for (int bit = 0; bit < bits; bit++) {
            if ((codes[i] >> bit) & 1u) block[(bits * i + bit) / 8] |= static_cast<uint8_t>(1u << ((bits * i + bit) % 8));
        }
    }
    return block;
}

// Repacks a one-width matrix of `count` copies of `block` on the device and
// returns the resulting bytes.
std::vector<uint8_t> repack_on_device(int bits, const std::vector<uint8_t> &blocks, int32_t nbr, int32_t nbc,
                                      bool reverse) {
    emulated_gpu_t gpu(reverse);
    buffer_t *buffer = gpu.upload(blocks);
    repack_args_t args = {buffer, nbr, {0, 0, 0, 0, 0, 0, 0, 0}};
    args.nbc[bits - 1] = nbc;
    EXPECT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
    return gpu.download<uint8_t>(buffer);
}

TEST(CudaRepack, FixedBitPatterns) {
    for (bool reverse : {false, true}) {
        uint32_t codes[128];
        for (uint32_t &code : codes) code = 127;
        const std::vector<uint8_t> sevens = repack_on_device(7, stored_block(7, codes), 1, 1, reverse);
        EXPECT_EQ(sevens, std::vector<uint8_t>(112, 0xFF));

        for (int i = 0; i < 128; i++) codes[i] = static_cast<uint32_t>(i % 8);
        const std::vector<uint8_t> threes = repack_on_device(3, stored_block(3, codes), 1, 1, reverse);
        // The 2-bit sub-block (codes 0, 1, 2, 3 in every byte), then the 1-bit
        // sub-block (bit 2 of codes 0..3 and 4..7).
        std::vector<uint8_t> expected(48, 0xF0);
        std::fill(expected.begin(), expected.begin() + 32, uint8_t{0xE4});
        EXPECT_EQ(threes, expected);
    }
}

TEST(CudaRepack, DecodingTheRepackedLayoutGivesTheStoredCodes) {
    std::mt19937_64 random(52);
    // Every width in one matrix, with block rows and columns past one 16 x 16
    // block of threads, and a grid clamp the y extent exceeds.
    const int32_t nbr = 19;
    const int32_t nbc[QMATMUL_MAX_BITS] = {2, 1, 17, 3, 2, 33, 1, 2};
    std::vector<uint8_t> stored(static_cast<size_t>(qmatmul_region(nbr, nbc, QMATMUL_MAX_BITS + 1).block_byte));
    for (uint8_t &byte : stored) byte = static_cast<uint8_t>(random());
    for (bool reverse : {false, true}) {
        emulated_gpu_t gpu(reverse, 1);
        buffer_t *buffer = gpu.upload(stored);
        repack_args_t args = {buffer, nbr, {}};
        memcpy(args.nbc, nbc, sizeof(nbc));
        ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
        const std::vector<uint8_t> repacked = gpu.download<uint8_t>(buffer);
        for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
            const int64_t first = qmatmul_region(nbr, nbc, b).block_byte;
            for (int64_t block = 0; block < int64_t{nbr} * nbc[b - 1]; block++) {
                uint32_t want[128], got[128];
                unpack_block_codes(stored.data() + first + 16 * b * block, b, want);
                device_layout_codes(repacked.data() + first + 16 * b * block, b, got);
                ASSERT_EQ(memcmp(want, got, sizeof(want)), 0) << "width " << b << ", block " << block;
            }
        }
    }
}

struct product_case_t {
    const char *what;
    int32_t n;
    int32_t nbr;
    std::vector<int32_t> nbc;
    int32_t grid_clamp;  // 0: the device's
};

// Runs op 52 then op 51 on the device and op 51's host implementation on the
// stored blocks; compares the outputs (with the bytes before the output
// offset left alone).
void check_product(const product_case_t &c, bool reverse) {
    SCOPED_TRACE(std::string(c.what) + (reverse ? ", reverse schedule" : ", forward schedule"));
    std::mt19937_64 random(0x51);
    const matrix_t m = random_matrix(random, c.nbr, c.nbc);
    const std::vector<float> x = random_floats(random, 2 + c.n * m.k_columns);  // 2 floats before row 0
    const int64_t outputs = 16 * int64_t{c.nbr};
    const std::vector<float> y_initial(static_cast<size_t>(3 + c.n * outputs), -7.0f);  // 3 floats before row 0

    emulated_gpu_t gpu(reverse, c.grid_clamp);
    qmatmul_args_t args = {gpu.upload(y_initial), gpu.upload(x), gpu.upload(m.indices), gpu.upload(m.metas),
                           gpu.upload(m.blocks), c.n, c.nbr, {}, 12, 8};
    memcpy(args.nbc, m.nbc, sizeof(m.nbc));
    repack_args_t repack = {args.blocks, c.nbr, {}};
    memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
    ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    // The launcher itself, so a decline would show.
    ASSERT_EQ(cuda_qmatmul(gpu.context()->backend, nullptr, &args), KR_STATUS_SUCCESS);
    const std::vector<float> got = gpu.download<float>(args.y);

    qmatmul_args_t host = args;
    host.y = gpu.upload(y_initial);
    host.blocks = gpu.upload(m.blocks);  // the stored layout
    gpu.context()->flags |= DEVICE_FLAG_GENERIC_ONLY;
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &host), KR_STATUS_SUCCESS);
    gpu.context()->flags &= ~DEVICE_FLAG_GENERIC_ONLY;
    const std::vector<float> want = gpu.download<float>(host.y);

    ASSERT_EQ(got.size(), want.size());
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 8; i++) {
        // Float atomics and the tile's summation order: agreement within
        // rounding of sums of K terms of size up to about 8.
        const float tolerance = 1e-4f + 2e-6f * static_cast<float>(m.k_columns);
        if (!(fabsf(got[i] - want[i]) <= tolerance)) {
            ADD_FAILURE() << "output float " << i << ": device " << got[i] << ", host " << want[i];
            reported++;
        }
    }
}

TEST(CudaQmatmul, MatchesTheHostImplementation) {
    std::vector<product_case_t> cases;
    // Every width alone, one and two rows.
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        std::vector<int32_t> nbc(QMATMUL_MAX_BITS, 0);
        nbc[b - 1] = 5;
        static const char *const names[] = {"width 1", "width 2", "width 3", "width 4",
                                            "width 5", "width 6", "width 7", "width 8"};
        cases.push_back({names[b - 1], 1, 3, nbc, 0});
        cases.push_back({names[b - 1], 2, 3, nbc, 0});
    }
    const std::vector<int32_t> mixed = {2, 1, 3, 1, 2, 1, 1, 2};
    cases.push_back({"mixed, one row", 1, 17, mixed, 0});
    cases.push_back({"mixed, two rows", 2, 17, mixed, 0});
    cases.push_back({"mixed, 65 rows (two tile rows)", 65, 17, mixed, 0});
    cases.push_back({"mixed, block rows past one tile", 3, 35, mixed, 0});
    // Grid y extents of the block-column groups (matrix-vector) and the row
    // tiles, gathers and untiling past a clamp of 2.
    cases.push_back({"one row past the clamp", 1, 2, {0, 0, 13, 0, 0, 0, 0, 9}, 2});
    cases.push_back({"130 rows past the clamp", 130, 2, {1, 0, 1, 0, 0, 2, 0, 0}, 2});
    for (const product_case_t &c : cases) {
        check_product(c, false);
        check_product(c, true);
    }
}

TEST(CudaQmatmul, OneRowEqualsTheFirstOfTwo) {
    // The same weights and first input row through both paths.
    std::mt19937_64 random(7);
    const matrix_t m = random_matrix(random, 5, {1, 2, 1, 1, 1, 1, 2, 1});
    const std::vector<float> x = random_floats(random, 2 * m.k_columns);
    emulated_gpu_t gpu(false);
    std::vector<float> zeros(static_cast<size_t>(2 * 16 * m.nbr), 0.0f);
    qmatmul_args_t two = {gpu.upload(zeros), gpu.upload(x), gpu.upload(m.indices), gpu.upload(m.metas),
                          gpu.upload(m.blocks), 2, m.nbr, {}, 0, 0};
    memcpy(two.nbc, m.nbc, sizeof(m.nbc));
    repack_args_t repack = {two.blocks, m.nbr, {}};
    memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
    ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    qmatmul_args_t one = two;
    one.y = gpu.upload(zeros);
    one.n = 1;
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &two), KR_STATUS_SUCCESS);
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &one), KR_STATUS_SUCCESS);
    const std::vector<float> a = gpu.download<float>(one.y), b = gpu.download<float>(two.y);
    for (int64_t i = 0; i < 16 * m.nbr; i++) EXPECT_NEAR(a[i], b[i], 1e-4f) << i;
}

struct failure_case_t {
    const char *what;
    int32_t n;
    void (*arrange)();
    kr_status_t status;
    int64_t code;
};

TEST(CudaQmatmul, FailuresFreeTheScratchAndReport) {
    const failure_case_t cases[] = {
        {"one row: gathered input", 1, [] { fake_cuda_fail(FAKE_CUDA_MALLOC, 1, CUDA_RT_ERROR_MEMORY_ALLOCATION); },
         KR_STATUS_OUT_OF_MEMORY, ERROR_CODE_CUDA_ALLOC},
        {"one row: fill", 1, [] { fake_cuda_fail(FAKE_CUDA_MEMSET_ASYNC, 1, CUDA_RT_ERROR_INVALID_VALUE); },
         KR_STATUS_RUNTIME_ERROR, ERROR_CODE_CUDA_KERNEL},
        {"one row: product launch", 1, [] { fake_cuda_fail(FAKE_CUDA_LAUNCH, 2, CUDA_RT_ERROR_LAUNCH_FAILURE); },
         KR_STATUS_RUNTIME_ERROR, ERROR_CODE_CUDA_KERNEL},
        {"rows: gathered input", 3, [] { fake_cuda_fail(FAKE_CUDA_MALLOC, 1, CUDA_RT_ERROR_MEMORY_ALLOCATION); },
         KR_STATUS_OUT_OF_MEMORY, ERROR_CODE_CUDA_ALLOC},
        {"rows: decoded metas", 3, [] { fake_cuda_fail(FAKE_CUDA_MALLOC, 3, CUDA_RT_ERROR_MEMORY_ALLOCATION); },
         KR_STATUS_OUT_OF_MEMORY, ERROR_CODE_CUDA_ALLOC},
        {"rows: result", 3, [] { fake_cuda_fail(FAKE_CUDA_MALLOC, 4, CUDA_RT_ERROR_MEMORY_ALLOCATION); },
         KR_STATUS_OUT_OF_MEMORY, ERROR_CODE_CUDA_ALLOC},
        {"rows: tile fault", 3, [] { fake_cuda_fault_launch(3, CUDA_RT_ERROR_LAUNCH_FAILURE); },
         KR_STATUS_RUNTIME_ERROR, ERROR_CODE_CUDA_KERNEL},
        {"rows: copy back", 3, [] { fake_cuda_fail(FAKE_CUDA_MEMCPY_ASYNC, 1, CUDA_RT_ERROR_INVALID_VALUE); },
         KR_STATUS_RUNTIME_ERROR, ERROR_CODE_CUDA_KERNEL},
    };
    std::mt19937_64 random(3);
    // Two widths, so the several-row path allocates twice on its streams.
    const matrix_t m = random_matrix(random, 2, {0, 0, 0, 2, 0, 0, 0, 1});
    for (const failure_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        emulated_gpu_t gpu(false);
        const std::vector<float> x = random_floats(random, c.n * m.k_columns);
        qmatmul_args_t args = {gpu.upload(std::vector<float>(static_cast<size_t>(c.n * 16 * m.nbr))),
                               gpu.upload(x), gpu.upload(m.indices), gpu.upload(m.metas), gpu.upload(m.blocks),
                               c.n, m.nbr, {}, 0, 0};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        error_stack_begin();
        c.arrange();
        EXPECT_EQ(cuda_qmatmul(gpu.context()->backend, nullptr, &args), c.status);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{c.code});
        error_stack_begin();
        EXPECT_EQ(fake_cuda_live_allocations(), 5) << "only the five argument buffers stay allocated";
    }
}

// Through run_op, once the device has repacked a matrix: a product or a
// repack whose ranges leave their buffers is declined and refused by the
// host implementation (101, status 3) before anything is launched, and a
// piece of the matrix to repack fails here (101, status 7), since the host
// implementation would report success and leave stored blocks that the
// product reads as repacked. The blocks stay as the repack left them.
TEST(CudaQmatmul, RepackedBlocksNeverGoToTheHost) {
    std::mt19937_64 random(4);
    const matrix_t m = random_matrix(random, 2, {0, 0, 1, 0, 0, 0, 0, 0});
    emulated_gpu_t gpu(false);
    qmatmul_args_t args = {gpu.upload(std::vector<float>(32)), gpu.upload(random_floats(random, m.k_columns)),
                           gpu.upload(m.indices), gpu.upload(m.metas), gpu.upload(m.blocks), 1, m.nbr, {}, 0, 0};
    memcpy(args.nbc, m.nbc, sizeof(m.nbc));
    const repack_args_t whole = {args.blocks, m.nbr, {0, 0, 1, 0, 0, 0, 0, 0}};
    ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &whole), KR_STATUS_SUCCESS);
    const std::vector<uint8_t> repacked = gpu.download<uint8_t>(args.blocks);

    // y holds 32 floats; from byte 4 only 31 remain.
    qmatmul_args_t short_y = args;
    short_y.y_offset = 4;
    repack_args_t past_end = whole;
    past_end.nbr = m.nbr + 1;
    repack_args_t piece = whole;
    piece.width = 3;
    piece.row_count = 1;
    repack_args_t piece_outside = piece;
    piece_outside.first_row = 2;
    const struct {
        const char *what;
        uint32_t op;
        const void *args;
        kr_status_t status;
    } cases[] = {
        {"product, y one float short", OP_QMATMUL, &short_y, KR_STATUS_INVALID_ARGUMENT},
        {"repack, blocks past the end of the buffer", OP_REPACK_WEIGHTS, &past_end, KR_STATUS_INVALID_ARGUMENT},
        {"repack, a piece inside the matrix", OP_REPACK_WEIGHTS, &piece, KR_STATUS_RUNTIME_ERROR},
        {"repack, a piece past the last block row", OP_REPACK_WEIGHTS, &piece_outside, KR_STATUS_INVALID_ARGUMENT},
    };
    const int64_t launches = fake_cuda_calls(FAKE_CUDA_LAUNCH);
    for (const auto &c : cases) {
        error_stack_begin();
        EXPECT_EQ(run_op(gpu.context(), c.op, c.args), c.status) << c.what;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_INVALID_ARGUMENT}) << c.what;
    }
    EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_LAUNCH), launches) << "nothing launched";
    EXPECT_EQ(gpu.download<uint8_t>(args.blocks), repacked);
}

// An input or output offset that is not a whole float would make the
// kernels' float accesses misaligned, which faults on a device and leaves
// the context unusable. On both paths the product refuses it before it
// allocates, fills, copies or launches anything, and the output keeps its
// bytes: with repacked widths it fails (101 naming the offset, output first,
// status 7), since the host implementation cannot read those blocks; with
// stored-layout widths only it declines without a message (3), and the host
// implementation reports it.
TEST(CudaQmatmul, OffsetsThatAreNotWholeFloatsChangeNothing) {
    const struct {
        const char *what;
        std::vector<int32_t> nbc;
        kr_status_t status;
    } layouts[] = {
        {"repacked widths", {0, 0, 1, 0, 1, 1, 1, 0}, KR_STATUS_RUNTIME_ERROR},
        {"stored-layout widths", {1, 1, 0, 1, 0, 0, 0, 1}, KR_STATUS_INVALID_ARGUMENT},
    };
    const struct {
        int32_t y_offset, x_offset;
        const char *named;
    } offsets[] = {{0, 2, "x_offset"}, {2, 0, "y_offset"}, {3, 1, "y_offset"}};
    const fake_cuda_call_t calls[] = {FAKE_CUDA_MALLOC, FAKE_CUDA_MEMSET_ASYNC, FAKE_CUDA_MEMCPY_ASYNC,
                                      FAKE_CUDA_LAUNCH};
    std::mt19937_64 random(12);
    for (const auto &layout : layouts) {
        SCOPED_TRACE(layout.what);
        const matrix_t m = random_matrix(random, 2, layout.nbc);
        emulated_gpu_t gpu(false);
        // Three rows and one float more, so each offset below keeps the
        // ranges inside their buffers.
        const int32_t rows = 3;
        const std::vector<float> y_initial(static_cast<size_t>(rows * 16 * m.nbr + 1), -7.0f);
        qmatmul_args_t args = {gpu.upload(y_initial), gpu.upload(random_floats(random, rows * m.k_columns + 1)),
                               gpu.upload(m.indices), gpu.upload(m.metas), gpu.upload(m.blocks), 1, m.nbr, {}, 0, 0};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        repack_args_t repack = {args.blocks, m.nbr, {}};
        memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
        ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
        for (int32_t n : {1, rows}) {
            for (const auto &o : offsets) {
                SCOPED_TRACE(testing::Message() << n << " rows, offsets y " << o.y_offset << ", x " << o.x_offset);
                args.n = n;
                args.y_offset = o.y_offset;
                args.x_offset = o.x_offset;
                int64_t before[4];
                for (int i = 0; i < 4; i++) before[i] = fake_cuda_calls(calls[i]);
                error_stack_begin();
                EXPECT_EQ(cuda_qmatmul(gpu.context()->backend, nullptr, &args), layout.status);
                const std::vector<std::string> lines = take_error_stack();
                if (layout.status == KR_STATUS_RUNTIME_ERROR) {
                    ASSERT_EQ(lines.size(), 1u);
                    EXPECT_NE(lines[0].find("Argument `" + std::string(o.named) + "` is invalid."), std::string::npos)
                        << lines[0];
                } else {
                    EXPECT_TRUE(lines.empty());
                }
                for (int i = 0; i < 4; i++) EXPECT_EQ(fake_cuda_calls(calls[i]), before[i]) << "call kind " << calls[i];
                EXPECT_EQ(gpu.download<float>(args.y), y_initial);
            }
        }
    }
}

}  // namespace

namespace {

struct expected_launch_t {
    const char *name;
    cuda_dim3_t grid;
    cuda_dim3_t block;
    int stream;  // index into the handle's streams, -1 for the default stream
};

void expect_launches(const cuda_device_t *device, size_t first, const std::vector<expected_launch_t> &expected) {
    const std::vector<fake_cuda_launch_t> &launches = fake_cuda_launches();
    ASSERT_EQ(launches.size() - first, expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        const fake_cuda_launch_t &got = launches[first + i];
        const expected_launch_t &want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.grid.x, want.grid.x);
        EXPECT_EQ(got.grid.y, want.grid.y);
        EXPECT_EQ(got.block.x, want.block.x);
        EXPECT_EQ(got.block.y, want.block.y);
        EXPECT_EQ(got.stream, want.stream < 0 ? CUDA_DEFAULT_STREAM : device->streams[want.stream]);
    }
}

// The product record of `m` over n rows of random input on the device (no
// offsets), and the repack record of its blocks.
qmatmul_args_t upload_product(emulated_gpu_t &gpu, std::mt19937_64 &random, const matrix_t &m, int32_t n,
                              repack_args_t *repack) {
    qmatmul_args_t args = {gpu.upload(std::vector<float>(static_cast<size_t>(n * 16 * m.nbr))),
                           gpu.upload(random_floats(random, n * m.k_columns)),
                           gpu.upload(m.indices), gpu.upload(m.metas), gpu.upload(m.blocks), n, m.nbr, {}, 0, 0};
    memcpy(args.nbc, m.nbc, sizeof(m.nbc));
    *repack = {args.blocks, m.nbr, {}};
    memcpy(repack->nbc, m.nbc, sizeof(m.nbc));
    return args;
}

}  // namespace

TEST(CudaQmatmul, LaunchGeometryAndStreams) {
    std::mt19937_64 random(9);
    // 20 block rows (320 outputs), 5 block columns of width 3 and 9 of width 7.
    const matrix_t m = random_matrix(random, 20, {0, 0, 5, 0, 0, 0, 9, 0});
    emulated_gpu_t gpu(false);
    const cuda_device_t *device = static_cast<const cuda_device_t *>(gpu.context()->backend);
    const int32_t n = 70;
    repack_args_t repack;
    qmatmul_args_t args = upload_product(gpu, random, m, n, &repack);

    // Repacking: each width on stream b, one thread per block in 16 x 16.
    size_t first = fake_cuda_launches().size();
    ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    expect_launches(device, first, {{"repack_weights_b3_kernel", cuda_dim3(2, 1), cuda_dim3(16, 16), 3},
                                    {"repack_weights_b7_kernel", cuda_dim3(2, 1), cuda_dim3(16, 16), 7}});

    // Several rows: gather and untile on the default stream, each width's
    // decoding and tiles (2 x 2 of 16 block rows by 64 rows) on stream b - 1.
    const uint32_t multiprocessors = static_cast<uint32_t>(cuda_multiprocessor_count(device));
    first = fake_cuda_launches().size();
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    expect_launches(device, first,
                    {{"qmatmul_gather_input_columns_kernel", cuda_dim3(1, n), cuda_dim3(256), -1},
                     {"qmatmul_decode_metas_kernel", cuda_dim3(multiprocessors), cuda_dim3(1024), 2},
                     {"qmatmul_tile_b3_kernel", cuda_dim3(2, 2), cuda_dim3(128), 2},
                     {"qmatmul_decode_metas_kernel", cuda_dim3(multiprocessors), cuda_dim3(1024), 6},
                     {"qmatmul_tile_b7_kernel", cuda_dim3(2, 2), cuda_dim3(128), 6},
                     {"qmatmul_untile_output_kernel", cuda_dim3(2, n), cuda_dim3(256), -1}});

    // One row: one thread per output row, four block columns per grid row.
    args.n = 1;
    first = fake_cuda_launches().size();
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    expect_launches(device, first,
                    {{"qmatmul_gather_input_kernel", cuda_dim3(1), cuda_dim3(256), -1},
                     {"qmatmul_matvec_b3_kernel", cuda_dim3(2, 2), cuda_dim3(256), -1},
                     {"qmatmul_matvec_b7_kernel", cuda_dim3(2, 3), cuda_dim3(256), -1}});
}

// Every width of the several-row product runs its decoding and tiles on
// stream b - 1, and every repacked width (3, 5, 6, 7) on stream b; the
// gather, the untiling and the one-row product stay on the default stream.
TEST(CudaQmatmul, EveryWidthRunsOnItsOwnStream) {
    std::mt19937_64 random(10);
    const matrix_t m = random_matrix(random, 3, {1, 2, 1, 3, 1, 2, 1, 1});
    emulated_gpu_t gpu(false);
    const cuda_device_t *device = static_cast<const cuda_device_t *>(gpu.context()->backend);
    const int32_t n = 5;
    repack_args_t repack;
    qmatmul_args_t args = upload_product(gpu, random, m, n, &repack);
    static const char *const repack_names[] = {"", "", "", "repack_weights_b3_kernel", "", "repack_weights_b5_kernel",
                                               "repack_weights_b6_kernel", "repack_weights_b7_kernel"};
    static const char *const tile_names[] = {"qmatmul_tile_b1_kernel", "qmatmul_tile_b2_kernel", "qmatmul_tile_b3_kernel",
                                             "qmatmul_tile_b4_kernel", "qmatmul_tile_b5_kernel", "qmatmul_tile_b6_kernel",
                                             "qmatmul_tile_b7_kernel", "qmatmul_tile_b8_kernel"};
    static const char *const matvec_names[] = {
        "qmatmul_matvec_b1_kernel", "qmatmul_matvec_b2_kernel", "qmatmul_matvec_b3_kernel", "qmatmul_matvec_b4_kernel",
        "qmatmul_matvec_b5_kernel", "qmatmul_matvec_b6_kernel", "qmatmul_matvec_b7_kernel", "qmatmul_matvec_b8_kernel"};

    std::vector<expected_launch_t> repacks;
    for (int b : {3, 5, 6, 7}) repacks.push_back({repack_names[b], cuda_dim3(1, 1), cuda_dim3(16, 16), b});
    size_t first = fake_cuda_launches().size();
    ASSERT_EQ(run_op(gpu.context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    expect_launches(device, first, repacks);

    const uint32_t multiprocessors = static_cast<uint32_t>(cuda_multiprocessor_count(device));
    std::vector<expected_launch_t> several = {
        {"qmatmul_gather_input_columns_kernel", cuda_dim3(1, n), cuda_dim3(256), -1}};
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        several.push_back({"qmatmul_decode_metas_kernel", cuda_dim3(multiprocessors), cuda_dim3(1024), b - 1});
        several.push_back({tile_names[b - 1], cuda_dim3(1, 1), cuda_dim3(128), b - 1});
    }
    several.push_back({"qmatmul_untile_output_kernel", cuda_dim3(1, n), cuda_dim3(256), -1});
    first = fake_cuda_launches().size();
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    expect_launches(device, first, several);

    std::vector<expected_launch_t> one_row = {{"qmatmul_gather_input_kernel", cuda_dim3(1), cuda_dim3(256), -1}};
    for (int b = 1; b <= QMATMUL_MAX_BITS; b++) {
        one_row.push_back({matvec_names[b - 1], cuda_dim3(1, 1), cuda_dim3(256), -1});
    }
    args.n = 1;
    first = fake_cuda_launches().size();
    ASSERT_EQ(run_op(gpu.context(), OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    expect_launches(device, first, one_row);
}

// The repack makes its device current (the product is checked by the
// op-check table): with another device current, every call it makes still
// goes to its own.
TEST(CudaRepack, MakesItsDeviceCurrent) {
    std::mt19937_64 random(11);
    const matrix_t m = random_matrix(random, 2, {0, 0, 1, 0, 1, 1, 1, 0});
    emulated_gpu_t gpu(false, 0, 1);
    repack_args_t repack = {gpu.upload(m.blocks), m.nbr, {}};
    memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
    ASSERT_EQ(cuda_rt_set_device(0), CUDA_RT_SUCCESS);
    const int64_t launches = fake_cuda_calls(FAKE_CUDA_LAUNCH);
    ASSERT_EQ(cuda_repack_weights(gpu.context()->backend, nullptr, &repack), KR_STATUS_SUCCESS);
    EXPECT_EQ(fake_cuda_calls(FAKE_CUDA_LAUNCH), launches + 4);
    EXPECT_EQ(fake_cuda_device_calls(0), 0) << "a call went to device 0";
}
