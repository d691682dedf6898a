// Whole-model benchmark on synthetic model files at real shapes.
//
// The files are written by the project's writers (tools/model_writer.h for
// the header and the tokenizer section, tools/network_writer.h for every
// tagged matrix) with random codes and scale words of typical magnitude, one
// matrix at a time, so writing a file never holds more than one matrix. For
// each file and thread count a child process loads the file and runs it, so
// its peak resident memory is the model's alone:
//   - load time, beside the time to read the same file into new memory
//     (warm in the page cache both times), so the ratio shows what the load
//     adds to reading;
//   - peak resident memory after the load and after running, against the
//     file size plus the key-value cache;
//   - prefill: one 512-token prompt, in tokens per second;
//   - decode: single-token steps after the prompt (median step), in tokens
//     per second and in weight bytes per second (the codes and scale words
//     of every device matrix, which each step reads once), as a share of
//     the read bandwidth measured in the same process with the same threads.
//
// Usage: model_bench [--shape 1b|7b|small|moe]... [--format q4|q8|mixed]... [--threads N]... [--dir DIR]
//                    [--prompt N] [--steps N] [--keep] [--context] [--reload]
//   Defaults: shape 1b, formats q4 and mixed (q8: every device matrix at 8
//   bits, only when named), threads 1 and all processors,
//   files in build/bench-models (deleted afterwards unless --keep). The 7b
//   shape (a 7-billion-parameter layer stack, about 3.7 GB at 4 bits) runs
//   only when named and when the machine has the memory to spare. The moe
//   shape is a mixture-of-experts stack (8 experts, 2 per token, experts of
//   the 1B class's MLP width); its decode figure counts the weights one token
//   reads: attention, router and the 2 chosen experts of every layer.
//   --context also times saving and loading a context file of a full
//   4096-position cache against plain writes and reads of as many bytes.
//   --reload times a second load (and a second read of the file) right
//   after the first is freed: memory the process has just handed back,
//   where the first load of a process takes fresh pages. A virtual machine
//   may return freed 2 MB blocks to its host after a few seconds, and
//   backing a fresh one again can cost more than reading it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "api/instance.h"
#include "bench/bench_support.h"
#include "core/cpu/cpu_device.h"
#include "core/device_context.h"
#include "model/context_file.h"
#include "model/kv_cache.h"
#include "model/model_file.h"
#include "model/network.h"
#include "tools/model_writer.h"
#include "tools/network_writer.h"
#include "tools/weight_quantiser.h"
#include "tools/command_line.h"

namespace {

struct model_shape_t {
    const char *name;
    int32_t hidden, layers, heads, kv_heads, head_dim, mlp, vocab, context;
    int32_t experts, top_k;  // 0: a dense decoder (type 0); else a mixture-of-experts decoder (type 2)
};

const model_shape_t kShapes[] = {
    {"small", 512, 4, 8, 4, 64, 1408, 32000, 4096, 0, 0},
    {"1b", 2048, 22, 32, 4, 64, 5632, 32000, 4096, 0, 0},    // the 1-billion-parameter class
    {"7b", 4096, 32, 32, 32, 128, 11008, 32000, 4096, 0, 0},  // the 7-billion-parameter class
    {"moe", 2048, 4, 32, 4, 64, 5632, 32000, 4096, 8, 2},    // 8 experts of the 1B MLP, 2 per token
};

struct file_facts_t {
    int64_t file_bytes = 0;
    int64_t weights = 0;
    int64_t decode_bytes = 0;  // codes and scale words of the device matrices: one decode step's weight reads
    double write_seconds = 0;
};

// A stored matrix of random codes: one width (`bits` 1 .. 8, the identity
// order) or, with `bits` 0, the mixed spread of widths with a random
// permutation.
// The scale words centre the weights on 0 with a spread near 0.04, so
// activations stay finite through the layers.
quantised_matrix_t random_stored(int32_t rows, int32_t cols, int bits, std::mt19937 &rng) {
    const bool mixed = bits == 0;
    quantised_matrix_t q;
    q.nbr = rows / 16;
    const std::vector<int32_t> nbc = widths_for(bits, cols / 8);
    for (int b = 0; b < 8; b++) q.nbc[b] = nbc[b];
    q.indices.resize((size_t)cols);
    for (int32_t i = 0; i < cols; i++) q.indices[i] = i;
    if (mixed) std::shuffle(q.indices.begin(), q.indices.end(), rng);
    int64_t bytes = 0;
    for (int b = 1; b <= 8; b++) bytes += 16ll * b * q.nbc[b - 1] * q.nbr;
    q.blocks.resize((size_t)bytes);
    for (size_t i = 0; i < q.blocks.size(); i += 4) {
        const uint32_t r = rng();
        memcpy(&q.blocks[i], &r, std::min<size_t>(4, q.blocks.size() - i));
    }
    for (int b = 1; b <= 8; b++) {
        const double slope = 0.04 / ((1 << b) - 1);
        const uint16_t s = encode_scale_word(slope), a = encode_scale_word(-0.02);
        for (int64_t k = 0; k < (int64_t)q.nbc[b - 1] * q.nbr; k++) {
            q.metas.push_back(a);
            q.metas.push_back(s);
        }
    }
    return q;
}

bool put(FILE *file, const section_bytes_t &bytes) {
    return fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Writes a type-0 model file of the shape, one matrix at a time.
// bits: the width of the device matrices, 0 for the mixed spread; the
// host-side embedding is always 4 bits.
bool write_synthetic_model(const std::string &path, const model_shape_t &s, int bits, file_facts_t *facts) {
    const double start = now_seconds();
    std::mt19937 rng(1234);
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    // A scored vocabulary of distinct pieces.
    scored_section_t tokenizer;
    tokenizer.texts = {"<unk>", "<s>", "</s>"};
    for (int32_t i = 3; i < s.vocab; i++) tokenizer.texts.push_back("t" + std::to_string(i));
    tokenizer.scores.assign((size_t)s.vocab, 0.0f);
    tokenizer.bos_id = 1;
    tokenizer.eos_id = 2;
    tokenizer.flags = 1;
    const section_bytes_t tokenizer_bytes = scored_section_bytes(tokenizer);
    // The spot check looks only at the tokenizer section, so the header can
    // be written before the network section exists.
    model_header_fields_t header;
    header.name = std::string("synthetic-") + s.name;
    header.spot_offsets = spread_spot_offsets(tokenizer_bytes.size(), 8);
    bool ok = put(file, model_header_block(header, tokenizer_bytes)) && put(file, tokenizer_bytes);

    section_bytes_t out;
    section_put_i32(out, s.experts > 0 ? NETWORK_DECODER_MOE : NETWORK_DECODER);
    section_put_i32(out, (int32_t)header.name.size());
    section_put_bytes(out, header.name);
    section_put_i32(out, s.hidden);
    section_put_i32(out, s.layers);
    section_put_f32(out, 1e-5f);
    section_put_i32(out, s.context);
    section_put_i32(out, s.heads);
    section_put_i32(out, s.kv_heads);
    section_put_f32(out, 10000.0f);
    if (s.experts > 0) {
        section_put_i32(out, s.experts);
        section_put_i32(out, s.top_k);
    }
    ok = ok && put(file, out);
    // The share of a matrix that one decode step reads (the chosen experts
    // of a mixture are read, the others are not).
    double read_share = 1.0;
    auto matrix = [&](const char *name, int32_t rows, int32_t cols, bool host) {
        weight_desc_t w;
        w.rows = rows;
        w.cols = cols;
        w.name = name;
        w.tag = bits == 0 && !host ? WEIGHT_TAG_QUANT_MIXED : WEIGHT_TAG_QUANT;
        w.stored = random_stored(rows, cols, host ? 4 : bits, rng);
        if (!host) facts->decode_bytes += (int64_t)(read_share * (double)(w.stored.blocks.size() + 2 * w.stored.metas.size()));
        facts->weights += (int64_t)rows * cols;
        section_bytes_t bytes;
        network_put_weight(bytes, w);
        ok = ok && put(file, bytes);
    };
    auto vector = [&](int32_t n) {
        section_bytes_t bytes;
        network_put_vector(bytes, std::vector<double>((size_t)n, 1.0));
        facts->weights += n;
        ok = ok && put(file, bytes);
    };
    matrix("embedding", s.vocab, s.hidden, true);
    for (int32_t l = 0; l < s.layers; l++) {
        vector(s.hidden);
        matrix("wk", s.kv_heads * s.head_dim, s.hidden, false);
        matrix("wq", s.heads * s.head_dim, s.hidden, false);
        matrix("wv", s.kv_heads * s.head_dim, s.hidden, false);
        matrix("wo", s.hidden, s.heads * s.head_dim, false);
        vector(s.hidden);
        if (s.experts > 0) {
            // The router, float32 (its 8 rows fill no 16-row block).
            weight_desc_t router;
            router.rows = s.experts;
            router.cols = s.hidden;
            std::normal_distribution<double> normal(0.0, 0.05);
            for (int64_t k = 0; k < (int64_t)s.experts * s.hidden; k++) router.values.push_back(normal(rng));
            section_bytes_t bytes;
            network_put_weight(bytes, router);
            ok = ok && put(file, bytes);
            facts->decode_bytes += (int64_t)router.values.size() * 4;
            facts->weights += (int64_t)router.values.size();
            read_share = (double)s.top_k / s.experts;
            for (int32_t e = 0; e < s.experts; e++) {
                matrix("gate", s.mlp, s.hidden, false);
                matrix("down", s.hidden, s.mlp, false);
                matrix("up", s.mlp, s.hidden, false);
            }
            read_share = 1.0;
        } else {
            matrix("gate", s.mlp, s.hidden, false);
            matrix("down", s.hidden, s.mlp, false);
            matrix("up", s.mlp, s.hidden, false);
        }
        fprintf(stderr, "\r  writing %s: layer %d/%d", path.c_str(), l + 1, s.layers);
    }
    fprintf(stderr, "\n");
    vector(s.hidden);
    matrix("output", s.vocab, s.hidden, false);
    ok = fclose(file) == 0 && ok;
    struct stat st;
    facts->file_bytes = stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
    facts->write_seconds = now_seconds() - start;
    return ok;
}

// Seconds to read the whole file with fread into newly allocated memory, as
// a load must (on a virtual machine the first touch of each fresh page is a
// large part of it).
// Waits until the file's pages are on the disk (they stay in the page cache).
void flush_to_disk(const std::string &path) {
    const int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0) return;
    fsync(descriptor);
    close(descriptor);
}

double read_file_seconds(const std::string &path, int64_t bytes) {
    // Ordinary new memory: the reference is what any program reading the
    // file pays, not the 2 MB pages the library asks for its buffers.
    const double start = now_seconds();
    void *block = nullptr;
    if (posix_memalign(&block, 64, static_cast<size_t>(bytes)) != 0) return 0;
    char *memory = static_cast<char *>(block);
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        free(memory);
        return 0;
    }
    for (int64_t at = 0; at < bytes;) {
        const size_t got = fread(memory + at, 1, (size_t)std::min<int64_t>(8 << 20, bytes - at), file);
        if (got == 0) break;
        at += (int64_t)got;
    }
    fclose(file);
    free(memory);
    return now_seconds() - start;
}

// Peak and current resident memory of this process, in bytes.
void resident_memory(int64_t *peak, int64_t *current) {
    *peak = *current = 0;
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) return;
    char line[256];
    while (fgets(line, sizeof line, status)) {
        long long kb;
        if (sscanf(line, "VmHWM: %lld kB", &kb) == 1) *peak = kb * 1024;
        if (sscanf(line, "VmRSS: %lld kB", &kb) == 1) *current = kb * 1024;
    }
    fclose(status);
}

struct run_result_t {
    double load_seconds = 0, prefill_seconds = 0, step_seconds = 0, read_rate = 0;
    int64_t peak_after_load = 0, peak_after_run = 0, kv_bytes = 0;
    // Context files of a full cache (--context), and plain file writes and
    // reads of as many bytes.
    int64_t context_bytes = 0;
    double context_save_seconds = 0, context_load_seconds = 0, plain_write_seconds = 0, plain_read_seconds = 0;
    int ok = 0;
};

// Set by --context: the file to time context saves and loads with.
const char *g_context_path = nullptr;
// Set by --reload: time the second of two loads (and reads).
bool g_reload = false;
constexpr int32_t kContextPositions = 4096;

// Seconds to write `bytes` to `path` with fwrite and close it, and to read
// them back with fread, as a context file is written and read.
void time_plain_file(const char *path, int64_t bytes, double *write_seconds, double *read_seconds) {
    std::vector<char> chunk(1 << 20, 7);
    double start = now_seconds();
    FILE *file = fopen(path, "wb");
    if (file == nullptr) return;
    for (int64_t at = 0; at < bytes; at += (int64_t)chunk.size())
        fwrite(chunk.data(), 1, (size_t)std::min<int64_t>((int64_t)chunk.size(), bytes - at), file);
    fclose(file);
    *write_seconds = now_seconds() - start;
    start = now_seconds();
    file = fopen(path, "rb");
    if (file == nullptr) return;
    while (fread(chunk.data(), 1, chunk.size(), file) > 0) {
    }
    fclose(file);
    *read_seconds = now_seconds() - start;
    unlink(path);
}

// Fills every cache to kContextPositions positions (their contents do not
// matter to the file's speed), then saves and loads a context file.
bool time_context_file(kr_orrin_t *instance, run_result_t *r) {
    context_state_t state;
    if (!network_context_state(instance->network, &state)) return false;
    for (int32_t l = 0; l < state.layer_count; l++) {
        if (grow_kv_cache(state.caches[l], kContextPositions) != KR_STATUS_SUCCESS) return false;
    }
    for (int32_t i = 0; i < kContextPositions; i++) state.token_history[i] = 3 + i % 1000;
    *state.cached_length = kContextPositions;
    r->context_bytes = 4 + (int64_t)strlen(instance->network->name) + 5 + context_payload_bytes(&state, kContextPositions);
    double start = now_seconds();
    if (kr_orrin_context_save(instance, g_context_path) != KR_STATUS_SUCCESS) return false;
    r->context_save_seconds = now_seconds() - start;
    start = now_seconds();
    if (kr_orrin_context_load(instance, g_context_path) != KR_STATUS_SUCCESS) return false;
    r->context_load_seconds = now_seconds() - start;
    unlink(g_context_path);
    time_plain_file(g_context_path, r->context_bytes, &r->plain_write_seconds, &r->plain_read_seconds);
    return true;
}

// The key-value cache bytes of the network at its current capacity.
int64_t kv_cache_bytes(network_t *network) {
    context_state_t state;
    if (!network_context_state(network, &state)) return 0;
    int64_t bytes = 0;
    for (int32_t l = 0; l < state.layer_count; l++) {
        const kv_cache_t *c = state.caches[l];
        const int64_t slots = (int64_t)c->num_kv_heads * c->capacity;
        bytes += 2 * slots * c->head_dim * kv_element_size(c->element_kind) + 4 * slots * 4;
    }
    return bytes;
}

// Runs in the child: load, prefill, decode, bandwidth.
run_result_t run_model(const std::string &path, int threads, int prompt, int steps) {
    run_result_t r;
    cpu_device_t *dev = nullptr;
    device_context_t *context = nullptr;
    if (cpu_device_create(threads, &dev) != KR_STATUS_SUCCESS ||
        device_context_create(BACKEND_CPU, dev, &context) != KR_STATUS_SUCCESS)
        return r;
    double start = 0;
    kr_orrin_t *instance = nullptr;
    for (int load = 0; load < (g_reload ? 2 : 1); load++) {
        if (instance != nullptr) kr_orrin_delete(instance);
        instance = nullptr;
        start = now_seconds();
        FILE *file = fopen(path.c_str(), "rb");
        if (file == nullptr || load_model(context, g_context_path != nullptr, file, &instance) != KR_STATUS_SUCCESS) {
            if (file) fclose(file);
            device_context_destroy(context);
            return r;
        }
        fclose(file);
    }
    r.load_seconds = now_seconds() - start;
    int64_t current;
    resident_memory(&r.peak_after_load, &current);

    network_t *network = instance->network;
    const int32_t vocab = network_context_length(network) > 0 ? tokenizer_vocab_size(instance->tokenizer) : 0;
    std::vector<float> logits((size_t)vocab);
    std::mt19937 rng(7);
    std::vector<int32_t> tokens((size_t)prompt);
    for (int32_t &t : tokens) t = 3 + (int32_t)(rng() % (uint32_t)(vocab - 3));
    start = now_seconds();
    bool ok = network_forward(network, tokens.data(), prompt, logits.data(), vocab) == KR_STATUS_SUCCESS;
    r.prefill_seconds = now_seconds() - start;
    std::vector<double> times;
    for (int i = 0; ok && i < steps; i++) {
        const int32_t next = (int32_t)(std::max_element(logits.begin(), logits.end()) - logits.begin());
        start = now_seconds();
        ok = network_forward(network, &next, 1, logits.data(), vocab) == KR_STATUS_SUCCESS;
        times.push_back(now_seconds() - start);
    }
    if (ok) {
        std::sort(times.begin(), times.end());
        r.step_seconds = times[times.size() / 2];
    }
    resident_memory(&r.peak_after_run, &current);
    r.kv_bytes = kv_cache_bytes(network);
    if (ok && g_context_path != nullptr) ok = time_context_file(instance, &r);
    kr_orrin_delete(instance);
    // The read bandwidth with the same threads (after the model is gone, so
    // its buffer does not count in the model's peak).
    const read_buffer_t buffer = make_read_buffer(2 * last_level_cache_bytes() < (256ll << 20)
                                                      ? (256ll << 20)
                                                      : 2 * last_level_cache_bytes());
    read_flags = dev->isa_flags;
    sample_read_bandwidth(dev, buffer, 10);
    r.read_rate = best_read_rate;
    cpu_aligned_free(buffer.data);
    device_context_destroy(context);
    r.ok = ok ? 1 : 0;
    return r;
}

// Runs run_model in a child process and returns its result.
run_result_t run_in_child(const std::string &path, int threads, int prompt, int steps) {
    int pipe_ends[2];
    run_result_t r;
    if (pipe(pipe_ends) != 0) return r;
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        const run_result_t result = run_model(path, threads, prompt, steps);
        const ssize_t written = write(pipe_ends[1], &result, sizeof result);
        _exit(written == (ssize_t)sizeof result ? 0 : 1);
    }
    close(pipe_ends[1]);
    if (read(pipe_ends[0], &r, sizeof r) != (ssize_t)sizeof r) r = run_result_t{};
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return r;
}

int64_t available_memory_bytes() {
    FILE *info = fopen("/proc/meminfo", "r");
    if (info == nullptr) return 0;
    char line[256];
    long long kb = 0;
    while (fgets(line, sizeof line, info))
        if (sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
    fclose(info);
    return kb * 1024;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> shapes, formats;
    std::vector<int> thread_counts;
    std::string dir = "build/bench-models";
    int prompt = 512, steps = 16;
    bool keep = false, context = false;
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        const bool value = i + 1 < argc;
        if (flag == "--shape" && value) {
            shapes.push_back(argv[++i]);
        } else if (flag == "--format" && value) {
            formats.push_back(argv[++i]);
        } else if (flag == "--threads" && value) {
            thread_counts.push_back(number_argument("model_bench", argv, ++i, 1));
        } else if (flag == "--dir" && value) {
            dir = argv[++i];
        } else if (flag == "--prompt" && value) {
            prompt = number_argument("model_bench", argv, ++i, 1);
        } else if (flag == "--steps" && value) {
            steps = number_argument("model_bench", argv, ++i, 1);
        } else if (flag == "--keep") {
            keep = true;
        } else if (flag == "--context") {
            context = true;
        } else if (flag == "--reload") {
            g_reload = true;
        } else {
            fprintf(stderr, "unknown option %s (see the comment at the top of bench/model_bench.cpp)\n", flag.c_str());
            return 2;
        }
    }
    if (shapes.empty()) shapes = {"1b"};
    if (formats.empty()) formats = {"q4", "mixed"};
    if (thread_counts.empty()) thread_counts = {1, (int)sysconf(_SC_NPROCESSORS_ONLN)};
    mkdir(dir.c_str(), 0755);
    const std::string context_path = dir + "/bench-context.ctx";
    if (context) g_context_path = context_path.c_str();

    printf("| shape | format | threads | file MB | bits/weight | load s | read s | peak MB after load | "
           "peak MB after run | file + KV MB | peak / (file + KV) | prefill %d tok/s | decode tok/s | "
           "decode weight GB/s | read GB/s | share |\n",
           prompt);
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &shape_name : shapes) {
        const model_shape_t *shape = nullptr;
        for (const model_shape_t &s : kShapes)
            if (shape_name == s.name) shape = &s;
        if (shape == nullptr) {
            fprintf(stderr, "unknown shape %s\n", shape_name.c_str());
            return 2;
        }
        for (const std::string &format : formats) {
            const int bits = format == "mixed" ? 0 : format == "q8" ? 8 : 4;
            const std::string path = dir + "/synthetic-" + shape_name + "-" + format + ".ornm";
            file_facts_t facts;
            if (!write_synthetic_model(path, *shape, bits, &facts)) {
                fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            // Written back to the disk before anything is timed, so the write
            // back of the new file does not overlap the load or the read.
            flush_to_disk(path);
            if (available_memory_bytes() < 2 * facts.file_bytes + (1ll << 30)) {
                fprintf(stderr, "skipping %s: not enough free memory for a %.1f GB model\n", path.c_str(),
                        facts.file_bytes / 1e9);
                if (!keep) unlink(path.c_str());
                continue;
            }
            for (int threads : thread_counts) {
                double read_seconds = read_file_seconds(path, facts.file_bytes);
                if (g_reload) read_seconds = read_file_seconds(path, facts.file_bytes);
                const run_result_t r = run_in_child(path, threads, prompt, steps);
                if (!r.ok) {
                    fprintf(stderr, "%s with %d threads failed\n", path.c_str(), threads);
                    continue;
                }
                const double mb = 1e-6;
                const double decode_rate = (double)facts.decode_bytes / r.step_seconds;
                printf("| %s | %s | %d | %.0f | %.2f | %.2f | %.2f | %.0f | %.0f | %.0f | %.2f | %.1f | %.2f | "
                       "%.1f | %.1f | %.0f %% |\n",
                       shape_name.c_str(), format.c_str(), threads, facts.file_bytes * mb,
                       8.0 * (double)facts.file_bytes / (double)facts.weights, r.load_seconds, read_seconds,
                       r.peak_after_load * mb, r.peak_after_run * mb, (facts.file_bytes + r.kv_bytes) * mb,
                       (double)r.peak_after_run / (double)(facts.file_bytes + r.kv_bytes), prompt / r.prefill_seconds,
                       1.0 / r.step_seconds, decode_rate / 1e9, r.read_rate / 1e9, 100.0 * decode_rate / r.read_rate);
                if (context) {
                    printf("|   | context file of %d positions: %.0f MB | save %.2f s (%.0f MB/s) | load %.2f s (%.0f MB/s) "
                           "| plain write %.0f MB/s | plain read %.0f MB/s |\n",
                           kContextPositions, r.context_bytes * mb, r.context_save_seconds,
                           r.context_bytes * mb / r.context_save_seconds, r.context_load_seconds,
                           r.context_bytes * mb / r.context_load_seconds, r.context_bytes * mb / r.plain_write_seconds,
                           r.context_bytes * mb / r.plain_read_seconds);
                }
                fflush(stdout);
            }
            if (!keep) unlink(path.c_str());
        }
    }
    return 0;
}
