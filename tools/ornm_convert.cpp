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

#include "tools/command_line.h"
#include "tools/ornm_converter.h"

namespace {

const char *const PROGRAM = "ornm_convert";

const char *const USAGE =
    "Usage: ornm_convert [--f32 | --bits B | --mixed BUDGET [--min-bits B] [--max-bits B]] [--name NAME]\n"
    "                    CHECKPOINT_DIR OUT.ornm\n"
    "\n"
    "Converts a trained checkpoint into a model file. CHECKPOINT_DIR holds\n"
    "weights.npz (the float weights), config.json (the network's shape) and\n"
    "tokenizer.vocab (the SentencePiece vocabulary).\n"
    "\n"
    "Options (--name=value and --name value both work):\n"
    "      --bits B         store every matrix with B-bit codes, 2 to 8 (default: 4)\n"
    "      --mixed BUDGET   choose a width per block column so that each matrix\n"
    "                       averages at most BUDGET code bits per weight\n"
    "      --min-bits B     narrowest width of --mixed, 1 to 8 (default: 2)\n"
    "      --max-bits B     widest width of --mixed, 1 to 8 (default: 8)\n"
    "      --f32            keep the matrices in float32\n"
    "      --name NAME      the network's name in the file\n"
    "      --version        show the version and exit\n"
    "  -h, --help           show this text and exit\n"
    "\n"
    "Prints progress on standard error, then the file size and the bits per\n"
    "weight. A bad command line exits with status 2, a failed conversion with 1.\n";

enum option_code_t { OPTION_F32 = 256, OPTION_BITS, OPTION_MIXED, OPTION_MIN_BITS, OPTION_MAX_BITS, OPTION_NAME,
                     OPTION_VERSION };

const struct option LONG_OPTIONS[] = {
    {"f32", no_argument, nullptr, OPTION_F32},
    {"bits", required_argument, nullptr, OPTION_BITS},
    {"mixed", required_argument, nullptr, OPTION_MIXED},
    {"min-bits", required_argument, nullptr, OPTION_MIN_BITS},
    {"max-bits", required_argument, nullptr, OPTION_MAX_BITS},
    {"name", required_argument, nullptr, OPTION_NAME},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char **argv) {
    convert_options_t options;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1) {
        const char *value = optarg;
        switch (option) {
            case OPTION_F32: options.format = weight_format_t::f32; break;
            case OPTION_BITS:
                options.format = weight_format_t::uniform;
                if (!parse_int32_argument(value, &options.bits) || options.bits < 2 || options.bits > 8) {
                    return value_error(PROGRAM, LONG_OPTIONS, option, value, "a whole number from 2 to 8");
                }
                break;
            case OPTION_MIXED:
                options.format = weight_format_t::mixed;
                if (!parse_double_argument(value, &options.budget_bits) || options.budget_bits < 1 ||
                    options.budget_bits > 8) {
                    return value_error(PROGRAM, LONG_OPTIONS, option, value, "a number from 1 to 8");
                }
                break;
            case OPTION_MIN_BITS:
            case OPTION_MAX_BITS: {
                int32_t *bits = option == OPTION_MIN_BITS ? &options.min_bits : &options.max_bits;
                if (!parse_int32_argument(value, bits) || *bits < 1 || *bits > 8) {
                    return value_error(PROGRAM, LONG_OPTIONS, option, value, "a whole number from 1 to 8");
                }
                break;
            }
            case OPTION_NAME: options.model_name = value; break;
            case OPTION_VERSION: print_version(PROGRAM); return 0;
            case 'h': fputs(USAGE, stdout); return 0;
            default: return getopt_failure(PROGRAM, option, argv, LONG_OPTIONS);
        }
    }
    if (argc - optind != 2) {
        return usage_error(PROGRAM, "expected CHECKPOINT_DIR and OUT.ornm, got %d argument%s", argc - optind,
                           argc - optind == 1 ? "" : "s");
    }
    const int arg = optind;
    if (options.min_bits > options.max_bits ||
        (options.format == weight_format_t::mixed &&
         !(options.budget_bits >= options.min_bits && options.budget_bits <= options.max_bits))) {
        return usage_error(PROGRAM,
                           "--min-bits must not exceed --max-bits, and the --mixed budget must lie between them");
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
