// Conversion of a trained decoder checkpoint into a model file:
//   weights.npz   float32 arrays: embedding [V][H]; per layer i
//                 layers.{i}.attention_norm [H], .wq [heads*D][H],
//                 .wk/.wv [kv_heads*D][H], .wo [H][heads*D], .mlp_norm [H],
//                 .gate/.up [F][H], .down [H][F]; final_norm [H];
//                 output [V][H] (absent when tied)
//   config.json   shape and conventions (network_type, hidden, layers, heads,
//                 kv_heads, head_dim, mlp, context, rope_base, eps, vocab,
//                 bos_id, eos_id, ...)
//   tokenizer.vocab   the SentencePiece vocabulary (spm_export_vocab output)
// Weight formats: float32; one bit width (2..8) for every matrix; or mixed
// widths per block column with a column permutation, under a budget of
// average code bits per weight (see tools/weight_quantiser.h). Norm vectors
// stay float32. The conversion is deterministic: one checkpoint and one set
// of options give the same bytes on every build.
#pragma once

#include <stdint.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/model_writer.h"
#include "tools/network_writer.h"
#include "tools/npz_reader.h"
#include "tools/tokenizer_converters.h"
#include "tools/weight_quantiser.h"

enum class weight_format_t { f32, uniform, mixed };

struct convert_options_t {
    std::string checkpoint;  // folder holding weights.npz, config.json, tokenizer.vocab
    weight_format_t format = weight_format_t::uniform;
    int bits = 4;              // uniform: every matrix
    double budget_bits = 4.0;  // mixed: average code bits per weight of each matrix
    int min_bits = 2, max_bits = 8;  // mixed: widths a block column may take
    std::string model_name = "scripture";
    // Called before each matrix: (index from 0, count, name).
    std::function<void(int, int, const std::string &)> progress;
};

struct convert_stats_t {
    int64_t weights = 0;       // elements of all matrices and vectors
    int64_t weight_bytes = 0;  // bytes the weights take in the file (codes, scale words, permutations, floats)
    int64_t file_bytes = 0;
    double bits_per_weight() const { return weights > 0 ? 8.0 * (double)weight_bytes / (double)weights : 0; }
};

// ---- config.json -------------------------------------------------------------

// A flat JSON object: key -> raw value text (strings without their quotes).
inline bool parse_flat_json(const std::string &text, std::map<std::string, std::string> *out, std::string *error) {
    size_t p = text.find('{');
    if (p == std::string::npos) {
        *error = "config: no object";
        return false;
    }
    p++;
    for (;;) {
        p = text.find_first_not_of(" \t\r\n,", p);
        if (p == std::string::npos) {
            *error = "config: unterminated object";
            return false;
        }
        if (text[p] == '}') return true;
        if (text[p] != '"') {
            *error = "config: expected a key at byte " + std::to_string(p);
            return false;
        }
        const size_t key_end = text.find('"', p + 1);
        const size_t colon = key_end == std::string::npos ? key_end : text.find(':', key_end);
        if (colon == std::string::npos) {
            *error = "config: bad key at byte " + std::to_string(p);
            return false;
        }
        const std::string key = text.substr(p + 1, key_end - p - 1);
        p = text.find_first_not_of(" \t\r\n", colon + 1);
        if (p == std::string::npos) {
            *error = "config: missing value of " + key;
            return false;
        }
        size_t end;
        std::string value;
        if (text[p] == '"') {
            end = text.find('"', p + 1);
            if (end == std::string::npos) {
                *error = "config: unterminated string of " + key;
                return false;
            }
            value = text.substr(p + 1, end - p - 1);
            end++;
        } else {
            end = text.find_first_of(",}\n", p);
            if (end == std::string::npos) end = text.size();
            value = text.substr(p, end - p);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        }
        (*out)[key] = value;
        p = end;
    }
}

// ---- The conversion ------------------------------------------------------------

namespace convert_detail {

inline bool read_text_file(const std::string &path, std::string *contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *contents = buffer.str();
    return true;
}

// Importance of each input column of a matrix fed by an RMS norm: the
// square of the norm weight that scales that input.
inline std::vector<double> squared(const npy_array_t *norm) {
    std::vector<double> out;
    if (norm == nullptr) return out;
    for (float g : norm->values) out.push_back((double)g * g);
    return out;
}

}  // namespace convert_detail

// Converts the checkpoint into the bytes of a model file.
inline bool convert_checkpoint(const convert_options_t &options, model_bytes_t *file, convert_stats_t *stats,
                               std::string *error) {
    using namespace convert_detail;
    std::string config_text, vocab_text;
    std::map<std::string, std::string> config;
    if (!read_text_file(options.checkpoint + "/config.json", &config_text)) {
        *error = "cannot read " + options.checkpoint + "/config.json";
        return false;
    }
    if (!parse_flat_json(config_text, &config, error)) return false;
    if (!read_text_file(options.checkpoint + "/tokenizer.vocab", &vocab_text)) {
        *error = "cannot read " + options.checkpoint + "/tokenizer.vocab";
        return false;
    }
    auto integer = [&](const char *key, int64_t *value) {
        auto it = config.find(key);
        if (it == config.end()) {
            *error = std::string("config: no ") + key;
            return false;
        }
        *value = strtoll(it->second.c_str(), nullptr, 10);
        return true;
    };
    int64_t type, hidden, layers, heads, kv_heads, head_dim, mlp, context, vocab, bos, eos;
    if (!integer("network_type", &type) || !integer("hidden", &hidden) || !integer("layers", &layers) ||
        !integer("heads", &heads) || !integer("kv_heads", &kv_heads) || !integer("head_dim", &head_dim) ||
        !integer("mlp", &mlp) || !integer("context", &context) || !integer("vocab", &vocab) ||
        !integer("bos_id", &bos) || !integer("eos_id", &eos))
        return false;
    if (type != 0) {
        *error = "only network type 0 checkpoints are converted (config says " + std::to_string(type) + ")";
        return false;
    }
    if (config["rope_layout"] != "interleaved" || config["mlp_activation"] != "silu" ||
        config["tied_output"] != "false" || strtod(config["embedding_scale"].c_str(), nullptr) != 1.0) {
        *error = "the checkpoint's conventions are not those of network type 0";
        return false;
    }
    const float eps = strtof(config["eps"].c_str(), nullptr), rope_base = strtof(config["rope_base"].c_str(), nullptr);

    scored_section_t tokenizer;
    if (!spm_scored_section(vocab_text, 2, &tokenizer, error)) return false;
    if ((int64_t)tokenizer.texts.size() != vocab || tokenizer.bos_id != bos || tokenizer.eos_id != eos) {
        *error = "tokenizer.vocab disagrees with config.json (size, <s> or </s>)";
        return false;
    }

    std::vector<npy_array_t> arrays;
    if (!read_npz(options.checkpoint + "/weights.npz", &arrays, error)) return false;
    auto array = [&](const std::string &name, int64_t rows, int64_t cols, const npy_array_t **out) {
        const npy_array_t *a = find_array(arrays, name);
        const std::vector<int64_t> shape = rows > 0 ? std::vector<int64_t>{rows, cols} : std::vector<int64_t>{cols};
        if (a == nullptr || a->shape != shape) {
            *error = "weights.npz: " + name + (a == nullptr ? " is missing" : " has the wrong shape");
            return false;
        }
        *out = a;
        return true;
    };

    // The network, matrix by matrix in file order. A matrix fed by an RMS
    // norm weighs the error of each input column by the square of the norm
    // weight that scales that input.
    network_desc_t desc;
    desc.type = NETWORK_DECODER;
    desc.name = options.model_name;
    desc.hidden_size = (int32_t)hidden;
    desc.layer_count = (int32_t)layers;
    desc.eps = eps;
    desc.context_length = (int32_t)context;
    desc.heads = (int32_t)heads;
    desc.kv_heads = (int32_t)kv_heads;
    desc.rope_base = rope_base;
    const int matrix_count = 2 + 7 * (int)layers;
    int done = 0;
    convert_stats_t totals;
    auto matrix = [&](const std::string &name, int64_t rows, int64_t cols, const npy_array_t *norm, bool host,
                      weight_desc_t *w) {
        const npy_array_t *a;
        if (!array(name, rows, cols, &a)) return false;
        if (options.progress) options.progress(done, matrix_count, name);
        done++;
        w->rows = (int32_t)rows;
        w->cols = (int32_t)cols;
        w->name = name;
        if (options.format == weight_format_t::f32) {
            w->tag = WEIGHT_TAG_NAMED_F32;
            w->values.assign(a->values.begin(), a->values.end());
            totals.weight_bytes += 4 * rows * cols;
        } else {
            if (rows % 16 != 0 || cols % 8 != 0) {
                *error = name + ": rows must be a multiple of 16 and columns of 8 to quantise";
                return false;
            }
            const float_matrix_view_t view = {a->values.data(), rows, cols, squared(norm)};
            // Host matrices (the embedding) take one width only.
            const bool mixed = options.format == weight_format_t::mixed && !host;
            const int bits = options.format == weight_format_t::uniform
                                 ? options.bits
                                 : std::min(options.max_bits,
                                            std::max(options.min_bits, (int)std::lround(options.budget_bits)));
            w->tag = mixed ? WEIGHT_TAG_QUANT_MIXED : WEIGHT_TAG_QUANT;
            w->stored = mixed ? quantise_mixed(view, options.budget_bits, options.min_bits, options.max_bits).matrix
                              : quantise_uniform(view, bits).matrix;
            w->values = dequantise_stored_matrix(w->stored);
            totals.weight_bytes += (int64_t)(w->stored.blocks.size() + 2 * w->stored.metas.size()) +
                                   (mixed ? 4 * cols : 0);
        }
        totals.weights += rows * cols;
        return true;
    };
    auto vector = [&](const std::string &name, std::vector<double> *v, const npy_array_t **out) {
        if (!array(name, 0, hidden, out)) return false;
        v->assign((*out)->values.begin(), (*out)->values.end());
        totals.weights += hidden;
        totals.weight_bytes += 4 * hidden;
        return true;
    };
    if (!matrix("embedding", vocab, hidden, nullptr, true, &desc.embedding)) return false;
    for (int64_t i = 0; i < layers; i++) {
        const std::string p = "layers." + std::to_string(i) + ".";
        block_desc_t b;
        const npy_array_t *attention_norm, *mlp_norm;
        if (!vector(p + "attention_norm", &b.attention_norm, &attention_norm) ||
            !vector(p + "mlp_norm", &b.mlp_norm, &mlp_norm) ||
            !matrix(p + "wk", kv_heads * head_dim, hidden, attention_norm, false, &b.attention.wk) ||
            !matrix(p + "wq", heads * head_dim, hidden, attention_norm, false, &b.attention.wq) ||
            !matrix(p + "wv", kv_heads * head_dim, hidden, attention_norm, false, &b.attention.wv) ||
            !matrix(p + "wo", hidden, heads * head_dim, nullptr, false, &b.attention.wo) ||
            !matrix(p + "gate", mlp, hidden, mlp_norm, false, &b.gate) ||
            !matrix(p + "down", hidden, mlp, nullptr, false, &b.down) ||
            !matrix(p + "up", mlp, hidden, mlp_norm, false, &b.up))
            return false;
        desc.blocks.push_back(std::move(b));
    }
    const npy_array_t *final_norm;
    if (!vector("final_norm", &desc.final_norm, &final_norm) ||
        !matrix("output", vocab, hidden, final_norm, false, &desc.output))
        return false;
    if (options.progress) options.progress(done, matrix_count, "");

    model_header_fields_t header;
    header.name = options.model_name;
    *file = assemble_model_file(header, scored_section_bytes(tokenizer), write_network_section(desc));
    totals.file_bytes = (int64_t)file->size();
    *stats = totals;
    return true;
}
