// The quantised matrix product against the host implementation: see
// qmatmul_check.h.
#include "tests/d3d12/qmatmul_check.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>

// Before the Windows headers, whose near and far macros would rename the
// product's prefetch fields.
#include "qmatmul/qmatmul.h"

#include "backends/d3d12/d3d12_backend.h"

int64_t qmatmul_matrix_t::cols() const { return 8 * qmatmul_block_columns(nbc); }

qmatmul_matrix_t random_qmatrix(int32_t nbr, const int32_t (&nbc)[8], uint32_t seed) {
    qmatmul_matrix_t m;
    m.nbr = nbr;
    memcpy(m.nbc, nbc, sizeof(m.nbc));
    std::mt19937 generator(seed);
    int64_t bytes = 0;
    // Each width b from 1 to 8 takes 16 * b bytes per block, for each of its nbc[b - 1] columns
    // and each of the nbr rows. With nbc {1, 1, 2, 1, 1, 1, 1, 1} and nbr 3 that is 16 * 39 * 3 =
    // 1872 bytes.
    for (int b = 1; b <= 8; b++) bytes += 16 * b * nbc[b - 1] * nbr;
    m.blocks.resize(bytes);
    for (uint8_t &byte : m.blocks) byte = static_cast<uint8_t>(generator());
    m.metas.resize(nbr * qmatmul_block_columns(nbc));
    // Exponents 20..27 keep the values near 1/64 .. 16.
    for (uint32_t &meta : m.metas) {
        // The 0x83FF mask keeps bit 15 and the low ten bits random, and bits 10 to 14 carry the
        // exponent; each meta packs two such 16-bit words, the second in its upper half.
        auto word = [&]() { return (generator() & 0x83FFu) | ((20u + generator() % 8u) << 10); };
        meta = word() | (word() << 16);
    }
    // The indices are a shuffled permutation of 0 .. cols() - 1, drawn from the same seeded
    // generator, so one seed gives the same matrix on every call.
    m.indices.resize(m.cols());
    for (size_t i = 0; i < m.indices.size(); i++) m.indices[i] = static_cast<int32_t>(i);
    std::shuffle(m.indices.begin(), m.indices.end(), generator);
    return m;
}

// The caller frees the buffer. A failed allocation records a non-fatal failure and returns null
// without writing.
buffer_t *d3d12_bytes_buffer(device_context_t *context, const void *data, size_t size) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(context->backend);
    buffer_t *buffer = alloc_buffer(BACKEND_D3D12, device, static_cast<int32_t>(size));
    EXPECT_NE(buffer, nullptr);
    if (buffer != nullptr) {
        EXPECT_EQ(d3d12_buffer_write(device, buffer, data, 0, static_cast<int32_t>(size)), KR_STATUS_SUCCESS);
    }
    return buffer;
}

namespace {

// y for n input rows, on the device (repacked first) or on the host.
std::vector<float> product(device_context_t *context, const qmatmul_matrix_t &m, const std::vector<float> &x,
                           int32_t n, bool host, int32_t (*device_work)()) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(context->backend);
    buffer_t *blocks = d3d12_bytes_buffer(context, m.blocks.data(), m.blocks.size());
    buffer_t *metas = d3d12_bytes_buffer(context, m.metas.data(), m.metas.size() * 4);
    buffer_t *indices = d3d12_bytes_buffer(context, m.indices.data(), m.indices.size() * 4);
    buffer_t *input = d3d12_bytes_buffer(context, x.data(), x.size() * 4);
    // y holds 16 outputs per block row for each of n rows, plus two trailing words. All start at
    // -7, so a word that one path writes and the other does not shows as a mismatch.
    const size_t outputs = 16 * static_cast<size_t>(m.nbr);
    const std::vector<float> garbage(n * outputs + 2, -7.0f);
    buffer_t *y = d3d12_bytes_buffer(context, garbage.data(), garbage.size() * 4);
    // The flag holds for both the repack and the product, so the host path repacks the same
    // weights too. It is cleared afterwards so later ops on the shared context run normally.
    context->flags = host ? DEVICE_FLAG_GENERIC_ONLY : 0;
    repack_args_t repack = {blocks, m.nbr, {}};
    memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
    EXPECT_EQ(run_op(context, OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    qmatmul_args_t args = {y, input, indices, metas, blocks, n, m.nbr, {}, 8, 0};
    memcpy(args.nbc, m.nbc, sizeof(m.nbc));
    // The device counter is sampled before the product; on the device path it must have grown, or
    // the op fell back to the host silently.
    const int32_t recorded = device_work();
    EXPECT_EQ(run_op(context, OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    if (!host) {
        EXPECT_GT(device_work(), recorded) << "the product did not run on the device";
    }
    context->flags = 0;
    std::vector<float> result(garbage.size());
    EXPECT_EQ(d3d12_buffer_read(device, y, result.data(), 0, static_cast<int32_t>(result.size() * 4)),
              KR_STATUS_SUCCESS);
    for (buffer_t *buffer : {blocks, metas, indices, input, y}) free_buffer(BACKEND_D3D12, device, buffer);
    return result;
}

}  // namespace

void check_qmatmul(device_context_t *context, const qmatmul_matrix_t &m, int32_t n, int32_t (*device_work)()) {
    // The input is seeded from n, so both paths get identical x.
    const std::vector<float> x = [&] {
        std::mt19937 generator(static_cast<uint32_t>(n));
        std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
        std::vector<float> values(n * m.cols());
        for (float &value : values) value = distribution(generator);
        return values;
    }();
    const std::vector<float> gpu = product(context, m, x, n, false, device_work);
    const std::vector<float> host = product(context, m, x, n, true, device_work);
    ASSERT_EQ(gpu.size(), host.size());
    for (size_t i = 0; i < gpu.size(); i++) {
        // The tolerance is relative: a host value of 3.0 allows 2e-4 * 4 = 8e-4.
        ASSERT_NEAR(gpu[i], host[i], 2e-4f * (1.0f + fabsf(host[i]))) << "n " << n << " element " << i;
    }
}

void check_qmatmul_on_both_paths(device_context_t *context, int32_t (*device_work)()) {
    const int32_t nbc[8] = {1, 1, 2, 1, 1, 1, 1, 1};
    const qmatmul_matrix_t m = random_qmatrix(3, nbc, 31);
    for (int32_t n : {1, 5, 127, 128, 130}) {
        check_qmatmul(context, m, n, device_work);
        // An assertion inside check_qmatmul only returns from that helper, so the loop checks for
        // a fatal failure itself and stops at the first one.
        if (testing::Test::HasFatalFailure()) return;
    }
}
