// The completion of the committed scripture model's greedy run, in tests
// that compare devices.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/kr_orrin.h"
#include "support/error_stack_helpers.h"

// The committed model in the source folder.
inline std::string scripture_model_path() { return std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm"; }

// The greedy completion of "And God said" in `limit` tokens on the device
// the string names ("" when the model cannot be loaded there).
inline std::string greedy_completion(const char *device_string, int32_t limit) {
    kr_orrin_t *instance = nullptr;
    const kr_status_t status = kr_orrin_init(scripture_model_path().c_str(), device_string, false, &instance);
    std::string messages;
    for (const std::string &line : take_error_stack()) messages += line + "\n";
    EXPECT_EQ(status, KR_STATUS_SUCCESS) << device_string << ":\n" << messages;
    if (instance == nullptr) return "";
    kr_orrin_usage_t usage{};
    kr_orrin_endpoint_t endpoint = -1;
    kr_orrin_completion_token_t *tokens = nullptr;
    int32_t count = 0;
    char *completion = nullptr;
    EXPECT_EQ(kr_orrin_generate(instance, "And God said", limit, nullptr, 0, 3, 0, 0, 0.0f, 1.0f, 0, nullptr,
                                nullptr, &usage, &endpoint, &tokens, &count, &completion),
              KR_STATUS_SUCCESS);
    std::string text = completion != nullptr ? completion : "";
    kr_orrin_delete_completion_tokens(tokens, count);
    kr_orrin_delete_completion(completion);
    kr_orrin_delete(instance);
    return text;
}
