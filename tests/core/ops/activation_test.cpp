// Activation ops: the host implementations against the exact functions, the
// tables against their defining values, and the table-driven CPU kernels
// against the host implementations at every level.
#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <vector>

#include "core/cpu/elementwise/activation_kernels.h"
#include "core/op_impls.h"
#include "core/ops/activation.h"
#include "tests/core/ops/ops_test_support.h"

namespace {

double exact_gelu_tanh(double x) {
    return 0.5 * x * (1.0 + tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}
double exact_gelu_erf(double x) { return 0.5 * x * (1.0 + erf(x / sqrt(2.0))); }
double exact_silu(double x) { return x / (1.0 + exp(-x)); }

struct activation_t {
    const char *name;
    uint32_t op;
    double (*exact)(double);
    const activation_table_t *(*table)(void);
    // Bound on |CPU - host| inside the table range, before the ulp term:
    // table rounding (half an ulp of |f| <= 4 or 12) + linear interpolation
    // (h^2/8 max|f''|) + rounding of x - lo and of the position times the
    // slope (<= 1.13).
    double inside_bound;
    double table_bound;  // stated accuracy of the table entries
};

const activation_t activations[] = {
    // 2.4e-7 + 3.8e-7 + 2.7e-7 + 2.7e-7
    {"gelu_tanh", OP_GELU_TANH, exact_gelu_tanh, gelu_tanh_table, 1.2e-6, 4e-7},
    {"gelu_erf", OP_GELU_ERF, exact_gelu_erf, gelu_erf_table, 1.2e-6, 4e-7},
    // 4.8e-7 + 2.15e-6 + 1.05e-6 + 7.9e-7
    {"silu", OP_SILU, exact_silu, silu_table, 4.5e-6, 1.5e-6},
};

float ulp(float value) {
    const float magnitude = fabsf(value);
    return nextafterf(magnitude, INFINITY) - magnitude;
}

// Runs an op on `x` and returns its output.
std::vector<float> run(op_device_t &device, uint32_t op, const std::vector<float> &x, bool host) {
    buffer_t *input = device.from(x);
    buffer_t *output = device.bytes(static_cast<int64_t>(x.size()) * 4);
    const unary_args_t args = {output, input, static_cast<int32_t>(x.size()), 0, 0};
    const kr_status_t status = host ? generic_op_table[op](device.context(), &args) : run_op(device.context(), op, &args);
    EXPECT_EQ(status, KR_STATUS_SUCCESS);
    return device.read(output, static_cast<int64_t>(x.size()));
}

std::vector<float> sweep(float lo, float hi, int count) {
    std::vector<float> x;
    for (int i = 0; i < count; i++) x.push_back(lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(count - 1));
    return x;
}

TEST(ActivationOps, HostFollowsTheExactFunctions) {
    op_device_t device(1);
    std::vector<float> x = sweep(-30.0f, 30.0f, 6001);
    for (float extreme : {-1e30f, -200.0f, -88.0f, 88.0f, 200.0f, 1e30f, 0.0f, -0.0f, 1e-30f}) x.push_back(extreme);
    for (const activation_t &activation : activations) {
        SCOPED_TRACE(activation.name);
        const std::vector<float> y = run(device, activation.op, x, true);
        for (size_t i = 0; i < x.size(); i++) {
            const double exact = activation.exact(x[i]);
            ASSERT_FALSE(isnan(y[i])) << "x " << x[i];
            // expf/erff are within a few ulp; the formula adds a few roundings
            // of terms no larger than |x|.
            const double bound = 8.0 * ulp(fabsf(x[i])) + 8.0 * ulp(static_cast<float>(fabs(exact))) + 1e-37;
            EXPECT_LE(fabs(y[i] - exact), bound) << "x " << x[i] << " host " << y[i] << " exact " << exact;
        }
    }
}

TEST(ActivationOps, HostHandlesNaNAndInfinity) {
    op_device_t device(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {nan, INFINITY, -1e6f};
    for (const activation_t &activation : activations) {
        SCOPED_TRACE(activation.name);
        const std::vector<float> y = run(device, activation.op, x, true);
        EXPECT_TRUE(isnan(y[0]));
        EXPECT_EQ(y[1], INFINITY);
        EXPECT_EQ(y[2], 0.0f);  // very negative inputs give (signed) zero, never NaN
    }
}

TEST(ActivationOps, TablesHoldTheirDefiningValues) {
    for (const activation_t &activation : activations) {
        SCOPED_TRACE(activation.name);
        const activation_table_t *table = activation.table();
        for (int i = 0; i < ACTIVATION_TABLE_SIZE; i += 7) {
            const double x = table->lo + i * static_cast<double>(table->hi - table->lo) / 4095.0;
            EXPECT_LE(fabs(table->entries[i] - activation.exact(x)), activation.table_bound) << "entry " << i;
        }
        EXPECT_EQ(table->entries[ACTIVATION_TABLE_SIZE], table->entries[ACTIVATION_TABLE_SIZE - 1]);
    }
    // Printed values of entries 2047, 2048 and 4095 (near 4 a float step is 4.8e-7).
    EXPECT_NEAR(gelu_tanh_table()->entries[2047], -0.00048802, 1e-8);
    EXPECT_NEAR(gelu_tanh_table()->entries[2048], 0.00048878, 1e-8);
    EXPECT_NEAR(gelu_tanh_table()->entries[4095], 3.9999299, 3e-7);
    EXPECT_NEAR(gelu_erf_table()->entries[4095], 3.9998732, 3e-7);
    EXPECT_NEAR(silu_table()->entries[2048], 0.00146735, 1e-8);
    EXPECT_NEAR(silu_table()->entries[4095], 11.999926, 1e-6);
}

TEST(ActivationOps, CpuMatchesHostWithinInterpolationError) {
    // Inputs across and beyond each range; 4099 elements: a multiple of 16
    // plus a scalar tail for the vector kernel.
    for (const activation_t &activation : activations) {
        const activation_table_t *table = activation.table();
        std::vector<float> x = random_floats(4099, 11, table->lo - 3.0f, table->hi + 3.0f);
        for (int threads : {1, 4}) {
            op_device_t device(threads);
            const std::vector<float> host = run(device, activation.op, x, true);
            for (const isa_level_t &level : isa_levels()) {
                if (!isa_level_present(level)) continue;
                SCOPED_TRACE(testing::Message() << activation.name << " " << level.name << " threads " << threads);
                device.set_isa(level.flags);
                const std::vector<float> cpu = run(device, activation.op, x, false);
                for (size_t i = 0; i < x.size(); i++) {
                    if (x[i] <= table->lo) {
                        EXPECT_EQ(float_bits(cpu[i]), float_bits(0.0f)) << "x " << x[i];
                    } else if (x[i] >= table->hi) {
                        EXPECT_EQ(cpu[i], x[i]);
                    } else {
                        const double bound = activation.inside_bound + 3.0 * ulp(host[i]);
                        EXPECT_LE(fabs(cpu[i] - host[i]), bound)
                            << "index " << i << " x " << x[i] << " cpu " << cpu[i] << " host " << host[i];
                    }
                }
            }
        }
    }
}

TEST(ActivationOps, CpuBoundaryValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float below_four = nextafterf(4.0f, 0.0f);  // its position rounds up to 4095
    for (const isa_level_t &level : isa_levels()) {
        if (!isa_level_present(level)) continue;
        op_device_t device(1);
        device.set_isa(level.flags);
        for (const activation_t &activation : activations) {
            SCOPED_TRACE(testing::Message() << activation.name << " " << level.name);
            const activation_table_t *table = activation.table();
            const float *t = table->entries;
            const float just_below = nextafterf(table->hi, 0.0f);
            // 16 copies of each value, so the vector kernel sees them as well.
            const std::vector<float> values = {table->lo, table->hi, 100.0f, 0.0f, nan, just_below, below_four};
            std::vector<float> x;
            for (float value : values) x.insert(x.end(), 16, value);
            const std::vector<float> y = run(device, activation.op, x, false);
            for (int k = 0; k < 16; k++) {
                EXPECT_EQ(y[0 * 16 + k], 0.0f);
                EXPECT_EQ(y[1 * 16 + k], table->hi);
                EXPECT_EQ(y[2 * 16 + k], 100.0f);
                // At 0 the position is 2047.5 (SiLU: 2047.5 as well).
                const float middle = 0.5f * (t[2048] - t[2047]) + t[2047];
                EXPECT_NEAR(y[3 * 16 + k], middle, 1e-9);
                EXPECT_EQ(float_bits(y[4 * 16 + k]), float_bits(y[3 * 16 + k])) << "NaN is looked up as 0";
                EXPECT_EQ(y[5 * 16 + k], t[ACTIVATION_TABLE_SIZE - 1]);
            }
            if (activation.op != OP_SILU) {
                for (int k = 0; k < 16; k++) EXPECT_EQ(y[6 * 16 + k], t[ACTIVATION_TABLE_SIZE - 1]);
            }
        }
    }
}

TEST(ActivationOps, GeluTanhVectorKernelAgreesWithScalar) {
    op_device_t device(1);
    if ((device.cpu()->isa_flags & ISA_AVX2) == 0) GTEST_SKIP() << "no AVX2";
    for (int n : {15, 16, 1000, 1001}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const std::vector<float> x = random_floats(n, static_cast<uint32_t>(n), -5.0f, 5.0f);
        device.set_isa(0);
        const std::vector<float> scalar = run(device, OP_GELU_TANH, x, false);
        device.set_isa(ISA_SSE4_1 | ISA_AVX | ISA_AVX2);
        const std::vector<float> vector = run(device, OP_GELU_TANH, x, false);
        for (int i = 0; i < n; i++) {
            // The vector kernel fuses the final multiply-add: at most one ulp.
            // Its scalar tail (and all of n < 16) is the scalar kernel's.
            const bool tail = i >= n / 16 * 16;
            if (tail) {
                EXPECT_EQ(float_bits(vector[i]), float_bits(scalar[i])) << "index " << i;
            } else {
                EXPECT_LE(fabsf(vector[i] - scalar[i]), ulp(scalar[i])) << "index " << i << " x " << x[i];
            }
        }
    }
}

// SiLU and GELU (erf form) take the same lanes without the fusion: every
// element equals the scalar kernel's bit for bit, inside and outside the
// table's range.
TEST(ActivationOps, UnfusedVectorKernelEqualsScalar) {
    op_device_t device(1);
    if ((device.cpu()->isa_flags & ISA_AVX2) == 0) GTEST_SKIP() << "no AVX2";
    for (uint32_t op : {OP_SILU, OP_GELU_ERF}) {
        for (int n : {15, 16, 1000, 1001}) {
            SCOPED_TRACE(testing::Message() << "op " << op << " n " << n);
            const std::vector<float> x = random_floats(n, static_cast<uint32_t>(n) + op, -14.0f, 14.0f);
            device.set_isa(0);
            const std::vector<float> scalar = run(device, op, x, false);
            device.set_isa(ISA_SSE4_1 | ISA_AVX | ISA_AVX2);
            const std::vector<float> vector = run(device, op, x, false);
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(float_bits(vector[i]), float_bits(scalar[i])) << "index " << i << " x " << x[i];
            }
        }
    }
}

TEST(ActivationOps, InPlace) {
    for (const isa_level_t &level : isa_levels()) {
        if (!isa_level_present(level)) continue;
        op_device_t device(1);
        device.set_isa(level.flags);
        for (const activation_t &activation : activations) {
            const std::vector<float> x = random_floats(37, 5, -6.0f, 6.0f);
            const std::vector<float> expected = run(device, activation.op, x, false);
            buffer_t *data = device.from(x);
            const unary_args_t args = {data, data, 37, 0, 0};
            ASSERT_EQ(run_op(device.context(), activation.op, &args), KR_STATUS_SUCCESS);
            EXPECT_BITS_EQUAL(device.floats(data), expected.data(), 37, activation.name);
            // Host in place on a partial range with an offset.
            buffer_t *host_data = device.from(x);
            const unary_args_t host_args = {host_data, host_data, 30, 8, 8};
            ASSERT_EQ(generic_op_table[activation.op](device.context(), &host_args), KR_STATUS_SUCCESS);
            const std::vector<float> shifted(x.begin() + 2, x.begin() + 32);
            const std::vector<float> host = run(device, activation.op, shifted, true);
            EXPECT_BITS_EQUAL(device.floats(host_data) + 2, host.data(), 30, activation.name);
            EXPECT_EQ(device.floats(host_data)[0], x[0]);
            EXPECT_EQ(device.floats(host_data)[36], x[36]);
        }
    }
}

}  // namespace
