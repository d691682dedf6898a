// Conversions of public tokenizer data into tokenizer sections:
// - a GPT-2 style byte-level vocabulary (encoder.json: text -> id, and
//   vocab.bpe: one merge "left right" per line, in rank order);
// - a vocabulary exported from a SentencePiece model ("piece<TAB>score" per
//   line, ids in line order), as a scored BPE, a scored unigram or a remapped
//   unigram section (outer ids <s>, <pad>, </s>, <unk>, then the pieces).
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tools/tokenizer_section_writer.h"

// ---- encoder.json -------------------------------------------------------------

inline void json_append_utf8(std::string &out, uint32_t cp) {
    // Standard UTF-8 encoding in one to four bytes, chosen by the code point's size. For example,
    // U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
    if (cp < 0x80) {
        out.push_back((char)cp);
    } else if (cp < 0x800) {
        out.push_back((char)(0xC0 | (cp >> 6)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back((char)(0xE0 | (cp >> 12)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (cp >> 18)));
        out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// A JSON object of string keys and integer values, in file order.
inline bool parse_json_string_to_int(const std::string &json,
                                     std::vector<std::pair<std::string, int64_t>> *entries,
                                     std::string *error) {
    // p is the single cursor shared by all the lambdas, and fail reports the byte offset where
    // parsing stopped. Entries keep file order, and a repeated key yields two entries rather than
    // one.
    size_t p = 0;
    auto skip = [&] {
        while (p < json.size() && (json[p] == ' ' || json[p] == '\n' || json[p] == '\r' || json[p] == '\t'))
            p++;
    };
    auto fail = [&](const char *what) {
        *error = std::string(what) + " at byte " + std::to_string(p);
        return false;
    };
    // Takes exactly the next four characters as hexadecimal through strtoul and advances past
    // them. It fails only when fewer than four characters remain.
    auto hex4 = [&](uint32_t *value) {
        if (p + 4 > json.size()) return false;
        *value = (uint32_t)strtoul(json.substr(p, 4).c_str(), nullptr, 16);
        p += 4;
        return true;
    };
    skip();
    if (p >= json.size() || json[p++] != '{') return fail("expected {");
    skip();
    // An empty object succeeds and adds no entries.
    if (p < json.size() && json[p] == '}') return true;
    for (;;) {
        skip();
        if (p >= json.size() || json[p++] != '"') return fail("expected a string");
        std::string key;
        while (p < json.size() && json[p] != '"') {
            char c = json[p++];
            if (c != '\\') {
                key.push_back(c);
                continue;
            }
            if (p >= json.size()) return fail("cut escape");
            char e = json[p++];
            switch (e) {
                case 'n': key.push_back('\n'); break;
                case 't': key.push_back('\t'); break;
                case 'r': key.push_back('\r'); break;
                case 'b': key.push_back('\b'); break;
                case 'f': key.push_back('\f'); break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(&cp)) return fail("cut \\u escape");
                    if (cp >= 0xD800 && cp < 0xDC00 && p + 1 < json.size() && json[p] == '\\' &&
                        json[p + 1] == 'u') {
                        p += 2;
                        uint32_t low = 0;
                        if (!hex4(&low)) return fail("cut \\u escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    json_append_utf8(key, cp);
                    break;
                }
                default: key.push_back(e); break;  // " \ /
            }
        }
        // Steps past the closing quote; reaching the end of input first means the string was never
        // closed.
        if (p++ >= json.size()) return fail("unterminated string");
        skip();
        if (p >= json.size() || json[p++] != ':') return fail("expected :");
        skip();
        char *end = nullptr;
        // Values are read in base 10 from the current byte, so a sign is accepted here and range
        // checks are left to the caller.
        long long value = strtoll(json.c_str() + p, &end, 10);
        if (end == json.c_str() + p) return fail("expected a number");
        p = (size_t)(end - json.c_str());
        entries->emplace_back(key, (int64_t)value);
        skip();
        // After a comma the loop requires another key, so a trailing comma before the closing
        // brace fails with "expected a string".
        if (p < json.size() && json[p] == ',') {
            p++;
            continue;
        }
        if (p < json.size() && json[p] == '}') return true;
        return fail("expected , or }");
    }
}

inline const char *gpt2_split_pattern() {
    return "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";
}

// GPT-2 data: vocabulary ids must be 0..n-1; the special "<|endoftext|>" is
// both a vocabulary text and the one special (the end-of-sequence id).
inline bool gpt2_section(const std::string &encoder_json, const std::string &vocab_bpe,
                         byte_bpe_section_t *out, std::string *error) {
    // The ids must be a permutation of 0..n-1, because each one indexes texts and seen rejects
    // repeats. For example, two entries with ids 0 and 2 fail on 2, since 2 >= n. The ids map then
    // resolves merge texts back to their ids.
    std::vector<std::pair<std::string, int64_t>> entries;
    if (!parse_json_string_to_int(encoder_json, &entries, error)) return false;
    std::vector<std::string> texts(entries.size());
    std::vector<bool> seen(entries.size(), false);
    std::map<std::string, int32_t> ids;
    for (const auto &[text, id] : entries) {
        if (id < 0 || id >= (int64_t)entries.size() || seen[(size_t)id]) {
            *error = "vocabulary ids are not 0..n-1 (at \"" + text + "\")";
            return false;
        }
        seen[(size_t)id] = true;
        texts[(size_t)id] = text;
        ids[text] = (int32_t)id;
    }
    byte_bpe_section_t s;
    s.vocab_texts = texts;
    size_t start = 0;
    // vocab.bpe is split on \n by hand. A trailing \r is dropped, and empty lines and lines
    // starting with #version are skipped, so the merges keep file order as their rank.
    while (start < vocab_bpe.size()) {
        size_t end = vocab_bpe.find('\n', start);
        if (end == std::string::npos) end = vocab_bpe.size();
        std::string line = vocab_bpe.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind("#version", 0) == 0) continue;
        // The split is at the first space, and the right part is everything after it. Both halves
        // must already be vocabulary texts, because merges are stored as pairs of ids.
        size_t space = line.find(' ');
        if (space == std::string::npos) {
            *error = "merge line without a space: " + line;
            return false;
        }
        auto left = ids.find(line.substr(0, space)), right = ids.find(line.substr(space + 1));
        if (left == ids.end() || right == ids.end()) {
            *error = "merge of a text outside the vocabulary: " + line;
            return false;
        }
        s.merges.emplace_back(left->second, right->second);
    }
    // The end-of-text text must be in the vocabulary, since its id serves both as the
    // end-of-sequence id and as the only special token.
    auto eot = ids.find("<|endoftext|>");
    if (eot == ids.end()) {
        *error = "no <|endoftext|> in the vocabulary";
        return false;
    }
    s.eos_id = eot->second;
    s.special_texts = {"<|endoftext|>"};
    s.special_ids = {eot->second};
    s.pattern = gpt2_split_pattern();
    s.icu_blob = inert_icu_data_blob();
    *out = s;
    return true;
}

// ---- SentencePiece vocabularies -----------------------------------------------

struct spm_vocab_t {
    std::vector<std::string> pieces;  // U+2581 replaced by a space
    std::vector<float> scores;
};

// Each line is split at its last tab, so a piece may itself contain a tab. Line order gives the
// id, but empty lines are skipped without taking one. A score strtof cannot read becomes 0.
inline bool parse_spm_vocab(const std::string &tsv, spm_vocab_t *vocab, std::string *error) {
    size_t start = 0;
    while (start < tsv.size()) {
        size_t end = tsv.find('\n', start);
        if (end == std::string::npos) end = tsv.size();
        std::string line = tsv.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        size_t tab = line.rfind('\t');
        if (tab == std::string::npos) {
            *error = "line without a tab: " + line;
            return false;
        }
        std::string piece = line.substr(0, tab);
        for (size_t at; (at = piece.find("\xE2\x96\x81")) != std::string::npos;) piece.replace(at, 3, " ");
        vocab->pieces.push_back(piece);
        vocab->scores.push_back(strtof(line.c_str() + tab + 1, nullptr));
    }
    return true;
}

// algorithm 2: scored BPE (byte tokens <0xXX> as exported); other values:
// unigram, where the control and unknown pieces get a score so low that the
// lattice never picks them. Flags: 1 (the model's dummy prefix).
inline bool spm_scored_section(const std::string &tsv, int32_t algorithm, scored_section_t *out,
                               std::string *error) {
    spm_vocab_t vocab;
    if (!parse_spm_vocab(tsv, &vocab, error)) return false;
    scored_section_t s;
    s.texts = vocab.pieces;
    s.scores = vocab.scores;
    s.algorithm = algorithm;
    s.flags = 1;
    // <s> and </s> are found by their text; if either is absent, this loop leaves that id unset.
    // For unigram, the control pieces' scores are replaced by -1e9, while for BPE (algorithm 2)
    // every exported score is kept.
    for (size_t i = 0; i < s.texts.size(); i++) {
        const std::string &piece = s.texts[i];
        bool control = piece == "<unk>" || piece == "<s>" || piece == "</s>";
        if (piece == "<s>") s.bos_id = (int32_t)i;
        if (piece == "</s>") s.eos_id = (int32_t)i;
        if (control && algorithm != 2) s.scores[i] = -1e9f;
    }
    *out = s;
    return true;
}

// The remapped kind over a unigram vocabulary: outer ids 0-3 are <s>, <pad>,
// </s>, <unk>; inner piece i >= 3 becomes outer id i + 1.
inline bool spm_remapped_section(const std::string &tsv, remapped_section_t *out,
                                 std::string *error) {
    remapped_section_t s;
    // The inner section is a unigram one built from the same file. The outer table is the four
    // fixed texts followed by the inner pieces from index 3 on, so the outer table has one entry
    // more than the inner. For example, inner piece 3 lands at outer index 4 and inner piece 10 at
    // index 11, giving the i + 1 mapping.
    if (!spm_scored_section(tsv, 0, &s.inner, error)) return false;
    s.texts = {"<s>", "<pad>", "</s>", "<unk>"};
    for (size_t i = 3; i < s.inner.texts.size(); i++) s.texts.push_back(s.inner.texts[i]);
    s.bos_id = 0;
    s.eos_id = 2;
    s.reserved = 1;
    s.unknown_id = 3;
    s.checked_values = {0};
    *out = s;
    return true;
}
