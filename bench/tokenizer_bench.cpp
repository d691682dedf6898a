// Encoding speed of the three tokenizer kinds on 1 MB of mixed text.
//
// No public vocabulary ships with the build, so the benchmark learns a
// byte-level merge list of 2000 merges from its own text (greedy most-frequent
// pair, as BPE training does) and builds each kind's section from it: kind 1
// with those merges, kind 0 BPE with the merged texts scored by merge order,
// kind 0 unigram and kind 2 with the same texts. Rates: bytes and tokens per
// second.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_internal.h"
#include "tools/tokenizer_converters.h"

namespace {

const char *const sentences[] = {
    "The quick brown fox jumps over the lazy dog. ",
    "It's what they've said: we'll see, won't we? ",
    "for (int i = 0; i < n; i++) { sum += x[i] * y[i]; }\n",
    "Prices rose 3.7% to 1,234.56 in 2024; 42 items sold.\n",
    "Die Bücher über Größe und Maß sind schön. ",
    "Le café était très bon, n'est-ce pas ? ",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! ",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xE3\x80\x82",
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE4\xB8\x96\xE7\x95\x8C ",
    "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D and symbols \xE2\x82\xAC \xC2\xA9\n",
    "    indented    with   runs   of spaces\t\ttabs\n\n",
};

// Picks sentences with a fixed-seed mt19937 (seed 1234), so every run benchmarks the same text. It
// appends whole sentences until the size is reached, then cuts the text back to `bytes`.
std::string mixed_text(size_t bytes) {
    std::mt19937 random(1234);
    std::string text;
    while (text.size() < bytes) text += sentences[random() % (sizeof sentences / sizeof *sentences)];
    text.resize(bytes);
    // Do not end inside a character.
    while (!text.empty() && ((unsigned char)text.back() & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && (unsigned char)text.back() >= 0xC0) text.pop_back();
    return text;
}

// A token's id is its index in `tokens`. Ids 0..255 are the single bytes, and id 256 + m is the
// concatenation of the two tokens paired by merges[m].
struct learned_t {
    std::vector<std::string> tokens;                  // 256 bytes, then one per merge
    std::vector<std::pair<int32_t, int32_t>> merges;  // by rank
};

// Greedy byte-level merges over the words (split before spaces) of `text`.
learned_t learn_merges(const std::string &text, int merge_count) {
    // Counts each distinct word once. A space or newline starts a new word and stays at that
    // word's front, while tabs do not split words. An empty text yields no words, so the merge
    // loop stops at once.
    std::map<std::string, int64_t> word_counts;
    size_t start = 0;
    for (size_t i = 1; i <= text.size(); i++) {
        if (i == text.size() || text[i] == ' ' || text[i] == '\n') {
            word_counts[text.substr(start, i - start)]++;
            start = i;
        }
    }
    // Each distinct word becomes a byte-id sequence weighted by its count, so pairs are counted
    // per distinct word rather than per occurrence.
    std::vector<std::pair<std::vector<int32_t>, int64_t>> words;
    for (const auto &[word, count] : word_counts) {
        std::vector<int32_t> symbols;
        for (unsigned char c : word) symbols.push_back(c);
        words.emplace_back(symbols, count);
    }
    learned_t learned;
    for (int b = 0; b < 256; b++) learned.tokens.emplace_back(1, (char)b);
    for (int m = 0; m < merge_count; m++) {
        // Every round recounts all adjacent pairs from scratch over the words merged so far, so
        // training cost grows with both the sample size and merge_count.
        std::map<std::pair<int32_t, int32_t>, int64_t> pairs;
        for (const auto &[symbols, count] : words)
            for (size_t i = 0; i + 1 < symbols.size(); i++) pairs[{symbols[i], symbols[i + 1]}] += count;
        // Once every word is a single symbol no pair is left, and fewer than merge_count merges
        // are learned.
        if (pairs.empty()) break;
        // The strict > keeps the first of equal counts in map order, which is the smallest (first,
        // second) pair, so ties break the same way on every run.
        auto best = pairs.begin();
        for (auto it = pairs.begin(); it != pairs.end(); ++it)
            if (it->second > best->second) best = it;
        // The new id is 256 plus the number of earlier merges, matching its index in `tokens`.
        int32_t id = (int32_t)learned.tokens.size();
        learned.tokens.push_back(learned.tokens[best->first.first] + learned.tokens[best->first.second]);
        learned.merges.push_back(best->first);
        // Rewrites each word left to right without overlaps: a a a with the pair (a, a) becomes
        // [id, a].
        for (auto &[symbols, count] : words) {
            std::vector<int32_t> merged;
            for (size_t i = 0; i < symbols.size(); i++) {
                if (i + 1 < symbols.size() && symbols[i] == best->first.first &&
                    symbols[i + 1] == best->first.second) {
                    merged.push_back(id);
                    i++;
                } else {
                    merged.push_back(symbols[i]);
                }
            }
            symbols = merged;
        }
    }
    return learned;
}

// Each byte becomes the `length` bytes of its byte_unicode_table entry; kind-1 vocabulary texts
// are stored in this form.
std::string to_byte_characters(const std::string &bytes) {
    std::string out;
    for (unsigned char b : bytes) out.append(byte_unicode_table[b].bytes, byte_unicode_table[b].length);
    return out;
}

// Vocabulary ids equal the learned ids, so the merge pairs carry over unchanged. The end-of-text
// token is appended last, so with all 2000 merges learned eos_id is 256 + 2000 = 2256.
section_bytes_t byte_bpe_section(const learned_t &learned) {
    byte_bpe_section_t s;
    for (const std::string &token : learned.tokens) s.vocab_texts.push_back(to_byte_characters(token));
    s.vocab_texts.push_back("<|endoftext|>");
    s.eos_id = (int32_t)s.vocab_texts.size() - 1;
    s.special_texts = {"<|endoftext|>"};
    s.special_ids = {s.eos_id};
    s.merges = learned.merges;
    s.pattern = gpt2_split_pattern();
    s.icu_blob = inert_icu_data_blob();
    return byte_bpe_section_bytes(s);
}

// Kind-0 texts: specials, byte tokens, then the learned tokens that are whole
// UTF-8 text (partial characters can never form from whole characters).
scored_section_t scored_section(const learned_t &learned, int32_t algorithm) {
    // Ids 0..2 are the specials and 3..258 are the byte tokens. The byte tokens' score of -1e6
    // puts them far below any learned token.
    scored_section_t s;
    s.texts = {"<unk>", "<s>", "</s>"};
    s.scores = {0, 0, 0};
    s.bos_id = 1;
    s.eos_id = 2;
    s.algorithm = algorithm;
    for (int b = 0; b < 256; b++) {
        char name[8];
        snprintf(name, sizeof name, "<0x%02X>", b);
        s.texts.push_back(name);
        s.scores.push_back(-1e6f);
    }
    std::map<std::string, bool> seen;
    for (size_t i = 0; i < learned.tokens.size(); i++) {
        const std::string &token = learned.tokens[i];
        // Skips the NUL byte, anything find_invalid_utf8 flags, and repeats. Different merges can
        // build the same string, as "ab" + "c" and "a" + "bc" do, and the earliest one's score is
        // kept.
        if (token.empty() || token[0] == '\0' || find_invalid_utf8(token.c_str()) >= 0 || seen[token])
            continue;
        seen[token] = true;
        s.texts.push_back(token);
        // With algorithm 2 the score is -i, so earlier merges rank higher. Otherwise it is -1 -
        // 0.001 i: i = 256 gives -1.256 and i = 2255 gives -3.255.
        s.scores.push_back(algorithm == 2 ? -(float)i : -1.0f - 0.001f * (float)i);
    }
    return s;
}

// Reads the section bytes through a read-only memory stream. Any load failure ends the process, so
// no benchmark runs with a null tokenizer.
tokenizer_t *load(const section_bytes_t &bytes) {
    FILE *file = fmemopen((void *)bytes.data(), bytes.size(), "rb");
    tokenizer_t *tokenizer = nullptr;
    kr_status_t status = read_tokenizer(file, &tokenizer);
    fclose(file);
    if (status != KR_STATUS_SUCCESS) {
        fprintf(stderr, "loading the benchmark tokenizer failed: %d\n", status);
        exit(1);
    }
    return tokenizer;
}

// The text is 1 << 20 bytes, less the trim. Merges are learned on only its first 1 << 16 bytes
// because each merge round rescans the sample. The member initializer runs before the constructor
// body, so `text` is ready there.
struct fixture_t {
    std::string text = mixed_text(1 << 20);
    tokenizer_t *tokenizers[4] = {};
    fixture_t() {
        learned_t learned = learn_merges(text.substr(0, 1 << 16), 2000);
        // The array index is the benchmark's `kind` argument, in the order 0 scored BPE, 1
        // byte-level BPE, 2 scored unigram, 3 remapped unigram.
        tokenizers[0] = load(scored_section_bytes(scored_section(learned, 2)));
        tokenizers[1] = load(byte_bpe_section(learned));
        tokenizers[2] = load(scored_section_bytes(scored_section(learned, 0)));
        remapped_section_t remapped;
        // The remapped section wraps the unigram section and reuses its texts and special ids.
        remapped.inner = scored_section(learned, 0);
        remapped.texts = remapped.inner.texts;
        remapped.bos_id = 1;
        remapped.eos_id = 2;
        tokenizers[3] = load(remapped_section_bytes(remapped));
    }
};

// Built once, on first use, outside any timed loop.
fixture_t &fixture() {
    static fixture_t instance;
    return instance;
}

void encode_benchmark(benchmark::State &state) {
    fixture_t &f = fixture();
    // state.range(0) is the kind, 0..3, and indexes the fixture's tokenizers.
    const tokenizer_t *tokenizer = f.tokenizers[state.range(0)];
    int64_t tokens = 0;
    for (auto _ : state) {
        int32_t count = 0, *ids = nullptr;
        // Each iteration encodes the whole text. The ids array is returned to the caller and
        // released with free before the next iteration.
        if (tokenizer_encode(tokenizer, f.text.c_str(), false, false, &count, &ids) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        tokens += count;
        free(ids);
    }
    // Bytes per second comes from iterations × text size. kIsRate divides the summed token count
    // by elapsed time to give tokens per second.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text.size());
    state.counters["tokens/s"] = benchmark::Counter((double)tokens, benchmark::Counter::kIsRate);
}

}  // namespace

// kind: 0 scored BPE, 1 byte-level BPE, 2 scored unigram, 3 remapped unigram.
BENCHMARK(encode_benchmark)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
