// CPU convolution (op 10) at each instruction-set level and thread count, on
// shapes of image encoders: a 16x16 stride-16 patch embedding of a 224x224
// RGB image, a 1x1 channel projection and a 3x3 convolution of a neck.
// Reports multiply-add rates as FLOP/s (2 per multiply-add).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_select.h"
#include "core/ops/image.h"

namespace {

struct bench_shape_t {
    const char *name;
    int32_t out_channels, in_channels, height, width, kernel, stride, pad;
};
const bench_shape_t shapes[] = {
    {"patch_embed_3to768_k16s16_224", 768, 3, 224, 224, 16, 16, 0},
    {"proj_768to256_k1_64", 256, 768, 64, 64, 1, 1, 0},
    {"neck_256to256_k3_32", 256, 256, 32, 32, 3, 1, 1},
};
struct level_t {
    const char *name;
    int32_t flags;
};
const level_t levels[] = {{"baseline", 0}, {"sse41", ISA_SSE4_1}, {"avx2", ISA_SSE4_1 | ISA_AVX | ISA_AVX2}};

// Fills `count` floats uniformly in -1 .. 1 from a fixed seed, so every run times the same data,
// and writes them into a new buffer of count * 4 bytes.
buffer_t *filled_buffer(device_context_t *context, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float &v : values) v = value(rng);
    buffer_t *buffer = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(count * 4));
    memory_ops.buffer_write[context->backend_kind](context->backend, buffer, values.data(), 0,
                                                   static_cast<int32_t>(count * 4));
    return buffer;
}

void run(benchmark::State &state, bench_shape_t shape, level_t level, int threads) {
    // The level runs only if the host has every one of its flags; the avx2 level needs all three
    // bits.
    if ((cpu_detect_isa_flags() & level.flags) != level.flags) {
        state.SkipWithError("level not present");
        return;
    }
    device_context_t *context = nullptr;
    const std::string device = "cpu:" + std::to_string(threads);
    if (select_device(device.c_str(), &context) != KR_STATUS_SUCCESS) {
        state.SkipWithError("no CPU device");
        return;
    }
    // After that check, the CPU device's flags are set to exactly this level's, so each lower
    // level is timed on the same host.
    static_cast<cpu_device_t *>(context->backend)->isa_flags = level.flags;
    // Worked example: the patch embedding gives (224 + 0 - 16) / 16 + 1 = 14 rows, and the neck
    // gives (32 + 2 - 3) / 1 + 1 = 32.
    const int64_t out_h = (shape.height + 2 * shape.pad - shape.kernel) / shape.stride + 1;
    const int64_t out_w = (shape.width + 2 * shape.pad - shape.kernel) / shape.stride + 1;
    // The buffers get seeds 1, 2 and 3 for the output, the input and the weights, in that order.
    const conv2d_args_t args = {
        filled_buffer(context, static_cast<size_t>(shape.out_channels * out_h * out_w), 1),
        filled_buffer(context, static_cast<size_t>(shape.in_channels) * shape.height * shape.width, 2),
        filled_buffer(context, static_cast<size_t>(shape.out_channels) * shape.in_channels * shape.kernel * shape.kernel,
                      3),
        shape.stride, shape.pad, 1, shape.out_channels, shape.in_channels, shape.height, shape.width, shape.kernel,
        shape.kernel};
    for (auto _ : state) {
        if (run_op(context, OP_CONV2D, &args) != KR_STATUS_SUCCESS) state.SkipWithError("op failed");
    }
    // Worked example: the patch embedding has 768 * 14 * 14 * 3 * 16 * 16 = 115,605,504
    // multiply-adds per call, which is reported as about 231 MFLOP per iteration.
    const double macs = static_cast<double>(shape.out_channels) * out_h * out_w * shape.in_channels * shape.kernel *
                        shape.kernel;
    // The counter is multiplied by the iteration count and divided by the elapsed time.
    state.counters["FLOP/s"] = benchmark::Counter(2 * macs, benchmark::Counter::kIsIterationInvariantRate);
    // The buffers are freed through the context's backend, so this must happen before the context
    // is destroyed.
    free_buffer(context->backend_kind, context->backend, args.output);
    free_buffer(context->backend_kind, context->backend, args.input);
    free_buffer(context->backend_kind, context->backend, args.weights);
    device_context_destroy(context);
}

// Registers 3 shapes x 3 levels x 2 thread counts = 18 benchmarks during static initialisation,
// before main runs. Names look like "conv2d/neck_256to256_k3_32/avx2/threads:4". Timing uses real
// time because the op runs on several threads.
const bool registered = [] {
    for (const bench_shape_t &shape : shapes) {
        for (const level_t &level : levels) {
            for (int threads : {1, 4}) {
                const std::string name = std::string("conv2d/") + shape.name + "/" + level.name + "/threads:" +
                                         std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), run, shape, level, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
