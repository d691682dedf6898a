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
#include <stdio.h>
#include <string.h>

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
inline std::vector<double> squared(const npy_array_t &norm) {
    std::vector<double> out;
    for (float g : norm.values) out.push_back((double)g * g);
    return out;
}

}  // namespace convert_detail

// Where a conversion puts the model file: an open, seekable file or bytes
// in memory. The body goes out matrix by matrix behind space kept for the
// header block, which is written last, once the body's spot-check bytes
// can be read back.
struct convert_output_t {
    FILE *file = nullptr;              // written from its current start, or
    model_bytes_t *memory = nullptr;  // appended to (cleared first)

    bool append(const uint8_t *data, size_t size) {
        if (memory != nullptr) {
            memory->insert(memory->end(), data, data + size);
            return true;
        }
        return size == 0 || fwrite(data, 1, size, file) == size;
    }
    bool append(const model_bytes_t &bytes) { return append(bytes.data(), bytes.size()); }
    bool read_at(uint64_t offset, uint8_t *out) {
        if (memory != nullptr) {
            if (offset >= memory->size()) return false;
            *out = (*memory)[offset];
            return true;
        }
        return fflush(file) == 0 && fseeko(file, (off_t)offset, SEEK_SET) == 0 && fread(out, 1, 1, file) == 1;
    }
    bool write_at(uint64_t offset, const model_bytes_t &bytes) {
        if (memory != nullptr) {
            if (offset + bytes.size() > memory->size()) return false;
            memcpy(memory->data() + offset, bytes.data(), bytes.size());
            return true;
        }
        return fseeko(file, (off_t)offset, SEEK_SET) == 0 && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
};

// Converts the checkpoint into a model file written to `output`. One array
// of the checkpoint is held at a time: it is read, quantised (block columns
// on all cores) and written before the next is read.
inline bool convert_checkpoint_to(const convert_options_t &options, convert_output_t &output, convert_stats_t *stats,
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

    npz_file_t archive;
    if (!open_npz(options.checkpoint + "/weights.npz", &archive, error)) return false;
    // Reads one array, checking its shape first (from the entry's header
    // alone when the shape is wrong there is nothing more to read).
    auto array = [&](const std::string &name, int64_t rows, int64_t cols, npy_array_t *out) {
        const npz_entry_t *entry = archive.find(name);
        const std::vector<int64_t> shape = rows > 0 ? std::vector<int64_t>{rows, cols} : std::vector<int64_t>{cols};
        if (entry == nullptr) {
            *error = "weights.npz: " + name + " is missing";
            return false;
        }
        if (!read_npz_entry(archive.source, *entry, out, error)) return false;
        if (out->shape != shape) {
            *error = "weights.npz: " + name + " has the wrong shape";
            return false;
        }
        return true;
    };

    // The header block's size does not depend on the body's bytes (the
    // spot-check table always has spot_count_default entries once the body
    // is that long, as the tokenizer section alone is), so its space is kept
    // first and the block written at the end.
    model_header_fields_t header;
    header.name = options.model_name;
    const size_t header_size = model_header_block(header, model_bytes_t((size_t)header.spot_count_default, 0)).size();
    if (output.memory != nullptr) output.memory->clear();
    uint64_t body_size = 0;
    auto emit = [&](const model_bytes_t &bytes) {
        body_size += bytes.size();
        if (!output.append(bytes)) {
            *error = "cannot write the model file";
            return false;
        }
        return true;
    };
    if (!output.append(model_bytes_t(header_size, 0))) {
        *error = "cannot write the model file";
        return false;
    }
    if (!emit(scored_section_bytes(tokenizer))) return false;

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
    {
        model_bytes_t section_header;
        network_put_header(section_header, desc);
        if (!emit(section_header)) return false;
    }
    const int matrix_count = 2 + 7 * (int)layers;
    int done = 0;
    convert_stats_t totals;
    auto matrix = [&](const std::string &name, int64_t rows, int64_t cols, const std::vector<double> &importance,
                      bool host) {
        npy_array_t a;
        if (!array(name, rows, cols, &a)) return false;
        if (options.progress) options.progress(done, matrix_count, name);
        done++;
        totals.weights += rows * cols;
        if (options.format == weight_format_t::f32) {
            totals.weight_bytes += 4 * rows * cols;
            return emit(writer_named_f32_matrix(name, rows, cols, a.values).bytes);
        }
        if (rows % 16 != 0 || cols % 8 != 0) {
            *error = name + ": rows must be a multiple of 16 and columns of 8 to quantise";
            return false;
        }
        const float_matrix_view_t view = {a.values.data(), rows, cols, importance};
        // Host matrices (the embedding) take one width only.
        const bool mixed = options.format == weight_format_t::mixed && !host;
        const int bits = options.format == weight_format_t::uniform
                             ? options.bits
                             : std::min(options.max_bits,
                                        std::max(options.min_bits, (int)std::lround(options.budget_bits)));
        const quantised_matrix_t stored =
            mixed ? quantise_mixed(view, options.budget_bits, options.min_bits, options.max_bits).matrix
                  : quantise_uniform(view, bits).matrix;
        std::vector<float>().swap(a.values);
        totals.weight_bytes += (int64_t)(stored.blocks.size() + 2 * stored.metas.size()) + (mixed ? 4 * cols : 0);
        return emit(mixed ? writer_quant_mixed_matrix(name, stored).bytes : writer_quant_matrix(name, stored).bytes);
    };
    // A norm vector: written in its place, its squares kept as the
    // importance of the matrices it feeds.
    auto vector = [&](const std::string &name, std::vector<double> *importance) {
        npy_array_t a;
        if (!array(name, 0, hidden, &a)) return false;
        totals.weights += hidden;
        totals.weight_bytes += 4 * hidden;
        model_bytes_t bytes;
        network_put_vector(bytes, std::vector<double>(a.values.begin(), a.values.end()));
        *importance = squared(a);
        return emit(bytes);
    };
    if (!matrix("embedding", vocab, hidden, {}, true)) return false;
    for (int64_t i = 0; i < layers; i++) {
        const std::string p = "layers." + std::to_string(i) + ".";
        // File order: attention norm, wk, wq, wv, wo, MLP norm, gate, down, up.
        std::vector<double> attention_importance, mlp_importance;
        if (!vector(p + "attention_norm", &attention_importance) ||
            !matrix(p + "wk", kv_heads * head_dim, hidden, attention_importance, false) ||
            !matrix(p + "wq", heads * head_dim, hidden, attention_importance, false) ||
            !matrix(p + "wv", kv_heads * head_dim, hidden, attention_importance, false) ||
            !matrix(p + "wo", hidden, heads * head_dim, {}, false) || !vector(p + "mlp_norm", &mlp_importance) ||
            !matrix(p + "gate", mlp, hidden, mlp_importance, false) ||
            !matrix(p + "down", hidden, mlp, {}, false) ||
            !matrix(p + "up", mlp, hidden, mlp_importance, false))
            return false;
    }
    std::vector<double> final_importance;
    if (!vector("final_norm", &final_importance) || !matrix("output", vocab, hidden, final_importance, false))
        return false;
    if (options.progress) options.progress(done, matrix_count, "");

    // The header block from the finished body's spot-check bytes.
    header.spot_offsets = spread_spot_offsets((size_t)body_size, header.spot_count_default);
    for (int32_t offset : header.spot_offsets) {
        uint8_t byte = 0;
        if (!output.read_at(header_size + (uint64_t)offset, &byte)) {
            *error = "cannot read back the model file";
            return false;
        }
        header.spot_bytes.push_back(byte);
    }
    const model_bytes_t block = model_header_block(header, {});
    if (block.size() != header_size || !output.write_at(0, block)) {
        *error = "cannot write the model file's header";
        return false;
    }
    totals.file_bytes = (int64_t)(header_size + body_size);
    *stats = totals;
    return true;
}

// Converts the checkpoint into the bytes of a model file (in memory).
inline bool convert_checkpoint(const convert_options_t &options, model_bytes_t *file, convert_stats_t *stats,
                               std::string *error) {
    convert_output_t output;
    output.memory = file;
    return convert_checkpoint_to(options, output, stats, error);
}

// Converts the checkpoint straight into the file at `path`.
inline bool convert_checkpoint_file(const convert_options_t &options, const std::string &path, convert_stats_t *stats,
                                    std::string *error) {
    FILE *file = fopen(path.c_str(), "w+b");
    if (file == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    convert_output_t output;
    output.file = file;
    const bool converted = convert_checkpoint_to(options, output, stats, error);
    const bool closed = fclose(file) == 0;
    if (converted && !closed) *error = "cannot write " + path;
    if (!converted || !closed) remove(path.c_str());
    return converted && closed;
}
