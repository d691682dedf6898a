// Converts public tokenizer data into a tokenizer section file.
//
//   tokenizer_convert gpt2 encoder.json vocab.bpe out.section
//   tokenizer_convert spm-bpe vocab.tsv out.section        (spm_export_vocab output)
//   tokenizer_convert spm-unigram vocab.tsv out.section
//   tokenizer_convert spm-remapped vocab.tsv out.section
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tools/command_line.h"
#include "tools/tokenizer_converters.h"

// Reads the whole file in binary mode so the parsers see every byte, line ends included; returns
// false only when the file cannot be opened.
static bool read_file(const char *path, std::string *contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *contents = buffer.str();
    return true;
}

static const char *const USAGE =
    "Usage: tokenizer_convert gpt2 encoder.json vocab.bpe out.section\n"
    "       tokenizer_convert spm-bpe|spm-unigram|spm-remapped vocab.tsv out.section\n"
    "\n"
    "Converts public tokenizer data into a tokenizer section file: GPT-2's\n"
    "encoder.json and vocab.bpe, or a SentencePiece vocabulary as spm_export_vocab\n"
    "writes it (piece, tab, score per line).\n"
    "\n"
    "      --version        show the version and exit\n"
    "  -h, --help           show this text and exit\n";

// The help and version flags count only as the sole argument. Otherwise argv[1] is the mode, and
// the argument count must fit it exactly: gpt2 takes two inputs and an output (argc 5), and each
// spm- mode takes one input and an output (argc 4). Any other count falls through to the usage
// error.
int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version("tokenizer_convert");
        return 0;
    }
    if (argc < 4) return usage_error("tokenizer_convert", "expected a mode and its files");
    const std::string mode = argv[1];
    std::string error, first, second;
    section_bytes_t bytes;
    const char *out_path = nullptr;
    if (mode == "gpt2" && argc == 5) {
        if (!read_file(argv[2], &first) || !read_file(argv[3], &second)) {
            fprintf(stderr, "cannot read the input files\n");
            return 1;
        }
        byte_bpe_section_t section;
        if (!gpt2_section(first, second, &section, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        bytes = byte_bpe_section_bytes(section);
        out_path = argv[4];
    } else if (mode.rfind("spm-", 0) == 0 && argc == 4) {
        if (!read_file(argv[2], &first)) {
            fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
        bool ok;
        // spm-remapped wraps a unigram inner section in its own id table. Otherwise spm-bpe
        // selects algorithm 2 and spm-unigram selects algorithm 0. Each branch serializes to bytes
        // only when conversion succeeded, so bytes stays empty on failure.
        if (mode == "spm-remapped") {
            remapped_section_t section;
            ok = spm_remapped_section(first, &section, &error);
            if (ok) bytes = remapped_section_bytes(section);
        } else {
            scored_section_t section;
            ok = spm_scored_section(first, mode == "spm-bpe" ? 2 : 0, &section, &error);
            if (ok) bytes = scored_section_bytes(section);
        }
        if (!ok) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        out_path = argv[3];
    } else {
        return usage_error("tokenizer_convert", "unknown mode `%s` or wrong argument count", mode.c_str());
    }
    // The output file is opened only after a conversion succeeded, so a bad input creates no file.
    // The fclose result is checked as well, because buffered bytes are flushed there and can still
    // fail to be written.
    FILE *out = fopen(out_path, "wb");
    if (!out || !write_section(out, bytes) || fclose(out) != 0) {
        fprintf(stderr, "cannot write %s\n", out_path);
        return 1;
    }
    return 0;
}
