// Throughput of the per-layer ops of a decode or prefill step at the sizes
// of a 1B-parameter model (hidden 2048, 32 query heads and 8 key-value heads
// of 64, MLP width 8192): RMS norm, rotary application, residual addition
// and the MLP activations. Reports bytes read and written per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "core/device_select.h"
#include "core/ops/activation.h"
#include "core/ops/elementwise.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"

namespace {

constexpr int32_t HIDDEN = 2048;
constexpr int32_t HEADS = 32;
constexpr int32_t HEAD_DIMENSION = 64;
constexpr int32_t MLP = 8192;
constexpr int32_t TABLE_ROWS = 4096;

struct bench_device_t {
    device_context_t *context = nullptr;
    std::vector<buffer_t *> buffers;
    explicit bench_device_t(int threads) {
        const std::string name = "cpu:" + std::to_string(threads);
        select_device(name.c_str(), &context);
    }
    ~bench_device_t() {
        for (buffer_t *buffer : buffers) cpu_buffer_free(context->backend, buffer);
        device_context_destroy(context);
    }
    buffer_t *floats(int64_t count, float value) {
        buffer_t *buffer = cpu_buffer_alloc(context->backend, static_cast<int32_t>(count * 4), 0);
        float *data = reinterpret_cast<float *>(cpu_buffer_bytes(buffer, 0));
        for (int64_t i = 0; i < count; i++) data[i] = value + 0.001f * static_cast<float>(i % 977);
        buffers.push_back(buffer);
        return buffer;
    }
};

void run_or_skip(benchmark::State &state, device_context_t *context, uint32_t op, const void *args) {
    if (run_op(context, op, args) != KR_STATUS_SUCCESS) state.SkipWithError("op failed");
}

// Rows of the hidden state: 1 (decode) or 128 (a prefill piece).
void rms_norm(benchmark::State &state) {
    const int32_t rows = static_cast<int32_t>(state.range(0));
    bench_device_t device(1);
    buffer_t *x = device.floats(static_cast<int64_t>(rows) * HIDDEN, 0.5f);
    buffer_t *weight = device.floats(HIDDEN, 1.0f);
    const rms_norm_args_t args = {x, x, weight, 1e-5f, rows, HIDDEN, 0, 0, 0};
    for (auto _ : state) run_or_skip(state, device.context, OP_RMS_NORM, &args);
    state.SetBytesProcessed(state.iterations() * (static_cast<int64_t>(rows) * HIDDEN * 8 + HIDDEN * 4));
}
BENCHMARK(rms_norm)->Arg(1)->Arg(128);

// Queries (32 heads) of 1 or 128 positions at position 1024.
void rope_apply(benchmark::State &state) {
    const int32_t rows = static_cast<int32_t>(state.range(0));
    bench_device_t device(1);
    buffer_t *x = device.floats(static_cast<int64_t>(rows) * HEADS * HEAD_DIMENSION, 0.25f);
    buffer_t *table = device.floats(static_cast<int64_t>(TABLE_ROWS) * HEAD_DIMENSION, 0.5f);
    const rope_args_t args = {x, table, 1, rows, HEADS, HEAD_DIMENSION, HEAD_DIMENSION, 1024, 0};
    for (auto _ : state) run_or_skip(state, device.context, OP_ROPE_APPLY, &args);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows) *
                            (HEADS * HEAD_DIMENSION * 8 + HEAD_DIMENSION * 4));
}
BENCHMARK(rope_apply)->Arg(1)->Arg(128);

// Residual addition of 1 or 128 rows, on 1 and 4 threads.
void add(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0)) * HIDDEN;
    bench_device_t device(static_cast<int>(state.range(1)));
    buffer_t *a = device.floats(n, 1.0f);
    buffer_t *b = device.floats(n, 2.0f);
    const elementwise_args_t args = {a, a, b, n, 0, 0, 0};
    for (auto _ : state) run_or_skip(state, device.context, OP_ADD, &args);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n) * 12);
}
BENCHMARK(add)->Args({1, 1})->Args({128, 1})->Args({128, 4});

// MLP activations over 1 or 128 rows of 8192; range(1) forces the scalar
// level (0) or keeps the detected one (1).
void activation(benchmark::State &state, uint32_t op) {
    const int32_t n = static_cast<int32_t>(state.range(0)) * MLP;
    bench_device_t device(1);
    if (state.range(1) == 0) static_cast<cpu_device_t *>(device.context->backend)->isa_flags = 0;
    buffer_t *x = device.floats(n, -3.0f);
    const unary_args_t args = {x, x, n, 0, 0};
    for (auto _ : state) {
        run_or_skip(state, device.context, op, &args);
        // Keep the inputs in the table range: restore them every round.
        state.PauseTiming();
        float *data = reinterpret_cast<float *>(cpu_buffer_bytes(x, 0));
        for (int32_t i = 0; i < n; i++) data[i] = -3.0f + 0.001f * static_cast<float>(i % 977);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n) * 8);
}
BENCHMARK_CAPTURE(activation, gelu_tanh, OP_GELU_TANH)->Args({1, 0})->Args({1, 1})->Args({128, 1});
BENCHMARK_CAPTURE(activation, silu, OP_SILU)->Args({1, 0})->Args({128, 1});

}  // namespace

BENCHMARK_MAIN();
