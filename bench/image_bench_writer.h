// Files of the image benchmark, written piece by piece with random weights.
//
// - The vision encoder of the vision-language network, in the order its
//   reader takes (patch embedding with bias, position table, blocks,
//   feature mergers, final merger): each piece goes to the file as soon as
//   it is built, so writing never holds more than one matrix.
// - A whole OCR model file: a header, a scored vocabulary large enough for
//   the OCR prompt ids, and the type-16 section of tools/ocr_writer.h.
//
// Matrices that fill whole 16 x 8 blocks are stored quantised with random
// codes (tools/ocr_writer.h), vectors and convolution kernels as float32.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "model/ocr/ocr_network.h"
#include "model/vision/vision_encoder.h"
#include "tools/model_writer.h"
#include "tools/ocr_writer.h"
#include "tools/tokenizer_section_writer.h"

// A vision encoder of real size.
struct vision_bench_shape_t {
    int32_t dim = 1024;
    int32_t depth = 24;
    int32_t heads = 16;
    int32_t mlp = 4096;
    int32_t patch = 16;
    int32_t merge = 2;
    int32_t text_width = 2048;    // rows of every merger's output
    int32_t merger_inner = 4096;  // inner width of the mergers' MLPs (dim x merge^2)
    int32_t position_grid = 48;   // the stored position table covers 48 x 48 patches
    float rope_base = 10000.0f;
    int32_t bits = 4;
    uint32_t seed = 11;
};

inline vision_values_t vision_bench_values(const vision_bench_shape_t &s) {
    return {s.dim, s.depth, s.heads, s.position_grid * s.position_grid, s.patch, s.merge, s.rope_base};
}

// Moves the writer's bytes to the file.
inline bool flush_pieces(ocr_writer_t &w, FILE *file) {
    const bool ok = fwrite(w.out.data(), 1, w.out.size(), file) == w.out.size();
    w.out.clear();
    return ok;
}

inline int64_t file_bytes(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Writes the encoder's bytes to `path`; false when the file cannot be
// written whole.
inline bool write_vision_bench_encoder(const std::string &path, const vision_bench_shape_t &s) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    ocr_writer_t w(s.seed, s.bits);
    w.linear(s.dim, 3, s.patch);
    w.matrix(s.position_grid * s.position_grid, s.dim);
    bool ok = flush_pieces(w, file);
    for (int32_t i = 0; i < s.depth && ok; i++) {
        w.layer_norm(s.dim);
        w.attention(s.dim, s.heads, s.heads, s.dim / s.heads);
        w.layer_norm(s.dim);
        w.matrix(s.mlp, s.dim);  // up
        w.matrix(s.dim, s.mlp);  // down
        ok = flush_pieces(w, file);
    }
    // Three feature mergers (norm over the merged block), then the final
    // merger (norm per patch).
    const int32_t merged = s.dim * s.merge * s.merge;
    for (int32_t j = 0; j < VISION_FEATURE_COUNT + 1 && ok; j++) {
        w.layer_norm(j < VISION_FEATURE_COUNT ? merged : s.dim);
        w.matrix(s.merger_inner, merged);
        w.matrix(s.text_width, s.merger_inner);
        ok = flush_pieces(w, file);
    }
    return fclose(file) == 0 && ok;
}

// An OCR model of real size on the image side (window encoder 768 wide, 12
// layers of 12 heads, windows of 14, global layers 2, 5, 8 and 11, patches
// of 16 on a 1024 global view and tiles of 640; a neck of 256 and a
// downsampler to 896; a query encoder 896 wide, 24 layers, 14 heads, 2
// key-value heads, MLP 4864). The text side is reduced: `text_layers`
// layers 1280 wide (10 heads of 128) with 8 experts of 896, 2 per token.
inline ocr_shape_t ocr_bench_shape(int32_t bits, int32_t text_layers, int32_t context_length) {
    ocr_shape_t s;
    s.hidden = 1280;
    s.layer_count = text_layers;
    s.eps = 1e-6f;
    s.context_length = context_length;
    s.heads = 10;
    s.kv_heads = 10;
    s.head_dim = 128;
    s.global_width = 1024;
    s.global_height = 1024;
    s.tile_size = 640;
    s.expert_count = 8;
    s.top_k = 2;
    s.patch = 16;
    s.window = 14;
    s.window_layers = 12;
    s.window_heads = 12;
    s.window_kv_heads = 12;
    s.query_dim = 896;
    s.query_layers = 24;
    s.query_max_positions = 512;  // 2 x the 256 queries of the global view
    s.query_heads = 14;
    s.query_kv_heads = 2;
    s.query_rope_base = 1000000.0f;
    s.dim = 768;
    s.window_head_dim = 64;
    s.position_rows = 64 * 64;  // the global view's grid: added as stored
    s.position_cols = 768;
    s.window_rel_rows = 2 * 14 - 1;
    s.global_rel_rows = 2 * 64 - 1;
    s.rel_cols = 64;
    s.window_mlp = 3072;
    s.neck_dim1 = 256;
    s.neck_dim2 = 256;
    s.down_dim1 = 512;
    s.down_dim2 = 896;
    s.queries1_rows = 256;  // 16 x 16 cells of the global view
    s.queries2_rows = 100;  // 10 x 10 cells of a tile
    s.query_head_dim = 64;
    s.query_mlp = 4864;
    s.projector_rows = 1280;
    s.projector_cols = 896;
    s.separator_cols = 1280;
    s.vocab_rows = 129280;
    s.text_mlp = 896;
    s.matrix_bits = bits;
    return s;
}

// Writes a whole OCR model file: the header, a scored vocabulary of
// `s.vocab_rows` distinct pieces (end of sequence: id 2), the section.
inline bool write_ocr_bench_model(const std::string &path, const ocr_shape_t &s) {
    scored_section_t tokenizer;
    tokenizer.texts = {"<unk>", "<s>", "</s>"};
    for (int32_t i = 3; i < s.vocab_rows; i++) tokenizer.texts.push_back(" w" + std::to_string(i));
    tokenizer.scores.assign(static_cast<size_t>(s.vocab_rows), 0.0f);
    tokenizer.bos_id = 1;
    tokenizer.eos_id = 2;
    tokenizer.flags = 1;
    const section_bytes_t tokenizer_bytes = scored_section_bytes(tokenizer);
    // The header's spot checks cover the tokenizer section only.
    model_header_fields_t header;
    header.name = "ocr-bench";
    header.spot_offsets = spread_spot_offsets(tokenizer_bytes.size(), 8);
    const model_bytes_t header_bytes = model_header_block(header, tokenizer_bytes);
    const model_bytes_t section = write_ocr_section(s);
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = true;
    for (const model_bytes_t *bytes : {&header_bytes, &tokenizer_bytes, &section}) {
        ok = ok && fwrite(bytes->data(), 1, bytes->size(), file) == bytes->size();
    }
    return fclose(file) == 0 && ok;
}
