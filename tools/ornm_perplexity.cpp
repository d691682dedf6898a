// Perplexity of model files on held-out text, one verse per line:
//
//   ornm_perplexity [--threads N] [--chunks N] [--reference 0|8] val.txt model.ornm [model.ornm ...]
//
// The text is cut into chunks of 257 tokens: the begin-of-sequence token,
// then the encoding of consecutive lines from one line on, joined by "\n",
// cut at 257 tokens; the next chunk starts again at the line in which the
// previous one was cut (a text that ends before 257 tokens ends the
// measurement). A chunk is run one token at a time from position 0, and the
// loss averages the 256 next-token predictions of every chunk. The engine
// keeps its key-value cache in 8-bit codes; the figure therefore includes
// the cache's rounding.
//
// --reference BITS measures instead the double-precision reference forward
// pass of the test suite on the same file (tests/model/text/reference_forward.h,
// weights read by tests/model/ornm_test_reader.h): BITS 0 with exact keys
// and values, 8 with them rounded to 8-bit codes as the engine's cache
// does, so the two show what the cache costs. The reference is slow; it
// shares the chunks among --threads threads.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/instance.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "model/model_file.h"
#include "model/network.h"
#include "tests/model/ornm_test_reader.h"
#include "tests/model/text/reference_forward.h"
#include "tokenizer/tokenizer.h"

namespace {

constexpr int32_t kChunkTokens = 257;

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

void print_error_stack() {
    char **messages = nullptr;
    int32_t depth = 0;
    if (kr_get_error_stack(&messages, &depth) != KR_STATUS_SUCCESS) return;
    for (int32_t i = 0; i < depth; i++) fprintf(stderr, "  %s\n", messages[i]);
    kr_free_error_stack(messages);
}

bool encode(const tokenizer_t *tokenizer, const std::string &text, std::vector<int32_t> *ids) {
    int32_t count = 0, *out = nullptr;
    if (tokenizer_encode(tokenizer, text.c_str(), true, false, &count, &out) != KR_STATUS_SUCCESS) return false;
    ids->assign(out, out + count);
    free(out);
    return true;
}

// The chunks of the text: each starts at a line and holds exactly 257 ids.
bool make_chunks(const tokenizer_t *tokenizer, const std::vector<std::string> &lines,
                 std::vector<std::vector<int32_t>> *chunks) {
    size_t start = 0;
    while (start < lines.size()) {
        // Add lines until the encoding passes 257 ids; the last line added is
        // the one the cut falls in.
        std::string text;
        std::vector<int32_t> ids;
        size_t end = start;
        while (end < lines.size()) {
            text += (end > start ? "\n" : "") + lines[end];
            if (!encode(tokenizer, text, &ids)) return false;
            end++;
            if ((int32_t)ids.size() > kChunkTokens) break;
        }
        if ((int32_t)ids.size() < kChunkTokens) break;  // the text ran out
        ids.resize(kChunkTokens);
        chunks->push_back(ids);
        // The line the cut fell in starts the next chunk (at least one line on).
        start = end - 1 > start ? end - 1 : start + 1;
    }
    return true;
}

struct result_t {
    double loss = 0;  // mean negative log-likelihood, nats per token
    int64_t predictions = 0;
    double seconds = 0;
};

// Negative log-likelihood of token `next` under the logits.
template <typename Logits>
double token_loss(const Logits &logits, int32_t next) {
    double top = logits[0];
    for (double v : logits) top = v > top ? v : top;
    double sum = 0;
    for (double v : logits) sum += exp(v - top);
    return top + log(sum) - (double)logits[(size_t)next];
}

// The reference forward pass over the chunks, `threads` chunks at a time.
bool measure_reference(const char *path, int kv_bits, int threads, const std::vector<std::vector<int32_t>> &chunks,
                       result_t *result) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    ornm_type0_model_t model;
    std::string error;
    if (!read_ornm_type0(buffer.str(), &model, &error)) {
        fprintf(stderr, "%s: %s\n", path, error.c_str());
        return false;
    }
    const int workers = threads > 0 ? threads : 1;
    std::vector<double> losses(chunks.size(), 0.0);
    const double start_time = now_seconds();
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; w++) {
        pool.emplace_back([&, w] {
            reference::network_runner runner(model.network);
            runner.params.kv_bits = kv_bits;
            for (size_t c = (size_t)w; c < chunks.size(); c += (size_t)workers) {
                runner.reset();
                for (int32_t t = 0; t + 1 < kChunkTokens; t++)
                    losses[c] += token_loss(runner.forward({chunks[c][t]}, model.vocab_size), chunks[c][t + 1]);
                if (w == 0) fprintf(stderr, "\r  %s (reference): chunk %zu/%zu", path, c + 1, chunks.size());
            }
        });
    }
    for (std::thread &t : pool) t.join();
    fprintf(stderr, "\n");
    double total = 0;
    for (double l : losses) total += l;
    result->predictions = (int64_t)chunks.size() * (kChunkTokens - 1);
    result->loss = total / (double)result->predictions;
    result->seconds = now_seconds() - start_time;
    return true;
}

bool measure(const char *path, int threads, int reference_bits, const std::vector<std::string> &lines,
             int64_t chunk_limit, result_t *result, size_t *chunk_count) {
    char device[32];
    snprintf(device, sizeof device, "cpu:%d", threads);
    device_context_t *context = nullptr;
    if (select_device(device, &context) != KR_STATUS_SUCCESS) {
        print_error_stack();
        return false;
    }
    FILE *file = fopen(path, "rb");
    kr_orrin_t *instance = nullptr;
    if (file == nullptr || load_model(context, false, file, &instance) != KR_STATUS_SUCCESS) {
        fprintf(stderr, "cannot load %s\n", path);
        print_error_stack();
        if (file) fclose(file);
        device_context_destroy(context);
        return false;
    }
    fclose(file);
    std::vector<std::vector<int32_t>> chunks;
    bool ok = make_chunks(instance->tokenizer, lines, &chunks);
    if (chunk_limit > 0 && (int64_t)chunks.size() > chunk_limit) chunks.resize((size_t)chunk_limit);
    *chunk_count = chunks.size();
    if (ok && reference_bits >= 0) {
        ok = measure_reference(path, reference_bits, threads, chunks, result);
        kr_orrin_delete(instance);
        device_context_destroy(context);
        return ok;
    }
    const int32_t vocab = tokenizer_vocab_size(instance->tokenizer);
    std::vector<float> logits((size_t)vocab);
    double total = 0;
    const double start_time = now_seconds();
    for (size_t c = 0; ok && c < chunks.size(); c++) {
        network_reset_position(instance->network);
        for (int32_t t = 0; ok && t + 1 < kChunkTokens; t++) {
            if (network_forward(instance->network, &chunks[c][t], 1, logits.data(), vocab) != KR_STATUS_SUCCESS) {
                print_error_stack();
                ok = false;
                break;
            }
            total += token_loss(logits, chunks[c][t + 1]);
            result->predictions++;
        }
        if ((c + 1) % 20 == 0 || c + 1 == chunks.size())
            fprintf(stderr, "\r  %s: chunk %zu/%zu", path, c + 1, chunks.size());
    }
    fprintf(stderr, "\n");
    result->seconds = now_seconds() - start_time;
    result->loss = result->predictions > 0 ? total / (double)result->predictions : 0;
    kr_orrin_delete(instance);
    device_context_destroy(context);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    error_stack_begin();  // so failures can be printed from the error stack
    int threads = 0;
    int64_t chunk_limit = 0;
    int reference_bits = -1;
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg++) {
        if (strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc) {
            threads = atoi(argv[++arg]);
        } else if (strcmp(argv[arg], "--reference") == 0 && arg + 1 < argc) {
            reference_bits = atoi(argv[++arg]);
        } else if (strcmp(argv[arg], "--chunks") == 0 && arg + 1 < argc) {
            chunk_limit = atoll(argv[++arg]);
        } else {
            fprintf(stderr, "unknown option %s\n", argv[arg]);
            return 2;
        }
    }
    if (argc - arg < 2) {
        fprintf(stderr, "usage: %s [--threads N] [--chunks N] [--reference 0|8] val.txt model.ornm [model.ornm ...]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[arg]);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[arg]);
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    printf("| model file | size (bytes) | chunks | tokens | loss (nats) | perplexity | seconds |\n");
    printf("|---|---|---|---|---|---|---|\n");
    int failed = 0;
    for (int m = arg + 1; m < argc; m++) {
        result_t result;
        size_t chunks = 0;
        if (!measure(argv[m], threads, reference_bits, lines, chunk_limit, &result, &chunks)) {
            failed = 1;
            continue;
        }
        FILE *file = fopen(argv[m], "rb");
        long size = 0;
        if (file) {
            fseek(file, 0, SEEK_END);
            size = ftell(file);
            fclose(file);
        }
        printf("| %s | %ld | %zu | %lld | %.4f | %.2f | %.1f |\n", argv[m], size, chunks,
               (long long)result.predictions, result.loss, exp(result.loss), result.seconds);
        fflush(stdout);
    }
    return failed;
}
