// Quantised matrix product (op 51) against the machine's memory bandwidth.
//
// Measures the read bandwidth with all threads (a plain parallel read loop
// over a buffer twice the last-level cache, best of all its passes), then for every
// instruction-set level this processor runs (forced through isa_flags) and
// bit widths 1, 2, 3, 4, 8 and a mixed matrix, on shapes larger than the
// last-level cache: one input row (decode: time, weight bytes per second and
// that rate as a share of the read bandwidth) and 64 and 512 rows (prefill:
// GFLOP/s), beside the dense float32 product (op 20) on the same shape.
// Before every timed one-row product a buffer twice the last-level cache
// is read, so the product reads its weights from memory, not from the cache.
//
// Usage: qmatmul_bench [--reps N] [--threads T] [--quick] [--best] [--level NAME]... [--bits B]...
//   --level avx512f|avx2|avx|sse41|sse2 and --bits 1..8 (0 = mixed) restrict
//   the table to those levels and widths (5, 6 and 7 run only when named);
//   the dense product always runs.
#include <emmintrin.h>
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

namespace {

// The median run, or with --best the fastest one (on a machine shared with
// other work the median measures the other work as much as the product).
bool report_best = false;
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return report_best ? values[0] : values[values.size() / 2];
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

// Times op 51 with n rows; median seconds. With `evict` (one row) the
// cache is emptied before each product.
double time_qmatmul(device_context_t *context, bench_matrix_t &matrix, buffer_t *x, buffer_t *y, int32_t n, int reps,
                    const read_buffer_t *evict) {
    std::vector<double> times;
    for (int r = 0; r < reps + 1; r++) {
        if (evict != nullptr) read_all(static_cast<cpu_device_t *>(context->backend), *evict);
        qmatmul_args_t args = {y, x, matrix.indices, matrix.metas, matrix.blocks, n, matrix.nbr, {}, 0, 0};
        memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
        const double start = now_seconds();
        if (run_op(context, OP_QMATMUL, &args) != KR_STATUS_SUCCESS) {
            fprintf(stderr, "op 51 failed\n");
            exit(1);
        }
        if (r > 0) times.push_back(now_seconds() - start);  // the first run warms up
    }
    return median(times);
}

double time_dense(device_context_t *context, buffer_t *w, buffer_t *x, buffer_t *y, const shape_t &shape, int32_t n,
                  int reps, const read_buffer_t *evict) {
    std::vector<double> times;
    for (int r = 0; r < reps + 1; r++) {
        if (evict != nullptr) read_all(static_cast<cpu_device_t *>(context->backend), *evict);
        matmul_args_t args = {y, x, w, n, static_cast<int32_t>(shape.m),
                              static_cast<int32_t>(shape.k), 0, 0, 0};
        const double start = now_seconds();
        run_op(context, OP_MATMUL, &args);
        if (r > 0) times.push_back(now_seconds() - start);
    }
    return median(times);
}

// One measured line; the table is printed at the end, when the read
// bandwidth has all its samples.
struct result_row_t {
    std::string level, shape, bits;
    int32_t n;
    double seconds, bytes, flops;
};
std::vector<result_row_t> results;

void print_table(double bandwidth) {
    printf("%-8s %-12s %-6s %4s %10s %9s %7s %9s\n", "level", "matrix", "bits", "n", "ms", "GB/s", "%bw", "GFLOP/s");
    for (const result_row_t &r : results) {
        const double rate = r.bytes / r.seconds;
        if (r.n == 1) {
            printf("%-8s %-12s %-6s %4d %10.3f %9.2f %6.1f%% %9.2f\n", r.level.c_str(), r.shape.c_str(), r.bits.c_str(),
                   r.n, 1e3 * r.seconds, rate / 1e9, 100.0 * rate / bandwidth, r.flops / r.seconds / 1e9);
        } else {
            printf("%-8s %-12s %-6s %4d %10.3f %9s %7s %9.2f\n", r.level.c_str(), r.shape.c_str(), r.bits.c_str(), r.n,
                   1e3 * r.seconds, "-", "-", r.flops / r.seconds / 1e9);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 5;
    int threads = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    bool quick = false;
    std::vector<std::string> only_levels;
    std::vector<int> only_bits;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps = atoi(argv[++i]);
        else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = atoi(argv[++i]);
        else if (strcmp(argv[i], "--quick") == 0) quick = true;
        else if (strcmp(argv[i], "--best") == 0) report_best = true;
        else if (strcmp(argv[i], "--level") == 0 && i + 1 < argc) only_levels.push_back(argv[++i]);
        else if (strcmp(argv[i], "--bits") == 0 && i + 1 < argc) only_bits.push_back(atoi(argv[++i]));
    }
    cpu_device_t *dev = nullptr;
    device_context_t *context = nullptr;
    if (cpu_device_create(threads, &dev) != KR_STATUS_SUCCESS ||
        device_context_create(BACKEND_CPU, dev, &context) != KR_STATUS_SUCCESS) {
        fprintf(stderr, "cannot create the CPU device\n");
        return 1;
    }
    const int32_t machine_flags = dev->isa_flags;
    const int64_t llc = last_level_cache_bytes();
    const read_buffer_t big = make_read_buffer(std::max<int64_t>(2 * llc, 256ll << 20));
    sample_read_bandwidth(dev, big, reps);

    const std::vector<shape_t> shapes = quick ? std::vector<shape_t>{{"4096x4096", 4096, 4096}}
                                              : std::vector<shape_t>{{"8192x8192", 8192, 8192}, {"4096x14336", 4096, 14336}};
    // Widths 5-7 only when named with --bits, to keep the default table short.
    const int bit_choices[] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
    const int32_t level_masks[5] = {ISA_AVX512F | ISA_AVX2 | ISA_AVX | ISA_SSE4_1, ISA_AVX2 | ISA_AVX | ISA_SSE4_1,
                                    ISA_AVX | ISA_SSE4_1, ISA_SSE4_1, 0};
    const char *const level_names[5] = {"avx512f", "avx2", "avx", "sse41", "sse2"};
    const int32_t row_counts[] = {1, 64, 512};

    for (const shape_t &shape : shapes) {
        const int64_t max_rows = quick ? 64 : 512;
        std::vector<float> host_x(static_cast<size_t>(max_rows * shape.k));
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (float &v : host_x) v = uniform(rng);
        buffer_t *x = alloc_buffer(BACKEND_CPU, dev, static_cast<int32_t>(4 * host_x.size()));
        memcpy(cpu_buffer_bytes(x, 0), host_x.data(), 4 * host_x.size());
        buffer_t *y = alloc_buffer(BACKEND_CPU, dev, static_cast<int32_t>(4 * max_rows * shape.m));

        for (int level = 0; level < 5; level++) {
            if ((machine_flags & level_masks[level]) != level_masks[level]) continue;
            // A level whose kernels this build lacks runs another level's:
            // measure each set of kernels once, under its own name.
            if (qmatmul_levels[level].serving_isa_block != level) continue;
            if (!only_levels.empty() &&
                std::find(only_levels.begin(), only_levels.end(), level_names[level]) == only_levels.end()) {
                continue;
            }
            dev->isa_flags = level_masks[level];
            for (int bits : bit_choices) {
                if (only_bits.empty() ? bits >= 5 && bits <= 7
                                      : std::find(only_bits.begin(), only_bits.end(), bits) == only_bits.end()) {
                    continue;
                }
                const std::vector<int32_t> nbc = widths_for(bits, shape.k / 8);
                bench_matrix_t matrix = make_matrix(context, shape, nbc, 1);
                repack_args_t repack = {matrix.blocks, matrix.nbr, {}};
                memcpy(repack.nbc, matrix.nbc, sizeof(repack.nbc));
                run_op(context, OP_REPACK_WEIGHTS, &repack);
                const std::string bits_name = bits > 0 ? std::to_string(bits) : "mixed";
                for (int32_t n : row_counts) {
                    if (n > max_rows) continue;
                    const int runs = n == 512 ? std::max(1, reps / 3) : reps;
                    const double seconds = time_qmatmul(context, matrix, x, y, n, runs, n == 1 ? &big : nullptr);
                    results.push_back({level_names[level], shape.name, bits_name, n, seconds,
                                       static_cast<double>(matrix.weight_bytes),
                                       2.0 * static_cast<double>(shape.m) * static_cast<double>(shape.k) * n});
                }
                free_matrix(context, &matrix);
            }
        }

        // The dense float32 product on the same shape, at the machine's level.
        dev->isa_flags = machine_flags;
        const int64_t dense_bytes = 4 * shape.m * shape.k;
        buffer_t *w = alloc_buffer(BACKEND_CPU, dev, static_cast<int32_t>(dense_bytes));
        float *values = reinterpret_cast<float *>(cpu_buffer_bytes(w, 0));
        for (int64_t i = 0; i < shape.m * shape.k; i++) values[i] = uniform(rng);
        for (int32_t n : row_counts) {
            if (n > max_rows) continue;
            const int runs = n == 512 ? 1 : reps;
            const double seconds = time_dense(context, w, x, y, shape, n, runs, n == 1 ? &big : nullptr);
            results.push_back({"dense32", shape.name, "f32", n, seconds, static_cast<double>(dense_bytes),
                               2.0 * static_cast<double>(shape.m) * static_cast<double>(shape.k) * n});
        }
        free_buffer(BACKEND_CPU, dev, w);
        free_buffer(BACKEND_CPU, dev, y);
        free_buffer(BACKEND_CPU, dev, x);
    }
    printf("threads %d, last-level cache %.1f MB, read bandwidth (all threads, best of %lld passes) %.2f GB/s, "
           "products: %s run\n",
           threads, llc / 1e6, static_cast<long long>(read_passes), best_read_rate / 1e9,
           report_best ? "fastest" : "median");
    print_table(best_read_rate);
    cpu_aligned_free(big.data);
    device_context_destroy(context);
    return 0;
}
