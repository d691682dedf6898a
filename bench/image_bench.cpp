// Image benchmark: the vision encoder of the vision-language network and OCR
// pages, on synthetic files of real shapes (bench/image_bench_writer.h).
//
// Vision encoder (width 1024, 24 blocks of 16 heads, MLP 4096, patches of
// 16 merged 2 x 2 into rows of 2048, a 48 x 48 position table, matrices at
// 4 bits): for each image side and thread count, one encoding of random
// patches in merge-block order through vision_encoder_forward:
//   - encode seconds and image tokens per second (tokens = patches / 4);
//   - where the time goes, from the times of the progress reports (one per
//     block, each after the block's output is read back): the first
//     block's excess over a median block (the patch embedding, the
//     position table and the first touch of the working buffers), the
//     blocks, the feature mergers (their blocks less a median block) and
//     the final merger (after the last report), and every block's time;
//   - the patch embedding's convolution alone (seconds, GFLOP/s);
//   - inside a median block, measured in the same process with the same
//     threads on the encoder's own first block: the six matrix products
//     over the image's N patches, among them the dense N x 1024 x 4096
//     product at 4 bits (GFLOP/s), and the attention over N tokens
//     (GFLOP/s; beside it the fused attention op, which the encoder's op
//     runs at every size on a backend with its own fused op, elsewhere once
//     the score matrices pass its threshold); the rest
//     (norms, rotary embedding, activations, additions) is what remains of
//     the block.
// OCR: pages per minute for a random 1024 x 1024 page through the public
// kr_orrin_generate_ocr on a type-16 model file (real image side, reduced
// text side: see ocr_bench_shape), with a fixed limit of generated tokens:
// the image step (encoders and the text layers over the image rows, up to
// the first streamed token) and decoding timed apart, and the time of every
// progress report of the image step (the global view's encoding, the
// tiles', the text layers). The file is first read with load_model, so a build
// whose OCR generation is missing still checks that the file loads; its
// refusal is printed as "not supported by this build".
//
// Usage: image_bench [--image SIDE]... [--threads N]... [--reps N] [--no-vision] [--no-ocr]
//                    [--ocr-tokens N] [--ocr-layers N] [--dir DIR] [--keep]
//   Defaults: images 448 and 1024 (sides multiples of 32), threads 1 and all
//   processors, 1 timed encoding each (--reps N: the median of N; the first
//   encoding of a size also pays the first touch of its buffers), OCR with
//   64 tokens per page and 3 text layers, files in build/bench-models
//   (deleted afterwards unless --keep). Numbers are only meaningful on a
//   quiet machine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/instance.h"
#include "bench/bench_support.h"
#include "bench/image_bench_writer.h"
#include "core/device_context.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "model/vision/image_layers.h"
#include "model/layers.h"
#include "model/model_file.h"
#include "model/network.h"
#include "model/vision/vision_encoder.h"
#include "model/weights.h"

namespace {

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Device buffers of one run, freed together.
struct buffers_t {
    device_context_t *context;
    std::vector<buffer_t *> list;
    explicit buffers_t(device_context_t *c) : context(c) {}
    ~buffers_t() {
        for (buffer_t *b : list) free_buffer(context->backend_kind, context->backend, b);
    }
    // `count` random floats in -1 .. 1 (null when the buffer cannot be had).
    buffer_t *random_floats(int64_t count, uint32_t seed) {
        std::vector<float> data(static_cast<size_t>(count));
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
        for (float &x : data) x = distribution(generator);
        buffer_t *b = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(count * 4));
        if (b == nullptr) return nullptr;
        list.push_back(b);
        if (memory_ops.buffer_write[context->backend_kind](context->backend, b, data.data(), 0,
                                                           static_cast<int32_t>(count * 4)) != KR_STATUS_SUCCESS) {
            return nullptr;
        }
        return b;
    }
};

// Reading back one value waits for the device to finish what was queued.
bool wait_for(device_context_t *context, buffer_t *buffer) {
    float probe = 0.0f;
    return memory_ops.buffer_read[context->backend_kind](context->backend, buffer, &probe, 0, 4) ==
           KR_STATUS_SUCCESS;
}

void print_errors(const char *what) {
    char **lines = nullptr;
    int32_t depth = 0;
    if (kr_get_error_stack(&lines, &depth) != KR_STATUS_SUCCESS) return;
    fprintf(stderr, "%s failed:\n", what);
    for (int32_t i = 0; i < depth; i++) fprintf(stderr, "  %s\n", lines[i]);
    kr_free_error_stack(lines);
}

// ---- Vision encoder --------------------------------------------------------------

struct report_times_t {
    std::vector<double> times;
    static void record(float, void *context) {
        static_cast<report_times_t *>(context)->times.push_back(now_seconds());
    }
};

// One encoding, split by the progress reports.
struct encoding_t {
    double seconds = 0;
    std::vector<double> blocks;  // block i: report i less report i - 1 (block 0: from the start)
    double final_merger = 0;     // after the last report
};

bool encode_once(const vision_encoder_t *encoder, int32_t grid, buffer_t *image, buffer_t *merged,
                 buffer_t *features[VISION_FEATURE_COUNT], encoding_t *out) {
    report_times_t reports;
    prefill_progress_t progress = {&report_times_t::record, &reports, 0.0f, 0.0f, 100.0f};
    const double start = now_seconds();
    if (vision_encoder_forward(encoder, &progress, grid, grid, image, merged, features) != KR_STATUS_SUCCESS ||
        !wait_for(encoder->context, merged)) {
        return false;
    }
    const double end = now_seconds();
    if (reports.times.size() != static_cast<size_t>(encoder->depth)) return false;
    out->seconds = end - start;
    out->blocks.clear();
    double before = start;
    for (double t : reports.times) {
        out->blocks.push_back(t - before);
        before = t;
    }
    out->final_merger = end - before;
    return true;
}

// Median seconds of up to `reps` runs of op() (fewer once they pass 2
// seconds in all), each followed by a wait on `sync`; -1 on a failure.
template <typename F>
double time_op(device_context_t *context, buffer_t *sync, int reps, F op) {
    std::vector<double> times;
    double total = 0;
    for (int r = 0; r < reps && total < 2.0; r++) {
        const double start = now_seconds();
        if (!op() || !wait_for(context, sync)) return -1.0;
        times.push_back(now_seconds() - start);
        total += times.back();
    }
    return median_of(times);
}

// The parts of one block measured alone over n patch rows.
struct block_parts_t {
    double patch_convolution = 0;  // the patch embedding's convolution, not part of a block
    double patch_flops = 0;
    double products = 0;      // the six matrix products
    double dense = 0;         // of them, the MLP's up product: n x dim x mlp
    double dense_flops = 0;
    double attention = 0;     // attention over n tokens (the encoder's op)
    double fused_attention = 0;  // the same through the fused op
    double attention_flops = 0;
    double block_flops = 0;   // the products and the attention
};

bool measure_block_parts(const vision_encoder_t *encoder, int32_t n, block_parts_t *parts) {
    device_context_t *context = encoder->context;
    const vision_block_t *block = encoder->blocks[0];
    const vision_self_attention_t *attention = block->attention;
    const int64_t widest = std::max<int64_t>({block->mlp->up->rows, encoder->dim,
                                              3 * encoder->patch_size * encoder->patch_size});
    buffers_t buffers(context);
    buffer_t *input = buffers.random_floats(n * widest, 3);
    buffer_t *output = buffers.random_floats(n * widest, 4);
    if (input == nullptr || output == nullptr) return false;
    weight_matrix_t *matrices[] = {attention->query, attention->key, attention->value, attention->output,
                                   block->mlp->up, block->mlp->down};
    const int reps = 3;
    parts->products = 0;
    for (weight_matrix_t *m : matrices) {
        const double seconds = time_op(context, output, reps, [&] {
            return layer_multiply(context, m, output, input, n, 0, 0) == KR_STATUS_SUCCESS;
        });
        if (seconds < 0) return false;
        parts->products += seconds;
        parts->block_flops += 2.0 * n * m->rows * m->cols;
        if (m == block->mlp->up) {
            parts->dense = seconds;
            parts->dense_flops = 2.0 * n * m->rows * m->cols;
        }
    }
    // The patch convolution reads n patches of 3 x patch x patch values.
    const int32_t patch = encoder->patch_size;
    parts->patch_convolution = time_op(context, output, reps, [&] {
        return linear_layer_forward(encoder->patch_embed, input, output, n, patch, patch) == KR_STATUS_SUCCESS;
    });
    parts->patch_flops = 2.0 * n * encoder->dim * 3.0 * patch * patch;
    if (parts->patch_convolution < 0) return false;
    const int32_t width = attention->heads * attention->head_dim;
    buffer_t *q = buffers.random_floats(static_cast<int64_t>(n) * width, 5);
    buffer_t *k = buffers.random_floats(static_cast<int64_t>(n) * width, 6);
    buffer_t *v = buffers.random_floats(static_cast<int64_t>(n) * width, 7);
    if (q == nullptr || k == nullptr || v == nullptr) return false;
    attention_args_t attend = {output, q, k, v, 1, n, n, attention->heads, attention->heads, attention->head_dim, 0};
    parts->attention = time_op(context, output, reps, [&] {
        return layer_run_op(context, OP_ATTENTION, &attend) == KR_STATUS_SUCCESS;
    });
    parts->fused_attention = time_op(context, output, reps, [&] {
        return layer_run_op(context, OP_ATTENTION_FUSED, &attend) == KR_STATUS_SUCCESS;
    });
    parts->attention_flops = 4.0 * n * static_cast<double>(n) * width;
    parts->block_flops += parts->attention_flops;
    return parts->attention >= 0 && parts->fused_attention >= 0;
}

struct vision_row_t {
    int32_t side = 0, threads = 0, patches = 0, tokens = 0;
    encoding_t encoding;
    double embed = 0;  // the first block's excess: embedding, positions, first touch of the buffers
    double blocks = 0, feature_mergers = 0, median_block = 0;
    block_parts_t parts;
};

bool is_feature_layer(int32_t i) {
    for (int32_t f : VISION_FEATURE_LAYERS)
        if (i == f) return true;
    return false;
}

bool run_vision(const vision_encoder_t *encoder, int32_t side, int reps, vision_row_t *row) {
    const int32_t grid = side / encoder->patch_size;
    const int32_t n = grid * grid, tokens = n / (encoder->merge_size * encoder->merge_size);
    row->side = side;
    row->patches = n;
    row->tokens = tokens;
    buffers_t buffers(encoder->context);
    buffer_t *image = buffers.random_floats(static_cast<int64_t>(n) * 3 * encoder->patch_size * encoder->patch_size, 1);
    buffer_t *merged = buffers.random_floats(static_cast<int64_t>(tokens) * encoder->output_width, 2);
    buffer_t *features[VISION_FEATURE_COUNT];
    for (buffer_t *&f : features) f = buffers.random_floats(static_cast<int64_t>(tokens) * encoder->output_width, 2);
    if (image == nullptr || merged == nullptr ||
        std::find(features, features + VISION_FEATURE_COUNT, nullptr) != features + VISION_FEATURE_COUNT) {
        return false;
    }
    // The run of median encode time.
    std::vector<encoding_t> runs;
    for (int r = 0; r < reps; r++) {
        encoding_t e;
        if (!encode_once(encoder, grid, image, merged, features, &e)) return false;
        runs.push_back(e);
        fprintf(stderr, "  %d x %d, %d threads: run %d of %d took %.2f s\n", side, side, row->threads, r + 1, reps,
                e.seconds);
    }
    std::sort(runs.begin(), runs.end(), [](const encoding_t &a, const encoding_t &b) { return a.seconds < b.seconds; });
    row->encoding = runs[runs.size() / 2];
    const std::vector<double> &blocks = row->encoding.blocks;
    std::vector<double> plain;
    for (int32_t i = 1; i < encoder->depth; i++)
        if (!is_feature_layer(i)) plain.push_back(blocks[i]);
    row->median_block = median_of(plain);
    row->embed = std::max(0.0, blocks[0] - row->median_block);
    for (int32_t f : VISION_FEATURE_LAYERS) row->feature_mergers += std::max(0.0, blocks[f] - row->median_block);
    row->blocks = row->encoding.seconds - row->embed - row->feature_mergers - row->encoding.final_merger;
    return measure_block_parts(encoder, n, &row->parts);
}

bool vision_benchmark(const std::vector<int> &sides, const std::vector<int> &thread_counts, int reps,
                      const std::string &dir, bool keep) {
    const vision_bench_shape_t shape;
    const std::string path = dir + "/vision-encoder.bin";
    double start = now_seconds();
    if (!write_vision_bench_encoder(path, shape)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    printf("Vision encoder: width %d, %d blocks of %d heads, MLP %d, patch %d, merge %d, text width %d, "
           "position table %d x %d, matrices at %d bits; %.0f MB written in %.1f s\n\n",
           shape.dim, shape.depth, shape.heads, shape.mlp, shape.patch, shape.merge, shape.text_width,
           shape.position_grid, shape.position_grid, shape.bits, file_bytes(path) * 1e-6, now_seconds() - start);
    std::vector<vision_row_t> rows;
    bool ok = true;
    for (int threads : thread_counts) {
        device_context_t *context = nullptr;
        const std::string device = "cpu:" + std::to_string(threads);
        if (select_device(device.c_str(), &context) != KR_STATUS_SUCCESS) {
            fprintf(stderr, "cannot select %s\n", device.c_str());
            return false;
        }
        FILE *file = fopen(path.c_str(), "rb");
        const vision_values_t values = vision_bench_values(shape);
        vision_encoder_t *encoder = nullptr;
        error_stack_begin();
        if (file == nullptr || read_vision_encoder(file, context, &values, 1e-6f, &encoder) != KR_STATUS_SUCCESS) {
            print_errors("reading the vision encoder");
            if (file != nullptr) fclose(file);
            device_context_destroy(context);
            return false;
        }
        fclose(file);
        for (int side : sides) {
            vision_row_t row;
            row.threads = threads;
            error_stack_begin();
            if (!run_vision(encoder, side, reps, &row)) {
                print_errors("the vision encoding");
                ok = false;
                continue;
            }
            rows.push_back(row);
        }
        destroy_vision_encoder(encoder);
        device_context_destroy(context);
    }
    if (!keep) unlink(path.c_str());

    printf("| image | threads | patches | tokens | encode s | tokens/s | embedding + first touch s | "
           "patch convolution alone s | its GFLOP/s | blocks s | feature mergers s | final merger s |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const vision_row_t &r : rows) {
        printf("| %d x %d | %d | %d | %d | %.2f | %.1f | %.3f | %.3f | %.1f | %.2f | %.3f | %.3f |\n", r.side, r.side,
               r.threads, r.patches, r.tokens, r.encoding.seconds, r.tokens / r.encoding.seconds, r.embed,
               r.parts.patch_convolution, r.parts.patch_flops / r.parts.patch_convolution * 1e-9, r.blocks,
               r.feature_mergers, r.encoding.final_merger);
    }
    printf("\nInside a median block (products and attention measured alone on the first block's weights):\n\n");
    printf("| image | threads | median block ms | 6 products ms | share | dense N x %d x %d GFLOP/s | "
           "attention ms | share | attention GFLOP/s | fused op GFLOP/s | rest ms | share | block GFLOP/s |\n",
           shape.dim, shape.mlp);
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const vision_row_t &r : rows) {
        const double block = r.median_block * 1e3, products = r.parts.products * 1e3;
        const double attention = r.parts.attention * 1e3, rest = std::max(0.0, block - products - attention);
        printf("| %d x %d | %d | %.1f | %.1f | %.0f %% | %.1f | %.1f | %.0f %% | %.1f | %.1f | %.1f | %.0f %% | "
               "%.1f |\n",
               r.side, r.side, r.threads, block, products, 100.0 * products / block,
               r.parts.dense_flops / r.parts.dense * 1e-9, attention, 100.0 * attention / block,
               r.parts.attention_flops / r.parts.attention * 1e-9,
               r.parts.attention_flops / r.parts.fused_attention * 1e-9, rest, 100.0 * rest / block,
               r.parts.block_flops / r.median_block * 1e-9);
    }
    printf("\nEvery block, ms (feature mergers ride on blocks 5, 11 and 17; block 0 includes the embedding):\n\n");
    for (const vision_row_t &r : rows) {
        printf("%d x %d, %d threads:", r.side, r.side, r.threads);
        for (double b : r.encoding.blocks) printf(" %.0f", b * 1e3);
        printf("\n");
    }
    printf("\n");
    return ok;
}

// ---- OCR ----------------------------------------------------------------------------

// One page: the progress reports and the streamed pieces, timed from the
// call's start.
struct ocr_run_t {
    int threads = 0;
    double start = 0, end = 0;
    double first_token = 0;  // the first streamed text
    int32_t pieces = 0;      // streamed pieces (one per token with this vocabulary)
    kr_orrin_endpoint_t endpoint = 0;
    std::vector<std::pair<float, double>> reports;  // percent, seconds
    static void progress(float percent, void *context) {
        ocr_run_t *run = static_cast<ocr_run_t *>(context);
        run->reports.push_back({percent, now_seconds() - run->start});
    }
    static void stream(const char *, void *context) {
        ocr_run_t *run = static_cast<ocr_run_t *>(context);
        if (run->pieces++ == 0) run->first_token = now_seconds() - run->start;
    }
};

// Reads the file with the model reader: the network must be type 16.
bool check_ocr_file(const std::string &path) {
    device_context_t *context = nullptr;
    if (select_device("cpu:1", &context) != KR_STATUS_SUCCESS) return false;
    FILE *file = fopen(path.c_str(), "rb");
    kr_orrin_t *instance = nullptr;
    error_stack_begin();
    const double start = now_seconds();
    const bool loaded = file != nullptr && load_model(context, false, file, &instance) == KR_STATUS_SUCCESS;
    const double seconds = now_seconds() - start;
    if (file != nullptr) fclose(file);
    bool ok = false;
    if (!loaded) {
        print_errors("loading the OCR model");
    } else {
        ok = network_type_of(instance->network) == NETWORK_OCR;
        printf("The file loads through load_model in %.1f s (network type %d)\n\n", seconds,
               network_type_of(instance->network));
    }
    kr_orrin_delete(instance);
    device_context_destroy(context);
    return ok;
}

bool ocr_benchmark(const std::vector<int> &thread_counts, int tokens, int text_layers, const std::string &dir,
                   bool keep) {
    const ocr_shape_t shape = ocr_bench_shape(4, text_layers, 8192);
    const std::string path = dir + "/ocr-bench.ornm";
    const double start = now_seconds();
    if (!write_ocr_bench_model(path, shape)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    printf("OCR model: window encoder %d wide, %d layers of %d heads, window %d, patch %d, global view %d, tiles of "
           "%d, neck %d, downsampler to %d; query encoder %d wide, %d layers, %d heads (%d key-value), MLP %d; "
           "text side reduced: %d layers %d wide, %d experts of %d (top %d), vocabulary %d; matrices at %d bits; "
           "%.0f MB written in %.1f s\n",
           shape.dim, shape.window_layers, shape.window_heads, shape.window, shape.patch, shape.global_width,
           shape.tile_size, shape.neck_dim2, shape.down_dim2, shape.query_dim, shape.query_layers, shape.query_heads,
           shape.query_kv_heads, shape.query_mlp, shape.layer_count, shape.hidden, shape.expert_count, shape.text_mlp,
           shape.top_k, shape.vocab_rows, shape.matrix_bits, file_bytes(path) * 1e-6, now_seconds() - start);
    bool ok = check_ocr_file(path);
    // A random page: a 2 x 2 grid of tiles and the global view.
    const int32_t side = 1024;
    std::vector<uint8_t> page(static_cast<size_t>(side) * side * 3);
    std::mt19937 generator(9);
    for (uint8_t &b : page) b = static_cast<uint8_t>(generator());
    std::vector<ocr_run_t> runs;
    for (int threads : thread_counts) {
        if (!ok) break;
        kr_orrin_t *instance = nullptr;
        const std::string device = "cpu:" + std::to_string(threads);
        if (kr_orrin_init(path.c_str(), device.c_str(), false, &instance) != KR_STATUS_SUCCESS) {
            print_errors("kr_orrin_init");
            ok = false;
            break;
        }
        ocr_run_t run;
        run.threads = threads;
        char *completion = nullptr;
        run.start = now_seconds();
        const kr_status_t status = kr_orrin_generate_ocr(instance, side, side, page.data(), tokens, &ocr_run_t::stream,
                                                         &run, &ocr_run_t::progress, &run, &run.endpoint, &completion);
        run.end = now_seconds() - run.start;
        kr_orrin_delete_completion(completion);
        kr_orrin_delete(instance);
        if (status != KR_STATUS_SUCCESS) {
            char **lines = nullptr;
            int32_t depth = 0;
            bool refused = false;
            if (kr_get_error_stack(&lines, &depth) == KR_STATUS_SUCCESS) {
                for (int32_t i = 0; i < depth; i++) refused |= strstr(lines[i], "doesn't support") != nullptr;
                kr_free_error_stack(lines);
            }
            if (refused) {
                printf("OCR pages: kr_orrin_generate_ocr is not supported by this build\n\n");
            } else {
                print_errors("kr_orrin_generate_ocr");
                ok = false;
            }
            break;
        }
        fprintf(stderr, "  OCR page, %d threads: %.2f s\n", threads, run.end);
        runs.push_back(run);
    }
    // The table after every run: the library's notes go to the standard
    // output too.
    if (!runs.empty()) {
        printf("\n| page | threads | tokens | endpoint | page s | image step s (to the first token) | decode s | "
               "decode tokens/s | pages per minute |\n");
        printf("|---|---|---|---|---|---|---|---|---|\n");
    }
    for (const ocr_run_t &run : runs) {
        // The image step ends with the first token; decoding makes the rest.
        const double image_step = run.pieces > 0 ? run.first_token : run.end;
        const double decode = run.end - image_step;
        printf("| %d x %d | %d | %d | %d | %.2f | %.2f | %.2f | %.1f | %.2f |\n", side, side, run.threads, run.pieces,
               run.endpoint, run.end, image_step, decode, run.pieces > 1 ? (run.pieces - 1) / decode : 0.0,
               60.0 / run.end);
    }
    if (!runs.empty()) {
        printf("\nProgress reports of the image step (percent at seconds from the call's start):\n\n");
    }
    for (const ocr_run_t &run : runs) {
        printf("%d threads:", run.threads);
        for (const auto &[percent, seconds] : run.reports) printf(" %.1f@%.2f", percent, seconds);
        printf("\n");
    }
    printf("\n");
    if (!keep) unlink(path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sides, thread_counts;
    int reps = 1, ocr_tokens = 64, ocr_layers = 3;
    bool vision = true, ocr = true, keep = false;
    std::string dir = "build/bench-models";
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        const bool value = i + 1 < argc;
        if (flag == "--image" && value) {
            sides.push_back(atoi(argv[++i]));
        } else if (flag == "--threads" && value) {
            thread_counts.push_back(atoi(argv[++i]));
        } else if (flag == "--reps" && value) {
            reps = std::max(1, atoi(argv[++i]));
        } else if (flag == "--ocr-tokens" && value) {
            ocr_tokens = atoi(argv[++i]);
        } else if (flag == "--ocr-layers" && value) {
            ocr_layers = atoi(argv[++i]);
        } else if (flag == "--dir" && value) {
            dir = argv[++i];
        } else if (flag == "--no-vision") {
            vision = false;
        } else if (flag == "--no-ocr") {
            ocr = false;
        } else if (flag == "--keep") {
            keep = true;
        } else {
            fprintf(stderr, "unknown option %s (see the comment at the top of bench/image_bench.cpp)\n",
                    flag.c_str());
            return 2;
        }
    }
    if (sides.empty()) sides = {448, 1024};
    if (thread_counts.empty()) thread_counts = {1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))};
    for (int side : sides) {
        if (side < 32 || side % 32 != 0) {
            fprintf(stderr, "image sides must be multiples of 32 (patches of 16 merged 2 x 2)\n");
            return 2;
        }
    }
    if (ocr_tokens < 1 || ocr_layers < 2) {
        fprintf(stderr, "--ocr-tokens must be at least 1 and --ocr-layers at least 2\n");
        return 2;
    }
    mkdir(dir.c_str(), 0755);
    bool ok = true;
    if (vision) ok = vision_benchmark(sides, thread_counts, reps, dir, keep) && ok;
    if (ocr) ok = ocr_benchmark(thread_counts, ocr_tokens, ocr_layers, dir, keep) && ok;
    return ok ? 0 : 1;
}
