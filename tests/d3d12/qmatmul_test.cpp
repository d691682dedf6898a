// The quantised matrix product on the test device: weights repacked once by
// the device, then multiplied on both paths (gather and matrix-vector below
// 128 input rows, dequantise and dense product from 128), against the host
// implementation on the stored layout.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qmatmul/qmatmul.h"
#include "tests/d3d12/d3d12_fixture.h"

namespace {

struct matrix_t {
    int32_t nbr;
    int32_t nbc[8];
    std::vector<uint8_t> blocks;
    std::vector<uint32_t> metas;
    std::vector<int32_t> indices;
    int64_t cols() const { return 8 * qmatmul_block_columns(nbc); }
};

matrix_t random_matrix(int32_t nbr, const int32_t (&nbc)[8], uint32_t seed) {
    matrix_t m;
    m.nbr = nbr;
    memcpy(m.nbc, nbc, sizeof(m.nbc));
    std::mt19937 generator(seed);
    int64_t bytes = 0;
    for (int b = 1; b <= 8; b++) bytes += 16 * b * nbc[b - 1] * nbr;
    m.blocks.resize(bytes);
    for (uint8_t &byte : m.blocks) byte = static_cast<uint8_t>(generator());
    m.metas.resize(nbr * qmatmul_block_columns(nbc));
    // Exponents 20..27 keep the values near 1/64 .. 16.
    for (uint32_t &meta : m.metas) {
        auto word = [&]() { return (generator() & 0x83FFu) | ((20u + generator() % 8u) << 10); };
        meta = word() | (word() << 16);
    }
    m.indices.resize(m.cols());
    for (size_t i = 0; i < m.indices.size(); i++) m.indices[i] = static_cast<int32_t>(i);
    std::shuffle(m.indices.begin(), m.indices.end(), generator);
    return m;
}

class D3d12Qmatmul : public D3d12Test {
  protected:
    buffer_t *bytes_buffer(const void *data, size_t size) {
        buffer_t *buffer = alloc_buffer(BACKEND_D3D12, device(), static_cast<int32_t>(size));
        EXPECT_EQ(d3d12_buffer_write(device(), buffer, data, 0, static_cast<int32_t>(size)), KR_STATUS_SUCCESS);
        return buffer;
    }

    // y for n input rows, on the device (repacked first) or on the host.
    std::vector<float> product(const matrix_t &m, const std::vector<float> &x, int32_t n, bool host) {
        buffer_t *blocks = bytes_buffer(m.blocks.data(), m.blocks.size());
        buffer_t *metas = bytes_buffer(m.metas.data(), m.metas.size() * 4);
        buffer_t *indices = bytes_buffer(m.indices.data(), m.indices.size() * 4);
        buffer_t *input = upload(x);
        const size_t outputs = 16 * static_cast<size_t>(m.nbr);
        buffer_t *y = upload(std::vector<float>(n * outputs + 2, -7.0f));
        context()->flags = host ? DEVICE_FLAG_GENERIC_ONLY : 0;
        repack_args_t repack = {blocks, m.nbr, {}};
        memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
        EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
        qmatmul_args_t args = {y, input, indices, metas, blocks, n, m.nbr, {}, 8, 0};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        const int32_t recorded = d3d12_test_call_count(TEST_CALL_LIST_RESET);
        EXPECT_EQ(run_op(context(), OP_QMATMUL, &args), KR_STATUS_SUCCESS);
        if (!host) {
            EXPECT_GT(d3d12_test_call_count(TEST_CALL_LIST_RESET), recorded) << "the product did not run on the device";
        }
        context()->flags = 0;
        std::vector<float> result = download(y, n * outputs + 2);
        for (buffer_t *buffer : {blocks, metas, indices, input, y}) free_buffer(BACKEND_D3D12, device(), buffer);
        return result;
    }
};

TEST_F(D3d12Qmatmul, EveryWidthOnBothPaths) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {1, 1, 2, 1, 1, 1, 1, 1};
    const matrix_t m = random_matrix(3, nbc, 31);
    for (int32_t n : {1, 5, 127, 128, 130}) {
        const std::vector<float> x = [&] {
            std::mt19937 generator(static_cast<uint32_t>(n));
            std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
            std::vector<float> values(n * m.cols());
            for (float &value : values) value = distribution(generator);
            return values;
        }();
        const std::vector<float> gpu = product(m, x, n, false);
        const std::vector<float> host = product(m, x, n, true);
        ASSERT_EQ(gpu.size(), host.size());
        for (size_t i = 0; i < gpu.size(); i++) {
            ASSERT_NEAR(gpu[i], host[i], 2e-4f * (1.0f + fabsf(host[i]))) << "n " << n << " element " << i;
        }
    }
}

TEST_F(D3d12Qmatmul, OnlyStoredLayoutWidthsDispatchNoRepack) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {0, 0, 0, 4, 0, 0, 0, 0};
    const matrix_t m = random_matrix(2, nbc, 32);
    buffer_t *blocks = bytes_buffer(m.blocks.data(), m.blocks.size());
    repack_args_t repack = {blocks, m.nbr, {0, 0, 0, 4, 0, 0, 0, 0}};
    const int32_t slots = device()->slots_used;
    EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    EXPECT_EQ(device()->slots_used, slots);
    free_buffer(BACKEND_D3D12, device(), blocks);
}

}  // namespace
