// Encodes texts with a tokenizer section file: reads NUL-separated UTF-8
// texts from standard input and prints the ids of each text on one line.
//
//   tokenizer_encode section_file [--bos] [--eos] < texts
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/error_stack.h"
#include "tokenizer/tokenizer.h"
#include "tools/command_line.h"

static const char *const USAGE =
    "Usage: tokenizer_encode section_file [--bos] [--eos] < NUL-separated texts\n"
    "\n"
    "Encodes NUL-separated UTF-8 texts from standard input with a tokenizer section\n"
    "file and prints the ids of each text on one line.\n"
    "\n"
    "      --bos            begin each text with the begin-of-sequence token\n"
    "      --eos            end each text with the end-of-sequence token\n"
    "      --version        show the version and exit\n"
    "  -h, --help           show this text and exit\n";

int main(int argc, char **argv) {
    // Help and version are recognised only as the sole argument; after a section file they reach
    // the option loop and are reported as unknown options.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version("tokenizer_encode");
        return 0;
    }
    if (argc < 2) return usage_error("tokenizer_encode", "expected a section file");
    bool add_bos = false, add_eos = false;
    // argv[1] is always the section file, so options start at index 2; they may come in any order,
    // and repeating one changes nothing.
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--bos") == 0) add_bos = true;
        else if (strcmp(argv[i], "--eos") == 0) add_eos = true;
        else return usage_error("tokenizer_encode", "unknown option %s", argv[i]);
    }
    FILE *file = fopen(argv[1], "rb");
    if (!file) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    tokenizer_t *tokenizer = nullptr;
    kr_status_t status = read_tokenizer(file, &tokenizer);
    fclose(file);
    if (status != KR_STATUS_SUCCESS) {
        fprintf(stderr, "reading the section failed with status %d\n", status);
        return 1;
    }
    std::string text;
    int c;
    bool more = true;
    // A NUL or end of input ends each text. For example, "ab\0" encodes "ab", then meets EOF with
    // an empty text and stops without an extra line; "ab" with no NUL is still encoded once. Two
    // NULs in a row encode an empty text.
    while (more) {
        c = getchar();
        if (c != EOF && c != '\0') {
            text.push_back((char)c);
            continue;
        }
        more = c != EOF;
        if (!more && text.empty()) break;
        int32_t count = 0, *ids = nullptr;
        status = tokenizer_encode(tokenizer, text.c_str(), add_bos, add_eos, &count, &ids);
        if (status != KR_STATUS_SUCCESS) {
            // A failed text still takes one output line, so output lines stay aligned with input
            // texts, and the program still exits with 0.
            printf("error %d\n", status);
        } else {
            for (int32_t i = 0; i < count; i++) printf(i ? " %d" : "%d", ids[i]);
            printf("\n");
        }
        // ids starts null, so freeing it is harmless when encoding allocated nothing.
        free(ids);
        text.clear();
    }
    destroy_tokenizer(tokenizer);
    return 0;
}
