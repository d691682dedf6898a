// Op 51 and op 52 on a CPU context with records the host implementations
// refuse (ranges past a buffer, missing buffers, pieces outside the matrix,
// offsets that are not whole floats): the CPU implementations decline them
// before any kernel runs, so run_op ends with the host's status and error
// code at every level. Every buffer ends where a page the process may not
// touch begins, so a read or write past one faults in every build, not
// only under AddressSanitizer.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <memory>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "qmatmul_fixture.h"
#include "support/error_stack_helpers.h"

namespace {

// A CPU buffer record over `bytes` bytes whose last byte is the last one
// before an inaccessible page. The data starts `bytes` before that page
// (32-byte aligned, as the CPU's own buffers are, when bytes is a multiple
// of 32).
class guarded_buffer_t {
public:
    explicit guarded_buffer_t(size_t bytes) {
#ifdef _WIN32
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
#else
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
        span_ = (bytes + page_ - 1) / page_ * page_ + page_;
#ifdef _WIN32
        region_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, span_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        EXPECT_TRUE(region_ != nullptr && VirtualProtect(region_ + span_ - page_, page_, PAGE_NOACCESS, &old));
#else
        void *mapped = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        region_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
        EXPECT_TRUE(region_ != nullptr && mprotect(region_ + span_ - page_, page_, PROT_NONE) == 0);
#endif
        record_.size = static_cast<uint32_t>(bytes);
        record_.data = region_ + span_ - page_ - bytes;
    }
    ~guarded_buffer_t() {
#ifdef _WIN32
        VirtualFree(region_, 0, MEM_RELEASE);
#else
        munmap(region_, span_);
#endif
    }
    guarded_buffer_t(const guarded_buffer_t &) = delete;
    guarded_buffer_t &operator=(const guarded_buffer_t &) = delete;

    buffer_t *buffer() { return reinterpret_cast<buffer_t *>(&record_); }
    uint8_t *data() { return static_cast<uint8_t *>(record_.data); }
    std::vector<uint8_t> contents() { return std::vector<uint8_t>(data(), data() + record_.size); }

private:
    cpu_buffer_t record_ = {};
    uint8_t *region_ = nullptr;
    size_t page_ = 0, span_ = 0;
};

// A guarded buffer of `bytes` bytes holding the first bytes of `values`,
// then `fill`.
template <typename T>
std::unique_ptr<guarded_buffer_t> guarded_copy(const std::vector<T> &values, int64_t bytes, uint8_t fill = 0) {
    auto buffer = std::make_unique<guarded_buffer_t>(static_cast<size_t>(bytes));
    const int64_t have = static_cast<int64_t>(values.size() * sizeof(T));
    const int64_t copied = have < bytes ? have : bytes;
    if (copied > 0) memcpy(buffer->data(), values.data(), static_cast<size_t>(copied));
    memset(buffer->data() + copied, fill, static_cast<size_t>(bytes - copied));
    return buffer;
}

// Widths 3 and 7, which every level rewrites when it repacks, the 7-bit
// region last; every byte count of the record is a multiple of 32.
quantised_matrix_t record_matrix() { return random_matrix(611, 2, {0, 0, 2, 0, 0, 0, 2, 0}, true); }

std::vector<int64_t> expected_codes(int64_t code) {
    return code != 0 ? std::vector<int64_t>{code} : std::vector<int64_t>{};
}

// Op 51: each case changes one buffer of a record that fits (n rows of the
// matrix's blocks as repacked on the level): `extra` bytes added to its
// size (negative: short), or no buffer at all, and the two offsets. A
// record without block columns reads no input and may leave them all out.
enum product_buffer_t { PRODUCT_Y, PRODUCT_X, PRODUCT_INDICES, PRODUCT_METAS, PRODUCT_BLOCKS, PRODUCT_BUFFERS };
struct product_case_t {
    const char *what;
    product_buffer_t changed;
    int64_t extra;      // bytes added to the changed buffer
    bool missing;       // the changed buffer is null
    int32_t y_offset, x_offset;
    int32_t n;          // the record's rows; 0: the rows the buffers hold
    int64_t code;       // 0: accepted
    bool no_columns = false;  // nbc all 0, no x, indices, metas or blocks
};
const product_case_t product_cases[] = {
    {"fits", PRODUCT_Y, 0, false, 0, 0, 0, 0},
    {"fits after offsets", PRODUCT_Y, 8, false, 8, 0, 0, 0},
    {"y 16 floats short", PRODUCT_Y, -64, false, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"y offset past its end", PRODUCT_Y, 0, false, 4, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"x one float short", PRODUCT_X, -4, false, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"x negative offset", PRODUCT_X, 0, false, 0, -4, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"indices one short", PRODUCT_INDICES, -4, false, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"metas one block short", PRODUCT_METAS, -4, false, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"blocks 48 bytes short", PRODUCT_BLOCKS, -48, false, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"output count past 32 bits", PRODUCT_Y, 0, false, 0, 0, 1 << 24, ERROR_CODE_INVALID_ARGUMENT},
    {"y offset not whole floats", PRODUCT_Y, 4, false, 2, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"x offset not whole floats", PRODUCT_X, 4, false, 0, 2, 0, ERROR_CODE_INVALID_ARGUMENT},
    {"no y", PRODUCT_Y, 0, true, 0, 0, 0, ERROR_CODE_NULL_ARGUMENT},
    {"no x", PRODUCT_X, 0, true, 0, 0, 0, ERROR_CODE_NULL_ARGUMENT},
    {"no indices", PRODUCT_INDICES, 0, true, 0, 0, 0, ERROR_CODE_NULL_ARGUMENT},
    {"no metas", PRODUCT_METAS, 0, true, 0, 0, 0, ERROR_CODE_NULL_ARGUMENT},
    {"no blocks", PRODUCT_BLOCKS, 0, true, 0, 0, 0, ERROR_CODE_NULL_ARGUMENT},
    {"no block columns, no inputs", PRODUCT_Y, 0, false, 0, 0, 0, 0, true},
};

// One row (the row kernels straight into y) and three (the band path), at
// every level this processor has: a refused record leaves y as it was.
TEST(CpuQmatmulRecords, RefusedAsTheHostRefusesThem) {
    const quantised_matrix_t matrix = record_matrix();
    const int64_t k = matrix.columns(), m = matrix.rows();
    for (int32_t level = QMATMUL_ISA_AVX512F; level <= QMATMUL_ISA_SSE2; level++) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) continue;
        // The blocks as this level's repack leaves them.
        std::vector<uint8_t> repacked;
        {
            std::unique_ptr<guarded_buffer_t> blocks = guarded_copy(matrix.blocks, matrix.blocks.size());
            repack_args_t repack = repack_record(blocks->buffer(), matrix);
            ASSERT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
            repacked = blocks->contents();
        }
        for (int32_t n : {1, 3}) {
            const std::vector<float> x = random_inputs(612, static_cast<size_t>(n * k));
            for (const product_case_t &c : product_cases) {
                const std::string what = std::string(c.what) + ", level " + std::to_string(level) + ", n " +
                                         std::to_string(n);
                const int64_t fitting[PRODUCT_BUFFERS] = {4 * n * m, 4 * n * k, 4 * k,
                                                          static_cast<int64_t>(2 * matrix.metas.size()),
                                                          static_cast<int64_t>(repacked.size())};
                int64_t bytes[PRODUCT_BUFFERS];
                for (int i = 0; i < PRODUCT_BUFFERS; i++) bytes[i] = fitting[i] + (i == c.changed ? c.extra : 0);
                std::unique_ptr<guarded_buffer_t> buffers[PRODUCT_BUFFERS] = {
                    guarded_copy(std::vector<float>(), bytes[PRODUCT_Y], 0xFF),  // NaN bytes
                    guarded_copy(x, bytes[PRODUCT_X]),
                    guarded_copy(matrix.indices, bytes[PRODUCT_INDICES]),
                    guarded_copy(matrix.metas, bytes[PRODUCT_METAS]),
                    guarded_copy(repacked, bytes[PRODUCT_BLOCKS]),
                };
                buffer_t *record_buffers[PRODUCT_BUFFERS];
                for (int i = 0; i < PRODUCT_BUFFERS; i++) {
                    const bool left_out = (c.missing && i == c.changed) || (c.no_columns && i != PRODUCT_Y);
                    record_buffers[i] = left_out ? nullptr : buffers[i]->buffer();
                }
                qmatmul_args_t args = {record_buffers[PRODUCT_Y], record_buffers[PRODUCT_X],
                                       record_buffers[PRODUCT_INDICES], record_buffers[PRODUCT_METAS],
                                       record_buffers[PRODUCT_BLOCKS], c.n != 0 ? c.n : n, matrix.nbr, {},
                                       c.y_offset, c.x_offset};
                if (!c.no_columns) memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
                error_stack_begin();
                const kr_status_t status = run_op(cpu.context, OP_QMATMUL, &args);
                EXPECT_EQ(take_error_codes(), expected_codes(c.code)) << what;
                const std::vector<uint8_t> y = buffers[PRODUCT_Y]->contents();
                if (c.code != 0) {
                    EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << what;
                    EXPECT_EQ(y, std::vector<uint8_t>(y.size(), 0xFF)) << what << ": y written";
                    continue;
                }
                ASSERT_EQ(status, KR_STATUS_SUCCESS) << what;
                for (int32_t i = 0; i < c.y_offset; i++) ASSERT_EQ(y[i], 0xFF) << what << ": written before y";
                std::vector<float> out(static_cast<size_t>(n * m));
                memcpy(out.data(), y.data() + c.y_offset, 4 * out.size());
                for (float v : out) {
                    ASSERT_FALSE(isnan(v)) << what << ": an output not written";
                    if (c.no_columns) {
                        ASSERT_EQ(v, 0.0f) << what;
                    }
                }
            }
        }
    }
}

// Op 52, whole matrices and pieces: a refused record leaves every block as
// it was (no later product reads stored blocks as repacked).
TEST(CpuRepackRecords, RefusedAsTheHostRefusesThem) {
    const quantised_matrix_t matrix = record_matrix();
    const int64_t fitting = static_cast<int64_t>(matrix.blocks.size());
    const struct {
        const char *what;
        int64_t extra;  // bytes added to the blocks buffer
        bool missing;
        int32_t nbr, width, first_row, row_count;
        int64_t code;  // 0: accepted
        bool no_columns = false;  // nbc all 0
    } cases[] = {
        {"whole matrix", 0, false, 2, 0, 0, 0, 0},
        {"no block columns, no buffer", 0, true, 2, 0, 0, 0, 0, true},
        {"piece", 0, false, 2, 7, 1, 1, 0},
        {"no block rows, no buffer", 0, true, 0, 0, 0, 0, 0},
        {"blocks 48 bytes short", -48, false, 2, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"piece of blocks 48 bytes short", -48, false, 2, 3, 0, 2, ERROR_CODE_INVALID_ARGUMENT},
        {"block count past 32 bits", 0, false, 1 << 24, 0, 0, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"piece past the last block row", 0, false, 2, 7, 1, 2, ERROR_CODE_INVALID_ARGUMENT},
        {"width 9", 0, false, 2, 9, 0, 1, ERROR_CODE_INVALID_ARGUMENT},
        {"no blocks", 0, true, 2, 0, 0, 0, ERROR_CODE_NULL_ARGUMENT},
    };
    for (int32_t level = QMATMUL_ISA_AVX512F; level <= QMATMUL_ISA_SSE2; level++) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) continue;
        for (const auto &c : cases) {
            const std::string what = std::string(c.what) + ", level " + std::to_string(level);
            std::unique_ptr<guarded_buffer_t> blocks = guarded_copy(matrix.blocks, fitting + c.extra);
            repack_args_t args =
                repack_record(c.missing ? nullptr : blocks->buffer(), matrix, c.width, c.first_row, c.row_count);
            args.nbr = c.nbr;
            if (c.no_columns) memset(args.nbc, 0, sizeof(args.nbc));
            error_stack_begin();
            const kr_status_t status = run_op(cpu.context, OP_REPACK_WEIGHTS, &args);
            EXPECT_EQ(take_error_codes(), expected_codes(c.code)) << what;
            if (c.code == 0) {
                EXPECT_EQ(status, KR_STATUS_SUCCESS) << what;
                continue;
            }
            EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << what;
            const std::vector<uint8_t> stored(matrix.blocks.begin(), matrix.blocks.begin() + (fitting + c.extra));
            EXPECT_EQ(blocks->contents(), stored) << what << ": blocks rewritten";
        }
    }
}

}  // namespace
