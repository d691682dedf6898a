// Converts a trained checkpoint into a model file.
//
//   ornm_convert [--f32 | --bits B | --mixed BUDGET [--min-bits B] [--max-bits B]] [--name NAME]
//                CHECKPOINT_DIR OUT.ornm
//
// CHECKPOINT_DIR holds weights.npz, config.json and tokenizer.vocab (see
// tools/ornm_converter.h). --bits B (2..8, default 4) stores every matrix
// with B-bit codes; --mixed BUDGET chooses a width per block column (from
// --min-bits to --max-bits, default 2..8) so that each matrix averages at
// most BUDGET code bits per weight; --f32 keeps float32. Prints progress on
// standard error, then the file size and the bits per weight. The checkpoint
// is read, quantised and written one array at a time (block columns on all
// cores), so memory stays near twice the largest array.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/ornm_converter.h"

int main(int argc, char **argv) {
    convert_options_t options;
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg++) {
        const std::string flag = argv[arg];
        const bool has_value = arg + 1 < argc;
        if (flag == "--f32") {
            options.format = weight_format_t::f32;
        } else if (flag == "--bits" && has_value) {
            options.format = weight_format_t::uniform;
            options.bits = atoi(argv[++arg]);
        } else if (flag == "--mixed" && has_value) {
            options.format = weight_format_t::mixed;
            options.budget_bits = atof(argv[++arg]);
        } else if (flag == "--min-bits" && has_value) {
            options.min_bits = atoi(argv[++arg]);
        } else if (flag == "--max-bits" && has_value) {
            options.max_bits = atoi(argv[++arg]);
        } else if (flag == "--name" && has_value) {
            options.model_name = argv[++arg];
        } else {
            fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (argc - arg != 2) {
        fprintf(stderr,
                "usage: %s [--f32 | --bits B | --mixed BUDGET [--min-bits B] [--max-bits B]] [--name NAME] "
                "CHECKPOINT_DIR OUT.ornm\n",
                argv[0]);
        return 2;
    }
    if (options.bits < 2 || options.bits > 8 || options.min_bits < 1 || options.max_bits > 8 ||
        options.min_bits > options.max_bits ||
        (options.format == weight_format_t::mixed &&
         !(options.budget_bits >= options.min_bits && options.budget_bits <= options.max_bits))) {
        fprintf(stderr, "widths must lie in 2..8 (mixed: 1..8) and the budget between the smallest and largest\n");
        return 2;
    }
    options.checkpoint = argv[arg];
    options.progress = [](int done, int total, const std::string &name) {
        fprintf(stderr, "\r  [%3d/%3d] %-28s", done, total, name.c_str());
        if (done == total) fprintf(stderr, "\n");
        fflush(stderr);
    };
    convert_stats_t stats;
    std::string error;
    if (!convert_checkpoint_file(options, argv[arg + 1], &stats, &error)) {
        fprintf(stderr, "\n%s\n", error.c_str());
        return 1;
    }
    printf("%s: %lld bytes, %lld weights, %.3f bits per weight (weights alone: %lld bytes)\n", argv[arg + 1],
           (long long)stats.file_bytes, (long long)stats.weights, stats.bits_per_weight(),
           (long long)stats.weight_bytes);
    return 0;
}
