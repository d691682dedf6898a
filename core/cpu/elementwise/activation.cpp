// CPU activation ops: interpolation in 4096-entry tables on the calling
// thread, eight lanes at a time where the processor has AVX2.
#include <math.h>

#include "core/cpu/elementwise/activation_kernels.h"
#include "core/cpu/cpu_ops_common.h"
#include "core/op_impls.h"
#include "core/ops/activation.h"

namespace {

struct activation_tables_t {
    activation_table_t gelu_tanh;
    activation_table_t gelu_erf;
    activation_table_t silu;
};

// Fills a table from the exact function, evaluated in double precision.
template <typename function_t>
void fill_table(activation_table_t *table, double lo, double hi, function_t function) {
    // Each table stores where its range starts and how wide one step is: for the GELU tables on
    // [-4, 4] the scale is 4095 / 8 = 511.875, so x = 0 lands at position (0 + 4) * 511.875 =
    // 2047.5, halfway between entries 2047 and 2048.
    table->lo = static_cast<float>(lo);
    table->hi = static_cast<float>(hi);
    table->shift = static_cast<float>(-lo);
    table->scale = static_cast<float>((ACTIVATION_TABLE_SIZE - 1) / (hi - lo));
    for (int32_t i = 0; i < ACTIVATION_TABLE_SIZE; i++) {
        // Entry 0 holds f(lo) and entry 4095 holds f(hi), so the samples cover the closed range.
        const double x = lo + i * (hi - lo) / (ACTIVATION_TABLE_SIZE - 1);
        table->entries[i] = static_cast<float>(function(x));
    }
    table->entries[ACTIVATION_TABLE_SIZE] = table->entries[ACTIVATION_TABLE_SIZE - 1];
}

activation_tables_t *build_tables() {
    // One static instance holds all three tables; tables() fills it only once through its own
    // function-local static.
    static activation_tables_t tables;
    fill_table(&tables.gelu_tanh, -4.0, 4.0, [](double x) {
        // The constant is sqrt(2 / pi), from the tanh approximation of GELU; at ±4 both GELU forms
        // lie within about 1.3e-4 of 0 and of x, the values used outside the range.
        return 0.5 * x * (1.0 + tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
    });
    fill_table(&tables.gelu_erf, -4.0, 4.0, [](double x) { return 0.5 * x * (1.0 + erf(x / sqrt(2.0))); });
    // SiLU needs the wider range: at ±12 it lies within about 7.4e-5 of 0 and of x.
    fill_table(&tables.silu, -12.0, 12.0, [](double x) { return x / (1.0 + exp(-x)); });
    return &tables;
}

const activation_tables_t *tables() {
    // C++ runs this initialization once, even when several threads make the first call together.
    static const activation_tables_t *built = build_tables();
    return built;
}

// The range tests must come first, because both are false for NaN and so let it through to the NaN
// check.
inline float table_value(const activation_table_t *table, float x) {
    if (x <= table->lo) return 0.0f;
    if (x >= table->hi) return x;
    if (x != x) x = 0.0f;  // NaN fails both tests above: look it up as 0
    const float p = (x + table->shift) * table->scale;
    int32_t i = static_cast<int32_t>(p);  // p is in [0, 4095]
    // Float rounding can put p at exactly 4095 for x just below hi, so i may reach 4095 and read
    // the pair of entries 4095 and 4096.
    if (i > ACTIVATION_TABLE_SIZE - 1) i = ACTIVATION_TABLE_SIZE - 1;
    if (i < 0) i = 0;
    const float fraction = p - static_cast<float>(i);
    const float low = table->entries[i];
    // The product and the sum are rounded separately, as the non-fused AVX2 kernel rounds them, so
    // both kernels give the same bits.
    const float product = fraction * (table->entries[i + 1] - low);
    return product + low;
}

// Shared body of the three CPU activation ops.
kr_status_t run_activation(const cpu_device_t *device, const unary_args_t *args, const activation_table_t *table,
                           bool gelu_tanh) {
    // An empty or negative count touches no buffer, not even to check its range.
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t n = args->n;
    // Four bytes per float; the check runs in 64 bits, so a large n cannot wrap.
    if (!cpu_range_inside(args->output, args->output_offset, n * 4) ||
        !cpu_range_inside(args->input, args->input_offset, n * 4)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    float *y = reinterpret_cast<float *>(cpu_buffer_bytes(args->output, args->output_offset));
    const float *x = reinterpret_cast<const float *>(cpu_buffer_bytes(args->input, args->input_offset));
    int64_t done = 0;
    // The AVX2 kernels handle the leading multiple of 16 and the scalar loop finishes the rest:
    // for n = 37, AVX2 writes 32 elements and the scalar loop writes 5. Without AVX2, done stays 0
    // and the scalar loop does all of them.
    if ((device->isa_flags & ISA_AVX2) != 0) {
        done = gelu_tanh ? gelu_tanh_avx2_kernel(y, x, n, table) : activation_avx2_kernel(y, x, n, table);
    }
    activation_scalar_kernel(table, y + done, x + done, n - done);
    return KR_STATUS_SUCCESS;
}

}  // namespace

const activation_table_t *gelu_tanh_table(void) { return &tables()->gelu_tanh; }
const activation_table_t *gelu_erf_table(void) { return &tables()->gelu_erf; }
const activation_table_t *silu_table(void) { return &tables()->silu; }

void activation_scalar_kernel(const activation_table_t *table, float *y, const float *x, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = table_value(table, x[i]);
}

void gelu_tanh_scalar_kernel(float *y, const float *x, int64_t n) {
    activation_scalar_kernel(gelu_tanh_table(), y, x, n);
}

kr_status_t cpu_gelu_tanh(void *backend, void *, const void *args) {
    return run_activation(static_cast<const cpu_device_t *>(backend), static_cast<const unary_args_t *>(args),
                          gelu_tanh_table(), true);
}

kr_status_t cpu_gelu_erf(void *backend, void *, const void *args) {
    return run_activation(static_cast<const cpu_device_t *>(backend), static_cast<const unary_args_t *>(args),
                          gelu_erf_table(), false);
}

kr_status_t cpu_silu(void *backend, void *, const void *args) {
    return run_activation(static_cast<const cpu_device_t *>(backend), static_cast<const unary_args_t *>(args),
                          silu_table(), false);
}
