// Instance functions: creation failures, forward steps and reset, the
// context-full refusal, tokenize, model name and context length.
#include <gtest/gtest.h>
#include <stddef.h>

#include "core/platform.h"
#include "support/error_stack_helpers.h"
#include "tests/api/scripted_instance.h"

namespace {

TEST(Instance, InitWithAMissingFileGivesIoErrorAndNull) {
    // The output pointer starts as the non-null sentinel 0x1 so the test can tell whether init
    // wrote it. Here a failed file open sets it to null.
    kr_orrin_t *object = reinterpret_cast<kr_orrin_t *>(0x1);
    EXPECT_EQ(kr_orrin_init("/nonexistent/model.ornm", "cpu:1", false, &object), KR_STATUS_IO_ERROR);
    EXPECT_EQ(object, nullptr);
    // Two entries are expected: the open failure first, then the init call's own trace entry.
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_NE(stack[0].find("000000C9: Failed to open file `/nonexistent/model.ornm`."), std::string::npos);
    EXPECT_NE(stack[1].find("00000136: dcb76d5"), std::string::npos);
}

TEST(Instance, InitWithABadDeviceStringLeavesTheObjectAlone) {
    kr_orrin_t *object = reinterpret_cast<kr_orrin_t *>(0x1);
    EXPECT_EQ(kr_orrin_init("/nonexistent/model.ornm", "tpu", false, &object), KR_STATUS_INVALID_ARGUMENT);
    // A bad device string is refused before anything is opened, and the caller's pointer keeps its
    // sentinel value.
    EXPECT_EQ(object, reinterpret_cast<kr_orrin_t *>(0x1));
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_NE(stack[0].find("tpu is not a valid device string"), std::string::npos);
    EXPECT_NE(stack[1].find("00000136: d539b48"), std::string::npos);
}

// Every build's device selection, the Windows one included, runs more CPU
// threads than processors (the file is then opened, and missing), and
// refuses only a count above the bound, before it opens the model file.
TEST(Instance, InitRunsMoreCpuThreadsThanProcessorsUpToTheBound) {
    // With 4 processors reported, "cpu:5" asks for one more thread than processors. It must still
    // get as far as the file open.
    platform_set_processor_count_for_tests(4);
    kr_orrin_t *object = reinterpret_cast<kr_orrin_t *>(0x1);
    EXPECT_EQ(kr_orrin_init("/nonexistent/model.ornm", "cpu:5", false, &object), KR_STATUS_IO_ERROR);
    // The -1 call comes right after init and before any ASSERT, so an early exit cannot skip it.
    platform_set_processor_count_for_tests(-1);
    EXPECT_EQ(object, nullptr);
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_NE(stack[0].find("Failed to open file `/nonexistent/model.ornm`."), std::string::npos) << stack[0];

    object = reinterpret_cast<kr_orrin_t *>(0x1);
    // 1025 is one above the 1024 bound in the message, so this count is refused and the pointer
    // stays untouched.
    EXPECT_EQ(kr_orrin_init("/nonexistent/model.ornm", "cpu:1025", false, &object), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(object, reinterpret_cast<kr_orrin_t *>(0x1));
    stack = take_error_stack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_NE(stack[0].find("Argument `device_string` value `1025` is out of range [0, 1024]."), std::string::npos)
        << stack[0];
}

TEST(Instance, ForwardStepsAndReset) {
    // The argument is the context length (see TokenizeNameAndContextLength), so two steps fit
    // easily.
    scripted_instance scripted(4);
    script_tokens({TOKEN_A});
    int32_t count = 0;
    float *logits = nullptr;
    // Each step advances the position by one: 0 and then 1. Reset returns it to 0, giving call
    // positions {0, 1, 0}.
    for (int32_t step = 0; step < 2; step++) {
        ASSERT_EQ(kr_orrin_forward(scripted.instance, TOKEN_B, &count, &logits), KR_STATUS_SUCCESS);
        EXPECT_EQ(count, FIXTURE_VOCABULARY);
        EXPECT_EQ(logits[TOKEN_A], 10.0f);
        // Every forward hands back its own logits buffer, which the caller frees.
        kr_orrin_delete_logits(logits);
    }
    EXPECT_EQ(g_script.position, 2);
    EXPECT_EQ(kr_orrin_reset(scripted.instance), KR_STATUS_SUCCESS);
    ASSERT_EQ(kr_orrin_forward(scripted.instance, TOKEN_B, &count, &logits), KR_STATUS_SUCCESS);
    kr_orrin_delete_logits(logits);
    EXPECT_EQ(g_script.call_positions, (std::vector<int32_t>{0, 1, 0}));
}

// Counts every allocation made through the api_calloc hook.
int g_calloc_calls = 0;
void *counting_calloc(size_t count, size_t size) {
    g_calloc_calls++;
    return calloc(count, size);
}

TEST(Instance, ForwardAtAFullContextAllocatesNothing) {
    scripted_instance scripted(3);
    script_tokens({TOKEN_A});
    // A position of 3 equals the context length of 3, so no further step fits.
    g_script.position = 3;
    // The hook is installed after setup, so only allocations made by forward are counted.
    api_calloc = counting_calloc;
    int32_t count = -1;
    float *logits = nullptr;
    EXPECT_EQ(kr_orrin_forward(scripted.instance, TOKEN_B, &count, &logits), KR_STATUS_INVALID_STATE);
    // The hook is restored before the checks, so a failing expectation cannot leave it installed.
    api_calloc = calloc;
    EXPECT_EQ(g_calloc_calls, 0);
    // On refusal the outputs keep their starting values, and the scripted network is never called.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(logits, nullptr);
    EXPECT_TRUE(g_script.calls.empty());
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_NE(stack[0].find("000000D3: The model has reached it's context length"), std::string::npos);
}

TEST(Instance, ForwardFailureIsTraced) {
    scripted_instance scripted;
    script_tokens({TOKEN_A});
    // The scripted step fails with this status. Forward must return it unchanged and add exactly
    // one trace entry.
    g_script.fail_with = KR_STATUS_RUNTIME_ERROR;
    int32_t count = -1;
    float *logits = nullptr;
    EXPECT_EQ(kr_orrin_forward(scripted.instance, TOKEN_B, &count, &logits), KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(logits, nullptr);
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_NE(stack[0].find("2105042"), std::string::npos);
}

TEST(Instance, TokenizeNameAndContextLength) {
    scripted_instance scripted(12);
    int32_t count = -1;
    int32_t *ids = nullptr;
    // Empty text with neither flag set gives zero ids. The returned buffer is still released
    // through kr_orrin_delete_tokens.
    ASSERT_EQ(kr_orrin_tokenize(scripted.instance, "", false, false, &count, &ids), KR_STATUS_SUCCESS);
    EXPECT_EQ(count, 0);
    kr_orrin_delete_tokens(ids);
    // With both flags set, the single id 13 for "ab" is wrapped in TOKEN_BOS and TOKEN_EOS.
    ASSERT_EQ(kr_orrin_tokenize(scripted.instance, "ab", true, true, &count, &ids), KR_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + count), (std::vector<int32_t>{TOKEN_BOS, 13, TOKEN_EOS}));
    kr_orrin_delete_tokens(ids);

    const char *name = nullptr;
    ASSERT_EQ(kr_orrin_model(scripted.instance, &name), KR_STATUS_SUCCESS);
    EXPECT_STREQ(name, "scripted");
    int32_t context_length = 0;
    ASSERT_EQ(kr_orrin_context_length(scripted.instance, &context_length), KR_STATUS_SUCCESS);
    // This matches the 12 passed to the scripted instance.
    EXPECT_EQ(context_length, 12);
}

TEST(Instance, InterruptSetsTheFlag) {
    scripted_instance scripted;
    // No call is running, so the only effect is the atomic flag.
    EXPECT_EQ(kr_orrin_interrupt(scripted.instance), KR_STATUS_SUCCESS);
    EXPECT_TRUE(scripted.instance->interrupt_requested.load());
}

TEST(Instance, RecordLayoutOfThePublicHeader) {
    // The generated token is a nested record: bindings read these offsets.
    EXPECT_EQ(sizeof(kr_orrin_top_choice_t), 16u);
    // The offsets and sizes are pinned, so any layout change fails here instead of in a binding.
    EXPECT_EQ(offsetof(kr_orrin_completion_token_t, token), 0u);
    EXPECT_EQ(offsetof(kr_orrin_completion_token_t, num_top_choices), 16u);
    EXPECT_EQ(offsetof(kr_orrin_completion_token_t, top_choices), 24u);
    EXPECT_EQ(sizeof(kr_orrin_usage_t), 8u);
    EXPECT_EQ(sizeof(kr_orrin_endpoint_t), 4u);
    EXPECT_EQ(sizeof(kr_status_t), 4u);
}

TEST(Instance, DeletingAPartlyBuiltInstance) {
    // Because calloc zeroes every field, the delete call below must cope with an instance where
    // only model_name is set.
    kr_orrin_t *instance = static_cast<kr_orrin_t *>(calloc(1, sizeof(kr_orrin_t)));
    instance->model_name = strdup("partial");
    kr_orrin_delete(instance);  // LeakSanitizer checks the rest
}

}  // namespace
