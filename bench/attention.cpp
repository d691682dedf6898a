// Softmax and attention ops on the CPU device at shapes of real encoders:
// rows per second for softmax, FLOP/s for the score, value, composite and
// fused attention ops, per instruction-set level present.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "core/device_select.h"
#include "core/ops/attention.h"
#include "core/ops/softmax.h"

namespace {

struct bench_context_t {
    device_context_t *context = nullptr;
    std::vector<buffer_t *> buffers;
    bench_context_t(int threads, int32_t isa) {
        std::string name = "cpu:" + std::to_string(threads);
        select_device(name.c_str(), &context);
        static_cast<cpu_device_t *>(context->backend)->isa_flags = isa;
    }
    ~bench_context_t() {
        for (buffer_t *b : buffers) free_buffer(context->backend_kind, context->backend, b);
        device_context_destroy(context);
    }
    buffer_t *floats(int64_t count) {
        std::vector<float> data(static_cast<size_t>(count));
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
        for (float &x : data) x = distribution(generator);
        buffer_t *b = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(count * 4));
        memory_ops.buffer_write[context->backend_kind](context->backend, b, data.data(), 0,
                                                        static_cast<int32_t>(count * 4));
        buffers.push_back(b);
        return b;
    }
};

const int32_t levels[] = {0, ISA_SSE4_1, ISA_SSE4_1 | ISA_AVX | ISA_AVX2};

bool level_missing(benchmark::State &state, int32_t isa) {
    if ((cpu_detect_isa_flags() & isa) == isa) return false;
    state.SkipWithError("level not present");
    return true;
}

void BM_softmax(benchmark::State &state) {
    const int32_t isa = levels[state.range(0)];
    if (level_missing(state, isa)) return;
    const int32_t m = 32 * 256, n = static_cast<int32_t>(state.range(1));
    bench_context_t b(static_cast<int>(state.range(2)), isa);
    buffer_t *x = b.floats(static_cast<int64_t>(m) * n);
    softmax_args_t args = {x, x, m, n, 0, 0};
    for (auto _ : state) run_op(b.context, OP_SOFTMAX, &args);
    state.SetBytesProcessed(state.iterations() * int64_t{m} * n * 8);
}
BENCHMARK(BM_softmax)->ArgsProduct({{0, 1, 2}, {256, 1024}, {1, 4}})->ArgNames({"isa", "n", "threads"});

// Attention of N patches, 16 heads of 64 (image encoder layers: 784 and
// 1024 patches, 4096 for the large images, where only the whole ops run:
// a separate score matrix would take 1 GiB; 64 and 256 for short inputs).
void BM_attention(benchmark::State &state) {
    const int32_t isa = levels[state.range(0)];
    if (level_missing(state, isa)) return;
    const uint32_t op = static_cast<uint32_t>(state.range(1));
    const int32_t B = 1, N = static_cast<int32_t>(state.range(3)), K = N, H = 16, D = 64;
    if (N > 1024 && (op == OP_ATTENTION_SCORES || op == OP_ATTENTION_VALUES)) {
        state.SkipWithError("score matrix too large");
        return;
    }
    bench_context_t b(static_cast<int>(state.range(2)), isa);
    buffer_t *q = b.floats(int64_t{B} * N * H * D), *k = b.floats(int64_t{B} * K * H * D);
    buffer_t *v = b.floats(int64_t{B} * K * H * D), *o = b.floats(int64_t{B} * N * H * D);
    buffer_t *s = b.floats(op == OP_ATTENTION_SCORES || op == OP_ATTENTION_VALUES ? int64_t{B} * H * N * K : 1);
    attention_args_t whole = {o, q, k, v, B, N, K, H, H, D, 0};
    attention_scores_args_t scores = {s, q, k, B, N, K, H, H, D, 0, 0, 0};
    attention_values_args_t values = {o, s, v, B, N, K, H, H, D, 0, 0, 0};
    const void *args = op == OP_ATTENTION_SCORES ? static_cast<const void *>(&scores)
                       : op == OP_ATTENTION_VALUES ? static_cast<const void *>(&values)
                                                   : static_cast<const void *>(&whole);
    for (auto _ : state) run_op(b.context, op, args);
    const double flops = (op == OP_ATTENTION || op == OP_ATTENTION_FUSED ? 4.0 : 2.0) * B * H * N * K * D;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_attention)
    ->ArgsProduct({{0, 1, 2},
                   {OP_ATTENTION_SCORES, OP_ATTENTION_VALUES, OP_ATTENTION, OP_ATTENTION_FUSED},
                   {1, 4, 8},
                   {64, 256, 784, 1024, 4096}})
    ->ArgNames({"isa", "op", "threads", "n"})
    ->Unit(benchmark::kMillisecond);

// Attention with relative-position terms over a 64 x 64 grid of keys, 12
// heads of 64 (the global layers of the OCR encoder): on the CPU the fused
// blocks with the terms added to each block (the host composite would
// materialise a 768 MiB score matrix).
void BM_attention_rel_pos(benchmark::State &state) {
    const int32_t isa = levels[state.range(0)];
    if (level_missing(state, isa)) return;
    const int32_t B = 1, side = 64, N = side * side, K = N, H = 12, D = 64;
    bench_context_t b(static_cast<int>(state.range(1)), isa);
    buffer_t *q = b.floats(int64_t{B} * N * H * D), *k = b.floats(int64_t{B} * K * H * D);
    buffer_t *v = b.floats(int64_t{B} * K * H * D), *o = b.floats(int64_t{B} * N * H * D);
    buffer_t *rel_h = b.floats(int64_t{B} * H * N * side), *rel_w = b.floats(int64_t{B} * H * N * side);
    attention_rel_pos_args_t args = {o, q, k, v, rel_h, rel_w, B, N, K, H, H, D, side, side, 0};
    for (auto _ : state) run_op(b.context, OP_ATTENTION_REL_POS, &args);
    const double flops = 4.0 * B * H * N * K * D;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_attention_rel_pos)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->ArgNames({"isa", "threads"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
