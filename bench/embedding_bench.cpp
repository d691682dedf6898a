// Embeddings per second of the embedding network (type 11) at a real shape:
// hidden 768, 12 layers of 12 heads of 64 (every third layer global, the
// others a window of 128 rows on each side), MLP 3072, first projection
// 3072, every matrix stored with 4-bit codes. Inputs of 128 tokens, as a
// search index embeds its passages.
//
// The section is written by tools/network_writer.h from one random layer
// repeated over the stack (the timing does not depend on the values), so
// writing it holds one layer's weights in double precision at most.
//
// Usage: embedding_bench [--threads N]... [--tokens N] [--runs N]
//   Defaults: threads 1 and all processors, 128 tokens, 20 runs (median).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/device_context.h"
#include "core/device_select.h"
#include "model/embedding/embedding.h"
#include "model/network.h"
#include "tools/network_writer.h"

namespace {

constexpr int32_t kVocab = 1024;  // the table is only read row by row; its size does not matter

model_bytes_t embedding_section() {
    network_shape_t s;
    s.type = NETWORK_EMBEDDING;
    s.hidden = 768;
    s.layers = 1;
    s.heads = 12;
    s.kv_heads = 12;
    s.head_dim = 64;
    s.intermediate = 3072;
    s.projection = 3072;
    s.vocab_rows = kVocab;
    s.context_length = 2048;
    s.window = 128;
    s.global_period = 3;
    s.rope_base = 1000000.0f;
    s.local_base = 10000.0f;
    s.matrix_tag = WEIGHT_TAG_QUANT;
    s.bits = 4;
    network_desc_t d = make_network(s);
    // The stored codes are what the writer emits; the dequantised values
    // are not needed, so the copies below stay small.
    block_desc_t &block = d.blocks[0];
    for (weight_desc_t *w : {&block.attention.wk, &block.attention.wq, &block.attention.wv, &block.attention.wo,
                             &block.gate, &block.down, &block.up}) {
        w->values = {};
    }
    d.layer_count = 12;
    const block_desc_t layer = block;
    d.blocks.assign(12, layer);
    return write_network_section(d);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> thread_counts;
    int32_t tokens = 128;
    int runs = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--threads") == 0) thread_counts.push_back(atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--tokens") == 0) tokens = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
    }
    if (thread_counts.empty()) thread_counts = {1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))};
    if (tokens < 1 || tokens >= 2048 || runs < 1) {
        fprintf(stderr, "embedding_bench: --tokens must be 1 .. 2047 and --runs at least 1\n");
        return 2;
    }

    const double write_start = now_seconds();
    model_bytes_t section = embedding_section();
    printf("embedding network: hidden 768, 12 layers, MLP 3072, 4-bit codes; section %.1f MB written in %.1f s\n",
           section.size() / 1e6, now_seconds() - write_start);
    std::vector<int32_t> ids(static_cast<size_t>(tokens));
    for (int32_t i = 0; i < tokens; i++) ids[i] = (i * 7919 + 13) % kVocab;

    printf("%8s %8s %14s %16s\n", "threads", "tokens", "ms / input", "embeddings / s");
    for (int threads : thread_counts) {
        const std::string device = "cpu:" + std::to_string(threads);
        device_context_t *context = nullptr;
        if (select_device(device.c_str(), &context) != KR_STATUS_SUCCESS || context == nullptr) {
            fprintf(stderr, "embedding_bench: no device %s\n", device.c_str());
            return 1;
        }
        FILE *file = fmemopen(section.data(), section.size(), "rb");
        network_t *network = nullptr;
        const kr_status_t status = file != nullptr ? read_network(file, context, false, kVocab, &network)
                                                   : KR_STATUS_IO_ERROR;
        if (file != nullptr) fclose(file);
        if (status != KR_STATUS_SUCCESS) {
            fprintf(stderr, "embedding_bench: the section did not load (status %d)\n", status);
            device_context_destroy(context);
            return 1;
        }
        std::vector<float> result(768);
        std::vector<double> seconds;
        bool failed = false;
        for (int run = 0; run <= runs && !failed; run++) {  // run 0 warms the scratch cache
            const double start = now_seconds();
            failed = embedding_forward(network, ids.data(), tokens, result.data()) != KR_STATUS_SUCCESS;
            if (run > 0) seconds.push_back(now_seconds() - start);
        }
        destroy_network(network);
        device_context_destroy(context);
        if (failed) {
            fprintf(stderr, "embedding_bench: the forward pass failed\n");
            return 1;
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        printf("%8d %8d %14.2f %16.1f\n", threads, tokens, median * 1e3, 1.0 / median);
    }
    return 0;
}
