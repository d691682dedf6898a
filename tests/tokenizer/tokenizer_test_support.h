// Loading tokenizer sections from memory and calling the tokenizer with
// C++ containers, for the tokenizer tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "support/error_stack_helpers.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_internal.h"
#include "tools/tokenizer_converters.h"
#include "tools/tokenizer_section_writer.h"
#include "support/memory_stream.h"

// Lets tokenizer_ptr release its tokenizer through destroy_tokenizer, so each early return or
// failed assertion in a test still frees it.
struct tokenizer_deleter {
    void operator()(tokenizer_t *tokenizer) const { destroy_tokenizer(tokenizer); }
};
using tokenizer_ptr = std::unique_ptr<tokenizer_t, tokenizer_deleter>;

// Reads a section from a memory stream; the stream's position after the
// read goes to `consumed` when given.
inline kr_status_t load_section(const section_bytes_t &bytes, tokenizer_ptr *out,
                                long *consumed = nullptr) {
    // Clearing first means a failed or empty load never leaves an earlier tokenizer in *out.
    out->reset();
    // Fresh messages mean the stack holds only what this load pushed, which load_ok prints on
    // failure.
    error_stack_begin();  // as an exported request does: fresh messages
    // An empty stream: the kind field is a short read.
    if (bytes.empty()) return KR_STATUS_IO_ERROR;
    FILE *file = open_bytes(bytes.data(), bytes.size());
    if (!file) return KR_STATUS_IO_ERROR;
    tokenizer_t *tokenizer = nullptr;
    kr_status_t status = read_tokenizer(file, &tokenizer);
    // Measured before fclose and whatever the status, so a test can see how far a bad section was
    // read before the reader stopped.
    if (consumed) *consumed = ftell(file);
    fclose(file);
    // Handed over whatever the status, so *out may hold a partly read tokenizer or stay null when
    // read_tokenizer set none.
    out->reset(tokenizer);
    return status;
}

// On any status but success this prints the error stack's message lines and the status to standard
// error and aborts the whole test program, so callers need no error path.
inline tokenizer_ptr load_ok(const section_bytes_t &bytes) {
    tokenizer_ptr tokenizer;
    kr_status_t status = load_section(bytes, &tokenizer);
    if (status != KR_STATUS_SUCCESS) {
        for (const std::string &line : take_error_stack()) fprintf(stderr, "  %s\n", line.c_str());
        fprintf(stderr, "load failed with status %d\n", status);
        abort();
    }
    return tokenizer;
}

struct encoded_t {
    kr_status_t status;
    std::vector<int32_t> ids;
    bool ids_null;
};

inline encoded_t encode_text(const tokenizer_t *tokenizer, const std::string &text,
                             bool add_bos = false, bool add_eos = false) {
    // -7 and an ids pointer aimed at count are sentinels: afterwards they show whether the encoder
    // wrote each output. ids_null is true only when the encoder set ids to null itself.
    int32_t count = -7;
    int32_t *ids = (int32_t *)&count;  // must be cleared by the encoder
    encoded_t result;
    error_stack_begin();
    result.status = tokenizer_encode(tokenizer, text.c_str(), add_bos, add_eos, &count, &ids);
    result.ids_null = ids == nullptr;
    // ids are copied only on success with a non-null pointer, using the count the encoder wrote.
    if (result.status == KR_STATUS_SUCCESS && ids) result.ids.assign(ids, ids + count);
    // If the encoder left the sentinel, ids is a stack address, so nullptr is freed instead.
    // Otherwise the encoder's array is freed even after a failure.
    free(ids == (int32_t *)&count ? nullptr : ids);
    return result;
}

inline std::vector<int32_t> encode_ids(const tokenizer_t *tokenizer, const std::string &text,
                                       bool add_bos = false, bool add_eos = false) {
    // The status is dropped, so a failed encode gives an empty vector.
    return encode_text(tokenizer, text, add_bos, add_eos).ids;
}

struct decoded_t {
    kr_status_t status;
    std::string text;
    bool invalid;
    utf8_fault_t fault;
};

inline decoded_t decode_ids(const tokenizer_t *tokenizer, const std::vector<int32_t> &ids,
                            int32_t previous_id = -1) {
    // Value-initialised, so invalid and fault read as false and zero unless tokenizer_decode
    // writes them.
    decoded_t result{};
    error_stack_begin();
    char *text = nullptr;
    result.status = tokenizer_decode(tokenizer, ids.data(), (int32_t)ids.size(), previous_id,
                                     &result.invalid, &text, &result.fault);
    // Copied only when the decoder returned text; free(nullptr) below is a no-op.
    if (text) result.text = text;
    free(text);
    return result;
}

inline std::string token_text(const tokenizer_t *tokenizer, int32_t id) {
    char *text = nullptr;
    // Any failing status becomes the marker text "<failed>" instead of an error.
    if (token_to_text(tokenizer, id, &text) != KR_STATUS_SUCCESS) return "<failed>";
    std::string result = text;
    free(text);
    return result;
}

// The byte-level pre-split pattern of the GPT-2 vocabulary.
inline const char *gpt2_pattern() { return gpt2_split_pattern(); }
