// Quantised matrix product (op 51) against the machine's own limits.
//
// Reference figures, measured in the same run on the same pool (same
// thread count, one contiguous stream or item per thread):
//   read bandwidth: a parallel read loop with the widest loads this
//     processor has over a buffer twice the last-level cache; every pass
//     is a sample (the eviction passes before one-row products included);
//     median and spread (smallest to largest) are shown;
//   fused multiply-add peak of each level: a loop of independent
//     multiply-adds on registers only (the float paths do one multiply-add
//     per weight and input row and cannot pass it).
// Then for every instruction-set level this processor runs (forced through
// isa_flags) and bit widths 1, 2, 3, 4, 8 and a mixed matrix, on shapes
// larger than the last-level cache: one input row (decode: time, weight
// bytes per second and that rate as a share of the median read bandwidth)
// and 64, 512 and 2048 rows (prefill: GFLOP/s and its share of the level's
// multiply-add peak), beside the dense float32 product (op 20) on the same
// shape. Before every timed one-row product a buffer twice the last-level
// cache is read, so the product reads its weights from memory, not from the
// cache. Every figure is the median of its runs (at least 3 from 512 rows
// on); the spread column is (slowest - fastest) / median.
//
// Usage: qmatmul_bench [--reps N] [--threads T] [--quick] [--best] [--level NAME]... [--bits B]...
//                      [--shape MxK]... [--rows N]... [--no-dense] [--warm]
//   --level avx512f|avx2|avx|sse41|sse2 and --bits 1..8|mixed|near4 restrict
//   the table to those levels and widths (5, 6, 7 and near4 run only when
//   named; near4 is a width spread like the converter's at a 4-bit budget,
//   almost all 4-bit, where "mixed" spreads widths 2 to 8);
//   --shape 8192x8192|4096x14336|14336x4096 and --rows restrict the shapes
//   and row counts; --shape also takes any other MxK (M outputs, a multiple
//   of 16; K inputs, a multiple of 8) and "1b", the matrices of a
//   1-billion-parameter decoder (2048x2048, 256x2048, 5632x2048, 2048x5632,
//   32000x2048), whose one-row figures show the per-call costs that large
//   shapes hide; --no-dense leaves out the dense product. --warm runs the
//   one-row products without the eviction read, so a matrix that fits in
//   the caches (e.g. --shape 512x2048 at 4 bits, 512 KB) shows the kernels'
//   own rate, the limit of their instructions rather than of memory.
// GCC 12's AVX-512 reductions start from a deliberately undefined register,
// which its own flow analysis reports once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "core/ops/matmul.h"
#include "core/op_impls.h"
#include "qmatmul/qmatmul.h"
#include "bench/bench_support.h"
#include "tools/command_line.h"

namespace {

// The median time, or with --best the fastest (smallest) one.
bool report_best = false;
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return report_best ? values[0] : values[values.size() / 2];
}
// The median rate, or with --best the highest one.
double typical_rate(const std::vector<double> &rates) {
    if (!report_best) return median(rates);
    return *std::max_element(rates.begin(), rates.end());
}
// (largest - smallest) / median, as a fraction.
double spread(const std::vector<double> &values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double middle = median(values);
    return middle > 0 ? (*high - *low) / middle : 0;
}

// ---- Multiply-add peak ------------------------------------------------------------
// Item a (one per thread): FMA_CHAINS independent chains of FMA_STEPS
// multiply-adds each on registers only; the result goes to memory so the
// loop is not removed.
#define FMA_CHAINS 12
#define FMA_STEPS 200000
struct fma_context_t {
    float out[256];
};

__attribute__((target("avx512f"))) void fma_loop_avx512f(void *opaque, size_t a) {
    __m512 acc[FMA_CHAINS];
    for (int c = 0; c < FMA_CHAINS; c++) acc[c] = _mm512_set1_ps(static_cast<float>(c));
    const __m512 m = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (int step = 0; step < FMA_STEPS; step++) {
#pragma GCC unroll 12
        for (int c = 0; c < FMA_CHAINS; c++) acc[c] = _mm512_fmadd_ps(acc[c], m, b);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < FMA_CHAINS; c++) sum = _mm512_add_ps(sum, acc[c]);
    static_cast<fma_context_t *>(opaque)->out[a % 256] = _mm512_reduce_add_ps(sum);
}

__attribute__((target("avx2,fma"))) void fma_loop_avx2(void *opaque, size_t a) {
    __m256 acc[FMA_CHAINS];
    for (int c = 0; c < FMA_CHAINS; c++) acc[c] = _mm256_set1_ps(static_cast<float>(c));
    const __m256 m = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (int step = 0; step < FMA_STEPS; step++) {
#pragma GCC unroll 12
        for (int c = 0; c < FMA_CHAINS; c++) acc[c] = _mm256_fmadd_ps(acc[c], m, b);
    }
    __m256 sum = acc[0];
    for (int c = 1; c < FMA_CHAINS; c++) sum = _mm256_add_ps(sum, acc[c]);
    float lanes[8];
    _mm256_storeu_ps(lanes, sum);
    static_cast<fma_context_t *>(opaque)->out[a % 256] = lanes[0] + lanes[7];
}

// Median GFLOP/s (two per multiply-add and lane) over all threads, `reps`
// samples; 0 when the processor lacks the level's multiply-add.
double fma_peak(cpu_device_t *dev, int lanes, int reps) {
    pthreadpool_task_1d_t task = lanes == 16 ? fma_loop_avx512f : fma_loop_avx2;
    std::vector<double> rates;
    fma_context_t context = {};
    for (int r = 0; r < reps + 1; r++) {
        const double start = now_seconds();
        if (dev->threadpool != nullptr) {
            pthreadpool_parallelize_1d(dev->threadpool, task, &context, static_cast<size_t>(dev->thread_count), 0);
        } else {
            task(&context, 0);
        }
        const double seconds = now_seconds() - start;
        const double flops = 2.0 * lanes * FMA_CHAINS * static_cast<double>(FMA_STEPS) * dev->thread_count;
        if (r > 0) rates.push_back(flops / seconds);
    }
    return typical_rate(rates);
}

// ---- Matrices ------------------------------------------------------------------
struct shape_t {
    const char *name;
    int64_t m, k;  // outputs, inputs
};

// One stored matrix in CPU buffers: random codes (any byte string is a
// valid block), scale words of typical magnitude, a random permutation.
struct bench_matrix_t {
    int32_t nbr = 0;
    int32_t nbc[8] = {};
    buffer_t *indices = nullptr, *metas = nullptr, *blocks = nullptr;
    int64_t weight_bytes = 0;  // blocks + metas: what one product must read
};

bench_matrix_t make_matrix(device_context_t *context, const shape_t &shape, const std::vector<int32_t> &nbc,
                           uint32_t seed) {
    std::mt19937_64 rng(seed);
    bench_matrix_t matrix;
    matrix.nbr = static_cast<int32_t>(shape.m / 16);
    int64_t block_bytes = 0, block_columns = 0;
    for (int b = 0; b < 8; b++) {
        matrix.nbc[b] = nbc[b];
        block_bytes += 16ll * (b + 1) * nbc[b] * matrix.nbr;
        block_columns += nbc[b];
    }
    const int64_t meta_bytes = 4 * block_columns * matrix.nbr;
    matrix.weight_bytes = block_bytes + meta_bytes;
    matrix.blocks = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(block_bytes));
    matrix.metas = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(meta_bytes));
    matrix.indices = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(4 * shape.k));
    uint64_t *words = reinterpret_cast<uint64_t *>(cpu_buffer_bytes(matrix.blocks, 0));
    for (int64_t i = 0; i < block_bytes / 8; i++) words[i] = rng();
    uint16_t *scales = reinterpret_cast<uint16_t *>(cpu_buffer_bytes(matrix.metas, 0));
    for (int64_t i = 0; i < meta_bytes / 2; i++) {
        const uint16_t exponent = (i & 1) ? 19 : 23;  // slope ~2^-7, intercept ~2^-3
        scales[i] = static_cast<uint16_t>((rng() & 0x8000) | (exponent << 10) | (rng() & 0x3FF));
    }
    int32_t *indices = reinterpret_cast<int32_t *>(cpu_buffer_bytes(matrix.indices, 0));
    for (int64_t p = 0; p < shape.k; p++) indices[p] = static_cast<int32_t>(p);
    std::shuffle(indices, indices + shape.k, rng);
    return matrix;
}

void free_matrix(device_context_t *context, bench_matrix_t *matrix) {
    free_buffer(context->backend_kind, context->backend, matrix->blocks);
    free_buffer(context->backend_kind, context->backend, matrix->metas);
    free_buffer(context->backend_kind, context->backend, matrix->indices);
}

// Runs `run` reps + 1 times (the first warms up) and returns the timed
// seconds; with `evict` the cache is emptied before each run.
template <typename Run>
std::vector<double> time_runs(device_context_t *context, int reps, const read_buffer_t *evict, Run run) {
    std::vector<double> times;
    for (int r = 0; r < reps + 1; r++) {
        if (evict != nullptr) read_all(static_cast<cpu_device_t *>(context->backend), *evict);
        const double start = now_seconds();
        run();
        if (r > 0) times.push_back(now_seconds() - start);
    }
    return times;
}

std::vector<double> time_qmatmul(device_context_t *context, bench_matrix_t &matrix, buffer_t *x, buffer_t *y,
                                 int32_t n, int reps, const read_buffer_t *evict) {
    return time_runs(context, reps, evict, [&] {
        qmatmul_args_t args = {y, x, matrix.indices, matrix.metas, matrix.blocks, n, matrix.nbr, {}, 0, 0};
        memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
        if (run_op(context, OP_QMATMUL, &args) != KR_STATUS_SUCCESS) {
            fprintf(stderr, "op 51 failed\n");
            exit(1);
        }
    });
}

std::vector<double> time_dense(device_context_t *context, buffer_t *w, buffer_t *x, buffer_t *y, const shape_t &shape,
                               int32_t n, int reps, const read_buffer_t *evict) {
    return time_runs(context, reps, evict, [&] {
        matmul_args_t args = {y, x, w, n, static_cast<int32_t>(shape.m), static_cast<int32_t>(shape.k), 0, 0, 0};
        run_op(context, OP_MATMUL, &args);
    });
}

// One measured line; the table is printed at the end, when the read
// bandwidth has all its samples.
struct result_row_t {
    std::string level, shape, bits;
    int32_t n;
    std::vector<double> seconds;
    double bytes, flops;
    double peak;  // the level's multiply-add peak (FLOP/s), 0 when not measured
};
std::vector<result_row_t> results;

void print_table(double bandwidth) {
    printf("%-8s %-11s %-6s %5s %10s %7s %8s %7s %9s %6s\n", "level", "matrix", "bits", "n", "ms", "spread", "GB/s",
           "%bw", "GFLOP/s", "%peak");
    for (const result_row_t &r : results) {
        const double seconds = median(r.seconds), rate = r.bytes / seconds, flops = r.flops / seconds;
        char peak[16] = "-";
        if (r.peak > 0) snprintf(peak, sizeof(peak), "%5.1f%%", 100.0 * flops / r.peak);
        if (r.n == 1) {
            printf("%-8s %-11s %-6s %5d %10.3f %6.1f%% %8.2f %6.1f%% %9.2f %6s\n", r.level.c_str(), r.shape.c_str(),
                   r.bits.c_str(), r.n, 1e3 * seconds, 100.0 * spread(r.seconds), rate / 1e9, 100.0 * rate / bandwidth,
                   flops / 1e9, peak);
        } else {
            printf("%-8s %-11s %-6s %5d %10.3f %6.1f%% %8s %7s %9.2f %6s\n", r.level.c_str(), r.shape.c_str(),
                   r.bits.c_str(), r.n, 1e3 * seconds, 100.0 * spread(r.seconds), "-", "-", flops / 1e9, peak);
        }
    }
}

template <typename T>
bool wanted(const std::vector<T> &only, const T &value) {
    return only.empty() || std::find(only.begin(), only.end(), value) != only.end();
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 5;
    int threads = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    bool quick = false, dense = true, warm = false;
    std::vector<std::string> only_levels, only_shapes;
    std::vector<int> only_bits;
    std::vector<int32_t> only_rows;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps = number_argument("qmatmul_bench", argv, ++i, 1);
        else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threads = number_argument("qmatmul_bench", argv, ++i, 0);
        else if (strcmp(argv[i], "--quick") == 0) quick = true;
        else if (strcmp(argv[i], "--best") == 0) report_best = true;
        else if (strcmp(argv[i], "--no-dense") == 0) dense = false;
        else if (strcmp(argv[i], "--warm") == 0) warm = true;
        else if (strcmp(argv[i], "--level") == 0 && i + 1 < argc) only_levels.push_back(argv[++i]);
        else if (strcmp(argv[i], "--bits") == 0 && i + 1 < argc) {
            ++i;
            only_bits.push_back(strcmp(argv[i], "mixed") == 0   ? 0
                                : strcmp(argv[i], "near4") == 0 ? -1
                                                                : number_argument("qmatmul_bench", argv, i, 0));
        } else if (strcmp(argv[i], "--shape") == 0 && i + 1 < argc) only_shapes.push_back(argv[++i]);
        else if (strcmp(argv[i], "--rows") == 0 && i + 1 < argc) only_rows.push_back(number_argument("qmatmul_bench", argv, ++i, 1));
    }
    cpu_device_t *dev = nullptr;
    device_context_t *context = nullptr;
    if (cpu_device_create(threads, &dev) != KR_STATUS_SUCCESS ||
        device_context_create(BACKEND_CPU, dev, &context) != KR_STATUS_SUCCESS) {
        fprintf(stderr, "cannot create the CPU device\n");
        return 1;
    }
    const int32_t machine_flags = dev->isa_flags;
    read_flags = machine_flags;
    const int64_t llc = last_level_cache_bytes();
    const read_buffer_t big = make_read_buffer(std::max<int64_t>(2 * llc, 256ll << 20));
    sample_read_bandwidth(dev, big, std::max(reps, 5));

    const int32_t level_masks[5] = {ISA_AVX512F | ISA_AVX2 | ISA_AVX | ISA_SSE4_1, ISA_AVX2 | ISA_AVX | ISA_SSE4_1,
                                    ISA_AVX | ISA_SSE4_1, ISA_SSE4_1, 0};
    const char *const level_names[5] = {"avx512f", "avx2", "avx", "sse41", "sse2"};
    // The multiply-add peak of the levels that have one (AVX-512F: 16
    // lanes, AVX2 with FMA: 8); the other levels have no fused multiply-add.
    double peaks[5] = {};
    if (machine_flags & ISA_AVX512F) peaks[0] = fma_peak(dev, 16, reps);
    if (machine_flags & ISA_AVX2) peaks[1] = fma_peak(dev, 8, reps);

    std::vector<shape_t> all_shapes =
        quick ? std::vector<shape_t>{{"4096x4096", 4096, 4096}}
              : std::vector<shape_t>{{"8192x8192", 8192, 8192}, {"4096x14336", 4096, 14336}, {"14336x4096", 14336, 4096}};
    // Shapes asked for by name that are not in the default list: "1b" is the
    // matrices of a 1-billion-parameter decoder (hidden 2048, 4 key-value
    // heads of 64, MLP 5632, vocabulary 32000), any other MxK that one shape.
    std::vector<std::string> shape_names;
    for (const std::string &name : only_shapes) {
        if (name == "1b") {
            for (const char *s : {"2048x2048", "256x2048", "5632x2048", "2048x5632", "32000x2048"}) shape_names.push_back(s);
        } else {
            shape_names.push_back(name);
        }
    }
    only_shapes = shape_names;
    std::vector<std::string> extra_names;  // names of the shapes added here (their pointers stay valid)
    extra_names.reserve(shape_names.size());
    for (const std::string &name : shape_names) {
        bool listed = false;
        for (const shape_t &shape : all_shapes) listed = listed || name == shape.name;
        long long m = 0, k = 0;
        if (listed) continue;
        if (sscanf(name.c_str(), "%lldx%lld", &m, &k) != 2 || m <= 0 || k <= 0 || m % 16 != 0 || k % 8 != 0) {
            fprintf(stderr, "shape %s: outputs x inputs, outputs a multiple of 16, inputs of 8\n", name.c_str());
            return 2;
        }
        extra_names.push_back(name);
        all_shapes.push_back({extra_names.back().c_str(), m, k});
    }
    // Widths 5-7 only when named with --bits, to keep the default table short.
    const int bit_choices[] = {1, 2, 3, 4, 5, 6, 7, 8, 0, -1};
    std::vector<int32_t> row_counts;
    for (int32_t n : quick ? std::vector<int32_t>{1, 64} : std::vector<int32_t>{1, 64, 512, 2048}) {
        if (wanted(only_rows, n)) row_counts.push_back(n);
    }
    for (int32_t n : only_rows) {
        if (!wanted(row_counts, n) && n > 0) row_counts.push_back(n);
    }
    const int32_t max_rows = row_counts.empty() ? 1 : *std::max_element(row_counts.begin(), row_counts.end());

    for (const shape_t &shape : all_shapes) {
        if (!wanted(only_shapes, std::string(shape.name))) continue;
        std::vector<float> host_x(static_cast<size_t>(max_rows * shape.k));
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (float &v : host_x) v = uniform(rng);
        buffer_t *x = alloc_buffer(BACKEND_CPU, dev, static_cast<int32_t>(4 * host_x.size()));
        memcpy(cpu_buffer_bytes(x, 0), host_x.data(), 4 * host_x.size());
        buffer_t *y = alloc_buffer(BACKEND_CPU, dev, static_cast<int32_t>(4 * max_rows * shape.m));
        const double flops_per_row = 2.0 * static_cast<double>(shape.m) * static_cast<double>(shape.k);

        for (int level = 0; level < 5; level++) {
            if ((machine_flags & level_masks[level]) != level_masks[level]) continue;
            // A level whose kernels this build lacks runs another level's:
            // measure each set of kernels once, under its own name.
            if (qmatmul_levels[level].serving_isa_block != level) continue;
            if (!wanted(only_levels, std::string(level_names[level]))) continue;
            dev->isa_flags = level_masks[level];
            for (int bits : bit_choices) {
                if (only_bits.empty() ? (bits >= 5 && bits <= 7) || bits < 0 : !wanted(only_bits, bits)) continue;
                const std::vector<int32_t> nbc = widths_for(bits, shape.k / 8);
                bench_matrix_t matrix = make_matrix(context, shape, nbc, 1);
                repack_args_t repack = {matrix.blocks, matrix.nbr, {}};
                memcpy(repack.nbc, matrix.nbc, sizeof(repack.nbc));
                run_op(context, OP_REPACK_WEIGHTS, &repack);
                const std::string bits_name = bits > 0 ? std::to_string(bits) : bits == 0 ? "mixed" : "near4";
                for (int32_t n : row_counts) {
                    const int runs = n >= 2048 ? 3 : n >= 512 ? std::max(3, reps / 2) : reps;
                    results.push_back({level_names[level], shape.name, bits_name, n,
                                       time_qmatmul(context, matrix, x, y, n, runs, n == 1 && !warm ? &big : nullptr),
                                       static_cast<double>(matrix.weight_bytes), flops_per_row * n, peaks[level]});
                }
                free_matrix(context, &matrix);
            }
        }

        // The dense float32 product on the same shape, at the machine's level.
        dev->isa_flags = machine_flags;
        if (dense) {
            const int64_t dense_bytes = 4 * shape.m * shape.k;
            buffer_t *w = alloc_buffer(BACKEND_CPU, dev, static_cast<int32_t>(dense_bytes));
            float *values = reinterpret_cast<float *>(cpu_buffer_bytes(w, 0));
            for (int64_t i = 0; i < shape.m * shape.k; i++) values[i] = uniform(rng);
            const double peak = peaks[0] > 0 ? peaks[0] : peaks[1];
            for (int32_t n : row_counts) {
                const int runs = n >= 512 ? 3 : reps;
                results.push_back({"dense32", shape.name, "f32", n,
                                   time_dense(context, w, x, y, shape, n, runs, n == 1 && !warm ? &big : nullptr),
                                   static_cast<double>(dense_bytes), flops_per_row * n, peak});
            }
            free_buffer(BACKEND_CPU, dev, w);
        }
        free_buffer(BACKEND_CPU, dev, y);
        free_buffer(BACKEND_CPU, dev, x);
    }
    const double bandwidth = typical_rate(read_rates);
    printf("threads %d, last-level cache %.1f MB, read bandwidth (%s loads, all threads, %zu passes): %s %.2f GB/s, "
           "spread %.1f%%\n",
           threads, llc / 1e6, (machine_flags & ISA_AVX512F) ? "512-bit" : (machine_flags & ISA_AVX2) ? "256-bit" : "128-bit",
           read_rates.size(), report_best ? "highest" : "median", bandwidth / 1e9, 100.0 * spread(read_rates));
    printf("multiply-add peak (registers only, all threads): avx512f %.1f GFLOP/s, avx2 %.1f GFLOP/s; products: %s run\n",
           peaks[0] / 1e9, peaks[1] / 1e9, report_best ? "fastest" : "median");
    print_table(bandwidth);
    cpu_aligned_free(big.data);
    device_context_destroy(context);
    return 0;
}
