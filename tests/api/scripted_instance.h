// An instance over a scripted network, for the interface tests: the tiny
// scored tokenizer of the tokenizer tests (its byte tokens split multi-byte
// characters), or another of their tokenizers, and a network whose forward pass hands out one prepared row of
// logits per call and records what it was asked to run.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/instance.h"
#include "model/network.h"
#include "tests/tokenizer/fixtures.h"

// Ids of the fixture vocabulary used by the tests (V = 21).
enum : int32_t {
    TOKEN_BOS = 1,
    TOKEN_EOS = 2,
    TOKEN_EURO_1 = 6,  // <0xE2>
    TOKEN_EURO_2 = 7,  // <0x82>
    TOKEN_EURO_3 = 8,  // <0xAC>
    TOKEN_SPACE = 9,
    TOKEN_A = 10,
    TOKEN_B = 11,
    TOKEN_C = 15,
    TOKEN_EURO = 19,   // the euro sign as one token (3 bytes)
    TOKEN_FF = 20,     // <0xFF>: never valid UTF-8
    FIXTURE_VOCABULARY = 21,
};

// The scripted network: process-wide, like the driver it replaces.
struct scripted_network_t {
    std::vector<std::vector<float>> steps;  // logits handed out by successive calls
    size_t next_step = 0;
    int32_t position = 0;                     // where the next token goes
    std::vector<std::vector<int32_t>> calls;  // the tokens of every call
    std::vector<int32_t> call_positions;      // the position at every call
    kr_status_t fail_with = KR_STATUS_SUCCESS;
};
inline scripted_network_t g_script;

inline kr_status_t scripted_forward(network_t *, const int32_t *tokens, int32_t count, float *logits,
                                    int32_t logits_count) {
    if (g_script.fail_with != KR_STATUS_SUCCESS) return g_script.fail_with;
    g_script.calls.emplace_back(tokens, tokens + count);
    g_script.call_positions.push_back(g_script.position);
    const std::vector<float> &row = g_script.steps.at(g_script.next_step < g_script.steps.size()
                                                          ? g_script.next_step
                                                          : g_script.steps.size() - 1);
    g_script.next_step++;
    memcpy(logits, row.data(), sizeof(float) * (size_t)logits_count);
    g_script.position += count;
    return KR_STATUS_SUCCESS;
}
inline int32_t scripted_position(const network_t *) { return g_script.position; }
inline void scripted_rewind(network_t *) { g_script.position = 0; }

// Logits over a vocabulary of `vocabulary` ids that make `token` the clear favourite.
inline std::vector<float> favour(int32_t token, int32_t vocabulary = FIXTURE_VOCABULARY) {
    std::vector<float> row((size_t)vocabulary, -10.0f);
    row[(size_t)token] = 10.0f;
    return row;
}

// Resets the script to favour the given tokens one step after another.
inline void script_tokens(const std::vector<int32_t> &tokens, int32_t vocabulary = FIXTURE_VOCABULARY) {
    g_script = scripted_network_t{};
    for (int32_t token : tokens) g_script.steps.push_back(favour(token, vocabulary));
}

// Builds an instance with the scripted network installed (over the scored
// fixture tokenizer unless another section is given); deleting it restores
// the library's driver.
struct scripted_instance {
    kr_orrin_t *instance = nullptr;

    explicit scripted_instance(int32_t context_length = 16, int32_t network_type = NETWORK_DECODER,
                               const section_bytes_t &tokenizer = scored_section_bytes(scored_bpe_fixture())) {
        network_driver = network_driver_t{scripted_forward, scripted_position, scripted_rewind};
        instance = static_cast<kr_orrin_t *>(calloc(1, sizeof(kr_orrin_t)));
        instance->tokenizer = load_ok(tokenizer).release();
        network_t *network = static_cast<network_t *>(calloc(1, sizeof(network_t)));
        network->type = network_type;
        network->name = strdup("scripted");
        network->context_length = context_length;
        network->hidden_size = 4;
        instance->network = network;
        if (allocate_instance_buffers(instance) != KR_STATUS_SUCCESS) abort();
    }
    ~scripted_instance() {
        kr_orrin_delete(instance);
        network_driver = library_network_driver;
    }
    scripted_instance(const scripted_instance &) = delete;
    scripted_instance &operator=(const scripted_instance &) = delete;
};

// One generation's results in C++ containers.
struct generation_t {
    kr_status_t status = -1;
    kr_orrin_usage_t usage = {-7, -7};
    kr_orrin_endpoint_t endpoint = -7;
    std::vector<std::string> token_texts;
    std::vector<float> log_probs;
    std::vector<std::vector<std::string>> top_choices;
    std::string completion;
    std::vector<std::string> stream;  // the pieces, in call order
    bool outputs_written = false;
};

struct generation_options_t {
    int32_t limit = -1;
    std::vector<std::string> stop_phrases;
    int32_t seed = 0;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    float temperature = 0.0f;
    float top_p = 1.0f;
    int32_t num_top_choices = 0;
    int32_t interrupt_at_piece = -1;  // the stream callback interrupts at this piece (0-based)
};

struct stream_capture_t {
    kr_orrin_t *instance;
    std::vector<std::string> pieces;
    int32_t interrupt_at_piece;
};

inline void capture_piece(const char *text, void *context) {
    stream_capture_t *capture = static_cast<stream_capture_t *>(context);
    capture->pieces.emplace_back(text);
    if ((int32_t)capture->pieces.size() - 1 == capture->interrupt_at_piece) kr_orrin_interrupt(capture->instance);
}

inline generation_t run_generation(kr_orrin_t *instance, const char *prompt, const generation_options_t &options) {
    std::vector<const char *> phrases;
    for (const std::string &phrase : options.stop_phrases) phrases.push_back(phrase.c_str());
    stream_capture_t capture{instance, {}, options.interrupt_at_piece};
    generation_t result;
    kr_orrin_completion_token_t *tokens = nullptr;
    int32_t count = -7;
    char *completion = nullptr;
    result.status = kr_orrin_generate(instance, prompt, options.limit, phrases.empty() ? nullptr : phrases.data(),
                                      (int32_t)phrases.size(), options.seed, options.presence_penalty,
                                      options.frequency_penalty, options.temperature, options.top_p,
                                      options.num_top_choices, capture_piece, &capture, &result.usage,
                                      &result.endpoint, &tokens, &count, &completion);
    result.stream = capture.pieces;
    result.outputs_written = tokens != nullptr || completion != nullptr || count != -7;
    if (result.status == KR_STATUS_SUCCESS) {
        for (int32_t i = 0; i < count; i++) {
            result.token_texts.emplace_back(tokens[i].token.token);
            result.log_probs.push_back(tokens[i].token.log_prob);
            std::vector<std::string> top;
            for (int32_t j = 0; j < tokens[i].num_top_choices; j++) top.emplace_back(tokens[i].top_choices[j].token);
            result.top_choices.push_back(top);
        }
        result.completion = completion;
        kr_orrin_delete_completion_tokens(tokens, count);
        kr_orrin_delete_completion(completion);
    }
    return result;
}
