// Generation through the public interface: prompt and generation speeds, and
// the share of each generated token's time spent outside the network's
// forward pass (penalties, choosing, scoring, decoding, streaming, stop
// phrases), on a model file and on synthetic models of the 1-billion-parameter
// class at vocabularies of 32,000 and 150,000.
//
//   generate_bench [--model FILE] [--synthetic] [--tokens N] [--device D]
//                  [--layers L] [--hidden H] [--dir DIR]
//
// Without --model or --synthetic it runs both: the first model file in
// models/ and the synthetic models. The synthetic files (4-bit weights,
// random values, about 0.6 and 0.9 GB) are written to DIR (default /tmp) and
// removed afterwards. The forward pass is timed by wrapping the instance's
// network driver; everything else of kr_orrin_generate counts as outside.
// The synthetic output matrix gives logits a spread (standard deviation) of
// about 3, near a trained model's; the distributions are still flatter than
// a trained model's, so the nucleus holds much of the vocabulary (its worst
// case); greedy rows show the cost without the nucleus.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/instance.h"
#include "tokenizer/tokenizer.h"
#include "tools/model_writer.h"
#include "tools/tokenizer_section_writer.h"
#include "tools/weight_quantiser.h"
#include "tools/command_line.h"

namespace {

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// ---- Timing of the forward pass ----------------------------------------------------

struct forward_time_t {
    double prompt_seconds = 0.0;  // passes of more than one token
    double step_seconds = 0.0;    // one-token passes
    int32_t steps = 0;
};
forward_time_t g_forward;

kr_status_t timed_forward(network_t *network, const int32_t *tokens, int32_t count, float *logits,
                          int32_t logits_count) {
    const double start = now_seconds();
    const kr_status_t status = library_network_driver.forward(network, tokens, count, logits, logits_count);
    const double seconds = now_seconds() - start;
    if (count > 1) {
        g_forward.prompt_seconds += seconds;
    } else {
        g_forward.step_seconds += seconds;
        g_forward.steps++;
    }
    return status;
}

void print_failure(const char *what, kr_status_t status) {
    fprintf(stderr, "generate_bench: %s failed: %s\n", what, kr_status_to_string(status));
    char **messages = nullptr;
    int32_t depth = 0;
    kr_get_error_stack(&messages, &depth);
    for (int32_t i = 0; i < depth; i++) fprintf(stderr, "  %s\n", messages[i]);
    kr_free_error_stack(messages);
}

struct run_t {
    const char *sampling;
    float temperature;
    float top_p;
    int32_t top_choices;
};

const char *const PROMPT =
    "And it came to pass in those days, that there went out a decree from the king, that all the world should be "
    "taxed. And all went to be taxed, every one into his own city.";

void stop_at_nothing(const char *, void *) {}

// Runs the measurement rows on one model file.
bool bench_model(const std::string &label, const std::string &path, const char *device, int32_t tokens) {
    kr_log_disable();
    const double load_start = now_seconds();
    kr_orrin_t *instance = nullptr;
    kr_status_t status = kr_orrin_init(path.c_str(), device, false, &instance);
    if (status != KR_STATUS_SUCCESS) {
        print_failure("kr_orrin_init", status);
        return false;
    }
    const double load_seconds = now_seconds() - load_start;
    network_driver.forward = timed_forward;
    const int32_t vocabulary = tokenizer_vocab_size(instance->tokenizer);
    printf("%s: V = %d, loaded on %s in %.2f s\n", label.c_str(), vocabulary, device, load_seconds);
    printf("  %-20s %4s %12s %12s %12s %12s %8s\n", "sampling", "top", "prompt t/s", "generated t/s",
           "forward ms", "outside ms", "outside");
    const run_t runs[] = {{"greedy", 0.0f, 1.0f, 0},
                          {"greedy", 0.0f, 1.0f, 5},
                          {"T 0.8, top-p 0.9", 0.8f, 0.9f, 0},
                          {"T 0.8, top-p 0.9", 0.8f, 0.9f, 5},
                          {"T 1.0, top-p 1.0", 1.0f, 1.0f, 0}};
    const char *stop[] = {"Amen. Amen. Amen."};  // never met: the search runs, nothing stops
    bool warmed = false;
    for (const run_t &run : runs) {
        for (int pass = warmed ? 1 : 0; pass < 2; pass++) {  // the first pass of all warms the caches
            g_forward = forward_time_t{};
            kr_orrin_usage_t usage{};
            kr_orrin_endpoint_t endpoint = 0;
            kr_orrin_completion_token_t *records = nullptr;
            int32_t count = 0;
            char *completion = nullptr;
            const double start = now_seconds();
            status = kr_orrin_generate(instance, PROMPT, pass == 0 ? 4 : tokens, stop, 1, 11, 0.0f, 0.0f,
                                       run.temperature, run.top_p, run.top_choices, stop_at_nothing, nullptr, &usage,
                                       &endpoint, &records, &count, &completion);
            const double total = now_seconds() - start;
            if (status != KR_STATUS_SUCCESS) {
                print_failure("kr_orrin_generate", status);
                network_driver = library_network_driver;
                kr_orrin_delete(instance);
                return false;
            }
            kr_orrin_delete_completion_tokens(records, count);
            kr_orrin_delete_completion(completion);
            if (pass == 0) continue;
            const int32_t generated = usage.completion_tokens;
            const double outside = (total - g_forward.prompt_seconds - g_forward.step_seconds) / generated;
            const double forward = g_forward.steps > 0 ? g_forward.step_seconds / g_forward.steps : 0.0;
            printf("  %-20s %4d %12.1f %12.1f %12.3f %12.3f %7.2f%%\n", run.sampling, run.top_choices,
                   usage.prompt_tokens / g_forward.prompt_seconds, generated / (total - g_forward.prompt_seconds),
                   forward * 1e3, outside * 1e3, 100.0 * outside / (outside + forward));
        }
        warmed = true;
    }
    network_driver = library_network_driver;
    kr_orrin_delete(instance);
    return true;
}

// ---- Synthetic models --------------------------------------------------------------

// A scored tokenizer of `vocabulary` entries: the specials, the 256 byte
// tokens, the letters, the space and punctuation, then made-up words.
section_bytes_t synthetic_tokenizer(int32_t vocabulary) {
    scored_section_t s;
    s.texts = {"<unk>", "<s>", "</s>"};
    for (int b = 0; b < 256; b++) {
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        s.texts.push_back(text);
    }
    for (const char *piece : {" ", ",", ".", ":"}) s.texts.push_back(piece);
    for (char c = 'a'; c <= 'z'; c++) s.texts.push_back(std::string(1, c));
    for (char c = 'A'; c <= 'Z'; c++) s.texts.push_back(std::string(1, c));
    for (int32_t i = 0; (int32_t)s.texts.size() < vocabulary; i++) {
        std::string word = " ";
        for (int32_t v = i; ; v /= 26) {
            word.push_back((char)('a' + v % 26));
            if (v < 26) break;
        }
        s.texts.push_back(word);
    }
    s.scores.resize(s.texts.size());
    for (size_t i = 0; i < s.scores.size(); i++) s.scores[i] = -(float)i;
    s.bos_id = 1;
    s.eos_id = 2;
    s.flags = 1;
    s.algorithm = 2;
    return scored_section_bytes(s);
}

struct random_bytes_t {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// A 4-bit quantised matrix of random codes whose weights spread evenly over
// [-s, s] with s = gain * sqrt(3 / cols) (variance gain^2 / cols: with gain 1
// activations keep their size through the layers).
bool write_random_matrix(FILE *file, const char *name, int32_t rows, int32_t cols, random_bytes_t &random,
                         double gain = 1.0) {
    quant_fields_t f;
    f.tag = WEIGHT_TAG_QUANT;
    f.name = name;
    f.rows = rows;
    f.cols = cols;
    f.bits = 4;
    const double s = gain * std::sqrt(3.0 / cols);
    const int64_t blocks = (int64_t)(rows / 16) * (cols / 8);
    f.metas.reserve((size_t)blocks * 2);
    for (int64_t b = 0; b < blocks; b++) {
        f.metas.push_back(encode_scale_word(-s));
        f.metas.push_back(encode_scale_word(2.0 * s / 15.0));
    }
    f.codes.resize((size_t)blocks * 64);
    for (size_t i = 0; i + 8 <= f.codes.size(); i += 8) {
        const uint64_t word = random.next();
        memcpy(&f.codes[i], &word, 8);
    }
    const writer_matrix_t matrix = writer_quant_fields(f);
    return fwrite(matrix.bytes.data(), 1, matrix.bytes.size(), file) == matrix.bytes.size();
}

bool write_vector(FILE *file, int32_t length, float value) {
    model_bytes_t out;
    put_i32(out, WEIGHT_TAG_F32);
    put_i32(out, 1);
    put_i32(out, length);
    for (int32_t i = 0; i < length; i++) put_f32(out, value);
    return fwrite(out.data(), 1, out.size(), file) == out.size();
}

struct synthetic_shape_t {
    int32_t vocabulary;
    int32_t hidden = 2048;
    int32_t layers = 22;
    int32_t intermediate = 5632;
    int32_t heads = 32;
    int32_t kv_heads = 4;
    int32_t context_length = 512;
};

// Writes a type-0 decoder of the shape (the layout of a 1.1-billion-parameter
// model at 22 layers) with a scored tokenizer; returns the parameter count,
// or 0 on failure.
int64_t write_synthetic_model(const std::string &path, const synthetic_shape_t &shape) {
    const section_bytes_t tokenizer = synthetic_tokenizer(shape.vocabulary);
    model_header_fields_t header;
    header.name = "synthetic";
    header.spot_offsets = {0};
    header.spot_bytes = {tokenizer[0]};
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    model_bytes_t head = model_header_block(header, tokenizer);
    put_bytes(head, tokenizer);
    put_i32(head, 0);  // network type: decoder
    put_text(head, "synthetic");
    put_i32(head, shape.hidden);
    put_i32(head, shape.layers);
    put_f32(head, 1e-5f);
    put_i32(head, shape.context_length);
    put_i32(head, shape.heads);
    put_i32(head, shape.kv_heads);
    put_f32(head, 10000.0f);
    bool ok = fwrite(head.data(), 1, head.size(), file) == head.size();

    random_bytes_t random;
    const int32_t h = shape.hidden, kv = shape.kv_heads * (shape.hidden / shape.heads), m = shape.intermediate;
    int64_t parameters = 2 * (int64_t)shape.vocabulary * h;
    ok = ok && write_random_matrix(file, "embedding", shape.vocabulary, h, random);
    for (int32_t layer = 0; layer < shape.layers && ok; layer++) {
        ok = write_vector(file, h, 1.0f) && write_random_matrix(file, "wk", kv, h, random) &&
             write_random_matrix(file, "wq", h, h, random) && write_random_matrix(file, "wv", kv, h, random) &&
             write_random_matrix(file, "wo", h, h, random) && write_vector(file, h, 1.0f) &&
             write_random_matrix(file, "gate", m, h, random) && write_random_matrix(file, "down", h, m, random) &&
             write_random_matrix(file, "up", m, h, random);
        parameters += 2 * (int64_t)h * h + 2 * (int64_t)kv * h + 3 * (int64_t)m * h;
    }
    ok = ok && write_vector(file, h, 1.0f) && write_random_matrix(file, "output", shape.vocabulary, h, random, 3.0);
    ok = fclose(file) == 0 && ok;
    return ok ? parameters : 0;
}

std::string first_committed_model() {
    const std::string folder = "models";
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.substr(name.size() - 5) == ".ornm") names.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : names[0];
}

}  // namespace

int main(int argc, char **argv) {
    std::string model;
    bool synthetic = false;
    int32_t tokens = 32;
    const char *device = "cpu";
    std::string dir = "/tmp";
    synthetic_shape_t shape{};
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--model" && has_value) model = argv[++i];
        else if (option == "--synthetic") synthetic = true;
        else if (option == "--tokens" && has_value) tokens = number_argument("generate_bench", argv, ++i, 1);
        else if (option == "--device" && has_value) device = argv[++i];
        else if (option == "--layers" && has_value) shape.layers = number_argument("generate_bench", argv, ++i, 1);
        else if (option == "--hidden" && has_value) shape.hidden = number_argument("generate_bench", argv, ++i, 1);
        else if (option == "--dir" && has_value) dir = argv[++i];
        else {
            fprintf(stderr,
                    "usage: generate_bench [--model FILE] [--synthetic] [--tokens N] [--device D] [--layers L] "
                    "[--hidden H] [--dir DIR]\n");
            return 2;
        }
    }
    if (model.empty() && !synthetic) {
        model = first_committed_model();
        synthetic = true;
    }
    bool ok = true;
    if (!model.empty()) ok = bench_model(model, model, device, tokens) && ok;
    if (synthetic) {
        for (int32_t vocabulary : {32000, 150000}) {
            shape.vocabulary = vocabulary;
            const std::string path = dir + "/generate_bench_" + std::to_string(getpid()) + ".ornm";
            const double start = now_seconds();
            const int64_t parameters = write_synthetic_model(path, shape);
            if (parameters == 0) {
                fprintf(stderr, "generate_bench: could not write %s\n", path.c_str());
                return 1;
            }
            char label[160];
            snprintf(label, sizeof(label), "synthetic %.2fB parameters (hidden %d, %d layers, 4-bit; written in %.1f s)",
                     parameters / 1e9, shape.hidden, shape.layers, now_seconds() - start);
            ok = bench_model(label, path, device, tokens) && ok;
            unlink(path.c_str());
        }
    }
    return ok ? 0 : 1;
}
