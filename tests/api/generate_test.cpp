// The generation loop over a scripted network: end conditions, streaming of
// split and broken UTF-8, the prompt boundary, seeds and allocation failures.
#include <gtest/gtest.h>

#include "support/error_stack_helpers.h"
#include "tests/api/scripted_instance.h"

namespace {

using strings = std::vector<std::string>;

struct end_case_t {
    const char *name;
    std::vector<int32_t> script;  // the favoured token of each step
    generation_options_t options;
    kr_orrin_endpoint_t endpoint;
    int32_t generated;
    const char *completion;
    strings stream;
    strings token_texts;
};

generation_options_t limit(int32_t value) {
    generation_options_t options;
    options.limit = value;
    return options;
}

generation_options_t stops(std::vector<std::string> phrases, int32_t limit_value = -1) {
    generation_options_t options;
    options.stop_phrases = std::move(phrases);
    options.limit = limit_value;
    return options;
}

generation_options_t interrupt_at(int32_t piece) {
    generation_options_t options;
    options.interrupt_at_piece = piece;
    return options;
}

TEST(Generate, EndConditions) {
    const end_case_t cases[] = {
        {"limit 1", {TOKEN_A}, limit(1), ENDPOINT_COMPLETION_TOKEN_LIMIT, 1, "a", {"a"}, {"a"}},
        {"end of sequence is recorded and counted",
         {TOKEN_A, TOKEN_B, TOKEN_EOS},
         limit(-1),
         ENDPOINT_END_OF_SEQUENCE,
         3,
         "ab</s>",  // the fixture's end-of-sequence token is plain text
         {"a", "b", "</s>"},
         {"a", "b", "</s>"}},
        {"stop phrase split over two pieces",
         {TOKEN_C, TOKEN_A, TOKEN_B, TOKEN_C, TOKEN_C},
         stops({"zz", "ab"}),
         ENDPOINT_STOP_PHRASE,
         3,
         "cab",
         {"c", "a", "b"},
         {"c", "a", "b"}},
        {"stop phrase and limit in one step: the limit wins",
         {TOKEN_A, TOKEN_B, TOKEN_C},
         stops({"ab"}, 2),
         ENDPOINT_COMPLETION_TOKEN_LIMIT,
         2,
         "ab",
         {"a", "b"},
         {"a", "b"}},
        {"end of sequence and limit in one step: end of sequence wins",
         {TOKEN_A, TOKEN_EOS, TOKEN_C},
         limit(2),
         ENDPOINT_END_OF_SEQUENCE,
         2,
         "a</s>",
         {"a", "</s>"},
         {"a", "</s>"}},
        {"interrupt raised inside the stream callback",
         {TOKEN_A, TOKEN_B, TOKEN_C, TOKEN_C},
         interrupt_at(1),
         ENDPOINT_INTERRUPTED,
         2,
         "ab",
         {"a", "b"},
         {"a", "b"}},
        {"a character split over three tokens streams once",
         {TOKEN_EURO_1, TOKEN_EURO_2, TOKEN_EURO_3, TOKEN_A},
         limit(4),
         ENDPOINT_COMPLETION_TOKEN_LIMIT,
         4,
         "\xE2\x82\xAC" "a",
         {"\xE2\x82\xAC", "a"},
         {"\\xE2", "\\x82", "\\xAC", "a"}},
        {"an invalid byte becomes U+FFFD and later text streams",
         {TOKEN_A, TOKEN_FF, TOKEN_B, TOKEN_C},
         limit(4),
         ENDPOINT_COMPLETION_TOKEN_LIMIT,
         4,
         "a\xEF\xBF\xBD" "bc",
         {"a", "\xEF\xBF\xBD", "b", "c"},
         {"a", "\\xFF", "b", "c"}},
        {"text still incomplete at the end is counted but not emitted",
         {TOKEN_A, TOKEN_EURO_1, TOKEN_EURO_2},
         limit(3),
         ENDPOINT_COMPLETION_TOKEN_LIMIT,
         3,
         "a",
         {"a"},
         {"a", "\\xE2", "\\x82"}},
        {"an incomplete character cut off by a later byte",
         {TOKEN_EURO_1, TOKEN_A, TOKEN_B},
         limit(3),
         ENDPOINT_COMPLETION_TOKEN_LIMIT,
         3,
         "\xEF\xBF\xBD" "ab",
         {"\xEF\xBF\xBD" "a", "b"},
         {"\\xE2", "a", "b"}},
        {"a piece longer than the completion buffer grows it",
         {TOKEN_EURO, TOKEN_EURO},
         limit(2),
         ENDPOINT_COMPLETION_TOKEN_LIMIT,
         2,
         "\xE2\x82\xAC\xE2\x82\xAC",
         {"\xE2\x82\xAC", "\xE2\x82\xAC"},
         {"\xE2\x82\xAC", "\xE2\x82\xAC"}},
    };
    scripted_instance scripted;
    for (const end_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        script_tokens(c.script);
        generation_t result = run_generation(scripted.instance, "a", c.options);
        ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
        EXPECT_EQ(result.endpoint, c.endpoint);
        EXPECT_EQ(result.usage.prompt_tokens, 2);  // <s> a
        EXPECT_EQ(result.usage.completion_tokens, c.generated);
        EXPECT_EQ(result.completion, c.completion);
        EXPECT_EQ(result.stream, c.stream);
        EXPECT_EQ(result.token_texts, c.token_texts);
        // The prompt runs in one pass, then one token per pass; the network
        // never runs the last token, and is rewound afterwards.
        ASSERT_EQ(g_script.calls.size(), (size_t)c.generated);
        EXPECT_EQ(g_script.calls[0], (std::vector<int32_t>{TOKEN_BOS, TOKEN_A}));
        for (size_t i = 1; i < g_script.calls.size(); i++) {
            EXPECT_EQ(g_script.calls[i], std::vector<int32_t>{c.script[i - 1]});
            EXPECT_EQ(g_script.call_positions[i], (int32_t)i + 1);
        }
        EXPECT_EQ(g_script.position, 0);
        for (float log_prob : result.log_probs) EXPECT_NEAR(log_prob, 0.0f, 1e-6f);
    }
}

// A byte-level vocabulary's byte 0 adds nothing, as the scored kind's
// <0x00> does: the text after it still streams and reaches the completion,
// with the lead byte before it cut off by the later "h".
TEST(Generate, ByteLevelZeroByteAddsNothing) {
    const int32_t vocabulary = BB_T + 1;
    scripted_instance scripted(16, NETWORK_DECODER, byte_bpe_section_bytes(byte_bpe_fixture()));
    script_tokens({0xE2, 0, 'h', 'i', '!', 'h', 'i', '!', 'h', 'i'}, vocabulary);
    generation_t result = run_generation(scripted.instance, "a", limit(10));
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(result.usage.completion_tokens, 10);
    EXPECT_EQ(result.completion, "\xEF\xBF\xBD" "hi!hi!hi");
    EXPECT_EQ(result.stream, (strings{"\xEF\xBF\xBD" "h", "i", "!", "h", "i", "!", "h", "i"}));
    EXPECT_EQ(result.token_texts, (strings{"\\xE2", "", "h", "i", "!", "h", "i", "!", "h", "i"}));
}

TEST(Generate, InterruptBeforeTheCallIsDiscarded) {
    scripted_instance scripted;
    script_tokens({TOKEN_A, TOKEN_B});
    ASSERT_EQ(kr_orrin_interrupt(scripted.instance), KR_STATUS_SUCCESS);
    generation_t result = run_generation(scripted.instance, "a", limit(2));
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(result.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
    EXPECT_EQ(result.completion, "ab");
}

// A caller's interrupt flag set before the call is not discarded: the call
// ends after its first token and leaves the flag as it was.
TEST(Generate, CallerInterruptSetBeforeTheCallEndsIt) {
    scripted_instance scripted;
    std::atomic<bool> flag{true};
    scripted.instance->caller_interrupt = &flag;
    script_tokens({TOKEN_A, TOKEN_B, TOKEN_C});
    generation_t result = run_generation(scripted.instance, "a", limit(3));
    scripted.instance->caller_interrupt = nullptr;
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(result.endpoint, ENDPOINT_INTERRUPTED);
    EXPECT_EQ(result.completion, "a");
    EXPECT_TRUE(flag.load());
    // Without the flag the same call runs to its limit.
    script_tokens({TOKEN_A, TOKEN_B, TOKEN_C});
    result = run_generation(scripted.instance, "a", limit(3));
    EXPECT_EQ(result.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
}

TEST(Generate, PromptAtTheContextBoundary) {
    // "a" encodes to two ids: <s> a.
    {
        scripted_instance scripted(2);
        script_tokens({TOKEN_A});
        generation_t result = run_generation(scripted.instance, "a", limit(-1));
        EXPECT_EQ(result.status, KR_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(result.outputs_written);
        EXPECT_EQ(result.usage.prompt_tokens, -7);
        std::vector<std::string> stack = take_error_stack();
        ASSERT_EQ(stack.size(), 1u);
        EXPECT_NE(stack[0].find(" 000000D3: Prompt length is not smaller than model's context length"),
                  std::string::npos)
            << stack[0];
        EXPECT_TRUE(g_script.calls.empty());
    }
    {
        scripted_instance scripted(3);
        script_tokens({TOKEN_A, TOKEN_B});
        generation_t result = run_generation(scripted.instance, "a", limit(-1));
        ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
        EXPECT_EQ(result.endpoint, ENDPOINT_COMPLETION_TOKEN_LIMIT);
        EXPECT_EQ(result.usage.completion_tokens, 1);
        EXPECT_EQ(result.completion, "a");
    }
}

// A generation without a token limit on a context of 2^24 positions: the
// token records and the text grow with the tokens generated (here past
// their first blocks) instead of being allocated for every position the
// context could still hold (this suite also runs with the sanitizer
// allocator refusing anything above 256 MB).
TEST(HeaderSizedAllocation, UnlimitedGenerationOnALongContext) {
    scripted_instance scripted(1 << 24);
    std::vector<int32_t> script(600, TOKEN_A);
    script.push_back(TOKEN_EOS);
    script_tokens(script);
    generation_t result = run_generation(scripted.instance, "a", limit(-1));
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(result.endpoint, ENDPOINT_END_OF_SEQUENCE);
    EXPECT_EQ(result.usage.completion_tokens, 601);
    EXPECT_EQ(result.token_texts.size(), 601u);
    EXPECT_EQ(result.completion, std::string(600, 'a') + "</s>");
}

TEST(Generate, PenaltiesApplyToTokensOfThisCallOnly) {
    scripted_instance scripted;
    // The same logits every step: a slightly ahead of b.
    g_script = scripted_network_t{};
    std::vector<float> row(FIXTURE_VOCABULARY, -10.0f);
    row[TOKEN_A] = 1.0f;
    row[TOKEN_B] = 0.5f;
    g_script.steps = {row};
    generation_options_t options = limit(4);
    options.presence_penalty = 0.75f;  // a falls below b once generated, b below a's 0.25
    generation_t result = run_generation(scripted.instance, "a", options);
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    // a, then b (a penalised to 0.25), then a (0.25 vs -0.25), then a again
    // (both penalised: 0.25 > -0.25).
    EXPECT_EQ(result.completion, "abaa");
    options.presence_penalty = 0.0f;
    options.frequency_penalty = 0.3f;  // a: 1.0, 0.7, 0.4 then b 0.5 wins
    result = run_generation(scripted.instance, "a", options);
    EXPECT_EQ(result.completion, "aaba");
}

TEST(Generate, FixedSeedReproducesAndMinusOneContinues) {
    scripted_instance scripted;
    g_script = scripted_network_t{};
    std::vector<float> flat(FIXTURE_VOCABULARY, 0.0f);
    flat[TOKEN_EOS] = -100.0f;
    g_script.steps = {flat};
    generation_options_t options = limit(12);
    options.temperature = 0.8f;
    options.seed = 7;
    options.num_top_choices = 3;
    generation_t first = run_generation(scripted.instance, "a", options);
    generation_t second = run_generation(scripted.instance, "a", options);
    ASSERT_EQ(first.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(first.token_texts, second.token_texts);
    EXPECT_EQ(first.top_choices, second.top_choices);
    // Equal logits: the top choices are the lowest ids, the draws vary.
    EXPECT_EQ(first.top_choices[0], (strings{"<unk>", "<s>", "A"}));
    std::set<std::string> distinct(first.token_texts.begin(), first.token_texts.end());
    EXPECT_GT(distinct.size(), 3u);

    // Seed -1 continues where the stream stopped instead of restarting.
    options.seed = -1;
    generation_t continued = run_generation(scripted.instance, "a", options);
    EXPECT_NE(continued.token_texts, first.token_texts);
}

TEST(Generate, ForwardAfterAGenerationStartsAtPositionZero) {
    scripted_instance scripted;
    script_tokens({TOKEN_A, TOKEN_B, TOKEN_C});
    ASSERT_EQ(run_generation(scripted.instance, "a", limit(3)).status, KR_STATUS_SUCCESS);
    g_script.calls.clear();
    g_script.call_positions.clear();
    int32_t count = 0;
    float *logits = nullptr;
    ASSERT_EQ(kr_orrin_forward(scripted.instance, TOKEN_A, &count, &logits), KR_STATUS_SUCCESS);
    EXPECT_EQ(g_script.call_positions, std::vector<int32_t>{0});
    EXPECT_EQ(count, FIXTURE_VOCABULARY);
    kr_orrin_delete_logits(logits);
}

TEST(Generate, ForwardFailureLeavesNoOutputsAndRewinds) {
    scripted_instance scripted;
    script_tokens({TOKEN_A});
    g_script.fail_with = KR_STATUS_RUNTIME_ERROR;
    g_script.position = 0;
    generation_t result = run_generation(scripted.instance, "a", limit(3));
    EXPECT_EQ(result.status, KR_STATUS_RUNTIME_ERROR);
    EXPECT_FALSE(result.outputs_written);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{310});
    EXPECT_EQ(g_script.position, 0);
}

// Allocation failures injected at every allocation of a generation, in turn:
// status 1, nothing written, and the instance still generates afterwards.
int64_t g_allocations_left = -1;  // -1: no failure

bool allocation_allowed() {
    if (g_allocations_left < 0) return true;
    if (g_allocations_left == 0) return false;
    g_allocations_left--;
    return true;
}
void *failing_calloc(size_t count, size_t size) { return allocation_allowed() ? calloc(count, size) : nullptr; }
void *failing_realloc(void *pointer, size_t size) { return allocation_allowed() ? realloc(pointer, size) : nullptr; }
void *failing_malloc(size_t size) { return allocation_allowed() ? malloc(size) : nullptr; }

TEST(Generate, AllocationFailuresAreReportedAndHarmless) {
    scripted_instance scripted;
    generation_options_t options = limit(3);
    options.num_top_choices = 2;
    const std::vector<int32_t> script = {TOKEN_EURO, TOKEN_A, TOKEN_EURO};
    script_tokens(script);
    const generation_t expected = run_generation(scripted.instance, "a", options);
    ASSERT_EQ(expected.status, KR_STATUS_SUCCESS);
    ASSERT_EQ(expected.completion, "\xE2\x82\xAC" "a" "\xE2\x82\xAC");

    api_calloc = failing_calloc;
    api_realloc = failing_realloc;
    tokenizer_malloc_hook = failing_malloc;
    int failures = 0;
    for (int64_t allowed = 0;; allowed++) {
        script_tokens(script);
        g_allocations_left = allowed;
        generation_t result = run_generation(scripted.instance, "a", options);
        g_allocations_left = -1;
        if (result.status == KR_STATUS_SUCCESS) {
            EXPECT_EQ(result.completion, expected.completion);
            break;
        }
        failures++;
        SCOPED_TRACE(allowed);
        EXPECT_EQ(result.status, KR_STATUS_OUT_OF_MEMORY);
        EXPECT_FALSE(result.outputs_written);
        EXPECT_EQ(g_script.position, 0);
        // Still usable.
        script_tokens(script);
        generation_t again = run_generation(scripted.instance, "a", options);
        EXPECT_EQ(again.status, KR_STATUS_SUCCESS);
        EXPECT_EQ(again.completion, expected.completion);
        ASSERT_LT(allowed, 1000);
    }
    api_calloc = calloc;
    api_realloc = realloc;
    tokenizer_malloc_hook = nullptr;
    EXPECT_GT(failures, 8);
}

}  // namespace
