// Support for the network tests: CPU device contexts, network sections
// written by tools/network_writer.h and read back through a FILE, and the
// engine's logits beside the reference forward's.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_context.h"
#include "core/device_select.h"
#include "model/network.h"
#include "model/weights.h"
#include "tests/model/text/reference_forward.h"
#include "tests/support/error_stack_helpers.h"
#include "tools/network_writer.h"
#include "support/memory_stream.h"

// A CPU device context ("cpu:N"); with `generic_only` every op runs its host
// implementation. Set before a network is read, so quantised matrices keep
// the file layout that the host product reads.
struct test_context_t {
    device_context_t *context = nullptr;
    explicit test_context_t(const char *device = "cpu:1", bool generic_only = false) {
        EXPECT_EQ(select_device(device, &context), KR_STATUS_SUCCESS);
        if (context != nullptr && generic_only) context->flags |= DEVICE_FLAG_GENERIC_ONLY;
    }
    ~test_context_t() { device_context_destroy(context); }
    test_context_t(const test_context_t &) = delete;
    test_context_t &operator=(const test_context_t &) = delete;
};

// Bytes readable through a FILE (open_bytes: reads, ftell and fseek).
struct byte_file_t {
    std::vector<uint8_t> bytes;
    FILE *file = nullptr;
    explicit byte_file_t(std::vector<uint8_t> data) : bytes(std::move(data)) {
        const size_t size = bytes.size();
        if (bytes.empty()) bytes.push_back(0);
        file = open_bytes(bytes.data(), size);
        if (size == 0 && file != nullptr) fgetc(file);  // an empty file: the first read sees EOF
    }
    ~byte_file_t() {
        if (file != nullptr) fclose(file);
    }
};

struct network_deleter_t {
    void operator()(network_t *network) const { destroy_network(network); }
};
using network_ptr = std::unique_ptr<network_t, network_deleter_t>;

// Reads a section; the status, and the network on success.
inline kr_status_t read_section(device_context_t *context, const std::vector<uint8_t> &section, int32_t vocab,
                                bool caching, network_ptr *out) {
    byte_file_t file(section);
    if (file.file == nullptr) return KR_STATUS_IO_ERROR;
    network_t *network = nullptr;
    const kr_status_t status = read_network(file.file, context, caching, vocab, &network);
    out->reset(network);
    return status;
}

// As read_section, through a regular temporary file: the readers then know
// how many bytes are left and refuse counts the file cannot hold.
inline kr_status_t read_section_from_file(device_context_t *context, const std::vector<uint8_t> &section,
                                          int32_t vocab, network_ptr *out) {
    FILE *file = temp_stream();
    if (file == nullptr) return KR_STATUS_IO_ERROR;
    fwrite(section.data(), 1, section.size(), file);
    rewind(file);
    network_t *network = nullptr;
    const kr_status_t status = read_network(file, context, false, vocab, &network);
    fclose(file);
    out->reset(network);
    return status;
}

inline network_ptr load_desc(device_context_t *context, const network_desc_t &desc, int32_t vocab,
                             bool caching = false) {
    network_ptr network;
    const kr_status_t status = read_section(context, write_network_section(desc), vocab, caching, &network);
    EXPECT_EQ(status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    return network;
}

// The engine's logits of one call (vocab floats).
inline std::vector<float> engine_forward(network_t *network, const std::vector<int32_t> &tokens, int32_t vocab) {
    std::vector<float> logits(static_cast<size_t>(vocab), NAN);
    const kr_status_t status =
        network_forward(network, tokens.data(), static_cast<int32_t>(tokens.size()), logits.data(), vocab);
    EXPECT_EQ(status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    return logits;
}

inline double largest_magnitude(const std::vector<double> &v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Largest |a - b| over the logits.
template <typename A, typename B>
double largest_difference(const std::vector<A> &a, const std::vector<B> &b) {
    double m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
        m = std::max(m, std::isnan(d) ? INFINITY : d);
    }
    return m;
}

// Counts the rows fetched from an embedding matrix while it lives: a text
// pass fetches one row per token it runs, so the count tells the tokens run
// from those a reused prefix skipped.
struct fetched_rows_t {
    weight_matrix_t *matrix;
    weight_fetch_row_fn original;
    static inline int32_t count = 0;
    static inline weight_fetch_row_fn wrapped = nullptr;
    static kr_status_t fetch(device_context_t *context, weight_matrix_t *m, float *out, int32_t row) {
        count++;
        return wrapped(context, m, out, row);
    }
    explicit fetched_rows_t(weight_matrix_t *embedding) : matrix(embedding), original(embedding->fetch_row) {
        wrapped = original;
        count = 0;
        matrix->fetch_row = fetch;
    }
    ~fetched_rows_t() { matrix->fetch_row = original; }
    // The rows fetched since the last call.
    int32_t take() {
        const int32_t rows = count;
        count = 0;
        return rows;
    }
    fetched_rows_t(const fetched_rows_t &) = delete;
    fetched_rows_t &operator=(const fetched_rows_t &) = delete;
};

// Token ids drawn from [0, vocab).
inline std::vector<int32_t> token_run(int32_t count, int32_t vocab, uint32_t seed) {
    std::vector<int32_t> tokens;
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t i = 0; i < count; i++) {
        state = state * 1664525u + 1013904223u;
        tokens.push_back(static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(vocab)));
    }
    return tokens;
}

// The shape of the small fixture of a type: hidden 32, 2 layers, 4 heads
// over 2 key-value heads of 8 features, MLP 48, 48 embedding rows of which
// the vocabulary uses 40 (padding rows never reach the logits). Types 8 and
// 9 need head lengths whose pair counts have factor tables.
inline network_shape_t fixture_shape(int32_t type, int32_t tag = WEIGHT_TAG_F32, uint32_t seed = 7) {
    network_shape_t s;
    s.type = type;
    s.matrix_tag = tag;
    s.seed = seed + static_cast<uint32_t>(type) * 101;
    if (type == NETWORK_DECODER_ROPE_SCALED) {  // 48 pairs
        s.heads = 2;
        s.kv_heads = 1;
        s.head_dim = 96;
        s.rope_base = 4.0f;
    } else if (type == NETWORK_DECODER_ROPE_FACTORS) {  // 32 pairs
        s.heads = 2;
        s.kv_heads = 2;
        s.head_dim = 64;
        s.rope_base = 4.0f;  // low frequencies turn too, so the factors show
    }
    if (type == NETWORK_DECODER_PARALLEL) s.rotary_dims = 4;  // half of each head
    return s;
}

#define FIXTURE_VOCAB 40
