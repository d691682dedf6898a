// Attention over the key-value cache (ops 4/5) on the CPU at the sizes of a
// 1B-parameter model: 32 query heads of 64, 8 key-value heads, one new token
// (decode) at 128 to 4096 cached positions, and a 128-token prompt step.
// Bytes per second count the cache bytes read (codes, slopes, intercepts of
// keys and values) for the visible positions.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "core/device_select.h"
#include "core/ops/kv.h"

namespace {

constexpr int32_t HEADS = 32, KV_HEADS = 8, HEAD_DIMENSION = 64, WINDOW = 4096;

template <typename T>
buffer_t *filled_buffer(device_context_t *context, size_t count, uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<T> data(count);
    for (T &v : data) v = static_cast<T>(uniform(random));
    buffer_t *buffer = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(count * sizeof(T)));
    memory_ops.buffer_write[context->backend_kind](context->backend, buffer, data.data(), 0,
                                                   static_cast<int32_t>(count * sizeof(T)));
    return buffer;
}

// range(0): cached positions before the step; range(1): new tokens;
// range(2): threads; range(3): ISA mask (0 baseline, 3 AVX, 7 AVX2, 15
// AVX-512F).
template <typename code_t>
void attention_kv(benchmark::State &state) {
    const int32_t position = static_cast<int32_t>(state.range(0));
    const int32_t n = static_cast<int32_t>(state.range(1));
    const int32_t mask = static_cast<int32_t>(state.range(3));
    if ((cpu_detect_isa_flags() & mask) != mask) {
        state.SkipWithError("processor lacks this level");
        return;
    }
    device_context_t *context = nullptr;
    const std::string device = "cpu:" + std::to_string(state.range(2));
    if (select_device(device.c_str(), &context) != KR_STATUS_SUCCESS) {
        state.SkipWithError("no CPU device");
        return;
    }
    static_cast<cpu_device_t *>(context->backend)->isa_flags &= mask;
    const float top = sizeof(code_t) == 1 ? 255.0f : 65535.0f;
    const size_t rows = static_cast<size_t>(KV_HEADS) * WINDOW;
    kv_attention_args_t args = {};
    args.output = filled_buffer<float>(context, static_cast<size_t>(n) * HEADS * HEAD_DIMENSION, 1, 0, 0);
    args.query = filled_buffer<float>(context, static_cast<size_t>(n) * HEADS * HEAD_DIMENSION, 2, -1, 1);
    args.keys = filled_buffer<code_t>(context, rows * HEAD_DIMENSION, 3, 0, top);
    args.key_intercepts = filled_buffer<float>(context, rows, 4, -2, 0);
    args.key_slopes = filled_buffer<float>(context, rows, 5, 0.5f / top, 4 / top);
    args.values = filled_buffer<code_t>(context, rows * HEAD_DIMENSION, 6, 0, top);
    args.value_intercepts = filled_buffer<float>(context, rows, 7, -2, 0);
    args.value_slopes = filled_buffer<float>(context, rows, 8, 0.5f / top, 4 / top);
    args.n = n;
    args.window_length = WINDOW;
    args.position = position;
    args.num_heads = HEADS;
    args.num_kv_heads = KV_HEADS;
    args.head_dimension = HEAD_DIMENSION;
    const uint32_t op = sizeof(code_t) == 1 ? OP_ATTENTION_KV_U8 : OP_ATTENTION_KV_U16;
    for (auto _ : state) {
        if (run_op(context, op, &args) != KR_STATUS_SUCCESS) {
            state.SkipWithError("op failed");
            break;
        }
    }
    // Each query reads its visible rows of keys and values once per head group.
    int64_t visible = 0;
    for (int32_t j = 0; j < n; j++) visible += std::min<int64_t>(position + j + 1, WINDOW);
    const int64_t row_bytes = HEAD_DIMENSION * static_cast<int64_t>(sizeof(code_t)) + 2 * sizeof(float);
    state.SetBytesProcessed(state.iterations() * visible * KV_HEADS * 2 * row_bytes);
    for (buffer_t *buffer : {args.output, args.query, args.keys, args.key_intercepts, args.key_slopes, args.values,
                             args.value_intercepts, args.value_slopes}) {
        free_buffer(context->backend_kind, context->backend, buffer);
    }
    device_context_destroy(context);
}

void decode_shapes(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgNames({"position", "n", "threads", "isa"});
    for (int64_t isa : {0, 3, 7, 15}) {
        for (int64_t threads : {1, 4}) {
            for (int64_t position : {128, 512, 1024, 4095}) benchmark->Args({position, 1, threads, isa});
            benchmark->Args({0, 128, threads, isa});
        }
    }
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(attention_kv<uint8_t>)->Apply(decode_shapes);
BENCHMARK(attention_kv<uint16_t>)->Apply(decode_shapes);

}  // namespace

BENCHMARK_MAIN();
