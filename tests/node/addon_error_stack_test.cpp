// The add-on's functions without Node (fake_node_api.h), where the library
// hands the messages out but cannot prepare its next hand-out buffer
// (kr_get_error_stack returns 1): the messages are the add-on's to free or
// pass on. A dropped array shows in the sanitizer build's leak check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/error_stack.h"
#include "tests/node/fake_node_api.h"

namespace {

void *no_memory(size_t) { return nullptr; }

bool contains(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Leaves the messages of a failed init on the calling thread.
void fail_an_init() {
    napi_value result =
        fake_call("init", {fake_string("/nonexistent/model.ornm"), fake_string("cpu"), fake_bool(false)});
    ASSERT_NE(result, nullptr) << fake_take_exception();
    ASSERT_EQ(fake_number_of(fake_get(result, "status")), 2);
}

TEST(AddonErrorStack, GetErrorStackFreesTheMessagesWhenTheNextHandOutFails) {
    fail_an_init();
    error_stack_malloc = no_memory;
    napi_value result = fake_call("get_error_stack", {});
    error_stack_malloc = malloc;
    ASSERT_NE(result, nullptr) << fake_take_exception();
    EXPECT_EQ(fake_number_of(fake_get(result, "status")), 1);
    EXPECT_FALSE(fake_has(result, "message_stack"));

    // The library recovers: the next messages come out whole.
    fail_an_init();
    result = fake_call("get_error_stack", {});
    ASSERT_NE(result, nullptr) << fake_take_exception();
    EXPECT_EQ(fake_number_of(fake_get(result, "status")), 0);
    EXPECT_TRUE(contains(fake_strings_of(fake_get(result, "message_stack")), "Failed to open file"));
}

// A failed generation's messages reach errorStack even when the worker's
// fetch could not prepare the next hand-out.
TEST(AddonErrorStack, FailedGenerationKeepsItsMessagesWhenTheNextHandOutFails) {
    const std::string model = std::string(KR_SOURCE_DIR) + "/models/scripture-q4.ornm";
    if (access(model.c_str(), R_OK) != 0) GTEST_SKIP() << "no committed model";
    napi_value opened = fake_call("init", {fake_string(model), fake_string("cpu:1"), fake_bool(false)});
    ASSERT_NE(opened, nullptr) << fake_take_exception();
    ASSERT_EQ(fake_number_of(fake_get(opened, "status")), 0);
    napi_value handle = fake_get(opened, "handle");

    // completionTokenLimit 0: the C call refuses it.
    napi_value promise = fake_call(
        "generate", {handle, fake_string("And God said"), fake_number(0), fake_array({}), fake_number(0),
                     fake_number(-1), fake_number(0), fake_number(0), fake_number(0), fake_number(1), fake_number(0)});
    ASSERT_NE(promise, nullptr) << fake_take_exception();
    error_stack_malloc = no_memory;
    fake_run_queued_work();
    error_stack_malloc = malloc;
    ASSERT_EQ(fake_promise_state(promise), 1);
    napi_value result = fake_promise_value(promise);
    EXPECT_EQ(fake_number_of(fake_get(result, "status")), 3);
    EXPECT_TRUE(contains(fake_strings_of(fake_get(result, "errorStack")), "completion_token_limit"));
    fake_call("delete", {handle});
    EXPECT_EQ(fake_take_exception(), "");
}

}  // namespace
