// One line in plain words for a failed model load, for the command-line
// program to print above the library's own messages: it reads the status and
// the codes on the error stack (lines "<build> <code in hex>: <text>", the
// origin first, then trace entries whose text is a location tag).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "api/kr_orrin.h"

// Codes of the error stack that the words below tell apart.
enum failure_code_t : int32_t {
    FAILURE_CODE_VERSION = 106,        // the file names another library version
    FAILURE_CODE_OPEN_FILE = 201,      // the file cannot be opened
    FAILURE_CODE_READ_FILE = 202,      // the file ended before a read was complete
    FAILURE_CODE_OUT_OF_RANGE = 210,   // a field of the file holds an impossible value
    FAILURE_CODE_TRACE = 310,          // a trace entry: its text is a location tag
    FAILURE_CODE_GPU_UNREACHABLE = 820 // the GPU runtime or driver could not be reached
};

// Location tags of the model reader's sections (the header's own failures
// carry none of these).
inline constexpr const char *FAILURE_TAG_TOKENIZER = "96dfe58";
inline constexpr const char *FAILURE_TAG_NETWORK = "a202d3a";

struct failure_entry_t {
    int32_t code;
    std::string text;
};

// The entries of the message lines; lines not of the form are skipped.
inline std::vector<failure_entry_t> failure_entries(char **messages, int32_t depth) {
    std::vector<failure_entry_t> entries;
    for (int32_t i = 0; i < depth; i++) {
        unsigned code = 0;
        int text_start = 0;
        // %n is reached only when the colon after the code matched.
        if (messages[i] == nullptr || sscanf(messages[i], "%*s %x: %n", &code, &text_start) != 1 || text_start == 0) {
            continue;
        }
        entries.push_back({(int32_t)code, messages[i] + text_start});
    }
    return entries;
}

// What went wrong when the model file at `path` was loaded on `device`.
// `file_bytes` is the file's size (-1 when unknown).
inline std::string describe_load_failure(kr_status_t status, const std::vector<failure_entry_t> &entries,
                                         const char *path, const char *device, int64_t file_bytes) {
    bool version = false, gpu = false, open = false, read = false, out_of_range = false, in_sections = false;
    for (const failure_entry_t &entry : entries) {
        version |= entry.code == FAILURE_CODE_VERSION;
        gpu |= entry.code == FAILURE_CODE_GPU_UNREACHABLE;
        open |= entry.code == FAILURE_CODE_OPEN_FILE;
        read |= entry.code == FAILURE_CODE_READ_FILE;
        out_of_range |= entry.code == FAILURE_CODE_OUT_OF_RANGE;
        in_sections |= entry.code == FAILURE_CODE_TRACE &&
                       (entry.text == FAILURE_TAG_TOKENIZER || entry.text == FAILURE_TAG_NETWORK);
    }
    const std::string file = std::string("`") + path + "`";
    if (gpu) {
        return std::string("no GPU can be reached for device `") + device +
               "`: this build has no GPU backend, or the GPU's driver did not answer; use -d cpu";
    }
    if (version) {
        return file + " was written for another version of the library (this is " + kr_orrin_version() +
               "); convert the model again with this version's ornm_convert";
    }
    if (open) return "cannot open " + file + " (no such file, or no permission to read it)";
    if (read && file_bytes == 0) return file + " is empty, not a model file";
    if (read) return file + " is cut short: it ends before the model it describes is complete";
    if (status == KR_STATUS_OUT_OF_MEMORY) return std::string("not enough memory to load ") + file;
    if (out_of_range && in_sections) {
        return file + " is damaged: its header is sound but its tokenizer or network holds impossible values";
    }
    if (out_of_range) return file + " is not a model file of this format (or its header is damaged)";
    if (status == KR_STATUS_INVALID_ARGUMENT && entries.empty()) {
        return std::string("device `") + device + "` cannot be used";
    }
    return "cannot load " + file;
}
