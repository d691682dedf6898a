// A test-side reader of type-0 model files, independent of the engine's
// reader: it deciphers the header with the shared XXTEA words, walks the
// tokenizer section, and reads every tagged matrix into a dense double
// matrix (quantised blocks through tests/support/weight_blocks.h), giving
// the network description that the double-precision reference forward
// (tests/model/text/reference_forward.h) runs. Kept strict and simple: it is for
// files the project's writer made, and reports the first thing it does not
// expect.
#pragma once

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/xxtea.h"
#include "tests/support/weight_blocks.h"
#include "tools/network_writer.h"

// Filled by read_ornm_type0: quantised_matrices counts every matrix of tag -665 or -664, while
// mixed_matrices counts only the -664 ones, whose block columns use several bit widths.
struct ornm_type0_model_t {
    std::string version, header_name;  // from the enciphered header
    int32_t vocab_size = 0;            // the tokenizer's
    int32_t bos_id = 0, eos_id = 0;
    network_desc_t network;            // every weight as the engine sees it (dequantised)
    int64_t quantised_matrices = 0, mixed_matrices = 0;
};

namespace ornm_test_detail {

// A little-endian reader over a byte span. Once ok turns false, need returns false, so later reads
// yield 0 or an empty string without touching data, and need and fail keep the first error
// message.
struct cursor_t {
    const uint8_t *data;
    size_t size, at = 0;
    std::string *error;
    bool ok = true;

    bool need(size_t n, const char *what) {
        // Compares against the bytes remaining rather than computing at + n. Because at never
        // passes size, this cannot wrap, even for a huge n.
        if (ok && n > size - at) {
            *error = std::string("file ends inside ") + what;
            ok = false;
        }
        return ok;
    }
    int32_t i32(const char *what) {
        if (!need(4, what)) return 0;
        // Assembles the value byte by byte, so the result does not depend on host byte order.
        uint32_t v = (uint32_t)data[at] | ((uint32_t)data[at + 1] << 8) | ((uint32_t)data[at + 2] << 16) |
                     ((uint32_t)data[at + 3] << 24);
        at += 4;
        return (int32_t)v;
    }
    float f32(const char *what) {
        const int32_t bits = i32(what);
        float v;
        memcpy(&v, &bits, 4);
        return v;
    }
    std::string bytes(int64_t n, const char *what) {
        if (n < 0) {
            *error = std::string("negative length of ") + what;
            ok = false;
        }
        if (!need((size_t)n, what)) return "";
        std::string s((const char *)data + at, (size_t)n);
        at += (size_t)n;
        return s;
    }
    bool fail(const std::string &what) {
        if (ok) *error = what;
        ok = false;
        return false;
    }
};

// A host or device matrix of tags 0, -666, -665, -664 as a dense double
// matrix in input-column order.
inline bool read_matrix(cursor_t &c, weight_desc_t *m, ornm_type0_model_t *model) {
    const int32_t tag = c.i32("a matrix tag");
    m->tag = tag;
    // Named tags carry a length-prefixed name before the shape. It is skipped.
    if (tag == -666 || tag == -665 || tag == -664) c.bytes(c.i32("a name length"), "a matrix name");
    const int32_t rows = c.i32("matrix rows"), cols = c.i32("matrix cols");
    if (!c.ok) return false;
    // Caps a matrix at 2^31 elements. The 64-bit product keeps rows * cols from overflowing the
    // check itself.
    if (rows < 1 || cols < 1 || (int64_t)rows * cols > (1ll << 31)) return c.fail("bad matrix shape");
    m->rows = rows;
    m->cols = cols;
    if (tag == 0 || tag == -666) {
        // Checks the whole payload up front, so the resize is never larger than the file can fill
        // and no f32 read fails mid-loop.
        if (!c.need((size_t)rows * cols * 4, "float matrix values")) return false;
        m->values.resize((size_t)rows * cols);
        for (double &v : m->values) v = c.f32("float matrix values");
        return c.ok;
    }
    if (tag != -665 && tag != -664) return c.fail("unexpected matrix tag " + std::to_string(tag));
    const int32_t bh = c.i32("block height"), bw = c.i32("block width");
    // Only 16 x 8 blocks are accepted. A 64 x 32 matrix gives nbr 4 block rows and 4 block
    // columns.
    if (bh != 16 || bw != 8 || rows % 16 != 0 || cols % 8 != 0) return c.fail("quantised blocks other than 16 x 8");
    quantised_matrix_t q;
    q.nbr = rows / 16;
    const int32_t block_columns = cols / 8;
    if (tag == -665) {
        const int32_t bits = c.i32("bit width");
        if (bits < 1 || bits > 8) return c.fail("bad bit width");
        // Uniform width: every block column falls in one bit-width bucket, and the column order is
        // the identity.
        q.nbc[bits - 1] = block_columns;
        q.indices.resize((size_t)cols);
        for (int32_t i = 0; i < cols; i++) q.indices[i] = i;
        model->quantised_matrices++;
    } else {
        q.indices.resize((size_t)cols);
        for (int32_t &index : q.indices) index = c.i32("permutation");
        const int32_t k = c.i32("width count");
        if (k < 1 || k > 8) return c.fail("bad width count");
        std::vector<int32_t> widths((size_t)k), starts((size_t)k);
        for (int32_t &w : widths) w = c.i32("widths");
        for (int32_t &s : starts) s = c.i32("starts");
        for (int32_t j = 0; c.ok && j < k; j++) {
            // A band runs from its start to the next start, or to block_columns for the last band.
            // With block_columns 5, widths {2,4} and starts {0,3}, there are 3 columns at 2 bits
            // and 2 at 4 bits.
            const int32_t end = j + 1 < k ? starts[j + 1] : block_columns;
            // Widths must rise strictly, the first band must start at 0 and starts must not
            // decrease. Together with the last band ending at block_columns, the band sizes then
            // add up to block_columns.
            if (widths[j] < 1 || widths[j] > 8 || (j > 0 && widths[j] <= widths[j - 1]) || starts[j] < 0 ||
                end < starts[j] || (j == 0 && starts[j] != 0))
                return c.fail("bad width table");
            q.nbc[widths[j] - 1] = end - starts[j];
        }
        // Sorting a copy shows the stored column order holds each of 0..cols-1 exactly once.
        std::vector<int32_t> sorted = q.indices;
        std::sort(sorted.begin(), sorted.end());
        for (int32_t i = 0; i < cols; i++)
            if (sorted[i] != i) return c.fail("the column order is not a permutation");
        model->quantised_matrices++;
        model->mixed_matrices++;
    }
    c.i32("reserved");
    const int64_t blocks = (int64_t)q.nbr * block_columns;
    // Each block has two 16-bit scale words, 4 bytes in all. The loop below reads them without
    // further checks because this one covers them all.
    if (!c.need((size_t)blocks * 4, "scale words")) return false;
    q.metas.resize((size_t)(2 * blocks));
    for (uint16_t &word : q.metas) {
        word = (uint16_t)(c.data[c.at] | (c.data[c.at + 1] << 8));
        c.at += 2;
    }
    int64_t code_bytes = 0;
    // A 16 x 8 block at b bits holds 128 * b bits, which is 16 * b bytes. For example, 4 block
    // rows with 3 columns at 2 bits need 384 bytes.
    for (int b = 1; b <= 8; b++) code_bytes += (int64_t)q.nbr * q.nbc[b - 1] * 16 * b;
    const std::string codes = c.bytes(code_bytes, "codes");
    if (!c.ok) return false;
    q.blocks.assign(codes.begin(), codes.end());
    // Quantised matrices here must have a zero bias flag.
    if (c.i32("bias flag") != 0) return c.fail("a bias on a decoder matrix");
    // values holds the dense dequantised matrix for the reference forward, and stored keeps the
    // raw blocks.
    m->values = dequantise_stored_matrix(q);
    m->stored = std::move(q);
    return c.ok;
}

// A vector is stored as a 1 x length matrix and is returned as its values alone.
inline bool read_vector(cursor_t &c, int64_t length, std::vector<double> *v, ornm_type0_model_t *model) {
    weight_desc_t m;
    if (!read_matrix(c, &m, model)) return false;
    if (m.rows != 1 || m.cols != length) return c.fail("a stored vector of the wrong length");
    *v = std::move(m.values);
    return true;
}

}  // namespace ornm_test_detail

// Reads a whole type-0 model file held in memory.
inline bool read_ornm_type0(const std::string &file, ornm_type0_model_t *model, std::string *error) {
    using namespace ornm_test_detail;
    cursor_t c{(const uint8_t *)file.data(), file.size(), 0, error};
    // Header block: int32 H, H enciphered bytes; deciphered: pad count, payload.
    const int32_t h = c.i32("the header length");
    if (!c.ok) return false;
    // XXTEA works on 32-bit words, so the header must be a whole number of words, at least two,
    // and lie fully inside the file.
    if (h < 8 || h % 4 != 0 || (size_t)h > c.size - c.at) return c.fail("bad header length");
    std::vector<uint32_t> words((size_t)h / 4);
    memcpy(words.data(), c.data + c.at, (size_t)h);
    c.at += (size_t)h;
    // Deciphers in place, then the payload is read from a copy of the deciphered words.
    xxtea_decipher_words(words.data(), h / 4, model_header_key);
    const std::string block((const char *)words.data(), (size_t)h);
    const uint32_t pad = words[0];
    if (pad > 3) return c.fail("bad pad count");
    // The payload starts after the pad-count word and drops the trailing pad bytes. With h 64 and
    // pad 2, the payload is 58 bytes.
    cursor_t p{(const uint8_t *)block.data() + 4, (size_t)h - 4 - pad, 0, error};
    model->version = p.bytes(p.i32("version length"), "version");
    model->header_name = p.bytes(p.i32("name length"), "name");
    const int32_t k = p.i32("spot-check count");
    if (!p.ok) return false;
    // Each spot check takes a 4-byte offset and a 1-byte expected value, so k checks need at least
    // 5k payload bytes.
    if (k < 1 || (int64_t)p.size - (int64_t)p.at < 5ll * k) return c.fail("bad spot-check table");
    // Spot-check offsets count from the first byte after the header block.
    const size_t body = c.at;
    std::vector<int32_t> offsets((size_t)k);
    for (int32_t &o : offsets) o = p.i32("offsets");
    for (int32_t i = 0; i < k; i++) {
        const uint8_t expected = (uint8_t)p.bytes(1, "expected bytes")[0];
        // Each offset must land inside the rest of the file, and the byte found there must equal
        // the expected one.
        if (offsets[i] < 0 || (size_t)offsets[i] >= c.size - body || c.data[body + offsets[i]] != expected)
            return c.fail("spot check " + std::to_string(i) + " fails");
    }
    // Tokenizer section: kind 0 only (the converter's).
    if (c.i32("tokenizer kind") != 0) return c.fail("tokenizer kind other than 0");
    model->vocab_size = c.i32("vocabulary size");
    const int32_t specials = c.i32("special count");
    model->bos_id = c.i32("bos");
    model->eos_id = c.i32("eos");
    // Flags and algorithm are read only to advance past them.
    c.i32("flags");
    c.i32("algorithm");
    c.bytes(c.i32("text block size"), "text block");
    if (!c.ok) return false;
    if (model->vocab_size < 1 || specials < 0) return c.fail("bad tokenizer counts");
    // Scores and special ids are 4 bytes each. They are skipped, not kept.
    c.bytes(4ll * model->vocab_size, "scores");
    c.bytes(4ll * specials, "special ids");
    // Network section.
    network_desc_t &d = model->network;
    d.type = c.i32("network type");
    if (d.type != 0) return c.fail("network type other than 0");
    d.name = c.bytes(c.i32("network name length"), "network name");
    d.hidden_size = c.i32("hidden size");
    d.layer_count = c.i32("layer count");
    d.eps = c.f32("epsilon");
    d.context_length = c.i32("context length");
    d.heads = c.i32("heads");
    d.kv_heads = c.i32("kv heads");
    d.rope_base = c.f32("rope base");
    if (!c.ok) return false;
    // Requires heads to be a multiple of kv_heads, so each key/value head serves a whole number of
    // query heads.
    if (d.hidden_size < 1 || d.layer_count < 1 || d.layer_count > 1000 || d.heads < 1 || d.kv_heads < 1 ||
        d.heads % d.kv_heads != 0)
        return c.fail("bad network header");
    if (!read_matrix(c, &d.embedding, model)) return false;
    d.blocks.resize((size_t)d.layer_count);
    for (block_desc_t &b : d.blocks) {
        attention_desc_t &a = b.attention;
        // The per-block read order (attention norm, wk, wq, wv, wo, mlp norm, gate, down, up) must
        // match the file layout exactly, since nothing else locates the matrices.
        if (!read_vector(c, d.hidden_size, &b.attention_norm, model) || !read_matrix(c, &a.wk, model) ||
            !read_matrix(c, &a.wq, model) || !read_matrix(c, &a.wv, model) || !read_matrix(c, &a.wo, model) ||
            !read_vector(c, d.hidden_size, &b.mlp_norm, model) || !read_matrix(c, &b.gate, model) ||
            !read_matrix(c, &b.down, model) || !read_matrix(c, &b.up, model))
            return false;
    }
    if (!read_vector(c, d.hidden_size, &d.final_norm, model) || !read_matrix(c, &d.output, model)) return false;
    // The output matrix must end the file. Any trailing bytes are rejected.
    if (c.at != c.size) return c.fail("bytes after the network section");
    return true;
}

inline bool read_ornm_type0_file(const std::string &path, ornm_type0_model_t *model, std::string *error) {
    // Opens in binary mode so bytes are not altered on read, then reads the whole file into memory
    // before parsing.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return read_ornm_type0(buffer.str(), model, error);
}
