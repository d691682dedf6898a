// The plain-words line of a failed load: one case per failure the
// command-line program tells apart, from the status and the message lines
// the library leaves on the error stack.
#include "tools/failure_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row: the status and the message lines as they would stand on the error stack, the file's
// size in bytes (-1 for the file that cannot be opened), and text the description must contain.
struct failure_case_t {
    const char *name;
    kr_status_t status;
    std::vector<std::string> lines;
    int64_t file_bytes;
    const char *expected;
};

// Rows may share a status and lines and differ only in size: "empty" and "cut short" both carry
// read-failure lines, and 0 bytes against 100 picks the wording. The damaged rows differ from "not
// a model file" only in the second line's code and in size.
TEST(FailureWords, EachFailureInOneLine) {
    const failure_case_t cases[] = {
        {"no such file", KR_STATUS_IO_ERROR,
         {"4b7e21a 000000C9: Failed to open file `m.ornm`.", "4b7e21a 00000136: dcb76d5"}, -1,
         "cannot open `m.ornm` (no such file"},
        {"empty", KR_STATUS_IO_ERROR, {"4b7e21a 000000CA: Failed to read from file.", "4b7e21a 00000136: 013c26f"}, 0,
         "`m.ornm` is empty, not a model file"},
        {"cut short", KR_STATUS_IO_ERROR, {"4b7e21a 000000CA: Failed to read from file.", "4b7e21a 00000136: 013c26f"},
         100, "`m.ornm` is cut short"},
        {"not a model file", KR_STATUS_INVALID_ARGUMENT,
         {"4b7e21a 000000D2: Korvane Error.", "4b7e21a 00000136: 013c26f"}, 6,
         "`m.ornm` is not a model file of this format"},
        {"damaged tokenizer", KR_STATUS_INVALID_ARGUMENT,
         {"4b7e21a 000000D2: Korvane Error.", "4b7e21a 00000136: 96dfe58"}, 1000, "`m.ornm` is damaged"},
        {"damaged network", KR_STATUS_INVALID_ARGUMENT,
         {"4b7e21a 000000D2: Korvane Error.", "4b7e21a 00000136: a202d3a"}, 1000, "`m.ornm` is damaged"},
        {"another version", KR_STATUS_INVALID_ARGUMENT,
         {"4b7e21a 0000006A: Model file belongs to a different version of the library. File is `1.0.0` while library "
          "is `2.1.0`.",
          "4b7e21a 00000136: 013c26f"},
         1000, "was written for another version of the library (this is " KR_ORRIN_VERSION ")"},
        {"no GPU", KR_STATUS_RUNTIME_ERROR,
         {"4b7e21a 00000334: Failed to communicate with device.", "4b7e21a 0000012C: Korvane Error."}, 1000,
         "no GPU can be reached for device `gpu`"},
        {"out of memory", KR_STATUS_OUT_OF_MEMORY, {"4b7e21a 000000C8: Failed to allocate, out of memory."}, 1000,
         "not enough memory to load `m.ornm`"},
        {"nothing on the stack", KR_STATUS_RUNTIME_ERROR, {}, 1000, "cannot load `m.ornm`"},
    };
    for (const failure_case_t &test : cases) {
        std::vector<char *> messages;
        // failure_entries takes char **, so the c_str pointers are cast. The strings stay alive
        // because test.lines outlives the call.
        for (const std::string &line : test.lines) messages.push_back(const_cast<char *>(line.c_str()));
        const std::string words =
            describe_load_failure(test.status, failure_entries(messages.data(), (int32_t)messages.size()), "m.ornm",
                                  "gpu", test.file_bytes);
        // Only a substring is required, so the description may add words around the expected text;
        // the name and the full line go into any failure message.
        EXPECT_NE(words.find(test.expected), std::string::npos) << test.name << ": " << words;
        // Whatever the failure, the description must stay a single line.
        EXPECT_EQ(words.find('\n'), std::string::npos) << test.name;
    }
}

TEST(FailureWords, LinesNotOfTheFormAreSkipped) {
    // A writable array because failure_entries takes char *; a line without the code form yields
    // no entry at all.
    char line[] = "no code here";
    char *messages[] = {line};
    EXPECT_TRUE(failure_entries(messages, 1).empty());
}

}  // namespace
